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

// A text looked for in compact texts. A needle holding a lone surrogate may
// match half of a pair in UTF-16, which bytes cannot show: such a needle is
// looked for in the decoded text instead.
class Needle {
public:
    explicit Needle(QString text);

    bool in(QByteArrayView text) const;
    const QString &text() const { return m_text; }

private:
    QString m_text;
    QByteArray m_bytes;
    bool m_bytewise = true;
};

} // namespace CompactText
