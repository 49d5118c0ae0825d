#!/bin/sh
# scripts/companion_art.py: options are options, and the artwork goes only
# where asked, the same as the sheets the repository carries.
#   companion_art_test.sh <source folder>
root=$1
work=$(mktemp -d) || exit 1
trap 'rm -rf "$work"' EXIT
fail() {
    echo "FAIL: $*" >&2
    exit 1
}
cd "$work" || exit 1
for option in --help -h; do
    python3 "$root/scripts/companion_art.py" "$option" > help.txt || fail "$option failed"
    grep -q "usage:" help.txt || fail "$option printed no usage"
    rm help.txt
    [ -z "$(ls -A)" ] || fail "$option wrote $(ls -A)"
done
python3 "$root/scripts/companion_art.py" --unknown 2> /dev/null && fail "an unknown option was taken"
[ -z "$(ls -A)" ] || fail "an unknown option wrote $(ls -A)"
python3 "$root/scripts/companion_art.py" art || fail "drawing failed"
diff -r art "$root/resources/Companion" || fail "the drawn sheets differ from resources/Companion"
echo "artwork written only where asked"
