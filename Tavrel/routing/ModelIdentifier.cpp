/*
 * Decides which identifiers may go onto a command line, and orders identifiers so that the numbers
 * inside them count by value. The function safeSettings applies isSafe to the model, effort and
 * tier of a run separately; compareTotal builds on compareNumeric and breaks its ties.
 */
#include "Tavrel/routing/ModelIdentifier.h"

#include <optional>

namespace ModelIdentifier {

namespace {

bool isAsciiDigit(QChar c)
{
    return c >= QLatin1Char('0') && c <= QLatin1Char('9');
}

bool isAllowed(QChar c)
{
    // Only these ASCII characters pass: a space, a slash, a quote or an accented letter is
    // refused.
    const char16_t u = c.unicode();
    return (u >= u'a' && u <= u'z') || (u >= u'A' && u <= u'Z') || (u >= u'0' && u <= u'9') || u == u'.' || u == u'_' ||
           u == u':' || u == u'-';
}

std::optional<QString> safeOrNothing(const std::optional<QString> &value)
{
    if (value && isSafe(*value))
        return value;
    return std::nullopt;
}

} // namespace

bool isSafe(QStringView identifier)
{
    // A leading hyphen could make the identifier read as an option; further in, as in "gpt-5", it
    // is allowed.
    if (identifier.isEmpty() || identifier.front() == QLatin1Char('-'))
        return false;
    for (QChar c : identifier) {
        if (!isAllowed(c))
            return false;
    }
    return true;
}

CodexRunSettings safeSettings(const CodexRunSettings &settings)
{
    CodexRunSettings result;
    result.model = safeOrNothing(settings.model);
    result.effort = safeOrNothing(settings.effort);
    // An empty tier is a choice of its own (fast mode without a named tier),
    // not an unsafe value.
    result.serviceTier = settings.serviceTier && settings.serviceTier->isEmpty() ? settings.serviceTier
                                                                                 : safeOrNothing(settings.serviceTier);
    return result;
}

// For "m-5.10" and "m-5.9" the common "m-5." is passed over, then the run 10 is longer than 9, so
// the first is greater; a plain comparison would put it lower.
int compareNumeric(QStringView a, QStringView b)
{
    qsizetype i = 0;
    qsizetype j = 0;
    while (i < a.size() && j < b.size()) {
        if (isAsciiDigit(a[i]) && isAsciiDigit(b[j])) {
            qsizetype endA = i;
            while (endA < a.size() && isAsciiDigit(a[endA]))
                ++endA;
            qsizetype endB = j;
            while (endB < b.size() && isAsciiDigit(b[endB]))
                ++endB;
            // Compare the runs without their leading zeros: first by length,
            // then digit by digit, so no run is too long for a number type.
            qsizetype startA = i;
            // Stops before the last digit, so "000" becomes "0" and "007" equals "7".
            while (startA + 1 < endA && a[startA] == QLatin1Char('0'))
                ++startA;
            qsizetype startB = j;
            while (startB + 1 < endB && b[startB] == QLatin1Char('0'))
                ++startB;
            const qsizetype lengthA = endA - startA;
            const qsizetype lengthB = endB - startB;
            if (lengthA != lengthB)
                return lengthA < lengthB ? -1 : 1;
            for (qsizetype k = 0; k < lengthA; ++k) {
                if (a[startA + k] != b[startB + k])
                    return a[startA + k] < b[startB + k] ? -1 : 1;
            }
            i = endA;
            j = endB;
            continue;
        }
        if (a[i] != b[j])
            return a[i] < b[j] ? -1 : 1;
        ++i;
        ++j;
    }
    // Everything compared so far is equal, so the text with something left is the greater: "m-5"
    // comes before "m-5-x".
    if (i < a.size())
        return 1;
    if (j < b.size())
        return -1;
    return 0;
}

int compareTotal(QStringView a, QStringView b)
{
    // The numeric comparison finds "m-07" and "m-7" equal; the plain one then puts "m-07" first,
    // so 0 is left for identical texts.
    if (const int numeric = compareNumeric(a, b))
        return numeric;
    const int plain = a.compare(b, Qt::CaseSensitive);
    return plain < 0 ? -1 : (plain > 0 ? 1 : 0);
}

} // namespace ModelIdentifier
