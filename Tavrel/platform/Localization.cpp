/*
 * Turns a key and typed arguments into text for display. translate() looks the key up in a
 * language's table, falls back to the key when the translation's placeholder signature differs,
 * and hands the chosen pattern to format(). Both format() and signature() walk a pattern with
 * parseAt() and number implicit placeholders the same way, so the check sees the very positions
 * and kinds that rendering will use.
 */
#include "Tavrel/platform/Localization.h"

#include "Tavrel/platform/AppLanguage.h"

#include <cmath>
#include <map>

namespace {

struct Placeholder {
    qsizetype start = 0;
    qsizetype end = 0;  // one past the conversion character
    int position = 0;   // 1-based argument position
    int precision = -1; // for "f"
    QChar kind;         // '@', 'd' or 'f'; '%' for a literal percent sign
};

// Reads the placeholder that starts at `i` (pattern[i] == '%'); `next` is the
// implicit position for a placeholder that gives none. Nothing when the
// sequence is not one we know, so it is copied as it stands.
std::optional<Placeholder> parseAt(const QString &pattern, qsizetype i, int next)
{
    Placeholder p;
    p.start = i;
    qsizetype j = i + 1;
    if (j < pattern.size() && pattern[j] == QLatin1Char('%')) {
        p.kind = QLatin1Char('%');
        p.end = j + 1;
        return p;
    }
    // Optional "n$" position.
    qsizetype k = j;
    int number = 0;
    // Three digits at most, so the number cannot overflow: "%12$@" gives position 12.
    while (k < pattern.size() && pattern[k].isDigit() && k - j < 3) {
        number = number * 10 + pattern[k].digitValue();
        ++k;
    }
    // The digits count only when "$" closes them. Otherwise j stays on the first digit, which no
    // branch below accepts, so "%5d" and "%0$d" are rejected and stay in the text.
    if (k > j && k < pattern.size() && pattern[k] == QLatin1Char('$') && number > 0) {
        p.position = number;
        j = k + 1;
    } else {
        p.position = next;
    }
    if (j < pattern.size() && pattern[j] == QLatin1Char('.')) {
        qsizetype m = j + 1;
        int precision = 0;
        // m - j is 1, then 2, so two digits at most and a precision from 0 to 99. A third digit is
        // left for the conversion test, which rejects it.
        while (m < pattern.size() && pattern[m].isDigit() && m - j <= 2) {
            precision = precision * 10 + pattern[m].digitValue();
            ++m;
        }
        if (m == j + 1)
            return std::nullopt;
        p.precision = precision;
        j = m;
    }
    // Length modifiers carry no meaning here.
    while (j < pattern.size() && (pattern[j] == QLatin1Char('l') || pattern[j] == QLatin1Char('z') ||
                                  pattern[j] == QLatin1Char('q') || pattern[j] == QLatin1Char('h')))
        ++j;
    if (j >= pattern.size())
        return std::nullopt;
    const QChar c = pattern[j];
    if (c == QLatin1Char('@') || c == QLatin1Char('s')) {
        // Only "f" takes a precision: "%.2@" is not a placeholder, and neither is "%.2d" below.
        if (p.precision >= 0)
            return std::nullopt;
        p.kind = QLatin1Char('@');
    } else if (c == QLatin1Char('d') || c == QLatin1Char('i') || c == QLatin1Char('u')) {
        if (p.precision >= 0)
            return std::nullopt;
        p.kind = QLatin1Char('d');
    } else if (c == QLatin1Char('f')) {
        p.kind = QLatin1Char('f');
    } else {
        return std::nullopt;
    }
    p.end = j + 1;
    return p;
}

QString formatNumber(double value, int precision, const QLocale &locale)
{
    // Infinities and NaN bypass the locale and come out as QString::number() spells them.
    if (!std::isfinite(value))
        return QString::number(value);
    QLocale plain = locale;
    plain.setNumberOptions(QLocale::OmitGroupSeparator);
    // Without a precision, six decimals as in printf: 1.5 gives 1.500000 with the locale's
    // separator.
    return plain.toString(value, 'f', precision < 0 ? 6 : precision);
}

QString render(const Placeholder &p, const QList<LArg> &arguments, const QLocale &locale)
{
    if (p.position < 1 || p.position > arguments.size())
        return {};
    const LArg &argument = arguments.at(p.position - 1);
    QLocale plain = locale;
    plain.setNumberOptions(QLocale::OmitGroupSeparator);
    // The argument's own kind leads and the placeholder only refines it, so a mismatch still
    // prints something: a text under "%d" appears as that text, and the integer 3 under "%.1f" as
    // 3.0.
    switch (argument.kind()) {
    case LArg::Kind::text:
        return argument.text();
    case LArg::Kind::integer:
        if (p.kind == QLatin1Char('f'))
            return formatNumber(double(argument.integer()), p.precision, locale);
        return plain.toString(argument.integer());
    case LArg::Kind::real:
        // Cut towards zero, not rounded: 2.9 gives 2 and -2.9 gives -2.
        if (p.kind == QLatin1Char('d'))
            return plain.toString(static_cast<long long>(std::trunc(argument.real())));
        if (p.kind == QLatin1Char('@'))
            return plain.toString(argument.real(), 'g', QLocale::FloatingPointShortest);
        return formatNumber(argument.real(), p.precision, locale);
    }
    return {};
}

} // namespace

namespace Localization {

QString format(const QString &pattern, const QList<LArg> &arguments, const QLocale &locale)
{
    QString result;
    result.reserve(pattern.size() + 16 * arguments.size());
    int next = 1;
    // End of the part of the pattern already dealt with. Literal text is appended in one piece
    // when a placeholder is reached: in "a %d b" the "a " goes out at i = 2, copied becomes 4, and
    // the last append adds " b".
    qsizetype copied = 0;
    for (qsizetype i = 0; i < pattern.size(); ++i) {
        if (pattern[i] != QLatin1Char('%'))
            continue;
        const auto placeholder = parseAt(pattern, i, next);
        // `copied` is left alone, so the unknown sequence goes out with the literal text around
        // it.
        if (!placeholder)
            continue;
        result.append(QStringView(pattern).mid(copied, i - copied));
        if (placeholder->kind == QLatin1Char('%')) {
            result.append(QLatin1Char('%'));
        } else {
            result.append(render(*placeholder, arguments, locale));
            // An implicit placeholder follows the last one used, whatever its form: in "%2$@ %@"
            // the second takes argument 3. signature() must count the same way.
            next = placeholder->position + 1;
        }
        copied = placeholder->end;
        // The loop's ++i then lands on the first character after the placeholder.
        i = placeholder->end - 1;
    }
    result.append(QStringView(pattern).mid(copied));
    return result;
}

QString signature(const QString &pattern)
{
    // Ordered by position, not by appearance: "%@ %d" and "%2$d %1$@" both give "1@2d", so a
    // translation may reorder its arguments.
    std::map<int, QChar> kinds;
    int next = 1;
    for (qsizetype i = 0; i < pattern.size(); ++i) {
        if (pattern[i] != QLatin1Char('%'))
            continue;
        const auto placeholder = parseAt(pattern, i, next);
        if (!placeholder)
            continue;
        if (placeholder->kind != QLatin1Char('%')) {
            auto [it, inserted] = kinds.emplace(placeholder->position, placeholder->kind);
            // One argument used as two kinds can never fit.
            if (!inserted && it->second != placeholder->kind)
                it->second = QLatin1Char('!');
            next = placeholder->position + 1;
        }
        i = placeholder->end - 1;
    }
    QString result;
    for (const auto &[position, kind] : kinds)
        result += QString::number(position) + kind;
    return result;
}

QString translate(const QString &key, const QList<LArg> &arguments, const QString &language)
{
    const auto &table = AppLanguage::table(language);
    const auto found = table.constFind(key);
    QString text = found == table.constEnd() ? key : found.value();
    if (arguments.isEmpty())
        return text;
    // For the key "%@ %d", a translation "%d %@" gives "1d2@" instead of "1@2d" and is dropped.
    // Precision is not compared, so a translation may choose its own.
    if (found != table.constEnd() && signature(text) != signature(key))
        text = key;
    // The numbers follow the requested language even when the key has replaced the translation.
    return format(text, arguments, QLocale(language));
}

QString translate(const QString &key, const QList<LArg> &arguments)
{
    return translate(key, arguments, AppLanguage::current());
}

} // namespace Localization
