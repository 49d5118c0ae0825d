#include "Tavrel/companion/widgets/X11Shape.h"

#include <QRegion>
#include <QWidget>

#include <xcb/xcbext.h>

#include <sys/uio.h>

#include <algorithm>
#include <cstdlib>

namespace {

// The extensions' requests go on xcb, like the panels' other requests: all
// of a wake-up's leave in one write. Through Xlib each would first make xcb
// send what it holds, then go out on its own.
xcb_extension_t shapeExtension{"SHAPE", 0};
xcb_extension_t xfixesExtension{"XFIXES", 0};

enum : quint8 { shapeRectanglesRequest = 1 };
enum : quint8 {
    xfixesQueryVersion = 0,
    xfixesSelectSelectionInput = 2,
    xfixesCreateRegion = 5,
    xfixesDestroyRegion = 10,
    xfixesSetWindowShapeRegion = 21,
};
// The newest XFIXES this layer knows: the version is the connection's, shared
// with Qt, and asking for less would take features from it.
constexpr quint32 xfixesMajor = 6;
// Regions came with version 2.
constexpr quint32 xfixesRegionsMajor = 2;
enum : quint32 { ownerSet = 1, ownerWindowDestroyed = 2, ownerClosed = 4 };

// `region` in the panel's device pixels, as the extensions take it.
QByteArray shapeRectangles(const QWidget *panel, const QRegion &region)
{
    const qreal ratio = panel->devicePixelRatioF();
    QByteArray rectangles;
    rectangles.reserve(qsizetype(region.rectCount() * sizeof(xcb_rectangle_t)));
    for (const QRect &rect : region) {
        const QRect device(QPoint(qRound(rect.x() * ratio), qRound(rect.y() * ratio)),
                           QSize(qRound(rect.width() * ratio), qRound(rect.height() * ratio)));
        const xcb_rectangle_t one{qint16(device.x()), qint16(device.y()), quint16(device.width()),
                                  quint16(device.height())};
        rectangles.append(reinterpret_cast<const char *>(&one), sizeof one);
    }
    return rectangles;
}

// Sends an extension's request: `head` starts with the 4 bytes xcb fills in.
unsigned int send(xcb_connection_t *connection, xcb_extension_t *extension, quint8 opcode, bool reply,
                  const void *head, size_t headSize, const QByteArray &tail = {})
{
    iovec parts[4];
    parts[2].iov_base = const_cast<void *>(head);
    parts[2].iov_len = headSize;
    parts[3].iov_base = const_cast<char *>(tail.constData());
    parts[3].iov_len = size_t(tail.size());
    const xcb_protocol_request_t protocol{tail.isEmpty() ? size_t(1) : size_t(2), extension, opcode, quint8(!reply)};
    return xcb_send_request(connection, reply ? XCB_REQUEST_CHECKED : 0, parts + 2, &protocol);
}

} // namespace

bool X11Shape::regions()
{
    if (m_regions)
        return *m_regions;
    m_regions = false;
    // Asked of the server once; xcb keeps the answer.
    const xcb_query_extension_reply_t *xfixes = xcb_get_extension_data(m_x.connection, &xfixesExtension);
    if (!xfixes || !xfixes->present)
        return false;
    struct {
        quint8 major;
        quint8 minor;
        quint16 length;
        quint32 clientMajor;
        quint32 clientMinor;
    } request{0, xfixesQueryVersion, 0, xfixesMajor, 0};
    const unsigned int sequence = send(m_x.connection, &xfixesExtension, xfixesQueryVersion, true, &request,
                                       sizeof request);
    xcb_generic_error_t *error = nullptr;
    void *reply = xcb_wait_for_reply(m_x.connection, sequence, &error);
    std::free(error);
    if (!reply)
        return false;
    struct Version {
        quint8 type;
        quint8 pad;
        quint16 sequence;
        quint32 length;
        quint32 major;
        quint32 minor;
    };
    const quint32 major = static_cast<const Version *>(reply)->major;
    std::free(reply);
    m_xfixesEvents = xfixes->first_event;
    m_regions = major >= xfixesRegionsMajor;
    return *m_regions;
}

void X11Shape::destroyRegion(quint32 region)
{
    struct {
        quint8 major;
        quint8 minor;
        quint16 length;
        quint32 region;
    } destroy{0, xfixesDestroyRegion, 0, region};
    send(m_x.connection, &xfixesExtension, xfixesDestroyRegion, false, &destroy, sizeof destroy);
}

quint32 X11Shape::regionFor(const QByteArray &rectangles)
{
    if (const auto found = m_kept.find(rectangles); found != m_kept.end()) {
        found->used = ++m_uses;
        return found->region;
    }
    if (m_kept.size() >= keptRegions) {
        const auto oldest = std::min_element(m_kept.begin(), m_kept.end(),
                                             [](const Kept &a, const Kept &b) { return a.used < b.used; });
        destroyRegion(oldest->region);
        m_kept.erase(oldest);
    }
    const quint32 region = xcb_generate_id(m_x.connection);
    struct {
        quint8 major;
        quint8 minor;
        quint16 length;
        quint32 region;
    } create{0, xfixesCreateRegion, 0, region};
    send(m_x.connection, &xfixesExtension, xfixesCreateRegion, false, &create, sizeof create, rectangles);
    m_kept.insert(rectangles, {region, ++m_uses});
    return region;
}

void X11Shape::apply(quint32 window, Kind kind, const QByteArray &rectangles)
{
    // Asked of the server once; xcb keeps the answer.
    const xcb_query_extension_reply_t *shape = xcb_get_extension_data(m_x.connection, &shapeExtension);
    if (!shape || !shape->present)
        return;
    if (regions()) {
        struct {
            quint8 major;
            quint8 minor;
            quint16 length;
            quint32 window;
            quint8 kind;
            quint8 pad[3];
            qint16 x;
            qint16 y;
            quint32 region;
        } request{0, xfixesSetWindowShapeRegion, 0, window, kind, {}, 0, 0, regionFor(rectangles)};
        static_assert(sizeof request == 20);
        send(m_x.connection, &xfixesExtension, xfixesSetWindowShapeRegion, false, &request, sizeof request);
        return;
    }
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
    send(m_x.connection, &shapeExtension, shapeRectanglesRequest, false, &request, sizeof request, rectangles);
}

void X11Shape::setInputRegion(QWidget *panel, const QRegion &region)
{
    if (!panel->testAttribute(Qt::WA_WState_Created))
        return;
    const QByteArray rectangles = shapeRectangles(panel, region);
    const quint32 window = quint32(panel->winId());
    apply(window, input, rectangles);
    if (!compositing())
        apply(window, bounding, rectangles);
    m_x.flush();
}

void X11Shape::setShape(QWidget *panel, const QRegion &region)
{
    if (!panel->testAttribute(Qt::WA_WState_Created) || compositing())
        return;
    apply(quint32(panel->winId()), bounding, shapeRectangles(panel, region));
    m_x.flush();
}

void X11Shape::dropAll()
{
    for (const Kept &kept : std::as_const(m_kept))
        destroyRegion(kept.region);
    m_kept.clear();
    m_x.flush();
}

bool X11Shape::compositing()
{
    if (m_compositing)
        return *m_compositing;
    const QByteArray name = "_NET_WM_CM_S" + QByteArray::number(m_x.screen);
    m_compositingAtom = quint32(m_x.atom(name.constData()));
    // The selection's notices come before the answer below: a manager that
    // starts meanwhile is not missed. Without XFIXES it is asked each time.
    if (regions()) {
        struct {
            quint8 major;
            quint8 minor;
            quint16 length;
            quint32 window;
            quint32 selection;
            quint32 mask;
        } request{0, xfixesSelectSelectionInput, 0, quint32(m_x.root), m_compositingAtom,
                  ownerSet | ownerWindowDestroyed | ownerClosed};
        send(m_x.connection, &xfixesExtension, xfixesSelectSelectionInput, false, &request, sizeof request);
    }
    xcb_get_selection_owner_reply_t *owner = xcb_get_selection_owner_reply(
        m_x.connection, xcb_get_selection_owner(m_x.connection, xcb_atom_t(m_compositingAtom)), nullptr);
    const bool owned = owner && owner->owner != XCB_NONE;
    std::free(owner);
    if (*m_regions)
        m_compositing = owned;
    return owned;
}

bool X11Shape::selectionChanged(const xcb_generic_event_t *event)
{
    if (!m_regions.value_or(false) || !m_compositingAtom || (event->response_type & 0x7f) != m_xfixesEvents)
        return false;
    struct Notice {
        quint8 type;
        quint8 subtype;
        quint16 sequence;
        quint32 window;
        quint32 owner;
        quint32 selection;
    };
    const auto *notice = reinterpret_cast<const Notice *>(event);
    if (notice->selection != m_compositingAtom || notice->window != quint32(m_x.root))
        return false;
    // A destroyed or closed owner leaves the selection without one.
    m_compositing = notice->subtype == 0 && notice->owner != XCB_NONE;
    return true;
}
