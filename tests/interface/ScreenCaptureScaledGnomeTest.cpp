// The agent's screenshot on a monitor with a fractional scale (GNOME at
// 150 %, mutter's logical layout): the screen-cast stream gives the monitor's
// logical size while its frames carry the physical pixels. The agent is told
// the display in logical points with the scale between them, and a point it
// gives maps to the frame's pixel that the portal's pointer input takes back
// to the same logical place.

#include "InterfaceTestRun.h"

#include "Tavrel/computer/ScreenCaptureAction.h"
#include "Tavrel/platform/Async.h"
#include "Tavrel/platform/DesktopSession.h"
#include "Tavrel/platform/PortalScreenCapture.h"
#include "Tavrel/platform/PortalSyntheticInput.h"
#include "tests/support/GnomeSession.h"
#include "tests/support/MutterInput.h"
#include "tests/support/PortalDialogs.h"

#include <QApplication>
#include <QTest>

#include <memory>

namespace {

constexpr int sessionWaitMs = 240000;
const QSize monitorPixels(1920, 1080);

} // namespace

class ScreenCaptureScaledGnomeTest : public QObject {
    Q_OBJECT

private:
    std::shared_ptr<PortalScreenCapture> m_capture;

private Q_SLOTS:
    void initTestCase()
    {
        TAVREL_NEED_DESKTOP_SESSION(GnomeSession::current());
        QVERIFY(Async::waitFor(DesktopSession::current().portalsRead(QDeadlineTimer(sessionWaitMs))));
        m_capture = std::make_shared<PortalScreenCapture>();
        ScreenCapture::setShared(m_capture);

        MutterInput input;
        QVERIFY2(input.ready(), qPrintable(input.failure()));
        PortalDialogs dialogs(input);
        bool done = false;
        Async::detach([](std::shared_ptr<PortalScreenCapture> capture, bool &finished) -> QCoro::Task<void> {
            auto asking = capture->requestPermission({});
            co_await std::move(asking);
            finished = true;
        }(m_capture, done));
        QVERIFY2(dialogs.shareScreen(sessionWaitMs), qPrintable(dialogs.failure()));
        QTRY_VERIFY_WITH_TIMEOUT(done, sessionWaitMs);
        QVERIFY(m_capture->holdsRestoreToken());
    }

    void cleanupTestCase() { ScreenCapture::setShared(nullptr); }

    void pointsAreLogicalAndMapToTheFramesPixels()
    {
        InterfaceState state;
        state.targetPID = qint32(QCoreApplication::applicationPid());
        const auto outcome =
            InterfaceTestRun::run(ScreenCaptureAction::screenshot(state, InterfaceTestRun::approvingContext()));
        QVERIFY2(!outcome.error, qPrintable(InterfaceTestRun::messageOf(outcome.error)));
        QVERIFY(outcome.value && outcome.value->image);
        const QImage picture = QImage::fromData(*outcome.value->image, "PNG");
        QCOMPARE(picture.size(), monitorPixels);
        QVERIFY2(outcome.value->text.contains(
                     QStringLiteral("size 1280.0x720.0. Image pixels 1920x1080. Scale: 1 display point = 1.5 image pixels.")),
                 qPrintable(outcome.value->text));
        const QString shots = qEnvironmentVariable("TAVREL_TEST_SHOTS");
        if (!shots.isEmpty())
            picture.save(shots + QStringLiteral("/portal-screenshot-150.png"));

        const QRectF display = *m_capture->mainDisplayBounds();
        QCOMPARE(display, QRectF(0, 0, 1280, 720));
        const QPoint start = m_capture->nativePoint(display.topLeft());
        const QPoint end = m_capture->nativePoint(display.bottomRight());
        QCOMPARE(QRect(start, QSize(end.x() - start.x(), end.y() - start.y())), QRect(QPoint(0, 0), monitorPixels));
        for (const QPointF point : {QPointF(0, 0), QPointF(640, 360), QPointF(1279, 719)}) {
            const SyntheticInput::ScreenPoint pixel{m_capture->nativePoint(point), QRect(QPoint(0, 0), monitorPixels)};
            QCOMPARE(pixel.pixel, QPoint(int(point.x() * 1.5), int(point.y() * 1.5)));
            // The pointer goes back within the frame pixel the point fell in:
            // mutter divides the absolute part by the monitor's scale, and
            // the relative rest is in logical units already.
            const auto move = PortalSyntheticInput::pointerMove(pixel, display.size(),
                                                                PortalSyntheticInput::PositionUnit::framePixels);
            QVERIFY(move);
            const QPointF back = move->absolute / 1.5 + move->relative;
            QVERIFY2(point.x() - back.x() < 1 && point.y() - back.y() < 1 && back.x() <= point.x() && back.y() <= point.y(),
                     qPrintable(QStringLiteral("%1,%2").arg(back.x()).arg(back.y())));
        }
    }
};

TAVREL_GNOME_SESSION_MAIN_WITH(ScreenCaptureScaledGnomeTest, (GnomeSession::Options{.monitor = QSize(1920, 1080), .scale = 1.5}))
#include "ScreenCaptureScaledGnomeTest.moc"
