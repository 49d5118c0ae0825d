#pragma once

#include "Tavrel/usage/ZefraWidgetRoute.h"

#include <QAbstractButton>

// One shortcut of the quick-actions widget: a symbol over a title of at
// most two lines, on a soft rounded tile; a click opens its route.
class ShortcutTile : public QAbstractButton {
    Q_OBJECT
public:
    ShortcutTile(ZefraWidgetRoute route, QString title, QString symbol, QWidget *parent = nullptr);

    ZefraWidgetRoute route() const { return m_route; }

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

protected:
    void paintEvent(QPaintEvent *event) override;

private:
    ZefraWidgetRoute m_route;
    QString m_symbol;
};
