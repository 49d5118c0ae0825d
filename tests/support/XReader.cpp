/*
 * Queries the X server over a connection of its own, so that what a test asserts is what the
 * server holds. The window-manager queries go through property(), which first() narrows to one
 * value and states() to a list of names. The pixel checks meet in compare(), which reads either
 * the window itself or the root at the window's translated origin. The methods share only the
 * connection opened by the constructor and use it without a null test, so it must have opened
 * before any of them is called.
 */
#include "tests/support/XReader.h"

// After Qt's headers: Xlib's macros clash with their names.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/extensions/shape.h>

// The header avoids shape.h and its macros, so it has to write this default as a plain 2; the
// build stops here if the two ever disagree.
static_assert(ShapeInput == 2, "the default kind of XReader::inputShape");

XReader::XReader() : m_display(XOpenDisplay(nullptr)) {}

XReader::~XReader()
{
    // XOpenDisplay gives null when it reaches no server, and XCloseDisplay must not be handed
    // that.
    if (m_display)
        XCloseDisplay(m_display);
}

XReader::XWindow XReader::root() const
{
    return DefaultRootWindow(m_display);
}

XReader::XAtom XReader::atom(const char *name) const
{
    // False creates an atom that no client has named yet, so an unknown name gives a valid atom
    // that simply matches nothing.
    return XInternAtom(m_display, name, False);
}

QString XReader::atomName(XAtom atom) const
{
    char *name = XGetAtomName(m_display, Atom(atom));
    const QString text = name ? QString::fromLatin1(name) : QString::number(atom);
    if (name)
        XFree(name);
    return text;
}

QList<unsigned long> XReader::property(XWindow window, const char *name, XAtom type) const
{
    QList<unsigned long> values;
    Atom actual = 0;
    int format = 0;
    unsigned long count = 0, remaining = 0;
    unsigned char *data = nullptr;
    // Offset and length count 32-bit units, so at most 1024 items are read. A property of another
    // type comes back with a count of 0, and a missing one leaves the list empty too.
    if (XGetWindowProperty(m_display, window, atom(name), 0, 1024, False, type, &actual, &format, &count, &remaining,
                           &data) == Success &&
        data && format == 32) {
        const auto *items = reinterpret_cast<const unsigned long *>(data);
        // Xlib hands over 32-bit items as C longs, sign-extended where a long has 64 bits. The
        // mask undoes that: 0xFFFFFFFFFFFFFFFF becomes 0xFFFFFFFF again.
        for (unsigned long index = 0; index < count; ++index)
            values.append(items[index] & 0xFFFFFFFFul);
    }
    if (data)
        XFree(data);
    return values;
}

unsigned long XReader::first(XWindow window, const char *name, XAtom type) const
{
    const QList<unsigned long> values = property(window, name, type);
    // A missing property and a stored 0 look the same here; callers that must tell them apart use
    // property().
    return values.isEmpty() ? 0 : values.first();
}

QStringList XReader::states(XWindow window, const QStringList &wanted) const
{
    QStringList found;
    const QList<unsigned long> states = property(window, "_NET_WM_STATE", XA_ATOM);
    for (const QString &name : wanted)
        if (states.contains(atom(name.toLatin1().constData())))
            found.append(name);
    return found;
}

bool XReader::managed() const
{
    // The desktop is tested for presence, not value, because 0 is the ordinary number of the first
    // workspace.
    return first(root(), "_NET_SUPPORTING_WM_CHECK", XA_WINDOW) != 0 &&
           !property(root(), "_NET_CURRENT_DESKTOP", XA_CARDINAL).isEmpty();
}

XReader::XWindow XReader::activeWindow() const
{
    return XWindow(first(root(), "_NET_ACTIVE_WINDOW", XA_WINDOW));
}

qint64 XReader::activePid() const
{
    const XWindow active = activeWindow();
    return active ? qint64(first(active, "_NET_WM_PID", XA_CARDINAL)) : 0;
}

unsigned long XReader::currentDesktop() const
{
    return first(root(), "_NET_CURRENT_DESKTOP", XA_CARDINAL);
}

XReader::XWindow XReader::shownWindowOf(qint64 pid) const
{
    // Windows the manager has not listed are passed over even when their process matches; the
    // first viewable match in list order wins.
    for (unsigned long window : property(root(), "_NET_CLIENT_LIST", XA_WINDOW))
        if (qint64(first(Window(window), "_NET_WM_PID", XA_CARDINAL)) == pid && viewable(Window(window)))
            return Window(window);
    return 0;
}

unsigned long XReader::serverTime() const
{
    const Window own = XCreateSimpleWindow(m_display, root(), 0, 0, 1, 1, 0, 0, 0);
    // The mask must be selected before the property changes, or the server sends no notice and the
    // wait below never ends.
    XSelectInput(m_display, own, PropertyChangeMask);
    XChangeProperty(m_display, own, XA_WM_NAME, XA_STRING, 8, PropModeReplace, nullptr, 0);
    XEvent event;
    // Blocks until the notice for this window arrives and leaves other events in the queue.
    XIfEvent(
        m_display, &event,
        [](Display *, XEvent *candidate, XPointer window) {
            return Bool(candidate->type == PropertyNotify &&
                        candidate->xproperty.window == *reinterpret_cast<Window *>(window));
        },
        reinterpret_cast<XPointer>(const_cast<Window *>(&own)));
    XDestroyWindow(m_display, own);
    return event.xproperty.time;
}

void XReader::activate(XWindow window) const
{
    XEvent event{};
    event.xclient.type = ClientMessage;
    event.xclient.window = window;
    event.xclient.message_type = atom("_NET_ACTIVE_WINDOW");
    event.xclient.format = 32;
    event.xclient.data.l[0] = 2; // from a pager
    event.xclient.data.l[1] = long(serverTime());
    // A request to the manager goes to the root with these two masks, since the manager is the
    // client that selects them there.
    XSendEvent(m_display, root(), False, SubstructureRedirectMask | SubstructureNotifyMask, &event);
    XSync(m_display, False);
}

bool XReader::viewable(XWindow window) const
{
    XWindowAttributes attributes{};
    // IsViewable also requires every ancestor to be mapped, so a mapped window inside an unmapped
    // frame does not count.
    return XGetWindowAttributes(m_display, window, &attributes) && attributes.map_state == IsViewable;
}

QRegion XReader::inputShape(XWindow window, int kind) const
{
    int count = 0, ordering = 0;
    XRectangle *rectangles = XShapeGetRectangles(m_display, window, kind, &count, &ordering);
    QRegion region;
    for (int index = 0; index < count; ++index)
        region += QRect(rectangles[index].x, rectangles[index].y, rectangles[index].width, rectangles[index].height);
    if (rectangles)
        XFree(rectangles);
    return region;
}

QString XReader::differences(XWindow window, const QImage &expected, const QRegion &region) const
{
    return compare(window, QPoint(), expected, region, false);
}

QString XReader::screenDifferences(XWindow window, const QImage &expected, const QRegion &region) const
{
    int x = 0, y = 0;
    Window child = 0;
    // The root's pixels include whatever covers the window, so this compares what is really on the
    // screen.
    XTranslateCoordinates(m_display, window, root(), 0, 0, &x, &y, &child);
    return compare(root(), QPoint(x, y), expected, region, true);
}

QString XReader::compare(XWindow window, QPoint at, const QImage &expected, const QRegion &region,
                         bool opaqueOnly) const
{
    XImage *image = XGetImage(m_display, window, at.x(), at.y(), uint(expected.width()), uint(expected.height()),
                              AllPlanes, ZPixmap);
    if (!image)
        return QStringLiteral("no image of the window");
    // The root's top byte carries no alpha to compare: a wanted 0xFF336699 is checked as
    // 0x00336699.
    const unsigned long mask = opaqueOnly ? 0xFFFFFFul : 0xFFFFFFFFul;
    QString found;
    int count = 0;
    for (const QRect &rect : region)
        for (int y = rect.top(); y <= rect.bottom(); ++y)
            for (int x = rect.left(); x <= rect.right(); ++x) {
                const QRgb wanted = expected.pixel(x, y);
                if (opaqueOnly && qAlpha(wanted) != 255)
                    continue;
                const unsigned long server = XGetPixel(image, x, y) & mask;
                // The counter advances only on a mismatch and passes three: with five wrong
                // pixels, three are described and the text ends in "5 pixels differ".
                if (server != (wanted & mask) && count++ < 3)
                    found += QStringLiteral("(%1, %2): %3 instead of %4; ")
                                 .arg(x)
                                 .arg(y)
                                 .arg(server, 8, 16, QLatin1Char('0'))
                                 .arg(wanted & mask, 8, 16, QLatin1Char('0'));
            }
    XDestroyImage(image);
    return count ? found + QStringLiteral("%1 pixels differ").arg(count) : QString();
}

QImage XReader::image(XWindow window) const
{
    XWindowAttributes attributes;
    if (!XGetWindowAttributes(m_display, window, &attributes))
        return {};
    XImage *image = XGetImage(m_display, window, 0, 0, uint(attributes.width), uint(attributes.height), AllPlanes,
                              ZPixmap);
    if (!image)
        return {};
    // Below 32 bits of depth the top byte is not alpha, so it is forced opaque: 0x00336699 becomes
    // 0xFF336699.
    const bool alpha = attributes.depth == 32;
    QImage result(attributes.width, attributes.height, QImage::Format_ARGB32_Premultiplied);
    for (int y = 0; y < attributes.height; ++y)
        for (int x = 0; x < attributes.width; ++x) {
            const unsigned long pixel = XGetPixel(image, x, y);
            result.setPixel(x, y, QRgb(alpha ? pixel : (pixel | 0xFF000000ul)));
        }
    XDestroyImage(image);
    return result;
}

void XReader::paintDesktop(unsigned long rgb) const
{
    XSetWindowBackground(m_display, root(), rgb);
    // Setting the background repaints nothing by itself; the clear draws it.
    XClearWindow(m_display, root());
    XSync(m_display, False);
}
