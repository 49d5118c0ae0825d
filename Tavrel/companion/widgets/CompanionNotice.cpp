/*
 * Builds a balloon around a single wrapping label, which also keeps the string that text() reads
 * back.
 */
#include "Tavrel/companion/widgets/CompanionNotice.h"

#include <QLabel>

CompanionNotice::CompanionNotice(const QString &text, QWidget *parent)
    : CompanionBalloon(parent), m_label(new QLabel(text))
{
    m_label->setObjectName(QStringLiteral("companionNoticeText"));
    // QLabel's default AutoText would render a string that looks like HTML, such as "<b>hi</b>",
    // as markup.
    m_label->setTextFormat(Qt::PlainText);
    m_label->setWordWrap(true);
    m_label->setAlignment(Qt::AlignLeading | Qt::AlignVCenter);
    QFont font = m_label->font();
    font.setPixelSize(13);
    m_label->setFont(font);
    setContent(m_label);
    setAccessibleName(text);
}

QString CompanionNotice::text() const
{
    return m_label->text();
}
