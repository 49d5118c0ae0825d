#include "Tavrel/companion/widgets/X11Shape.h"

#include <QRegion>
#include <QWidget>

#include <xcb/xcbext.h>

#include <sys/uio.h>

#include <cstdlib>

namespace {

// The SHAPE extension's requests go on xcb, like the panels' other requests:
// all of a wake-up's leave in one write. Through Xlib each would first make
// xcb send what it holds, then go out on its own.
xcb_extension_t shapeExtension{"SHAPE", 0};

enum : quint8 { shapeRectanglesRequest = 1 };
enum ShapeKind : quint8 { boundingShape = 0, inputShape = 2 };

// `region` in the panel's device pixels, as the SHAPE extension takes it.
QList<xcb_rectangle_t> shapeRectangles(const QWidget *panel, const QRegion &region)
{
    const qreal ratio = panel->devicePixelRatioF();
    QList<xcb_rectangle_t> rectangles;
    for (const QRect &rect : region) {
        const QRect device(QPoint(qRound(rect.x() * ratio), qRound(rect.y() * ratio)),
                           QSize(qRound(rect.width() * ratio), qRound(rect.height() * ratio)));
        rectangles.append(
            {qint16(device.x()), qint16(device.y()), quint16(device.width()), quint16(device.height())});
    }
    return rectangles;
}

// Sets the `kind` shape of `window` to `rectangles` (unsorted).
void setRectangles(xcb_connection_t *connection, xcb_window_t window, ShapeKind kind,
                   const QList<xcb_rectangle_t> &rectangles)
{
    // Asked of the server once; xcb keeps the answer.
    const xcb_query_extension_reply_t *shape = xcb_get_extension_data(connection, &shapeExtension);
    if (!shape || !shape->present)
        return;
    // After the request's own 4 bytes (which xcb fills in): operation Set,
    // the kind, ordering Unsorted, a pad byte, the window and its offset.
    struct {
        quint8 major;
        quint8 minor;
        quint16 length;
        quint8 operation;
        quint8 kind;
        quint8 ordering;
        quint8 pad;
        quint32 window;
        qint16 x;
        qint16 y;
    } request{0, shapeRectanglesRequest, 0, 0, kind, 0, 0, window, 0, 0};
    static_assert(sizeof request == 16);
    iovec parts[4];
    parts[2].iov_base = &request;
    parts[2].iov_len = sizeof request;
    parts[3].iov_base = const_cast<xcb_rectangle_t *>(rectangles.constData());
    parts[3].iov_len = size_t(rectangles.size()) * sizeof(xcb_rectangle_t);
    const xcb_protocol_request_t protocol{2, &shapeExtension, shapeRectanglesRequest, 1};
    xcb_send_request(connection, 0, parts + 2, &protocol);
}

} // namespace

void X11Shape::setInputRegion(QWidget *panel, const QRegion &region)
{
    if (!panel->testAttribute(Qt::WA_WState_Created))
        return;
    const QList<xcb_rectangle_t> rectangles = shapeRectangles(panel, region);
    const xcb_window_t window = xcb_window_t(panel->winId());
    setRectangles(m_x.connection, window, inputShape, rectangles);
    if (!compositing())
        setRectangles(m_x.connection, window, boundingShape, rectangles);
    m_x.flush();
}

void X11Shape::setShape(QWidget *panel, const QRegion &region)
{
    if (!panel->testAttribute(Qt::WA_WState_Created) || compositing())
        return;
    setRectangles(m_x.connection, xcb_window_t(panel->winId()), boundingShape, shapeRectangles(panel, region));
    m_x.flush();
}

bool X11Shape::compositing()
{
    // Asked at every change of the pet's shape, and each asking is a round
    // trip to the server; a compositing manager coming or going is seen
    // within two seconds.
    if (m_compositingChecked.isValid() && m_compositingChecked.elapsed() < 2000)
        return m_compositing;
    const QByteArray name = "_NET_WM_CM_S" + QByteArray::number(m_x.screen);
    xcb_get_selection_owner_reply_t *owner = xcb_get_selection_owner_reply(
        m_x.connection, xcb_get_selection_owner(m_x.connection, xcb_atom_t(m_x.atom(name.constData()))), nullptr);
    m_compositing = owner && owner->owner != XCB_NONE;
    std::free(owner);
    m_compositingChecked.start();
    return m_compositing;
}
