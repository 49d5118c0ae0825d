/*
 * Stores UTF-16 texts as UTF-8 bytes that can also carry lone surrogates, and searches them
 * without building a lowered copy. Needle prepares its forms once, then searches bytes directly
 * or, for a needle that is not valid UTF-16, decodes the text first. Both widths share
 * findLowered(), which screens blocks with SSE2 where available and finishes with a plain loop.
 * Only ASCII letters are ever lowered.
 */
#include "Tavrel/library/CompactText.h"

#include <QStringDecoder>

#include <algorithm>
#include <bit>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace {

// UTF-8 never encodes a surrogate, whose three-byte form starts 0xED 0xA0-0xBF:
// bytes like these can only be a lone surrogate written by encode().
bool holdsLoneSurrogate(QByteArrayView bytes)
{
    const char *data = bytes.data();
    const qsizetype size = bytes.size();
    for (qsizetype i = 0; i + 1 < size;) {
        // The last byte is left out because the byte after a match is read next.
        const void *found = std::memchr(data + i, 0xED, size_t(size - i - 1));
        if (!found)
            return false;
        i = static_cast<const char *>(found) - data;
        // The second byte decides: U+D7FF is ED 9F BF, while U+D800 is ED A0 80. A match is a lead
        // byte, since continuation bytes stop at 0xBF.
        if (uchar(data[i + 1]) >= 0xA0)
            return true;
        ++i;
    }
    return false;
}

// Writes one code point in one to four bytes without refusing surrogates: U+20AC gives E2 82 AC,
// and a lone 0xD800 gives ED A0 80, which decode() recognises.
void appendUnit(QByteArray &out, char32_t codePoint)
{
    if (codePoint < 0x80) {
        out.append(char(codePoint));
    } else if (codePoint < 0x800) {
        out.append(char(0xC0 | (codePoint >> 6)));
        out.append(char(0x80 | (codePoint & 0x3F)));
    } else if (codePoint < 0x10000) {
        out.append(char(0xE0 | (codePoint >> 12)));
        out.append(char(0x80 | ((codePoint >> 6) & 0x3F)));
        out.append(char(0x80 | (codePoint & 0x3F)));
    } else {
        out.append(char(0xF0 | (codePoint >> 18)));
        out.append(char(0x80 | ((codePoint >> 12) & 0x3F)));
        out.append(char(0x80 | ((codePoint >> 6) & 0x3F)));
        out.append(char(0x80 | (codePoint & 0x3F)));
    }
}

// Units are unsigned: uchar for UTF-8, char16_t for UTF-16.
template <typename Unit> constexpr Unit loweredUnit(Unit unit)
{
    // One comparison tests both ends of the range: '@' minus 'A' is -1, which wraps to a huge
    // unsigned value. Bytes of multi-byte characters, 0x80 and up, also fall outside and stay as
    // they are.
    return unsigned(unit - Unit('A')) < 26u ? Unit(unit | 0x20) : unit;
}

// Only the text is lowered, so the needle must be lowered already. A size of zero matches.
template <typename Unit> bool sameLowered(const Unit *text, const Unit *needle, qsizetype size)
{
    for (qsizetype j = 0; j < size; ++j) {
        if (loweredUnit(text[j]) != needle[j])
            return false;
    }
    return true;
}

// Lowering a capital sets its 0x20 bit: a needle's letter is met in either
// case by setting that bit in the text, any other unit only by itself.
template <typename Unit> constexpr Unit caseBit(Unit unit)
{
    // Other units get no bit, or a needle of '`' (0x60) would wrongly match '@' (0x40).
    return unsigned(unit - Unit('a')) < 26u ? Unit(0x20) : Unit(0);
}

// Whether `needle` (holding no capital) occurs in `text` lowered. Positions
// are screened by the needle's first and last units, many at a time, before
// the units between are compared.
template <typename Unit> bool findLowered(const Unit *text, qsizetype textSize, const Unit *needle, qsizetype size)
{
    // This also keeps needle[0] below from being read when there is none.
    if (size == 0)
        return true;
    if (size > textSize)
        return false;
    const Unit first = needle[0];
    const Unit last = needle[size - 1];
    const Unit firstBit = caseBit(first);
    const Unit lastBit = caseBit(last);
    // A needle of one or two units is settled by the first and last tests alone.
    const qsizetype middle = size > 2 ? size - 2 : 0;
    // A text of 10 units and a needle of 3 leave 8 starts, 0 to 7. The size check above keeps this
    // at 1 or more.
    const qsizetype positions = textSize - size + 1;
    qsizetype i = 0;
#if defined(__SSE2__)
    constexpr qsizetype lanes = 16 / sizeof(Unit);
    const auto splat = [](Unit unit) {
        if constexpr (sizeof(Unit) == 1)
            return _mm_set1_epi8(char(unit));
        else
            return _mm_set1_epi16(short(unit));
    };
    const auto equal = [](__m128i a, __m128i b) {
        if constexpr (sizeof(Unit) == 1)
            return _mm_cmpeq_epi8(a, b);
        else
            return _mm_cmpeq_epi16(a, b);
    };
    const __m128i firstUnits = splat(first), firstBits = splat(firstBit);
    const __m128i lastUnits = splat(last), lastBits = splat(lastBit);
    // The bound also covers the second load: its last unit is i + size - 1 + lanes - 1, at most
    // textSize - 1.
    for (; i + lanes <= positions; i += lanes) {
        const __m128i starts = _mm_loadu_si128(reinterpret_cast<const __m128i *>(text + i));
        const __m128i ends = _mm_loadu_si128(reinterpret_cast<const __m128i *>(text + i + size - 1));
        const __m128i both = _mm_and_si128(equal(_mm_or_si128(starts, firstBits), firstUnits),
                                           equal(_mm_or_si128(ends, lastBits), lastUnits));
        // One bit per byte: a UTF-16 unit sets two.
        for (unsigned mask = unsigned(_mm_movemask_epi8(both)); mask != 0;) {
            // Candidates are taken lowest first. The bit counts bytes, so in UTF-16 bit 6 means
            // the unit 3 places after i.
            const int bit = std::countr_zero(mask);
            if (sameLowered(text + i + bit / int(sizeof(Unit)) + 1, needle + 1, middle))
                return true;
            // Clears the bits of the whole unit, one for UTF-8 and two for UTF-16 (bits 6 and 7 in
            // that example), so no candidate is tried twice.
            mask &= ~(((1u << sizeof(Unit)) - 1) << bit);
        }
    }
#endif
    // Takes the starts too few to fill a block, or all of them without SSE2.
    for (; i < positions; ++i) {
        if (Unit(text[i] | firstBit) == first && Unit(text[i + size - 1] | lastBit) == last &&
            sameLowered(text + i + 1, needle + 1, middle))
            return true;
    }
    return false;
}

} // namespace

namespace CompactText {

QString asciiLowered(const QString &text)
{
    const char16_t *units = QStringView(text).utf16();
    const qsizetype size = text.size();
    qsizetype i = 0;
    while (i < size && loweredUnit(units[i]) == units[i])
        ++i;
    if (i == size)
        return text;
    QString lowered(size, Qt::Uninitialized);
    char16_t *out = reinterpret_cast<char16_t *>(lowered.data());
    // Everything before the first capital is known to be unchanged and is copied in one go.
    std::memcpy(out, units, size_t(i) * sizeof(char16_t));
    for (; i < size; ++i)
        out[i] = loweredUnit(units[i]);
    return lowered;
}

QString asciiLowered(QByteArrayView utf8)
{
    return asciiLowered(decode(utf8));
}

bool isAsciiLowering(QStringView folded, QStringView text)
{
    if (folded.size() != text.size())
        return false;
    const char16_t *f = folded.utf16();
    const char16_t *t = text.utf16();
    for (qsizetype i = 0; i < text.size(); ++i) {
        if (f[i] != loweredUnit(t[i]))
            return false;
    }
    return true;
}

QByteArray encode(QStringView text)
{
    if (text.isValidUtf16())
        return text.toUtf8();
    QByteArray out;
    // Three bytes per unit is the most needed: a surrogate pair takes four for its two units.
    out.reserve(text.size() * 3);
    for (qsizetype i = 0; i < text.size(); ++i) {
        const QChar unit = text.at(i);
        // A pair must be joined into one code point; written as two halves it would take six bytes
        // and no longer match a needle's ordinary UTF-8.
        if (unit.isHighSurrogate() && i + 1 < text.size() && text.at(i + 1).isLowSurrogate()) {
            appendUnit(out, QChar::surrogateToUcs4(unit, text.at(i + 1)));
            ++i;
        } else {
            appendUnit(out, unit.unicode());
        }
    }
    return out;
}

QString fromUtf8(QByteArrayView utf8)
{
    if (!utf8.startsWith("\xEF\xBB\xBF"))
        return QString::fromUtf8(utf8);
    QStringDecoder decoder(QStringDecoder::Utf8, QStringDecoder::Flag::ConvertInitialBom);
    return decoder.decode(utf8);
}

QString decode(QByteArrayView bytes)
{
    // QString::fromUtf8() would replace the surrogate bytes with U+FFFD, so such texts are decoded
    // by hand below.
    if (!holdsLoneSurrogate(bytes))
        return fromUtf8(bytes);
    // Only our own encoding reaches here: well formed but for the surrogates.
    QString out;
    out.reserve(bytes.size());
    const auto *data = reinterpret_cast<const uchar *>(bytes.data());
    for (qsizetype i = 0; i < bytes.size();) {
        const uchar lead = data[i];
        char32_t codePoint = lead;
        qsizetype width = 1;
        // The length tests keep reads inside the bytes. ED A0 80 takes the three-byte branch and
        // gives 0xD800 back.
        if (lead >= 0xF0 && i + 3 < bytes.size()) {
            codePoint = (char32_t(lead & 0x07) << 18) | (char32_t(data[i + 1] & 0x3F) << 12) |
                        (char32_t(data[i + 2] & 0x3F) << 6) | char32_t(data[i + 3] & 0x3F);
            width = 4;
        } else if (lead >= 0xE0 && i + 2 < bytes.size()) {
            codePoint =
                (char32_t(lead & 0x0F) << 12) | (char32_t(data[i + 1] & 0x3F) << 6) | char32_t(data[i + 2] & 0x3F);
            width = 3;
        } else if (lead >= 0xC0 && i + 1 < bytes.size()) {
            codePoint = (char32_t(lead & 0x1F) << 6) | char32_t(data[i + 1] & 0x3F);
            width = 2;
        }
        if (codePoint >= 0x10000) {
            out.append(QChar(QChar::highSurrogate(codePoint)));
            out.append(QChar(QChar::lowSurrogate(codePoint)));
        } else {
            out.append(QChar(char16_t(codePoint)));
        }
        i += width;
    }
    return out;
}

// Validity is read from m_text, which is declared and so initialised first; the parameter has been
// moved from by then.
Needle::Needle(QString text) : m_text(std::move(text)), m_bytewise(m_text.isValidUtf16())
{
    if (m_bytewise)
        m_bytes = m_text.toUtf8();
    m_holdsCapital =
        std::any_of(m_text.cbegin(), m_text.cend(), [](QChar c) { return loweredUnit(c.unicode()) != c.unicode(); });
}

bool Needle::in(QByteArrayView text) const
{
    if (m_bytewise)
        return text.contains(m_bytes);
    // A needle of the lone unit D83D must match the first half of U+1F600 (D83D DE00), which is
    // stored as F0 9F 98 80 and shows no such half.
    return decode(text).contains(m_text);
}

bool Needle::inLowered(QStringView text) const
{
    // A needle with a capital is refused here, not lowered: the caller passes it through
    // asciiLowered() first if it should match.
    return !m_holdsCapital && findLowered(text.utf16(), text.size(), QStringView(m_text).utf16(), m_text.size());
}

bool Needle::inLowered(QByteArrayView utf8) const
{
    if (m_holdsCapital)
        return false;
    if (!m_bytewise)
        return inLowered(QStringView(decode(utf8)));
    return findLowered(reinterpret_cast<const uchar *>(utf8.data()), utf8.size(),
                       reinterpret_cast<const uchar *>(m_bytes.constData()), m_bytes.size());
}

} // namespace CompactText
