// The interface actions against a real application, on the X server and
// D-Bus session that run-with-display.sh starts: AT-SPI reads and operates
// the probe, XTest sends it input, QScreen captures the screen.

#include "InterfaceTestRun.h"

#include "Tavrel/platform/XTestSyntheticInput.h"
#include "Tavrel/platform/BridgeError.h"
#include "Tavrel/computer/InterfaceActions.h"
#include "Tavrel/computer/ScreenCaptureAction.h"
#include "Tavrel/platform/AtSpiAccessibilityTree.h"
#include "Tavrel/platform/QtScreenCapture.h"
#include "Tavrel/platform/Preferences.h"
#include "tests/support/TempXdg.h"

#include <QGuiApplication>
#include <QImage>
#include <QProcess>
#include <QRasterWindow>
#include <QRegularExpression>
#include <QScreen>
#include <QTest>

#include <memory>

// The probe, the accessibility bus and the X server answer in well under a
// second on a quiet machine; a loaded one under the sanitizers can take many
// times longer. The waits end on the event, so a long limit costs nothing.
constexpr int eventWaitMs = 120000;

namespace {

using InterfaceTestRun::messageOf;

const QString probeId = QStringLiteral("tavrel-interface-probe");

// The number of the first inspection line that matches.
int numberOf(const QString &inspection, const QString &pattern)
{
    // The pattern goes into the expression unescaped, so callers can pass regex syntax such as
    // "[^:]*". Multiline mode lets ^ and $ match at each line of the inspection, not just at its
    // two ends. With a line "3 push button: Valider" and the pattern "push button: Valider$", the
    // captured group gives 3; no match gives -1, which callers rule out with a >= 0 check.
    const QRegularExpression line(QStringLiteral("^(\\d+) ") + pattern, QRegularExpression::MultilineOption);
    const auto match = line.match(inspection);
    return match.hasMatch() ? match.captured(1).toInt() : -1;
}

} // namespace

// One probe process serves the whole run: initTestCase starts it, the tests drive it through the
// interface actions or m_input, and it reports what reached it as lines on its standard output.
// Tests run in declaration order and share the output buffer and the interface state, so moving or
// adding one can change what a later one sees.
class InterfaceDesktopTest : public QObject {
    Q_OBJECT

private:
    std::unique_ptr<TempXdg> m_xdg;
    std::shared_ptr<AtSpiAccessibilityTree> m_tree;
    std::shared_ptr<XTestSyntheticInput> m_input;
    QProcess m_probe;
    // Everything read from the probe since it started. It is never cleared, so a line printed
    // during one test still matches in the next.
    QByteArray m_probeOutput;
    // Parsed from the probe's "ready" line; the coordinate click aims here.
    QPoint m_buttonCentre;
    // Passed to each action. inspectApp records the target process in it, which is why the tests
    // inspect first and can then click, type, send a key or scroll without naming the application
    // again.
    InterfaceState m_state;

    static InterfaceContext context() { return InterfaceTestRun::approvingContext(); }

    // Drains the pipe, then looks for an entire line, so "text:Bonj" does not satisfy a wait for
    // "text:Bonjour". It is called repeatedly by the QTRY macros, and the buffer keeps what
    // earlier polls read.
    bool probeSaid(const QByteArray &line)
    {
        m_probeOutput += m_probe.readAllStandardOutput();
        return m_probeOutput.split('\n').contains(line);
    }

    // For lines whose ending is not known in advance, such as the coordinates after "ready ". The
    // match may lie anywhere in the buffer.
    bool probeSaidSomething(const QByteArray &start)
    {
        m_probeOutput += m_probe.readAllStandardOutput();
        return m_probeOutput.contains(start);
    }

    // A count, because once one click has been reported probeSaid("clicked") stays true. Including
    // the newline counts finished lines only.
    qsizetype probeClicks()
    {
        m_probeOutput += m_probe.readAllStandardOutput();
        return m_probeOutput.count("clicked\n");
    }

    // AT-SPI learns of a new application a little after it starts: the
    // inspection is tried again until the probe's button shows.
    QString inspectProbe()
    {
        QString text;
        // Up to 50 attempts with 100 ms pauses give at least 5 seconds, plus the time the
        // inspections take. An inspection that succeeds without showing the button counts as a
        // miss, since the application may be listed before its contents are.
        for (int attempt = 0; attempt < 50; ++attempt) {
            const auto outcome = InterfaceTestRun::run(
                InterfaceActions::inspectApp(m_state, {{QStringLiteral("bundleID"), probeId}}, context()));
            if (outcome.value && outcome.value->text.contains(QLatin1String("push button: Valider")))
                return outcome.value->text;
            text = outcome.value ? outcome.value->text : messageOf(outcome.error);
            QTest::qWait(100);
        }
        // The last text or error is logged because the caller gets only an empty string, from
        // which it cannot tell why the probe stayed invisible.
        qWarning("last inspection: %s", qPrintable(text));
        return {};
    }

    void focusProbe()
    {
        // Activation is a request; the focus can move later, so the focused process is polled
        // before any key is sent.
        QVERIFY(m_input->activate(qint32(m_probe.processId())));
        QTRY_VERIFY_WITH_TIMEOUT(m_input->focusedProcess() == qint32(m_probe.processId()), eventWaitMs);
    }

private Q_SLOTS:
    void initTestCase()
    {
        // The variable's text is the reason shown in the report. A skip here, in initTestCase,
        // keeps all the test functions from running.
        const QByteArray skip = qgetenv("TAVREL_INTERFACE_SKIP");
        if (!skip.isEmpty())
            QSKIP(qPrintable(QStringLiteral("desktop interface test not run: ") + QString::fromUtf8(skip)));
        if (QGuiApplication::platformName() != QLatin1String("xcb"))
            QSKIP("desktop interface test not run: it needs the X server of run-with-display.sh");

        m_xdg = std::make_unique<TempXdg>();
        // The screenshot test compares against a French sentence, so the language is fixed here.
        Preferences::standard().set(QStringLiteral("interfaceLanguage"), QStringLiteral("fr"));
        m_tree = std::make_shared<AtSpiAccessibilityTree>();
        m_tree->setLimits({std::chrono::milliseconds(2000), std::chrono::milliseconds(8000)});
        m_input = std::make_shared<XTestSyntheticInput>();
        // The actions take no tree, input or capture argument, so the real implementations must be
        // installed before the first one runs. m_tree and m_input keep the same objects at hand
        // for direct calls.
        AccessibilityTree::setShared(m_tree);
        SyntheticInput::setShared(m_input);
        ScreenCapture::setShared(std::make_shared<QtScreenCapture>());

        QVERIFY2(m_input->permission().allowed, qPrintable(m_input->permission().reason()));
        // A fresh session has the toolkits' accessibility off; turning it on
        // is what the settings page does.
        m_tree->requestPermission();
        QTRY_VERIFY_WITH_TIMEOUT(m_tree->permission().allowed, eventWaitMs);

        // Starting from the inherited environment keeps the display and session bus addresses,
        // without which the probe would not join this session. The additions switch on Qt's
        // accessibility support and hold the probe to X11, where XTest can reach it.
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert(QStringLiteral("QT_LINUX_ACCESSIBILITY_ALWAYS_ON"), QStringLiteral("1"));
        environment.insert(QStringLiteral("QT_ACCESSIBILITY"), QStringLiteral("1"));
        environment.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("xcb"));
        m_probe.setProcessEnvironment(environment);
        // Errors go straight to the test's own error stream, leaving standard output to the lines
        // the helpers parse.
        m_probe.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        m_probe.start(QString::fromLocal8Bit(qgetenv("TAVREL_INTERFACE_PROBE")), {});
        QVERIFY2(m_probe.waitForStarted(eventWaitMs), qPrintable(m_probe.errorString()));
        QTRY_VERIFY_WITH_TIMEOUT(probeSaidSomething("ready "), eventWaitMs);
        // A line "ready 320 240" splits into three parts and gives the point (320, 240). The size
        // is checked before the parts are indexed.
        const QList<QByteArray> ready =
            m_probeOutput.mid(m_probeOutput.indexOf("ready ")).split('\n').first().split(' ');
        QCOMPARE(ready.size(), 3);
        m_buttonCentre = QPoint(ready[1].toInt(), ready[2].toInt());
    }

    void cleanupTestCase()
    {
        // cleanupTestCase also runs after a skipped or failed initTestCase, when the probe may
        // never have started.
        if (m_probe.state() != QProcess::NotRunning) {
            m_probe.kill();
            m_probe.waitForFinished(5000);
        }
        AccessibilityTree::setShared({});
        SyntheticInput::setShared({});
        ScreenCapture::setShared({});
    }

    void inspectListsTheButtonButNotThePasswordField()
    {
        const QString text = inspectProbe();
        QVERIFY2(!text.isEmpty(), "the probe never showed its button through AT-SPI");
        QVERIFY(text.startsWith(QStringLiteral("Application: tavrel-interface-probe\n0 application: ")));
        QVERIFY(numberOf(text, QStringLiteral("push button: Valider$")) >= 0);
        // The role is left open here; only the label "Nom" is required.
        QVERIFY(numberOf(text, QStringLiteral("[^:]*: Nom")) >= 0);
        // Three separate checks, as any one of these strings could appear without the others. On
        // failure the full inspection is printed.
        QVERIFY2(!text.contains(QLatin1String("secret-probe")), qPrintable(text));
        QVERIFY2(!text.contains(QLatin1String("Mot de passe")), qPrintable(text));
        QVERIFY2(!text.contains(QLatin1String("password")), qPrintable(text));
        QCOMPARE(m_state.targetPID, std::optional<qint32>(qint32(m_probe.processId())));
    }

    void clickPressesTheButton()
    {
        const QString text = inspectProbe();
        const int button = numberOf(text, QStringLiteral("push button: Valider$"));
        QVERIFY(button >= 0);
        const auto outcome =
            InterfaceTestRun::run(InterfaceActions::click(m_state, {{QStringLiteral("element"), button}}, context()));
        QVERIFY2(!outcome.error, qPrintable(messageOf(outcome.error)));
        // An action without an error is not enough: the probe itself must report the press. This
        // works as a plain wait because no earlier test clicks.
        QTRY_VERIFY_WITH_TIMEOUT(probeSaid("clicked"), eventWaitMs);
    }

    void typeTextFillsTheField()
    {
        const QString text = inspectProbe();
        const int field = numberOf(text, QStringLiteral("[^:]*: Nom"));
        QVERIFY(field >= 0);
        const auto outcome = InterfaceTestRun::run(InterfaceActions::typeText(
            m_state, {{QStringLiteral("element"), field}, {QStringLiteral("text"), QStringLiteral("Bonjour")}},
            context()));
        QVERIFY2(!outcome.error, qPrintable(messageOf(outcome.error)));
        QTRY_VERIFY_WITH_TIMEOUT(probeSaid("text:Bonjour"), eventWaitMs);
        // Reads the value back through a new inspection, as a second check beside the probe's own
        // report.
        QVERIFY(inspectProbe().contains(QStringLiteral(": Nom · Bonjour")));
    }

    void aKeyGoesOnlyToTheFocusedProbe()
    {
        const qint32 probe = qint32(m_probe.processId());
        // A window of ours takes the focus: the key must not be sent.
        QRasterWindow other;
        other.setGeometry(600, 600, 200, 100);
        other.show();
        QVERIFY(QTest::qWaitForWindowExposed(&other, TAVREL_TEST_WAIT_MS));
        // The window belongs to the test process, so that process's id is the one to activate and
        // wait for.
        QVERIFY(m_input->activate(qint32(QCoreApplication::applicationPid())));
        QTRY_VERIFY_WITH_TIMEOUT(m_input->focusedProcess() == qint32(QCoreApplication::applicationPid()), eventWaitMs);
        QCOMPARE(m_input->keyNow(probe, SyntheticInput::Key::Escape), SyntheticInput::Outcome::notFocused);

        focusProbe();
        QCOMPARE(m_input->keyNow(probe, SyntheticInput::Key::Escape), SyntheticInput::Outcome::sent);
        QTRY_VERIFY_WITH_TIMEOUT(probeSaid(QByteArray("key:") + QByteArray::number(int(Qt::Key_Escape))), eventWaitMs);
        // Reads what is still in the pipe before counting, because the wait above stops at the
        // first matching line.
        m_probeOutput += m_probe.readAllStandardOutput();
        // The refused key never arrived: exactly one Escape.
        QCOMPARE(m_probeOutput.count(QByteArray("key:") + QByteArray::number(int(Qt::Key_Escape))), 1);
        other.hide();

        // Through the action, the probe is brought to the front first.
        QVERIFY(!inspectProbe().isEmpty());
        const auto outcome = InterfaceTestRun::run(
            InterfaceActions::key(m_state, {{QStringLiteral("key"), QStringLiteral("Tab")}}, context()));
        QVERIFY2(!outcome.error, qPrintable(messageOf(outcome.error)));
        QTRY_VERIFY_WITH_TIMEOUT(probeSaid(QByteArray("key:") + QByteArray::number(int(Qt::Key_Tab))), eventWaitMs);
    }

    void screenshotThenClickPoint()
    {
        QVERIFY(!inspectProbe().isEmpty());
        const auto outcome = InterfaceTestRun::run(ScreenCaptureAction::screenshot(m_state, context()));
        QVERIFY2(!outcome.error, qPrintable(messageOf(outcome.error)));
        QScreen *screen = QGuiApplication::primaryScreen();
        const QSize size = screen->geometry().size();
        const QImage png = QImage::fromData(*outcome.value->image, "PNG");
        // The image is in device pixels while the geometry is in display points, hence the ratio.
        QCOMPARE(png.size(), size * screen->devicePixelRatio());
        // The expected text puts the same numbers in points and pixels, with origin 0 and scale
        // 1.0, so it holds for a primary screen at ratio 1. A 1280 by 800 screen gives "size
        // 1280.0x800.0" and "Image pixels 1280x800".
        QCOMPARE(outcome.value->text,
                 QStringLiteral("Capture de l’écran principal effectuée. Coordinates in display points: origin "
                                "(0.0,0.0), size %1.0x%2.0. Image pixels %1x%2. Scale: 1 display point = 1.0 image "
                                "pixels.")
                     .arg(size.width())
                     .arg(size.height()));

        // Taken before the click, since clickPressesTheButton has already left a "clicked" line.
        // The wait below demands exactly one more.
        const qsizetype clicksBefore = probeClicks();
        const auto click = InterfaceTestRun::run(InterfaceActions::clickPoint(
            m_state, {{QStringLiteral("x"), m_buttonCentre.x()}, {QStringLiteral("y"), m_buttonCentre.y()}},
            context()));
        QVERIFY2(!click.error, qPrintable(messageOf(click.error)));
        QTRY_COMPARE_WITH_TIMEOUT(probeClicks(), clicksBefore + 1, eventWaitMs);
    }

    void scrollTurnsTheWheelOverTheProbe()
    {
        QVERIFY(!inspectProbe().isEmpty());
        const auto outcome =
            InterfaceTestRun::run(InterfaceActions::scroll(m_state, {{QStringLiteral("lines"), -2}}, context()));
        QVERIFY2(!outcome.error, qPrintable(messageOf(outcome.error)));
        // Checks that a wheel event reached the probe, not its direction or distance.
        QTRY_VERIFY_WITH_TIMEOUT(probeSaid("wheel"), eventWaitMs);
    }
};

// Creates the Qt application object that the screen and window calls need. The moc file is
// included because the Q_OBJECT class is defined in this source file.
QTEST_MAIN(InterfaceDesktopTest)
#include "InterfaceDesktopTest.moc"
