#pragma once

#include "Tavrel/companion/widgets/X11Display.h"

#include <QHash>
#include <QObject>
#include <QPointer>
#include <QSize>

class QImage;
class QWidget;
class X11EventMasks;

// Pictures of a panel drawn into a server pixmap that is its window's
// background, so the server itself repaints what is exposed (a shape that
// grows, a window that goes) and Qt paints nothing. Pictures named by a key
// are kept in pixmaps of their own, so one seen before is only copied on
// the server (a fade's blends come round with the clip's frames). When
// full, the one unused the longest goes: a walk's many pictures leave the
// resting ones that come back after it.
class X11PictureUpload : public QObject {
public:
    X11PictureUpload(const X11Display &x, X11EventMasks &masks);

    bool shows(const QWidget *panel);
    void show(QWidget *panel, const QImage &picture, QPoint at, quint64 key);
    bool showKnown(QWidget *panel, quint64 key, QPoint at);
    // Frees what the server holds for every panel.
    void dropAll();

private:
    struct Kept {
        xcb_pixmap_t pixmap = 0;
        QSize size;
        quint64 used = 0;
    };
    struct Surface {
        QPointer<QWidget> panel;
        xcb_pixmap_t pixmap = 0;
        xcb_gcontext_t gc = 0;
        QSize size;
        quint8 depth = 0;
        QHash<quint64, Kept> kept;
        quint64 uses = 0;
    };
    static constexpr int keptPictures = 64;

    // The depth of a panel's window (asked once).
    quint8 panelDepth(const QWidget *panel);
    bool takesArgb32(quint8 depth) const;
    void putPicture(const Surface &surface, xcb_drawable_t drawable, const QImage &picture, QPoint at) const;
    void releaseSurface(quint32 window);
    void dropKept(Surface &surface);
    void dropLeastUsed(Surface &surface);
    void dropSurface(quint32 window);

    const X11Display &m_x;
    X11EventMasks &m_masks;
    QHash<quint32, Surface> m_surfaces;
};
