/*
 * Builds the shortcuts view for one entry in the constructor: a header, then a symbol with a title
 * in the small size, or a row of three tiles in the others. The small size creates no tiles, so
 * tiles() is empty there and a click is handled by the widget itself. The texts are translated
 * once, during construction; a change of language shows when ZefraWidgetWindow builds the next
 * object.
 */
#include "TavrelWidgets/ZefraQuickContent.h"

#include "TavrelWidgets/ShortcutTile.h"
#include "TavrelWidgets/WidgetLanguage.h"
#include "TavrelWidgets/WidgetLinks.h"
#include "TavrelWidgets/WidgetStyle.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QMouseEvent>
#include <QVBoxLayout>

ZefraQuickContent::ZefraQuickContent(ZefraTimelineEntry entry, WidgetFamily family, QWidget *parent)
    : QWidget(parent), m_entry(std::move(entry))
{
    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(16, 16, 16, 16);
    layout->setSpacing(16);

    m_header = new QWidget(this);
    auto *headerLayout = new QHBoxLayout(m_header);
    headerLayout->setContentsMargins(0, 0, 0, 0);
    headerLayout->addWidget(WidgetStyle::symbolLabel(QStringLiteral("sparkles"), 18, m_header));
    headerLayout->addWidget(
        WidgetStyle::textLabel(QStringLiteral("Tavrel"), QStringLiteral("headline"), false, m_header));
    headerLayout->addStretch(1);
    layout->addWidget(m_header);

    // One action needs no tile of its own: the release handler of the whole widget already opens a
    // new conversation.
    if (family == WidgetFamily::small) {
        layout->addWidget(WidgetStyle::symbolLabel(QStringLiteral("plus.bubble.fill"), 26, this));
        QLabel *title = WidgetStyle::textLabel(W(QStringLiteral("Nouvelle conversation"), language()),
                                               QStringLiteral("callout"), false, this);
        QFont medium = title->font();
        medium.setWeight(QFont::Medium);
        title->setFont(medium);
        // The small window leaves 170 − 2 × 16 = 138 pixels for the title, so a long translation
        // has to wrap.
        title->setWordWrap(true);
        layout->addWidget(title);
    } else {
        auto *row = new QHBoxLayout;
        // Of the 332 pixels inside the margins, two gaps of 12 leave 308 for the three tiles.
        row->setSpacing(12);
        row->addWidget(shortcut(ZefraWidgetRoute::newConversation, QStringLiteral("Nouvelle conversation"),
                                QStringLiteral("plus.bubble")));
        row->addWidget(shortcut(ZefraWidgetRoute::home, QStringLiteral("Maison"), QStringLiteral("house")));
        row->addWidget(
            shortcut(ZefraWidgetRoute::statistics, QStringLiteral("Statistiques"), QStringLiteral("chart.bar.teal")));
        layout->addLayout(row);
    }
    layout->addStretch(1);
    setCursor(Qt::PointingHandCursor);
}

QString ZefraQuickContent::language() const
{
    return WidgetLanguage::of(m_entry);
}

ShortcutTile *ZefraQuickContent::shortcut(ZefraWidgetRoute route, const QString &title, const QString &symbol)
{
    // The title arrives as the French key and is translated here, so callers must not pass it
    // through W() first.
    auto *tile = new ShortcutTile(route, W(title, language()), symbol, this);
    // The list follows the order of creation, which is also left to right. It does not own the
    // tiles; they are children of this widget.
    m_tiles.append(tile);
    return tile;
}

void ZefraQuickContent::mousePressEvent(QMouseEvent *event)
{
    // Without this the press would pass to the window and the release would not come to this
    // widget.
    event->accept();
}

void ZefraQuickContent::mouseReleaseEvent(QMouseEvent *event)
{
    // Clicks on the header and the free space land here; tiles take their own.
    if (event->button() == Qt::LeftButton && rect().contains(event->position().toPoint()))
        WidgetLinks::open(ZefraWidgetRoute::newConversation, this);
}
