#include "Tavrel/library/JsonDocumentReader.h"

#include <algorithm>
#include <charconv>
#include <system_error>

namespace {

bool isDigit(char c)
{
    return c >= '0' && c <= '9';
}

// The digits from `at`, none of them required.
qsizetype digitsFrom(const char *data, qsizetype at, qsizetype end)
{
    while (at < end && isDigit(data[at]))
        ++at;
    return at;
}

// Whether [start, end) is a JSON number that a double holds only as zero
// although one of its digits is not zero.
bool underflows(const char *data, qsizetype start, qsizetype end)
{
    qsizetype at = start;
    if (at < end && data[at] == '-')
        ++at;
    if (at == end || !isDigit(data[at]))
        return false;
    const qsizetype whole = at;
    at = data[at] == '0' ? at + 1 : digitsFrom(data, at, end);
    const qsizetype wholeEnd = at;
    qsizetype fraction = at;
    qsizetype fractionEnd = at;
    if (at < end && data[at] == '.') {
        fraction = at + 1;
        fractionEnd = digitsFrom(data, fraction, end);
        if (fractionEnd == fraction)
            return false;
        at = fractionEnd;
    }
    // The power of ten of the first digit that is not zero.
    long long exponent = 0;
    if (at < end && (data[at] == 'e' || data[at] == 'E')) {
        ++at;
        const bool negative = at < end && data[at] == '-';
        if (at < end && (data[at] == '-' || data[at] == '+'))
            ++at;
        const qsizetype digits = at;
        at = digitsFrom(data, at, end);
        if (at == digits)
            return false;
        // Far past any double, and kept there: the sum below cannot overflow.
        for (qsizetype i = digits; i < at && exponent < 1'000'000'000LL; ++i)
            exponent = exponent * 10 + (data[i] - '0');
        if (negative)
            exponent = -exponent;
    }
    if (at != end)
        return false;
    const char *const first = std::find_if(data + whole, data + wholeEnd, [](char c) { return c != '0'; });
    long long power;
    if (first != data + wholeEnd) {
        power = exponent + (data + wholeEnd - first) - 1;
    } else {
        const char *const firstInFraction =
            std::find_if(data + fraction, data + fractionEnd, [](char c) { return c != '0'; });
        if (firstInFraction == data + fractionEnd)
            return false; // a zero, which every reader reads
        power = exponent - (firstInFraction - (data + fraction)) - 1;
    }
    // The smallest double is about 4.9e-324: a number below 1e-324 rounds to
    // zero, one from 1e-323 on does not; between, the conversion tells.
    if (power < -324)
        return true;
    if (power > -324)
        return false;
    double value = 0;
    const std::from_chars_result result = std::from_chars(data + start, data + end, value);
    return result.ec == std::errc::result_out_of_range;
}

// Writes each number that underflows as a zero of the same length (a "0"
// and spaces), so that every other position, and any error's, stays.
// Numbers are looked for outside texts only.
bool zeroUnderflows(QByteArray &json)
{
    char *const data = json.data();
    const qsizetype size = json.size();
    bool changed = false;
    for (qsizetype at = 0; at < size;) {
        const char c = data[at];
        if (c == '"') {
            ++at;
            while (at < size && data[at] != '"')
                at += data[at] == '\\' ? 2 : 1;
            ++at;
        } else if (c == '-' || isDigit(c)) {
            qsizetype end = at;
            while (end < size && (isDigit(data[end]) || data[end] == '-' || data[end] == '+' || data[end] == '.' ||
                                  data[end] == 'e' || data[end] == 'E'))
                ++end;
            if (underflows(data, at, end)) {
                data[at] = '0';
                std::fill(data + at + 1, data + end, ' ');
                changed = true;
            }
            at = end;
        } else {
            ++at;
        }
    }
    return changed;
}

} // namespace

namespace JsonDocumentReader {

QJsonDocument read(const QByteArray &bytes, QJsonParseError *error)
{
    QJsonDocument document = QJsonDocument::fromJson(bytes, error);
    // Only a document refused over a number is looked at again.
    if (error->error != QJsonParseError::IllegalNumber)
        return document;
    QByteArray repaired = bytes;
    if (!zeroUnderflows(repaired))
        return document;
    return QJsonDocument::fromJson(repaired, error);
}

} // namespace JsonDocumentReader
