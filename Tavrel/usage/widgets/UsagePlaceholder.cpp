/*
 * Stacks a symbol, a heading and a note in one column, all made in the constructor and not updated
 * by the code here afterwards.
 */
#include "Tavrel/usage/widgets/UsagePlaceholder.h"

#include "Tavrel/engines/widgets/WindowGlyphs.h"
#include "Tavrel/engines/widgets/WindowText.h"

#include <QLabel>
#include <QVBoxLayout>

UsagePlaceholder::UsagePlaceholder(const QString &symbol, const QString &title, const QString &description,
                                   QWidget *parent)
    : QWidget(parent), m_title(title)
{
    auto *layout = new QVBoxLayout(this);
    layout->setSpacing(8);
    // This stretch and the one after the text share the spare height, which keeps the group
    // centred vertically.
    layout->addStretch();
    auto *icon = new QLabel;
    // Read once and painted into the pixmap, so a later palette change leaves the symbol in its
    // first colour.
    QColor dim = palette().color(QPalette::PlaceholderText);
    icon->setPixmap(WindowGlyphs::icon(symbol, dim).pixmap(symbolSize, symbolSize));
    icon->setAlignment(Qt::AlignHCenter);
    layout->addWidget(icon);
    QLabel *heading = WindowText::label(title, WindowText::Style::title3);
    heading->setObjectName(QStringLiteral("placeholderTitle"));
    heading->setAlignment(Qt::AlignHCenter);
    layout->addWidget(heading);
    QLabel *text = WindowText::note(description);
    text->setAlignment(Qt::AlignHCenter);
    layout->addWidget(text);
    layout->addStretch();
}
