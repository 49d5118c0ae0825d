#pragma once

#include <QByteArray>
#include <QByteArrayView>
#include <QString>
#include <QStringView>

// Texts kept for searching, stored in UTF-8 rather than UTF-16: about half
// the memory for the Latin scripts most libraries hold. A lone surrogate
// (possible in a QString, not in UTF-8) is written as three bytes of its own,
// so that every text comes back exactly as it went in and a search gives the
// same hits as on the UTF-16 text.
namespace CompactText {

QByteArray encode(QStringView text);
QString decode(QByteArrayView bytes);
// Well-formed UTF-8 as a QString, as QString::fromUtf8 gives it but for a
// U+FEFF that opens the bytes, which that drops as an encoding mark: a text
// keeps it.
QString fromUtf8(QByteArrayView utf8);

// A text with its ASCII capitals lowered and every other character kept. In
// ordinary text this is what folding it gives, so most texts need no folded
// copy: their own characters are searched, lowered on the fly. A text without
// capitals comes back shared, not copied.
QString asciiLowered(const QString &text);
QString asciiLowered(QByteArrayView utf8);
// True when `folded` is `text` with its ASCII capitals lowered.
bool isAsciiLowering(QStringView folded, QStringView text);

// A text looked for in compact texts. A needle holding a lone surrogate may
// match half of a pair in UTF-16, which bytes cannot show: such a needle is
// looked for in the decoded text instead.
class Needle {
public:
    explicit Needle(QString text);

    // In a compact text.
    bool in(QByteArrayView text) const;
    // In a text as if its ASCII capitals were lowered, in UTF-16 or in UTF-8
    // (a lone surrogate written as encode() writes it).
    bool inLowered(QStringView text) const;
    bool inLowered(QByteArrayView utf8) const;
    const QString &text() const { return m_text; }

private:
    QString m_text;
    QByteArray m_bytes;
    bool m_bytewise = true;
    // A capital never appears in a lowered text.
    bool m_holdsCapital = false;
};

} // namespace CompactText
