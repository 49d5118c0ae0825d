/*
 * Uploads a panel's pictures over xcb into a pixmap set as its window's background, then clears
 * the changed area so the server paints from it. Both show() and showKnown() first pass shows(),
 * which fills the window's Surface entry and refuses panels whose pixels would not fit. show()
 * creates the pixmap, or replaces it after a resize; showKnown() only copies a kept picture and
 * returns false when show() must supply it. Exposures are turned off once the pixmap is in place
 * and on again when a scaled screen hands painting back to Qt.
 */
#include "Tavrel/companion/widgets/X11PictureUpload.h"

#include "Tavrel/companion/widgets/X11EventMasks.h"

#include <QImage>
#include <QWidget>

#include <algorithm>
#include <cstdlib>
#include <cstring>

X11PictureUpload::X11PictureUpload(const X11Display &x, X11EventMasks &masks) : m_x(x), m_masks(masks) {}

quint8 X11PictureUpload::panelDepth(const QWidget *panel)
{
    const quint32 window = quint32(panel->winId());
    Surface &surface = m_surfaces[window];
    // A failed request leaves depth 0, which takesArgb32() finds in no format, so shows() refuses
    // the panel; it is not asked again, since the panel is set either way.
    if (!surface.panel) {
        const xcb_get_geometry_cookie_t cookie = xcb_get_geometry(m_x.connection, window);
        xcb_get_geometry_reply_t *geometry = xcb_get_geometry_reply(m_x.connection, cookie, nullptr);
        surface.depth = geometry ? geometry->depth : 0;
        std::free(geometry);
        surface.panel = const_cast<QWidget *>(panel);
        // The window's id is captured because a panel being destroyed can no longer be asked for
        // it.
        connect(panel, &QObject::destroyed, this, [this, window] { dropSurface(window); });
    }
    return surface.depth;
}

// Whether pictures in QImage's premultiplied ARGB32 layout go to a drawable
// of `depth` as they are: 32 bits a pixel, least significant byte first.
bool X11PictureUpload::takesArgb32(quint8 depth) const
{
    const xcb_setup_t *setup = xcb_get_setup(m_x.connection);
    if (setup->image_byte_order != XCB_IMAGE_ORDER_LSB_FIRST)
        return false;
    const xcb_format_t *formats = xcb_setup_pixmap_formats(setup);
    for (int index = 0; index < xcb_setup_pixmap_formats_length(setup); ++index)
        if (formats[index].depth == depth)
            return formats[index].bits_per_pixel == 32;
    return false;
}

// Sends `picture` to `drawable` at `at`, in requests the server accepts.
void X11PictureUpload::putPicture(const Surface &surface, xcb_drawable_t drawable, const QImage &picture,
                                  QPoint at) const
{
    const quint32 rowBytes = quint32(picture.width()) * 4;
    const quint32 limit = xcb_get_maximum_request_length(m_x.connection) * 4 - sizeof(xcb_put_image_request_t);
    // Lengths come in units of 4 bytes. If the server takes 65535 units, 262116 bytes remain after
    // the 24-byte request; a picture 200 wide needs 800 a row, so 327 rows go at once and one 400
    // high takes two requests. The width must not be zero, which show() ensures by refusing null
    // pictures.
    const int rowsAtOnce = std::max(1, int(limit / rowBytes));
    QByteArray rows;
    for (int top = 0; top < picture.height(); top += rowsAtOnce) {
        const int count = std::min(rowsAtOnce, picture.height() - top);
        const uchar *data = picture.constScanLine(top);
        // An image over a foreign buffer can have padding after each line, while the request wants
        // its rows packed.
        if (picture.bytesPerLine() != qsizetype(rowBytes)) {
            rows.resize(qsizetype(rowBytes) * count);
            for (int row = 0; row < count; ++row)
                std::memcpy(rows.data() + qsizetype(row) * rowBytes, picture.constScanLine(top + row), rowBytes);
            data = reinterpret_cast<const uchar *>(rows.constData());
        }
        xcb_put_image(m_x.connection, XCB_IMAGE_FORMAT_Z_PIXMAP, drawable, surface.gc, quint16(picture.width()),
                      quint16(count), qint16(at.x()), qint16(at.y() + top), 0, surface.depth, rowBytes * quint32(count),
                      data);
    }
}

// Qt paints the window again (a screen with another pixel ratio): it has no
// background of ours and hears its exposures.
void X11PictureUpload::releaseSurface(quint32 window)
{
    const auto found = m_surfaces.find(window);
    if (found == m_surfaces.end() || !found->pixmap)
        return;
    const quint32 none = XCB_BACK_PIXMAP_NONE;
    xcb_change_window_attributes(m_x.connection, window, XCB_CW_BACK_PIXMAP, &none);
    xcb_free_pixmap(m_x.connection, found->pixmap);
    found->pixmap = 0;
    // The invalid size matches no panel, so the next show() builds a new pixmap. The entry, its
    // depth and its graphics context stay.
    found->size = QSize();
    dropKept(*found);
    m_masks.hearExposures(window, true);
    m_x.flush();
}

// Sends no flush of its own: each caller flushes after its remaining requests.
void X11PictureUpload::dropKept(Surface &surface)
{
    for (const Kept &picture : std::as_const(surface.kept))
        xcb_free_pixmap(m_x.connection, picture.pixmap);
    surface.kept.clear();
}

void X11PictureUpload::dropLeastUsed(Surface &surface)
{
    const auto oldest = std::min_element(surface.kept.begin(), surface.kept.end(),
                                         [](const Kept &a, const Kept &b) { return a.used < b.used; });
    if (oldest == surface.kept.end())
        return;
    xcb_free_pixmap(m_x.connection, oldest->pixmap);
    surface.kept.erase(oldest);
}

void X11PictureUpload::dropSurface(quint32 window)
{
    const auto found = m_surfaces.find(window);
    if (found == m_surfaces.end())
        return;
    dropKept(*found);
    if (found->pixmap)
        xcb_free_pixmap(m_x.connection, found->pixmap);
    if (found->gc)
        xcb_free_gc(m_x.connection, found->gc);
    m_surfaces.erase(found);
    m_masks.forget(window);
    m_x.flush();
}

void X11PictureUpload::dropAll()
{
    // keys() returns a copy, so dropSurface() can erase entries during the loop.
    for (const quint32 window : m_surfaces.keys())
        dropSurface(window);
}

bool X11PictureUpload::shows(const QWidget *panel)
{
    // Checked before winId(), which would otherwise create the native window.
    if (!panel->isWindow() || !panel->testAttribute(Qt::WA_WState_Created))
        return false;
    // Scaled screens keep Qt's painting, which knows their native pixels.
    if (panel->devicePixelRatioF() != 1.0) {
        releaseSurface(quint32(panel->winId()));
        return false;
    }
    return takesArgb32(panelDepth(panel));
}

void X11PictureUpload::show(QWidget *panel, const QImage &picture, QPoint at, quint64 key)
{
    if (!shows(panel) || picture.format() != QImage::Format_ARGB32_Premultiplied || picture.isNull())
        return;
    xcb_connection_t *connection = m_x.connection;
    const quint32 window = quint32(panel->winId());
    Surface &surface = m_surfaces[window];
    const QSize size = panel->size() * panel->devicePixelRatioF();
    // True on first use, after a resize and after releaseSurface().
    if (surface.size != size) {
        // A new background, transparent until pictures come.
        const xcb_pixmap_t previous = surface.pixmap;
        surface.pixmap = xcb_generate_id(connection);
        xcb_create_pixmap(connection, surface.depth, surface.pixmap, window, quint16(size.width()),
                          quint16(size.height()));
        if (!surface.gc) {
            // No exposure events for copies: nothing is ever copied from a window.
            const quint32 values[] = {0, 0};
            surface.gc = xcb_generate_id(connection);
            xcb_create_gc(connection, surface.gc, surface.pixmap, XCB_GC_FOREGROUND | XCB_GC_GRAPHICS_EXPOSURES,
                          values);
        }
        const xcb_rectangle_t whole{0, 0, quint16(size.width()), quint16(size.height())};
        xcb_poly_fill_rectangle(connection, surface.pixmap, surface.gc, 1, &whole);
        xcb_change_window_attributes(connection, window, XCB_CW_BACK_PIXMAP, &surface.pixmap);
        // Freed only after the window has its new background. Without a previous pixmap Qt was
        // still painting, so exposures are turned off just then.
        if (previous)
            xcb_free_pixmap(connection, previous);
        else
            m_masks.hearExposures(window, false);
        // Kept pictures were made for the old size; showKnown() returns false for their keys until
        // they are shown again.
        dropKept(surface);
        surface.size = size;
    }
    // Key 0 means unnamed: the picture is drawn straight into the background and not kept.
    if (key) {
        // Replacing a known key first frees its place, so no other picture is dropped for it.
        if (const auto known = surface.kept.find(key); known != surface.kept.end()) {
            xcb_free_pixmap(connection, known->pixmap);
            surface.kept.erase(known);
        }
        // With 64 kept, one goes and the new one makes 64 again.
        while (surface.kept.size() >= keptPictures)
            dropLeastUsed(surface);
        Kept kept{xcb_generate_id(connection), picture.size(), ++surface.uses};
        xcb_create_pixmap(connection, surface.depth, kept.pixmap, window, quint16(picture.width()),
                          quint16(picture.height()));
        putPicture(surface, kept.pixmap, picture, QPoint());
        surface.kept.insert(key, kept);
        // Copies the new pixmap to the background, clears the area and flushes.
        showKnown(panel, key, at);
        return;
    }
    putPicture(surface, surface.pixmap, picture, at);
    // The window shows its new background where it changed.
    xcb_clear_area(connection, 0, window, qint16(at.x()), qint16(at.y()), quint16(picture.width()),
                   quint16(picture.height()));
    m_x.flush();
}

bool X11PictureUpload::showKnown(QWidget *panel, quint64 key, QPoint at)
{
    if (!shows(panel))
        return false;
    const quint32 window = quint32(panel->winId());
    Surface &surface = m_surfaces[window];
    const auto found = surface.kept.find(key);
    // A size mismatch means the panel was resized since the last show(), or has no background yet.
    if (found == surface.kept.end() || surface.size != panel->size() * panel->devicePixelRatioF())
        return false;
    // The count grows with each use, so the smallest value marks the picture unused the longest.
    found->used = ++surface.uses;
    xcb_connection_t *connection = m_x.connection;
    const QSize size = found->size;
    xcb_copy_area(connection, found->pixmap, surface.pixmap, surface.gc, 0, 0, qint16(at.x()), qint16(at.y()),
                  quint16(size.width()), quint16(size.height()));
    // Changing the pixmap alone does not repaint the window; clearing does, and the 0 asks for no
    // exposure events.
    xcb_clear_area(connection, 0, window, qint16(at.x()), qint16(at.y()), quint16(size.width()),
                   quint16(size.height()));
    m_x.flush();
    return true;
}
