// The agent's clickPoint on a scaled monitor of a real headless GNOME session
// (200 %, and 150 % with mutter's logical layout, as GNOME's fractional
// scaling gives it), through the desktop's remote-desktop portal: the point
// the agent reads off a picture of the monitor's own pixels lands on that
// gnome-calculator button. The picture stands for the screen capture's: a
// display of the monitor's size in pixels, read as points of the monitor's
// scale. Where the button is in those pixels comes from the maximised
// window's known place, the work area. The monitor's scale comes from
// TAVREL_TEST_MONITOR_SCALE: ctest runs this program once per scale, each in
// a session of its own.

#include "Tavrel/computer/InterfaceActions.h"
#include "Tavrel/computer/InterfaceState.h"
#include "Tavrel/library/RecordDate.h"
#include "Tavrel/platform/Async.h"
#include "Tavrel/platform/AtSpiAccessibilityTree.h"
#include "Tavrel/platform/DesktopSession.h"
#include "Tavrel/platform/PortalSyntheticInput.h"
#include "Tavrel/platform/ScriptedScreenCapture.h"
#include "tests/support/GnomeSession.h"
#include "tests/support/MutterInput.h"
#include "tests/support/PortalDialogs.h"
#include "GnomeDesktopRun.h"
#include "InterfaceTestRun.h"

#include <QApplication>
#include <QProcess>
#include <QScreen>
#include <QTest>

#include <cmath>
#include <memory>

namespace {

// gnome-shell and GTK on a software renderer, beside the sanitizers on a
// loaded machine: bounds that only catch a hang.
constexpr int slow = 300000;

const QString calculatorId = QStringLiteral("gnome-calculator");
const QSize monitorPixels(1920, 1080);

double monitorScale()
{
    bool number = false;
    const double scale = qEnvironmentVariable("TAVREL_TEST_MONITOR_SCALE").toDouble(&number);
    return number ? scale : 2;
}

GnomeSession::Options scaledMonitor()
{
    return GnomeSession::Options{.monitor = monitorPixels, .scale = monitorScale()};
}

using GnomeDesktopRun::start;
using InterfaceTestRun::messageOf;

} // namespace

class ScaledMonitorGnomeTest : public QObject {
    Q_OBJECT

private:
    std::shared_ptr<AtSpiAccessibilityTree> m_tree;
    std::shared_ptr<ScriptedScreenCapture> m_screen;
    std::shared_ptr<PortalSyntheticInput> m_input;
    std::unique_ptr<MutterInput> m_mutter;
    std::unique_ptr<PortalDialogs> m_dialogs;
    QProcess m_calculator;
    InterfaceState m_state;

    static InterfaceContext context() { return InterfaceTestRun::approvingContext(); }

    std::optional<GnomeDesktopRun::Found> button(const QString &name)
    {
        return GnomeDesktopRun::first(*m_tree, calculatorId, qint32(m_calculator.processId()), QStringLiteral("button"),
                                      name);
    }

    QString calculatorDisplay()
    {
        const auto display =
            GnomeDesktopRun::first(*m_tree, calculatorId, qint32(m_calculator.processId()), QStringLiteral("text box"));
        return display ? display->node.value : QStringLiteral("(no display)");
    }

    // The work area in the X11 screen's units (this test is a client of
    // XWayland), and how many of the window's own units make one of them.
    static QRect workArea() { return QGuiApplication::primaryScreen()->availableGeometry(); }
    double windowToScreen() const
    {
        const QRect window = GnomeDesktopRun::windowOf(*m_tree, calculatorId);
        return window.width() > 0 ? double(workArea().width()) / window.width() : 0;
    }

    // Whether the window fills the work area, in whatever units the two
    // are.
    bool maximised() const
    {
        const QRect window = GnomeDesktopRun::windowOf(*m_tree, calculatorId);
        const double factor = windowToScreen();
        return window.width() > 0 && std::abs(window.height() * factor - workArea().height()) <= 2 * factor;
    }

    // Where an element's centre is in the monitor's pixels: its place in the
    // maximised window, from the work area's corner.
    QPointF monitorPixelOf(const AccessibleElement &element) const
    {
        const QRectF inWindow = GnomeDesktopRun::extentsInWindow(element);
        const QPointF onScreen = QPointF(workArea().topLeft()) + inWindow.center() * windowToScreen();
        const double screenToPixels =
            double(monitorPixels.width()) / QGuiApplication::primaryScreen()->geometry().width();
        return onScreen * screenToPixels;
    }

private Q_SLOTS:
    void initTestCase()
    {
        TAVREL_NEED_DESKTOP_SESSION(GnomeSession::current());
        QVERIFY(DesktopSession::current().waylandSession());
        QVERIFY(Async::waitFor(DesktopSession::current().portalsRead(QDeadlineTimer(slow))));

        m_tree = std::make_shared<AtSpiAccessibilityTree>();
        m_tree->setLimits({std::chrono::milliseconds(5000), std::chrono::milliseconds(30000)});
        AccessibilityTree::setShared(m_tree);
        m_tree->requestPermission();
        QTRY_VERIFY_WITH_TIMEOUT(m_tree->permission().allowed, slow);
        // The agent's picture: the monitor's own pixels, the display in
        // points of the monitor's scale.
        m_screen = std::make_shared<ScriptedScreenCapture>();
        m_screen->setDisplay(QRectF(QPointF(0, 0), QSizeF(monitorPixels) / monitorScale()), monitorScale());
        ScreenCapture::setShared(m_screen);
        m_input = std::make_shared<PortalSyntheticInput>();
        SyntheticInput::setShared(m_input);

        m_mutter = std::make_unique<MutterInput>();
        QVERIFY2(m_mutter->ready(), qPrintable(m_mutter->failure()));
        m_dialogs = std::make_unique<PortalDialogs>(*m_mutter);
        QTRY_VERIFY_WITH_TIMEOUT(GnomeSession::leaveOverview(), slow);

        GnomeDesktopRun::startNative(m_calculator, QStringLiteral("gnome-calculator"));
        QVERIFY2(m_calculator.waitForStarted(slow), qPrintable(m_calculator.errorString()));
        const qint32 calculator = qint32(m_calculator.processId());
        QTRY_VERIFY_WITH_TIMEOUT(button(QStringLiteral("7 7")), slow);
        QTRY_VERIFY_WITH_TIMEOUT(Async::waitFor(m_tree->windowActive(calculator, QDeadlineTimer(5000))).value_or(false),
                                 slow);
        QVERIFY2(m_mutter->combo(QStringLiteral("super+Up")), qPrintable(m_mutter->failure()));
        QTRY_VERIFY_WITH_TIMEOUT(maximised(), slow);
    }

    void cleanupTestCase()
    {
        if (m_input)
            m_input->endSession();
        m_dialogs.reset();
        m_mutter.reset();
        GnomeDesktopRun::endRun({&m_calculator});
    }

    // Buttons far apart on the monitor, the last one in its right half:
    // beyond the stream's logical size at 150 %.
    void aButtonReadOffThePictureIsClickedWhereItIs_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<QString>("typed");
        QTest::newRow("7") << QStringLiteral("7 7") << QStringLiteral("7");
        QTest::newRow("3") << QStringLiteral("3 3") << QStringLiteral("3");
    }

    void aButtonReadOffThePictureIsClickedWhereItIs()
    {
        QFETCH(QString, name);
        QFETCH(QString, typed);
        const auto target = button(name);
        QVERIFY(target);
        const QPointF pixel = monitorPixelOf(target->element);
        const QPointF point = pixel / monitorScale();

        const QString before = calculatorDisplay();
        const auto inspected = Async::waitFor(
            InterfaceActions::inspectApp(m_state, {{QStringLiteral("bundleID"), calculatorId}}, context()));
        QVERIFY(!inspected.text.isEmpty());
        m_state.lastScreenshot = RecordDate::now();
        const bool held = m_input->holdsSession();
        auto running = start(InterfaceActions::clickPoint(
            m_state, {{QStringLiteral("x"), point.x()}, {QStringLiteral("y"), point.y()}}, context()));
        if (!held)
            QVERIFY2(m_dialogs->allowRemoteDesktop(slow), qPrintable(m_dialogs->failure()));
        QTRY_VERIFY_WITH_TIMEOUT(running->done, slow);
        const auto active =
            Async::waitFor(m_tree->windowActive(qint32(m_calculator.processId()), QDeadlineTimer(5000)));
        QVERIFY2(!running->error, qPrintable(QStringLiteral("%1 (at %2,%3 of the monitor; calculator active: %4)")
                                                 .arg(messageOf(running->error))
                                                 .arg(pixel.x())
                                                 .arg(pixel.y())
                                                 .arg(active.value_or(false))));
        QTRY_COMPARE_WITH_TIMEOUT(calculatorDisplay(), before + typed, slow);
    }
};

TAVREL_GNOME_SESSION_MAIN_WITH(ScaledMonitorGnomeTest, scaledMonitor())
#include "ScaledMonitorGnomeTest.moc"
