// Clicks, keys and the wheel on a real headless GNOME session on Wayland,
// through the desktop's remote-desktop portal: the agent's clickPoint, key
// and scroll reach native Wayland windows (gnome-calculator in GTK 4, a
// zenity text window in GTK 3), read back through AT-SPI; the desktop's
// dialog is answered the way its user would, once per session; a refused
// dialog gives the agent a sentence and sends nothing; a window that is not
// in front gets nothing.

#include "Tavrel/computer/InterfaceActions.h"
#include "Tavrel/computer/InterfaceState.h"
#include "Tavrel/platform/AtSpiAccessibilityTree.h"
#include "Tavrel/platform/Async.h"
#include "Tavrel/platform/BridgeError.h"
#include "Tavrel/platform/DesktopSession.h"
#include "Tavrel/platform/Localization.h"
#include "Tavrel/platform/PortalSyntheticInput.h"
#include "Tavrel/platform/Preferences.h"
#include "Tavrel/library/RecordDate.h"
#include "Tavrel/platform/ScriptedScreenCapture.h"
#include "tests/support/GnomeSession.h"
#include "tests/support/MutterInput.h"
#include "tests/support/PortalDialogs.h"
#include "GnomeDesktopRun.h"
#include "InterfaceTestRun.h"

#include <QApplication>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QScreen>
#include <QTest>

#include <functional>
#include <memory>

namespace {

// gnome-shell and GTK on a software renderer, beside the sanitizers on a
// loaded machine: bounds that only catch a hang.
constexpr int slow = 300000;

const QString calculatorId = QStringLiteral("gnome-calculator");
const QString textId = QStringLiteral("zenity");

using InterfaceTestRun::messageOf;

using GnomeDesktopRun::Found;
using GnomeDesktopRun::start;

} // namespace

class InterfaceGnomeTest : public QObject {
    Q_OBJECT

private:
    std::shared_ptr<AtSpiAccessibilityTree> m_tree;
    std::shared_ptr<PortalSyntheticInput> m_input;
    std::shared_ptr<ScriptedScreenCapture> m_screen;
    std::unique_ptr<MutterInput> m_mutter;
    std::unique_ptr<PortalDialogs> m_dialogs;
    QProcess m_calculator;
    QProcess m_textWindow;
    InterfaceState m_state;

    static InterfaceContext context() { return InterfaceTestRun::approvingContext(); }

    QList<Found> elementsOf(const QString &identifier, qint32 pid)
    {
        return GnomeDesktopRun::elementsOf(*m_tree, identifier, pid);
    }

    std::optional<Found> first(const QString &identifier, qint32 pid, const QString &role,
                               const QString &name = QString())
    {
        return GnomeDesktopRun::first(*m_tree, identifier, pid, role, name);
    }

    // The application's window, maximised by the user (its keys, as mutter
    // takes them): it then fills the work area, so that where its elements
    // are on the screen, as a screenshot would show them, is known.
    void maximise(const QString &identifier)
    {
        QVERIFY2(m_mutter->combo(QStringLiteral("super+Up")), qPrintable(m_mutter->failure()));
        const QRect workArea = QGuiApplication::primaryScreen()->availableGeometry();
        QTRY_COMPARE_WITH_TIMEOUT(windowOf(identifier).size(), workArea.size(), slow);
    }

    QRect windowOf(const QString &identifier) { return GnomeDesktopRun::windowOf(*m_tree, identifier); }

    static QPointF screenCentreOf(const AccessibleElement &element)
    {
        const QPoint origin = QGuiApplication::primaryScreen()->availableGeometry().topLeft();
        return QRectF(GnomeDesktopRun::extentsInWindow(element).translated(origin)).center();
    }

    QString calculatorDisplay()
    {
        const auto display = first(calculatorId, qint32(m_calculator.processId()), QStringLiteral("text box"));
        return display ? display->node.value : QStringLiteral("(no display)");
    }

    void inspect(const QString &identifier)
    {
        const auto outcome = Async::waitFor(
            InterfaceActions::inspectApp(m_state, {{QStringLiteral("bundleID"), identifier}}, context()));
        QVERIFY(!outcome.text.isEmpty());
    }

    // Where the agent has just taken a screenshot of the display.
    void screenshotTaken() { m_state.lastScreenshot = RecordDate::now(); }

    // The desktop's dialog of a new session, answered "Share" with remote
    // interaction on, while the action waits for it.
    void allowWhenAsked(bool sessionHeldBefore)
    {
        if (!sessionHeldBefore)
            QVERIFY2(m_dialogs->allowRemoteDesktop(slow), qPrintable(m_dialogs->failure()));
    }

private Q_SLOTS:
    void initTestCase()
    {
        TAVREL_NEED_DESKTOP_SESSION(GnomeSession::current());
        Preferences::standard().set(QStringLiteral("interfaceLanguage"), QStringLiteral("fr"));
        QVERIFY(DesktopSession::current().waylandSession());
        QVERIFY(Async::waitFor(DesktopSession::current().portalsRead(QDeadlineTimer(slow))));

        m_tree = std::make_shared<AtSpiAccessibilityTree>();
        m_tree->setLimits({std::chrono::milliseconds(5000), std::chrono::milliseconds(30000)});
        AccessibilityTree::setShared(m_tree);
        m_tree->requestPermission();
        QTRY_VERIFY_WITH_TIMEOUT(m_tree->permission().allowed, slow);
        // The agent's screenshot is the capture's business: here a display of
        // the monitor's size, in points the engine reads off the picture.
        m_screen = std::make_shared<ScriptedScreenCapture>();
        ScreenCapture::setShared(m_screen);
        m_input = std::make_shared<PortalSyntheticInput>();
        SyntheticInput::setShared(m_input);
        QVERIFY2(m_input->permission().allowed, qPrintable(m_input->permission().reason()));

        // Also the user's keyboard: the seat of a headless session has none
        // until a remote session makes one, and without one no window shows
        // as active.
        m_mutter = std::make_unique<MutterInput>();
        QVERIFY2(m_mutter->ready(), qPrintable(m_mutter->failure()));
        m_dialogs = std::make_unique<PortalDialogs>(*m_mutter);
        QTRY_VERIFY_WITH_TIMEOUT(GnomeSession::leaveOverview(), slow);

        GnomeDesktopRun::startNative(m_calculator, QStringLiteral("gnome-calculator"));
        QVERIFY2(m_calculator.waitForStarted(slow), qPrintable(m_calculator.errorString()));
        const qint32 calculator = qint32(m_calculator.processId());
        QTRY_VERIFY_WITH_TIMEOUT(first(calculatorId, calculator, QStringLiteral("button"), QStringLiteral("7 7")),
                                 slow);
        QTRY_VERIFY_WITH_TIMEOUT(Async::waitFor(m_tree->windowActive(calculator, QDeadlineTimer(5000))).value_or(false),
                                 slow);
        maximise(calculatorId);
    }

    void cleanupTestCase()
    {
        if (m_input)
            m_input->endSession();
        m_dialogs.reset();
        m_mutter.reset();
        GnomeDesktopRun::endRun({&m_calculator, &m_textWindow});
    }

    // Refused, or shared without remote interaction: the agent reads why,
    // nothing reaches the calculator and no session is kept.
    void aRefusedDialogGivesTheAgentASentence_data()
    {
        QTest::addColumn<bool>("shareWithoutInteraction");
        QTest::addColumn<QString>("sentence");
        QTest::newRow("cancelled") << false
                                   << QStringLiteral(
                                          "Le bureau a refusé la commande à distance : les clics, le défilement "
                                          "et les touches n’ont pas été envoyés. Ils le seront si vous "
                                          "l’acceptez à la prochaine action.");
        QTest::newRow("no interaction") << true
                                        << QStringLiteral(
                                               "Le bureau n’a pas accordé le clavier et la souris : autorisez "
                                               "l’interaction à distance dans sa demande pour cliquer, faire "
                                               "défiler ou envoyer des touches.");
    }

    void aRefusedDialogGivesTheAgentASentence()
    {
        QFETCH(bool, shareWithoutInteraction);
        QFETCH(QString, sentence);
        QVERIFY(!m_input->holdsSession());
        const QString before = calculatorDisplay();
        inspect(calculatorId);
        const auto running =
            start(InterfaceActions::key(m_state, {{QStringLiteral("key"), QStringLiteral("Backspace")}}, context()));
        if (shareWithoutInteraction)
            QVERIFY2(m_dialogs->allowRemoteDesktop(slow, false), qPrintable(m_dialogs->failure()));
        else
            QVERIFY2(m_dialogs->cancel(PortalDialogs::remoteDesktopTitle, slow), qPrintable(m_dialogs->failure()));
        QTRY_VERIFY_WITH_TIMEOUT(running->done, slow);
        QCOMPARE(messageOf(running->error), L(sentence));
        QVERIFY(!m_input->holdsSession());
        QCOMPARE(calculatorDisplay(), before);
    }

    // The engine's point is in display points; the picture, and so the
    // portal's pointer, in the monitor's pixels: a display of half as many
    // points (a picture shown at half its size) reaches the same button.
    void clickPointAndKeyReachTheCalculator_data()
    {
        QTest::addColumn<qreal>("pixelsPerPoint");
        QTest::newRow("one pixel per point") << qreal(1);
        QTest::newRow("two pixels per point") << qreal(2);
    }

    void clickPointAndKeyReachTheCalculator()
    {
        QFETCH(qreal, pixelsPerPoint);
        const qint32 calculator = qint32(m_calculator.processId());
        const QRectF monitor = QGuiApplication::primaryScreen()->geometry();
        m_screen->setDisplay(QRectF(monitor.topLeft(), monitor.size() / pixelsPerPoint), pixelsPerPoint);
        const QString before = calculatorDisplay();
        const auto seven = first(calculatorId, calculator, QStringLiteral("button"), QStringLiteral("7 7"));
        QVERIFY(seven);
        const QPointF point = screenCentreOf(seven->element) / pixelsPerPoint;

        inspect(calculatorId);
        screenshotTaken();
        const bool held = m_input->holdsSession();
        auto running = start(InterfaceActions::clickPoint(
            m_state, {{QStringLiteral("x"), point.x()}, {QStringLiteral("y"), point.y()}}, context()));
        allowWhenAsked(held);
        QTRY_VERIFY_WITH_TIMEOUT(running->done, slow);
        QVERIFY2(!running->error, qPrintable(messageOf(running->error)));
        QTRY_COMPARE_WITH_TIMEOUT(calculatorDisplay(), before + u'7', slow);
        QVERIFY(m_input->holdsSession());

        // The same session: no dialog this time.
        inspect(calculatorId);
        running =
            start(InterfaceActions::key(m_state, {{QStringLiteral("key"), QStringLiteral("Backspace")}}, context()));
        QTRY_VERIFY_WITH_TIMEOUT(running->done, slow);
        QVERIFY2(!running->error, qPrintable(messageOf(running->error)));
        QTRY_COMPARE_WITH_TIMEOUT(calculatorDisplay(), before, slow);
        QVERIFY(!m_dialogs->shown(PortalDialogs::remoteDesktopTitle));
    }

    // A click puts the pointer on the text, and the wheel then moves it; the
    // calculator, now behind, gets no key.
    void scrollMovesTheTextAndABackWindowGetsNoKey()
    {
        const QString lines = QDir(QDir::tempPath()).filePath(QStringLiteral("lines.txt"));
        QFile file(lines);
        QVERIFY(file.open(QIODevice::WriteOnly));
        for (int line = 1; line <= 400; ++line)
            file.write(QByteArray::number(line) + '\n');
        file.close();
        GnomeDesktopRun::startNative(m_textWindow, QStringLiteral("zenity"),
                                     {QStringLiteral("--text-info"), QStringLiteral("--filename=") + lines,
                                      QStringLiteral("--width=500"), QStringLiteral("--height=400")});
        QVERIFY2(m_textWindow.waitForStarted(slow), qPrintable(m_textWindow.errorString()));
        const qint32 text = qint32(m_textWindow.processId());
        QTRY_VERIFY_WITH_TIMEOUT(first(textId, text, QStringLiteral("scroll pane")), slow);
        QTRY_VERIFY_WITH_TIMEOUT(Async::waitFor(m_tree->windowActive(text, QDeadlineTimer(5000))).value_or(false),
                                 slow);
        maximise(textId);
        m_screen->setDisplay(QGuiApplication::primaryScreen()->geometry(), 1);

        const qint32 calculator = qint32(m_calculator.processId());
        const QString display = calculatorDisplay();
        inspect(calculatorId);
        auto running =
            start(InterfaceActions::key(m_state, {{QStringLiteral("key"), QStringLiteral("Space")}}, context()));
        allowWhenAsked(m_input->holdsSession());
        QTRY_VERIFY_WITH_TIMEOUT(running->done, slow);
        QCOMPARE(messageOf(running->error), L("Veuillez relire la fenêtre avant d’agir."));
        QVERIFY(Async::waitFor(m_tree->windowActive(calculator, QDeadlineTimer(5000))) == std::optional<bool>(false));
        QCOMPARE(calculatorDisplay(), display);

        const auto pane = first(textId, text, QStringLiteral("scroll pane"));
        QVERIFY(pane);
        const QPointF point = screenCentreOf(pane->element);
        inspect(textId);
        screenshotTaken();
        running = start(InterfaceActions::clickPoint(
            m_state, {{QStringLiteral("x"), point.x()}, {QStringLiteral("y"), point.y()}}, context()));
        QTRY_VERIFY_WITH_TIMEOUT(running->done, slow);
        QVERIFY2(!running->error, qPrintable(messageOf(running->error)));

        const auto scrollBarValue = [&]() -> double {
            double highest = 0;
            for (const Found &found : elementsOf(textId, text)) {
                if (found.node.role == QLatin1String("scroll bar"))
                    highest = std::max(highest, found.node.value.toDouble());
            }
            return highest;
        };
        QCOMPARE(scrollBarValue(), 0.0);
        inspect(textId);
        running = start(InterfaceActions::scroll(m_state, {{QStringLiteral("lines"), -5}}, context()));
        QTRY_VERIFY_WITH_TIMEOUT(running->done, slow);
        QVERIFY2(!running->error, qPrintable(messageOf(running->error)));
        QTRY_VERIFY_WITH_TIMEOUT(scrollBarValue() > 0, slow);
    }
};

TAVREL_GNOME_SESSION_MAIN(InterfaceGnomeTest)
#include "InterfaceGnomeTest.moc"
