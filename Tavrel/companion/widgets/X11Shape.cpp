#include "Tavrel/companion/widgets/X11Shape.h"

#include <QRegion>
#include <QWidget>

#include <X11/Xlib.h>
#include <X11/extensions/shape.h>

namespace {

// `region` in the panel's device pixels, as the SHAPE extension takes it.
QList<XRectangle> shapeRectangles(const QWidget *panel, const QRegion &region)
{
    const qreal ratio = panel->devicePixelRatioF();
    QList<XRectangle> rectangles;
    for (const QRect &rect : region) {
        const QRect device(QPoint(qRound(rect.x() * ratio), qRound(rect.y() * ratio)),
                           QSize(qRound(rect.width() * ratio), qRound(rect.height() * ratio)));
        rectangles.append({short(device.x()), short(device.y()), ushort(device.width()), ushort(device.height())});
    }
    return rectangles;
}

} // namespace

void X11Shape::setInputRegion(QWidget *panel, const QRegion &region)
{
    if (!panel->testAttribute(Qt::WA_WState_Created))
        return;
    QList<XRectangle> rectangles = shapeRectangles(panel, region);
    const Window window = Window(panel->winId());
    XShapeCombineRectangles(m_x.display, window, ShapeInput, 0, 0, rectangles.data(), int(rectangles.size()), ShapeSet,
                            Unsorted);
    if (!compositing())
        XShapeCombineRectangles(m_x.display, window, ShapeBounding, 0, 0, rectangles.data(), int(rectangles.size()),
                                ShapeSet, Unsorted);
    m_x.flushXlib();
}

void X11Shape::setShape(QWidget *panel, const QRegion &region)
{
    if (!panel->testAttribute(Qt::WA_WState_Created) || compositing())
        return;
    QList<XRectangle> rectangles = shapeRectangles(panel, region);
    XShapeCombineRectangles(m_x.display, Window(panel->winId()), ShapeBounding, 0, 0, rectangles.data(),
                            int(rectangles.size()), ShapeSet, Unsorted);
    m_x.flushXlib();
}

bool X11Shape::compositing()
{
    // Asked at every change of the pet's shape, and each asking is a round
    // trip to the server; a compositing manager coming or going is seen
    // within two seconds.
    if (m_compositingChecked.isValid() && m_compositingChecked.elapsed() < 2000)
        return m_compositing;
    const QByteArray name = "_NET_WM_CM_S" + QByteArray::number(m_x.screen);
    m_compositing = XGetSelectionOwner(m_x.display, m_x.atom(name.constData())) != None;
    m_compositingChecked.start();
    return m_compositing;
}
