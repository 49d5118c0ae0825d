/*
 * Walks both texts with an index each, since digit runs of equal value can differ in length; other
 * characters compare by UTF-16 code unit.
 */
#include "Tavrel/platform/NumericText.h"

namespace NumericText {

namespace {

bool isDigit(QChar c)
{
    // ASCII digits only: QChar::isDigit() also accepts other scripts, whose zeros the loops in
    // compare() would not strip.
    return c >= QLatin1Char('0') && c <= QLatin1Char('9');
}

} // namespace

int compare(QStringView left, QStringView right)
{
    qsizetype i = 0, j = 0;
    while (i < left.size() && j < right.size()) {
        if (isDigit(left[i]) && isDigit(right[j])) {
            // Runs of any length: skip leading zeros, then the longer run is
            // the larger number, then the first differing digit decides.
            qsizetype leftEnd = i, rightEnd = j;
            while (leftEnd < left.size() && isDigit(left[leftEnd]))
                ++leftEnd;
            while (rightEnd < right.size() && isDigit(right[rightEnd]))
                ++rightEnd;
            qsizetype a = i, b = j;
            // Stopping one digit short leaves a run of zeros its last one: "000" and "0" both
            // reduce to "0".
            while (a + 1 < leftEnd && left[a] == QLatin1Char('0'))
                ++a;
            while (b + 1 < rightEnd && right[b] == QLatin1Char('0'))
                ++b;
            if (leftEnd - a != rightEnd - b)
                return leftEnd - a < rightEnd - b ? -1 : 1;
            for (; a < leftEnd; ++a, ++b) {
                if (left[a] != right[b])
                    return left[a] < right[b] ? -1 : 1;
            }
            // Runs of equal value continue here, so "1.01" and "1.1" return 0: zero does not mean
            // identical texts.
            i = leftEnd;
            j = rightEnd;
            continue;
        }
        if (left[i] != right[j])
            return left[i] < right[j] ? -1 : 1;
        ++i;
        ++j;
    }
    if (i < left.size())
        return 1;
    if (j < right.size())
        return -1;
    return 0;
}

} // namespace NumericText
