#include "Tavrel/library/MessageText.h"

#include "Tavrel/library/CompactText.h"

#include <QAnyStringView>
#include <QUtf8StringView>

namespace {

// The encoder sizes its output for the worst case: a text kept for long
// keeps only what it holds.
QByteArray tight(QByteArray bytes)
{
    if (bytes.capacity() > bytes.size())
        bytes.squeeze();
    return bytes;
}

// A surrogate's three bytes (0xED 0xA0-0xBF, never in UTF-8 itself).
bool isHighSurrogateAt(const QByteArray &bytes, qsizetype at)
{
    return at >= 0 && uchar(bytes.at(at)) == 0xED && uchar(bytes.at(at + 1)) >= 0xA0 && uchar(bytes.at(at + 1)) <= 0xAF;
}

} // namespace

MessageText::MessageText(QStringView text) : m_bytes(tight(CompactText::encode(text))) {}

MessageText::MessageText(QLatin1StringView text) : MessageText(QString(text)) {}

MessageText MessageText::fromUtf8(QByteArray utf8)
{
    MessageText text;
    text.m_bytes = std::move(utf8);
    return text;
}

QString MessageText::toString() const
{
    return CompactText::decode(m_bytes);
}

qsizetype MessageText::utf16Size() const
{
    qsizetype units = 0;
    for (const char byte : m_bytes) {
        const auto lead = uchar(byte);
        // A character beyond the basic plane (a four-byte lead) takes two.
        units += ((lead & 0xC0) != 0x80) + (lead >= 0xF0);
    }
    return units;
}

bool MessageText::hasLoneSurrogate() const
{
    // Every other text is well-formed UTF-8.
    return !QByteArrayView(m_bytes).isValidUtf8();
}

MessageText &MessageText::append(QStringView chunk)
{
    if (chunk.isEmpty())
        return *this;
    // A pair split between two chunks becomes one character, as in a QString.
    const qsizetype last = m_bytes.size() - 3;
    if (chunk.front().isLowSurrogate() && isHighSurrogateAt(m_bytes, last)) {
        QString joined = CompactText::decode(QByteArrayView(m_bytes).sliced(last));
        joined += chunk;
        m_bytes.truncate(last);
        m_bytes += CompactText::encode(joined);
        return *this;
    }
    m_bytes += CompactText::encode(chunk);
    return *this;
}

bool MessageText::equals(QStringView text) const
{
    // Qt reads a lone surrogate's bytes as replacement characters.
    if (hasLoneSurrogate())
        return m_bytes == CompactText::encode(text);
    return QAnyStringView::equal(QUtf8StringView(m_bytes), text);
}

bool MessageText::equals(QLatin1StringView text) const
{
    return QAnyStringView::equal(QUtf8StringView(m_bytes), text);
}
