/*
 * Writes identifiers as text and reads them back without building strings on the way in. Both
 * parseUuid forms go through one template, which checks length and hyphens before it looks up any
 * digit.
 */
#include "Tavrel/library/RecordUuid.h"

#include <type_traits>

namespace {

// Maps an ASCII code to its digit's value, or -1; it is worked out at compile time.
struct HexTable {
    signed char value[128];
    constexpr HexTable() : value()
    {
        for (int i = 0; i < 128; ++i)
            value[i] = -1;
        for (int i = 0; i < 10; ++i)
            value['0' + i] = char(i);
        for (int i = 0; i < 6; ++i)
            value['a' + i] = value['A' + i] = char(10 + i);
    }
};
constexpr HexTable hexTable;

inline int hexDigit(char16_t c)
{
    return c < 128 ? hexTable.value[c] : -1;
}

} // namespace

namespace RecordJson {

QString uuidText(const QUuid &uuid)
{
    return uuid.toString(QUuid::WithoutBraces).toUpper();
}

namespace {

template <typename Char> std::optional<QUuid> parsedUuid(const Char *c, qsizetype size)
{
    if (size != 36)
        return std::nullopt;
    if (c[8] != '-' || c[13] != '-' || c[18] != '-' || c[23] != '-')
        return std::nullopt;
    // Offsets of the 16 bytes' first digits in the 8-4-4-4-12 form.
    static constexpr int starts[16] = {0, 2, 4, 6, 9, 11, 14, 16, 19, 21, 24, 26, 28, 30, 32, 34};
    uchar bytes[16];
    int invalid = 0;
    for (int i = 0; i < 16; ++i) {
        const int high = hexDigit(char16_t(std::make_unsigned_t<Char>(c[starts[i]])));
        const int low = hexDigit(char16_t(std::make_unsigned_t<Char>(c[starts[i] + 1])));
        // A -1 has its sign bit set and keeps it through the OR, so one test after the loop finds
        // a wrong digit anywhere.
        invalid |= high | low;
        // For "A7" this is 10 << 4 | 7, which is 167.
        bytes[i] = uchar(high << 4 | low);
    }
    if (invalid < 0)
        return std::nullopt;
    return QUuid::fromRfc4122(QByteArrayView(reinterpret_cast<const char *>(bytes), 16));
}

} // namespace

std::optional<QUuid> parseUuid(QStringView text)
{
    return parsedUuid(reinterpret_cast<const char16_t *>(text.data()), text.size());
}

std::optional<QUuid> parseUuid(QLatin1StringView text)
{
    return parsedUuid(text.data(), text.size());
}

} // namespace RecordJson
