#pragma once

#include <QByteArray>
#include <QByteArrayView>
#include <QHashFunctions>
#include <QLatin1StringView>
#include <QString>
#include <QStringView>

// A message's text, held in UTF-8 rather than UTF-16: the texts are most of a
// library's memory, and UTF-8 takes about half for the scripts most libraries
// hold. It reads as a QString where one is needed (each read decodes).
// A lone surrogate, which a QString may hold and UTF-8 cannot, is kept as
// three bytes of its own (CompactText's form), so every text comes back
// exactly as it went in and equal texts have equal bytes.
class MessageText {
public:
    MessageText() = default;
    MessageText(const QString &text) : MessageText(QStringView(text)) {}
    MessageText(QStringView text);
    MessageText(QLatin1StringView text);
    MessageText(const char *utf8) : MessageText(QString::fromUtf8(utf8)) {}

    // Bytes the JSON parser checked as UTF-8: taken as they are.
    static MessageText fromUtf8(QByteArray utf8);

    QString toString() const;
    operator QString() const { return toString(); }
    // UTF-8, but for a lone surrogate (see above): for the exact text, toString().
    const QByteArray &utf8() const { return m_bytes; }
    bool isEmpty() const { return m_bytes.isEmpty(); }
    // The length of toString(), counted without decoding.
    qsizetype utf16Size() const;
    // Whether utf8() holds a lone surrogate's bytes.
    bool hasLoneSurrogate() const;

    // Appends without decoding what is already there, so a streamed answer
    // costs what its chunks cost.
    MessageText &append(QStringView chunk);
    MessageText &operator+=(QStringView chunk) { return append(chunk); }
    MessageText &operator+=(const QString &chunk) { return append(QStringView(chunk)); }

    // Texts that share their bytes are equal without reading them: Qt
    // compares a megabyte shared with itself byte by byte.
    friend bool operator==(const MessageText &a, const MessageText &b)
    {
        return a.m_bytes.size() == b.m_bytes.size() &&
               (a.m_bytes.constData() == b.m_bytes.constData() || a.m_bytes == b.m_bytes);
    }
    friend bool operator==(const MessageText &a, QStringView b) { return a.equals(b); }
    friend bool operator==(const MessageText &a, const QString &b) { return a.equals(QStringView(b)); }
    friend bool operator==(const MessageText &a, QLatin1StringView b) { return a.equals(b); }
    friend bool operator==(const MessageText &a, const char *utf8) { return a.m_bytes == QByteArrayView(utf8); }
    friend size_t qHash(const MessageText &text, size_t seed = 0) noexcept { return qHash(text.m_bytes, seed); }

private:
    bool equals(QStringView text) const;
    bool equals(QLatin1StringView text) const;

    QByteArray m_bytes;
};
