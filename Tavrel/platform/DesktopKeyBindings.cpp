/*
 * Answers whether a key chord is among the defaults of a given desktop, from one fixed list of key
 * names for each desktop. The names are parsed once into sets of integers, each holding a key and
 * its modifiers, and owns() looks the asked chord up in the set of that desktop. Nothing is read
 * from the running desktop, so a key the user has rebound is still judged by the list.
 */
#include "Tavrel/platform/DesktopKeyBindings.h"

#include <QKeySequence>
#include <QSet>

#include <initializer_list>

namespace {

// Chords with a modifier, or function keys, in Qt's portable spelling; media
// and keypad keys are left out, since no one chooses them for a global key.
// clang-format off
constexpr std::initializer_list<const char *> gnomeKeys = {
    "Alt+Esc", "Alt+F1", "Alt+F10", "Alt+F2", "Alt+F4", "Alt+F5", "Alt+F6", "Alt+F7", "Alt+F8", "Alt+Meta+-",
    "Alt+Meta+8", "Alt+Meta+=", "Alt+Meta+Down", "Alt+Meta+Left", "Alt+Meta+Right", "Alt+Meta+S", "Alt+Meta+Up",
    "Alt+Print", "Alt+Shift+Esc", "Alt+Shift+F6", "Alt+Shift+Meta+Left", "Alt+Shift+Meta+Right", "Alt+Shift+Tab",
    "Alt+Shift+`", "Alt+Space", "Alt+Tab", "Alt+`", "Ctrl+Alt+Del", "Ctrl+Alt+Down", "Ctrl+Alt+Esc", "Ctrl+Alt+F1",
    "Ctrl+Alt+F10", "Ctrl+Alt+F11", "Ctrl+Alt+F12", "Ctrl+Alt+F2", "Ctrl+Alt+F3", "Ctrl+Alt+F4", "Ctrl+Alt+F5",
    "Ctrl+Alt+F6", "Ctrl+Alt+F7", "Ctrl+Alt+F8", "Ctrl+Alt+F9", "Ctrl+Alt+Left", "Ctrl+Alt+Right",
    "Ctrl+Alt+Shift+Down", "Ctrl+Alt+Shift+Esc", "Ctrl+Alt+Shift+Left", "Ctrl+Alt+Shift+R", "Ctrl+Alt+Shift+Right",
    "Ctrl+Alt+Shift+Tab", "Ctrl+Alt+Shift+Up", "Ctrl+Alt+Tab", "Ctrl+Alt+Up", "Meta+1", "Meta+2", "Meta+3", "Meta+4",
    "Meta+5", "Meta+6", "Meta+7", "Meta+8", "Meta+9", "Meta+A", "Meta+Down", "Meta+End", "Meta+Esc", "Meta+F1",
    "Meta+F10", "Meta+H", "Meta+Home", "Meta+L", "Meta+Left", "Meta+M", "Meta+N", "Meta+O", "Meta+P", "Meta+PgDown",
    "Meta+PgUp", "Meta+Right", "Meta+S", "Meta+Space", "Meta+Tab", "Meta+Up", "Meta+V", "Meta+`", "Shift+Meta+Down",
    "Shift+Meta+End", "Shift+Meta+Home", "Shift+Meta+Left", "Shift+Meta+PgDown", "Shift+Meta+PgUp",
    "Shift+Meta+Right", "Shift+Meta+Space", "Shift+Meta+Tab", "Shift+Meta+Up", "Shift+Meta+`", "Shift+Print"};

// The modifiers stand in another order here than in the GNOME list (Meta+Alt+Down against
// Alt+Meta+Down), which makes no difference: parsing turns both into the same flags. In "Meta++"
// the last plus is the key itself.
constexpr std::initializer_list<const char *> kdeKeys = {
    "Alt+F2", "Alt+F3", "Alt+F4", "Alt+Shift+Backtab", "Alt+Shift+F12", "Alt+Shift+F2", "Alt+Space", "Alt+Tab",
    "Alt+`", "Alt+~", "Ctrl+F1", "Ctrl+F10", "Ctrl+F2", "Ctrl+F3", "Ctrl+F4", "Ctrl+F7", "Ctrl+F9", "Meta++",
    "Meta+-", "Meta+0", "Meta+=", "Meta+Alt+Down", "Meta+Alt+K", "Meta+Alt+Left", "Meta+Alt+Right", "Meta+Alt+Up",
    "Meta+Ctrl+A", "Meta+Ctrl+Down", "Meta+Ctrl+Esc", "Meta+Ctrl+Left", "Meta+Ctrl+Right", "Meta+Ctrl+Shift+Down",
    "Meta+Ctrl+Shift+Left", "Meta+Ctrl+Shift+Right", "Meta+Ctrl+Shift+Up", "Meta+Ctrl+Up", "Meta+Ctrl+Zenkaku Hankaku",
    "Meta+D", "Meta+Down", "Meta+F5", "Meta+F6", "Meta+F8", "Meta+L", "Meta+Left", "Meta+PgDown", "Meta+PgUp",
    "Meta+Right", "Meta+Shift+Left", "Meta+Shift+Right", "Meta+T", "Meta+Up", "Meta+W"};

constexpr std::initializer_list<const char *> xfceKeys = {
    "Alt+Del", "Alt+F1", "Alt+F10", "Alt+F11", "Alt+F12", "Alt+F2", "Alt+F3", "Alt+F4", "Alt+F6", "Alt+F7", "Alt+F8",
    "Alt+F9", "Alt+Ins", "Alt+Meta+S", "Alt+Print", "Alt+Shift+PgDown", "Alt+Shift+PgUp", "Alt+Shift+Tab",
    "Alt+Space", "Alt+Tab", "Ctrl+Alt+D", "Ctrl+Alt+Del", "Ctrl+Alt+Down", "Ctrl+Alt+End", "Ctrl+Alt+Esc",
    "Ctrl+Alt+F", "Ctrl+Alt+Home", "Ctrl+Alt+L", "Ctrl+Alt+Left", "Ctrl+Alt+Right", "Ctrl+Alt+Shift+Left",
    "Ctrl+Alt+Shift+Right", "Ctrl+Alt+Shift+Up", "Ctrl+Alt+T", "Ctrl+Alt+Up", "Ctrl+Esc", "Ctrl+F1", "Ctrl+F10",
    "Ctrl+F11", "Ctrl+F12", "Ctrl+F2", "Ctrl+F3", "Ctrl+F4", "Ctrl+F5", "Ctrl+F6", "Ctrl+F7", "Ctrl+F8", "Ctrl+F9",
    "Ctrl+Shift+Esc", "Meta+E", "Meta+P", "Meta+R", "Meta+Tab", "Shift+Print"};
// clang-format on

QSet<int> chords(std::initializer_list<const char *> keys)
{
    // The list order is lost and a name listed twice counts once, so entries can be added anywhere
    // in a list.
    QSet<int> set;
    for (const char *key : keys) {
        // PortableText keeps the parsing independent of the user's language; native text would
        // expect translated key names.
        const QKeySequence sequence(QString::fromLatin1(key), QKeySequence::PortableText);
        // A comma in a key string separates successive chords, so "Ctrl+K, Ctrl+C" would give a
        // count of 2 and be left out without a message. A single chord is stored as one number:
        // Ctrl+F1 is 0x04000000 for Ctrl joined with 0x01000030 for F1, giving 0x05000030.
        if (sequence.count() == 1)
            set.insert(sequence[0].toCombined());
    }
    return set;
}

} // namespace

namespace DesktopKeyBindings {

QString name(Desktop desktop)
{
    // There is no default label, so a compiler that checks enum switches can point here when a
    // desktop is added.
    switch (desktop) {
    case Desktop::gnome:
        return QStringLiteral("GNOME");
    case Desktop::kde:
        return QStringLiteral("KDE Plasma");
    case Desktop::xfce:
        return QStringLiteral("Xfce");
    case Desktop::other:
        break;
    }
    return {};
}

bool owns(Desktop desktop, QKeyCombination chord)
{
    // All three sets are built on the first call, whichever desktop is asked about, and kept until
    // the process ends; later calls only do a hash lookup.
    static const QSet<int> gnome = chords(gnomeKeys);
    static const QSet<int> kde = chords(kdeKeys);
    static const QSet<int> xfce = chords(xfceKeys);
    // The match is exact, modifiers included: Meta+W is owned under KDE but not under GNOME, whose
    // list lacks it.
    switch (desktop) {
    case Desktop::gnome:
        return gnome.contains(chord.toCombined());
    case Desktop::kde:
        return kde.contains(chord.toCombined());
    case Desktop::xfce:
        return xfce.contains(chord.toCombined());
    case Desktop::other:
        break;
    }
    return false;
}

} // namespace DesktopKeyBindings
