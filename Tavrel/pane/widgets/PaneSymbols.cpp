/*
 * Keeps a table of small SVG drawings by symbol name and turns them into icons and pixmaps in a
 * wanted colour. Each drawing is a short body wrapped in a shared stroked or filled frame when the
 * table is first used; after that the table is only read. A name it lacks gives a null icon or
 * pixmap, not an error. Icons are asked for anew at each call, while pixmaps in a given colour are
 * kept and shared between calls.
 */
#include "Tavrel/pane/widgets/PaneSymbols.h"

#include "Tavrel/shell/widgets/TavrelIcons.h"

#include <QHash>
#include <QObject>
#include <QVariant>
#include <QPalette>

namespace {

// Every drawing uses the ink "#000000", which the icon engine of
// TavrelIcons replaces by the wanted colour when it renders.
const QByteArray strokeOpen = QByteArrayLiteral(
    "<svg xmlns='http://www.w3.org/2000/svg' width='16' height='16' viewBox='0 0 16 16'>"
    "<g fill='none' stroke='#000000' stroke-width='1.4' stroke-linecap='round' stroke-linejoin='round'>");
const QByteArray strokeClose = QByteArrayLiteral("</g></svg>");
const QByteArray fillOpen = QByteArrayLiteral(
    "<svg xmlns='http://www.w3.org/2000/svg' width='16' height='16' viewBox='0 0 16 16'><g fill='#000000'>");
const QByteArray fillClose = QByteArrayLiteral("</g></svg>");

// The body lands inside one open group and must leave exactly one open for the closing tag:
// slider.horizontal.3 ends the stroked group and opens a filled one for its circles. Round caps
// turn a stroke as short as v.1 into a dot about 1.4 wide, as in info.circle.
QByteArray stroked(const char *body)
{
    return strokeOpen + body + strokeClose;
}
QByteArray filled(const char *body)
{
    return fillOpen + body + fillClose;
}

// Built on the first call from the frame strings above, so that call must not come from another
// file's static initialiser, which could run before they are set.
const QHash<QString, QByteArray> &drawings()
{
    // Coordinates count in the frame's 16 by 16 view box, whatever size is asked for later. Names
    // are matched exactly, case included, and must be unique, since the hash keeps one drawing for
    // each.
    static const QHash<QString, QByteArray> table{
        {QStringLiteral("sparkles"), filled("<path d='M6.5 2l1.1 3.4L11 6.5 7.6 7.6 6.5 11 5.4 7.6 2 6.5l3.4-1.1z'/>"
                                            "<path d='M12 9.5l.6 1.9 1.9.6-1.9.6-.6 1.9-.6-1.9-1.9-.6 1.9-.6z'/>")},
        {QStringLiteral("lightbulb"),
         stroked("<path d='M5.6 10.4C4.4 9.5 3.8 8.3 3.8 7a4.2 4.2 0 0 1 8.4 0c0 1.3-.6 2.5-1.8 3.4v1.1H5.6z'/>"
                 "<path d='M6 13.6h4'/>")},
        {QStringLiteral("folder"),
         stroked(
             "<path d='M1.8 4.2c0-.6.4-1 1-1h3.3l1.4 1.5h5.7c.6 0 1 .4 1 1v6.6c0 .6-.4 1-1 1H2.8c-.6 0-1-.4-1-1z'/>")},
        {QStringLiteral("info.circle"),
         stroked("<circle cx='8' cy='8' r='6.2'/><path d='M8 7.3v4'/><path d='M8 4.9v.1'/>")},
        {QStringLiteral("doc.on.doc"),
         stroked("<rect x='5.2' y='5.2' width='8.4' height='9' rx='1.4'/>"
                 "<path d='M10.8 3.4V3c0-.8-.6-1.4-1.4-1.4H3.8c-.8 0-1.4.6-1.4 1.4v6.2c0 .8.6 1.4 1.4 1.4h.4'/>")},
        {QStringLiteral("speaker.wave.2"),
         stroked("<path d='M2.2 6.2h2.3L7.8 3.4v9.2L4.5 9.8H2.2z'/><path d='M10.2 5.8a3 3 0 0 1 0 4.4'/>"
                 "<path d='M12.1 3.9a5.6 5.6 0 0 1 0 8.2'/>")},
        {QStringLiteral("plus"), stroked("<path d='M8 2.6v10.8M2.6 8h10.8'/>")},
        {QStringLiteral("arrow.up"), stroked("<path d='M8 13.2V2.9M3.6 7.2L8 2.8l4.4 4.4'/>")},
        {QStringLiteral("arrow.left"), stroked("<path d='M13.2 8H2.9M7.2 3.6L2.8 8l4.4 4.4'/>")},
        {QStringLiteral("stop.fill"), filled("<rect x='3.5' y='3.5' width='9' height='9' rx='1.8'/>")},
        {QStringLiteral("books.vertical"),
         stroked("<rect x='1.8' y='2.6' width='3.2' height='10.8' rx='.6'/><rect x='5' y='2.6' width='3.2' "
                 "height='10.8' rx='.6'/><path d='M9.4 3.6l3-.8 2.2 10.2-3 .8z'/>")},
        {QStringLiteral("cursorarrow.motionlines"),
         stroked("<path d='M6.6 3.4l7 3-3 1.2-1.2 3z'/><path d='M10.6 7.6l3 3'/><path d='M1.8 6.4h2.4'/>"
                 "<path d='M2.6 9.4h2.6'/><path d='M3.6 12.4h2.6'/>")},
        {QStringLiteral("hand.raised"),
         stroked("<path d='M4.6 8.6V4.4a.9.9 0 0 1 1.8 0v3.2V2.9a.9.9 0 0 1 1.8 0v4.7V3.6a.9.9 0 0 1 1.8 0v4.4"
                 "V5.4a.9.9 0 0 1 1.8 0v4c0 2.6-1.8 4.4-4.2 4.4-1.6 0-2.6-.8-3.4-2.1L3 9.2a.9.9 0 0 1 1.6-.9z'/>")},
        {QStringLiteral("hand.raised.slash"),
         stroked("<path d='M4.6 8.6V4.4a.9.9 0 0 1 1.8 0v3.2V2.9a.9.9 0 0 1 1.8 0v4.7V3.6a.9.9 0 0 1 1.8 0v4.4"
                 "V5.4a.9.9 0 0 1 1.8 0v4c0 2.6-1.8 4.4-4.2 4.4-1.6 0-2.6-.8-3.4-2.1L3 9.2a.9.9 0 0 1 1.6-.9z'/>"
                 "<path d='M1.8 1.8l12.4 12.4'/>")},
        {QStringLiteral("exclamationmark.triangle"),
         stroked("<path d='M8 2.2l6.2 11H1.8z'/><path d='M8 6.4v3.2'/><path d='M8 11.4v.1'/>")},
        {QStringLiteral("xmark"), stroked("<path d='M3.8 3.8l8.4 8.4M12.2 3.8l-8.4 8.4'/>")},
        {QStringLiteral("trash"),
         stroked(
             "<path d='M2.6 4.2h10.8'/><path d='M6.2 4.2V2.8h3.6v1.4'/>"
             "<path d='M3.8 4.2l.7 9c.1.6.5 1 1.1 1h4.8c.6 0 1-.4 1.1-1l.7-9'/><path d='M6.6 6.8v4.6M9.4 6.8v4.6'/>")},
        {QStringLiteral("archivebox"),
         stroked("<rect x='1.8' y='2.6' width='12.4' height='3.2' rx='.8'/><path d='M2.8 5.8v6.6c0 .6.4 1 1 1h8.4"
                 "c.6 0 1-.4 1-1V5.8'/><path d='M6.4 8.4h3.2'/>")},
        {QStringLiteral("slider.horizontal.3"),
         stroked("<path d='M2 4h12M2 8h12M2 12h12'/></g><g fill='#000000'><circle cx='5' cy='4' r='1.7'/>"
                 "<circle cx='11' cy='8' r='1.7'/><circle cx='7' cy='12' r='1.7'/>")},
        {QStringLiteral("circle.hexagongrid"),
         stroked(
             "<path d='M8 1.8l5.4 3.1v6.2L8 14.2l-5.4-3.1V4.9z'/><path d='M8 5.6l2.1 1.2v2.4L8 10.4 5.9 9.2V6.8z'/>")},
        {QStringLiteral("brain"),
         stroked("<path d='M7.6 2.8c-1-.9-2.8-.6-3.2.8-1.4.2-2.2 1.6-1.6 2.8-1 .8-1 2.6.2 3.2-.2 1.4 1 2.6 2.4 2.2"
                 ".4 1 1.6 1.4 2.2.8z'/><path d='M8.4 2.8c1-.9 2.8-.6 3.2.8 1.4.2 2.2 1.6 1.6 2.8 1 .8 1 2.6-.2 3.2"
                 ".2 1.4-1 2.6-2.4 2.2-.4 1-1.6 1.4-2.2.8z'/><path d='M8 2.6v10.8'/>")},
        {QStringLiteral("bolt"), filled("<path d='M9.2 1.4L3.4 9h4l-1 5.6L12.6 7h-4z'/>")},
        {QStringLiteral("checkmark"), stroked("<path d='M3 8.4l3.2 3.2L13 4.6'/>")},
        {QStringLiteral("tray.and.arrow.down"),
         stroked("<path d='M8 1.8v7M5 6l3 3 3-3'/><path d='M1.8 9.6l1.4-3.4h1.6M11.2 6.2h1.6l1.4 3.4v3.4c0 .6-.4 1-1 1"
                 "H2.8c-.6 0-1-.4-1-1z'/><path d='M1.8 9.6h3.6l.8 1.4h3.6l.8-1.4h3.6'/>")},
        {QStringLiteral("circle.fill"), filled("<circle cx='8' cy='8' r='7'/>")},
    };
    return table;
}

} // namespace

namespace PaneSymbols {

bool has(const QString &name)
{
    return drawings().contains(name);
}

QStringList names()
{
    // A hash has no stable order, so a caller that shows or compares the list must sort it.
    return drawings().keys();
}

QIcon icon(const QString &name, const QColor &color)
{
    // An unknown name yields an empty array here and so a null icon; has() tells the caller
    // beforehand.
    const QByteArray svg = drawings().value(name);
    if (svg.isEmpty())
        return {};
    return TavrelIcons::tintedIcon(svg, color);
}

QIcon secondaryIcon(const QString &name)
{
    const QByteArray svg = drawings().value(name);
    if (svg.isEmpty())
        return {};
    return TavrelIcons::tintedIcon(svg, QColor(), QPalette::PlaceholderText);
}

QPixmap pixmap(const QString &name, int size, qreal devicePixelRatio, const QColor &color)
{
    const QByteArray svg = drawings().value(name);
    if (svg.isEmpty())
        return {};
    // Views set their symbols again at each change of the store (a send, an
    // answer's end) and the bubbles draw theirs at each paint: one drawing
    // per look, not one SVG rendering per call. Without a colour the ink is
    // the palette's, read at the call, so such a picture is not kept.
    if (!color.isValid())
        return TavrelIcons::tintedPixmap(svg, QSize(size, size), devicePixelRatio, color);
    // What changes the picture is in the key: plus at size 16, ratio 2 and opaque white gives
    // plus/16/2/ffffffffffffffff. The colour is written as 64 bits, zero-padded, so that alpha
    // counts too. The name is known to be in the table by now, so it holds no percent sign that a
    // later arg() would take for a place marker.
    const QString key = QStringLiteral("%1/%2/%3/%4")
                            .arg(name)
                            .arg(size)
                            .arg(devicePixelRatio)
                            .arg(quint64(color.rgba64()), 16, 16, QLatin1Char('0'));
    // Shared by all callers without a lock, so calls belong on the GUI thread, as QPixmap itself
    // does.
    static QHash<QString, QPixmap> drawn;
    if (const auto found = drawn.constFind(key); found != drawn.constEnd())
        return *found;
    // A handful of looks in use at once; a changed theme starts afresh.
    if (drawn.size() >= 256)
        drawn.clear();
    const QPixmap picture = TavrelIcons::tintedPixmap(svg, QSize(size, size), devicePixelRatio, color);
    // Copies of a pixmap share their pixels until one is changed, so emptying the table later
    // leaves the pictures already handed out intact.
    drawn.insert(key, picture);
    return picture;
}

// Stores the name as given, without looking it up, and leaves the object's icon alone: whoever
// changes the icon must call this too. A null object is ignored.
void mark(QObject *object, const QString &name)
{
    if (object)
        object->setProperty("symbol", name);
}

QString markOf(const QObject *object)
{
    // An object never marked has no such property, and the invalid variant reads as an empty
    // string, the same answer as for null.
    return object ? object->property("symbol").toString() : QString();
}

} // namespace PaneSymbols
