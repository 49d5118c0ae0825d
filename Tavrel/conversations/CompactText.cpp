/*
 * Converts texts between UTF-16 and a UTF-8 form that can also carry lone surrogates, and searches
 * in that form. encode and decode use Qt's converters for well-formed text and their own loops
 * only when a lone surrogate is present, so both loops must agree on its three-byte form. Needle
 * decides once, at construction, whether it can compare bytes or must decode each text.
 */
#include "Tavrel/conversations/CompactText.h"

#include <cstring>

namespace {

// UTF-8 never encodes a surrogate, whose three-byte form starts 0xED 0xA0-0xBF:
// bytes like these can only be a lone surrogate written by encode().
bool holdsLoneSurrogate(QByteArrayView bytes)
{
    const char *data = bytes.data();
    const qsizetype size = bytes.size();
    for (qsizetype i = 0; i + 1 < size;) {
        // The last byte is left out of the scan, so the byte after a hit can always be read.
        const void *found = std::memchr(data + i, 0xED, size_t(size - i - 1));
        if (!found)
            return false;
        i = static_cast<const char *>(found) - data;
        // 0xED also starts ordinary characters: ED 95 9C is U+D55C, and its second byte is below
        // 0xA0, so the scan goes on.
        if (uchar(data[i + 1]) >= 0xA0)
            return true;
        ++i;
    }
    return false;
}

void appendUnit(QByteArray &out, char32_t codePoint)
{
    if (codePoint < 0x80) {
        out.append(char(codePoint));
    } else if (codePoint < 0x800) {
        out.append(char(0xC0 | (codePoint >> 6)));
        out.append(char(0x80 | (codePoint & 0x3F)));
    } else if (codePoint < 0x10000) {
        // A lone surrogate takes this branch like any other unit: U+D800 becomes ED A0 80.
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

} // namespace

namespace CompactText {

QByteArray encode(QStringView text)
{
    if (text.isValidUtf16())
        return text.toUtf8();
    QByteArray out;
    // Three bytes per unit is the upper bound: a unit alone takes at most three, and a pair takes
    // four for its two units.
    out.reserve(text.size() * 3);
    for (qsizetype i = 0; i < text.size(); ++i) {
        const QChar unit = text.at(i);
        if (unit.isHighSurrogate() && i + 1 < text.size() && text.at(i + 1).isLowSurrogate()) {
            appendUnit(out, QChar::surrogateToUcs4(unit, text.at(i + 1)));
            ++i;
        } else {
            appendUnit(out, unit.unicode());
        }
    }
    return out;
}

QString decode(QByteArrayView bytes)
{
    // QString::fromUtf8 would put replacement characters in place of the surrogates, so those
    // texts are decoded by hand.
    if (!holdsLoneSurrogate(bytes))
        return QString::fromUtf8(bytes);
    // Only our own encoding reaches here: well formed but for the surrogates.
    QString out;
    out.reserve(bytes.size());
    const auto *data = reinterpret_cast<const uchar *>(bytes.data());
    for (qsizetype i = 0; i < bytes.size();) {
        const uchar lead = data[i];
        char32_t codePoint = lead;
        qsizetype width = 1;
        // Leads are tested from the longest form down, each with a bounds check. Every path
        // advances by at least one byte, so the loop ends even on a sequence cut short.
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
            // Past U+FFFF one character becomes two units: U+1F600 gives D83D then DE00.
            out.append(QChar(QChar::highSurrogate(codePoint)));
            out.append(QChar(QChar::lowSurrogate(codePoint)));
        } else {
            out.append(QChar(char16_t(codePoint)));
        }
        i += width;
    }
    return out;
}

// m_text is declared before m_bytewise, so the validity test reads the text after it was moved in.
Needle::Needle(QString text) : m_text(std::move(text)), m_bytewise(m_text.isValidUtf16())
{
    if (m_bytewise)
        m_bytes = m_text.toUtf8();
}

bool Needle::in(QByteArrayView text) const
{
    // Lead and continuation bytes never overlap in UTF-8, so a byte match cannot start in the
    // middle of a character.
    if (m_bytewise)
        return text.contains(m_bytes);
    // The needle D83D alone matches the first half of U+1F600 in UTF-16, but its bytes ED A0 BD do
    // not occur in F0 9F 98 80.
    return decode(text).contains(m_text);
}

} // namespace CompactText
