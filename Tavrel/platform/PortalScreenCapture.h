#pragma once

#include "Tavrel/platform/ScreenCapture.h"

#include <QDBusConnection>
#include <QDBusMessage>
#include <QObject>
#include <QPoint>
#include <QSize>
#include <QSizeF>
#include <QString>

#include <chrono>
#include <memory>
#include <optional>

// How long each step of a portal capture may take.
struct PortalCaptureDeadlines {
    // A question the portal answers without a dialog.
    std::chrono::milliseconds request{25000};
    // One that may show the desktop's chooser to the user.
    std::chrono::milliseconds dialog{180000};
    // The first frame of the stream.
    std::chrono::milliseconds frame{15000};
};

// The main display of a Wayland session (Tavrel native or on its XWayland),
// read through the desktop's ScreenCast portal: each capture starts a
// screen-cast session of the monitor, reads one frame of its PipeWire stream
// off the interface thread, and closes the session, so that the desktop's
// sharing indicator shows only while a capture runs. The desktop's chooser
// is shown once: its restore token, kept in a private file, lets later
// sessions start without a dialog, and each start hands a new one.
//
// The Screenshot portal is not used where ScreenCast is missing: it writes
// the picture to a file of the desktop's choosing, readable by others while
// it exists, which a picture of the user's screen must never be.
class PortalScreenCapture : public QObject, public ScreenCapture {
    Q_OBJECT
public:
    using Deadlines = PortalCaptureDeadlines;

    // `tokenFile` holds the restore token (empty: the default one in the
    // data folder).
    explicit PortalScreenCapture(QString tokenFile = {}, QDBusConnection bus = QDBusConnection::sessionBus(),
                                 Deadlines deadlines = Deadlines());
    ~PortalScreenCapture() override;

    static QString defaultTokenFile();

    InterfacePermission permission() override;
    // The monitor in the compositor's logical coordinates (the display
    // points the agent is told of), as the last capture's stream gave them;
    // before one, Qt's primary screen.
    std::optional<QRectF> mainDisplayBounds() override;
    // A display point as a pixel of the last captured frame: on a monitor
    // with a fractional scale the frame has more pixels than the stream's
    // logical size (GNOME 43 at 150 %: 1920x1080 pixels for 1280x720).
    QPoint nativePoint(QPointF point) override;
    QCoro::Task<QImage> capture(Cancellation::Token token) override;
    bool canRequestPermission() override;
    QCoro::Task<void> requestPermission(Cancellation::Token token) override;

    bool holdsRestoreToken() const { return m_restoreToken.has_value(); }

Q_SIGNALS:
    void idle();

private Q_SLOTS:
    void sessionClosed(const QDBusMessage &message);

private:
    struct FrameStop;
    struct Cast {
        QString session;
        quint32 node = 0;
        // The monitor in the compositor's logical coordinates; the size is
        // empty when the portal did not give it.
        QPoint position;
        QSize size;
    };

    QCoro::Task<void> takeTurn();
    void endTurn();
    // One screen-cast session, in its turn: started (with the chooser
    // when no token is held), one frame read when asked, ended.
    QCoro::Task<QImage> castOnce(Cancellation::Token token, bool readAFrame);
    QCoro::Task<void> requireScreenCast();
    QCoro::Task<Cast> startCast(Cancellation::Token token);
    QCoro::Task<QImage> readFrame(const Cast &cast, Cancellation::Token token);
    void endCast(const Cast &cast);
    QCoro::Task<void> keepRestoreToken(std::optional<QString> token);

    QString m_tokenFile;
    QDBusConnection m_bus;
    Deadlines m_deadlines;
    std::optional<QString> m_restoreToken;
    std::optional<QRectF> m_bounds;
    // The last frame's pixels per display point, across and down.
    QSizeF m_pixelsPerPoint{1, 1};
    std::weak_ptr<FrameStop> m_frameStop;
    QString m_openSession;
    bool m_sessionClosed = false;
    bool m_busy = false;
    Cancellation m_life;
};
