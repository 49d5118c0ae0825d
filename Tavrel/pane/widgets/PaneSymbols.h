#pragma once

#include <QColor>
#include <QIcon>
#include <QPixmap>
#include <QString>
#include <QStringList>

// The symbols of the conversation pane and the composer's menus, drawn by us
// so the pane looks the same on every desktop, whatever its icon theme. Each
// symbol is named after the symbol of the design ("sparkles", "arrow.up", …)
// and is painted in one colour: the one asked for, else the palette's text
// colour at paint time.
namespace PaneSymbols {

bool has(const QString &name);
QStringList names();
QIcon icon(const QString &name, const QColor &color = {});
// In the palette's secondary text colour.
QIcon secondaryIcon(const QString &name);
QPixmap pixmap(const QString &name, int size, qreal devicePixelRatio = 1, const QColor &color = {});

// The name an action or button shows, kept in its "symbol" property so that
// tests and accessibility tools can read which symbol is drawn.
void mark(class QObject *object, const QString &name);
QString markOf(const QObject *object);

} // namespace PaneSymbols
