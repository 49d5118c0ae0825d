#pragma once

#include "TavrelWidgets/WidgetFamily.h"
#include "TavrelWidgets/ZefraTimelineEntry.h"
#include "Tavrel/usage/ZefraWidgetRoute.h"

#include <QList>
#include <QWidget>

class ShortcutTile;

// The quick-actions widget: a new conversation, Home and the statistics.
// A click outside a tile asks for a new conversation. Of the snapshot only
// the language is used.
class ZefraQuickContent : public QWidget {
    Q_OBJECT
public:
    ZefraQuickContent(ZefraTimelineEntry entry, WidgetFamily family, QWidget *parent = nullptr);

    QString language() const;
    const QList<ShortcutTile *> &tiles() const { return m_tiles; }
    QWidget *header() const { return m_header; }

protected:
    void mousePressEvent(QMouseEvent *event) override;
    void mouseReleaseEvent(QMouseEvent *event) override;

private:
    ShortcutTile *shortcut(ZefraWidgetRoute route, const QString &title, const QString &symbol);

    ZefraTimelineEntry m_entry;
    QList<ShortcutTile *> m_tiles;
    QWidget *m_header = nullptr;
};
