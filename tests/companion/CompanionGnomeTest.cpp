// The companion under GNOME's mutter, in a headless GNOME session on Wayland
// of the test's own. This program meets the session's display as Tavrel
// does, choosing for itself (an X11 client of its XWayland), and the other
// application, gnome-calculator, is a native Wayland client; mutter gives
// the focus to a new window. A second process of this program, a native
// Wayland client of the same session, looks at the companion's settings
// page there.
#include "Tavrel/companion/widgets/CompanionPetPanel.h"
#include "Tavrel/companion/widgets/CompanionPreferencesView.h"
#include "Tavrel/companion/widgets/TavrelCompanion.h"
#include "Tavrel/platform/DesktopSession.h"
#include "Tavrel/platform/DisplayMode.h"
#include "Tavrel/platform/Preferences.h"
#include "Tavrel/platform/ScriptedSessionEvents.h"
#include "Tavrel/services/TavrelPrivacy.h"
#include "tests/support/GnomeSession.h"
#include "tests/support/ScreenPicture.h"
#include "tests/support/ScreenPixels.h"
#include "tests/support/XReader.h"

#include <QAbstractButton>
#include <QApplication>
#include <QDir>
#include <QImage>
#include <QLabel>
#include <QPointer>
#include <QProcess>
#include <QScopeGuard>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>

#include <cstring>
#include <memory>
#include <optional>
#include <vector>

#include <X11/Xatom.h>
#include <X11/Xlib.h>

namespace {

// Where pictures go when asked (TAVREL_COMPANION_SHOTS); empty otherwise.
QString shotsFolder()
{
    return qEnvironmentVariable("TAVREL_COMPANION_SHOTS");
}

} // namespace

class CompanionGnomeTest : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void initTestCase();
    void init();
    void cleanup();
    void tavrelIsAnX11ClientOfXWayland();
    void panelsCarryTheirWindowManagerStates();
    void panelsStayAboveAnotherApplicationThatIsActive();
    void aNativeWaylandClientsPageSaysWhy();

private:
    void make();

    std::unique_ptr<XReader> m_x;
    std::unique_ptr<QTemporaryDir> m_dir;
    std::unique_ptr<Preferences> m_preferences;
    std::unique_ptr<ScriptedSessionEvents> m_events;
    TavrelPrivacy m_privacy{TavrelPrivacy::Options{.monitor = false}};
    std::unique_ptr<TavrelCompanion> m_companion;
};

void CompanionGnomeTest::initTestCase()
{
    TAVREL_NEED_DESKTOP_SESSION(GnomeSession::current());
    m_x = std::make_unique<XReader>();
    QVERIFY(m_x->display());
    // mutter names no current workspace on XWayland's root until one is
    // chosen: its check window is the sign.
    QTRY_VERIFY(m_x->first(m_x->root(), "_NET_SUPPORTING_WM_CHECK", XA_WINDOW) != 0);
}

void CompanionGnomeTest::init()
{
    m_dir = std::make_unique<QTemporaryDir>();
    m_preferences = std::make_unique<Preferences>(m_dir->filePath(QStringLiteral("preferences.json")));
    // Paused: the pet stays where it is put.
    m_preferences->update({{"companionEnabled", true}, {"companionPaused", true}});
    m_events = std::make_unique<ScriptedSessionEvents>();
    m_privacy.setLocked(false);
}

void CompanionGnomeTest::cleanup()
{
    if (m_companion)
        m_companion->stop();
    m_companion.reset();
    m_events.reset();
}

void CompanionGnomeTest::make()
{
    TavrelCompanion::Options options;
    options.preferences = m_preferences.get();
    options.memoryPath = m_dir->filePath(QStringLiteral("memory.json"));
    options.privacy = &m_privacy;
    options.sessionEvents = m_events.get();
    m_companion = std::make_unique<TavrelCompanion>(options);
    m_companion->attach(nullptr);
    QVERIFY2(!m_companion->error(), qPrintable(m_companion->error().value_or(QString())));
    QVERIFY(m_companion->petPanel());
    QVERIFY(QTest::qWaitForWindowExposed(m_companion->petPanel()));
    QTRY_VERIFY(m_x->viewable(m_companion->petPanel()->winId()));
}

// The display mode Tavrel chose for itself in a GNOME session on Wayland,
// whatever Qt plugins are installed (the Wayland one is).
void CompanionGnomeTest::tavrelIsAnX11ClientOfXWayland()
{
    QCOMPARE(QGuiApplication::platformName(), QStringLiteral("xcb"));
    QCOMPARE(DesktopSession::current().display(), DesktopSession::Display::xwayland);
    QCOMPARE(DesktopSession::current().desktop(), DesktopSession::Desktop::gnome);
}

void CompanionGnomeTest::panelsCarryTheirWindowManagerStates()
{
    make();
    const XReader::XWindow pet = m_companion->petPanel()->winId();
    const QStringList wanted{QStringLiteral("_NET_WM_STATE_ABOVE"), QStringLiteral("_NET_WM_STATE_STICKY"),
                             QStringLiteral("_NET_WM_STATE_SKIP_TASKBAR"), QStringLiteral("_NET_WM_STATE_SKIP_PAGER")};
    QTRY_COMPARE(m_x->states(pet, wanted), wanted);
    QTRY_COMPARE(m_x->first(pet, "_NET_WM_DESKTOP", XA_CARDINAL), 0xFFFFFFFFul);
    const QList<unsigned long> types = m_x->property(pet, "_NET_WM_WINDOW_TYPE", XA_ATOM);
    QVERIFY(!types.isEmpty());
    QCOMPARE(m_x->atomName(types.first()), QStringLiteral("_NET_WM_WINDOW_TYPE_UTILITY"));
    // Where the companion asked to be: mutter places no utility window of
    // its own accord.
    QTRY_COMPARE(m_companion->petPanel()->geometry().topLeft(), QPoint(1366 - 148 - 40, 768 - 148 - 12));
}

// The calculator opens in the middle of the screen, where the pet stands,
// and takes the focus. What the screen shows there, read through the
// desktop portal before and after, is the proof: the calculator came in
// around the pet (its transparent corners show something new) and the pet
// is drawn over it.
void CompanionGnomeTest::panelsStayAboveAnotherApplicationThatIsActive()
{
    const QProcessEnvironment environment = GnomeSession::current()->environment();
    if (QStandardPaths::findExecutable(QStringLiteral("gnome-calculator")).isEmpty()) {
        if (GnomeSession::required())
            QFAIL("gnome-calculator is not installed");
        QSKIP("gnome-calculator is not installed");
    }
    // mutter centres new windows, so the calculator comes under the pet.
    QProcess settings;
    settings.setProcessEnvironment(environment);
    settings.start(QStringLiteral("gsettings"), {QStringLiteral("set"), QStringLiteral("org.gnome.mutter"),
                                                 QStringLiteral("center-new-windows"), QStringLiteral("true")});
    QVERIFY(settings.waitForFinished(TAVREL_TEST_WAIT_MS));
    QCOMPARE(settings.exitCode(), 0);

    QWidget mainWindow;
    mainWindow.setWindowTitle(QStringLiteral("Tavrel"));
    mainWindow.setGeometry(20, 60, 400, 300);
    mainWindow.show();
    QVERIFY(QTest::qWaitForWindowActive(&mainWindow));
    // The pet in the middle of the 1366×768 screen (positions are kept
    // with y going up).
    const QSize screen(1366, 768);
    const QPoint middle((screen.width() - 148) / 2, (screen.height() - 148) / 2);
    m_preferences->update({{"companionX", middle.x()}, {"companionY", screen.height() - middle.y() - 148}});
    make();
    CompanionPetPanel *pet = m_companion->petPanel();
    QTRY_COMPARE(pet->geometry().topLeft(), middle);

    QString failure;
    const std::optional<QImage> before = ScreenPicture::take(&failure);
    QVERIFY2(before, qPrintable(failure));
    QCOMPARE(before->size(), screen);

    QProcess calculator;
    calculator.setProcessEnvironment(environment);
    calculator.start(QStringLiteral("gnome-calculator"), {});
    QVERIFY(calculator.waitForStarted());
    const auto end = qScopeGuard([&] {
        calculator.kill();
        calculator.waitForFinished();
    });
    // mutter gives the new window the focus: this application loses it.
    QTRY_VERIFY_WITH_TIMEOUT(QGuiApplication::applicationState() != Qt::ApplicationActive, 600000);
    const QStringList hidden{QStringLiteral("_NET_WM_STATE_HIDDEN")};
    const QStringList above{QStringLiteral("_NET_WM_STATE_ABOVE")};
    QVERIFY(m_x->viewable(pet->winId()));
    QCOMPARE(m_x->states(pet->winId(), hidden), QStringList());
    QCOMPARE(m_x->states(pet->winId(), above), above);

    // The pet as the server holds it (its pictures are drawn there, not by
    // Qt): its opaque pixels and its clear ones.
    const QImage drawn = m_x->image(pet->winId());
    QVERIFY(!drawn.isNull());
    const WindowPixels pixels(drawn);
    const QList<QPoint> &opaque = pixels.opaque;
    const QList<QPoint> &clear = pixels.clear;
    QVERIFY(opaque.size() > 500);
    QVERIFY(clear.size() > 500);
    const QPoint origin = pet->geometry().topLeft();
    // The calculator draws its first frame some time after its focus:
    // pictures are taken until it shows around the pet.
    std::optional<QImage> after;
    int changed = 0;
    const bool came = QTest::qWaitFor(
        [&] {
            after = ScreenPicture::take(&failure);
            if (!after)
                return true;
            changed = int(clear.size()) - alikePixels(*before, origin, *after, origin, clear);
            return changed > clear.size() / 2;
        },
        600000);
    QVERIFY2(after, qPrintable(failure));
    QVERIFY2(came, qPrintable(QStringLiteral("the calculator did not come under the pet: %1 of %2 clear pixels changed")
                                  .arg(changed)
                                  .arg(clear.size())));
    const int shown = alikePixels(drawn, QPoint(), *after, origin, opaque);
    QVERIFY2(
        shown > opaque.size() * 9 / 10,
        qPrintable(QStringLiteral("%1 of the pet's %2 opaque pixels are on screen").arg(shown).arg(opaque.size())));
    QVERIFY(QGuiApplication::applicationState() != Qt::ApplicationActive);

    // A greeting while the other application is active.
    m_companion->showNotice(QStringLiteral("Bonjour !"));
    const QPointer<QWidget> notice = m_companion->noticePanel();
    QVERIFY(notice);
    QTRY_VERIFY(m_x->viewable(notice->winId()));
    QCOMPARE(m_x->states(notice->winId(), hidden), QStringList());
    QCOMPARE(m_x->states(notice->winId(), above), above);
    QVERIFY(QGuiApplication::applicationState() != Qt::ApplicationActive);
    if (!shotsFolder().isEmpty()) {
        const std::optional<QImage> greeting = ScreenPicture::take(&failure);
        QVERIFY2(greeting, qPrintable(failure));
        QVERIFY(after->save(QDir(shotsFolder()).filePath(QStringLiteral("gnome-companion-above-calculator.png"))));
        QVERIFY(greeting->save(QDir(shotsFolder()).filePath(QStringLiteral("gnome-companion-greeting.png"))));
    }
}

// The same program as a native Wayland client of the session, in a process
// of its own (a process meets one display for its life).
void CompanionGnomeTest::aNativeWaylandClientsPageSaysWhy()
{
    QProcess client;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("wayland"));
    // The leaks known of Qt's Wayland platform and of Mesa are told by the
    // libraries on their way, which the fast unwinder does not see through.
    if (environment.contains(QStringLiteral("ASAN_OPTIONS")))
        environment.insert(QStringLiteral("ASAN_OPTIONS"), environment.value(QStringLiteral("ASAN_OPTIONS")) +
                                                               QStringLiteral(":fast_unwind_on_malloc=0"));
    client.setProcessEnvironment(environment);
    client.setProcessChannelMode(QProcess::ForwardedChannels);
    client.start(QCoreApplication::applicationFilePath(), {QStringLiteral("--native-wayland")});
    QVERIFY(client.waitForStarted());
    QVERIFY(QTest::qWaitFor([&] { return client.state() == QProcess::NotRunning; }, 600000));
    QCOMPARE(client.exitStatus(), QProcess::NormalExit);
    QCOMPARE(client.exitCode(), 0);
}

// Runs in the native Wayland client.
class CompanionGnomeWaylandTest : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void aNativeWaylandClient();
    void thePageSaysWhyAndGreysTheActions();
};

void CompanionGnomeWaylandTest::aNativeWaylandClient()
{
    QCOMPARE(QGuiApplication::platformName(), QStringLiteral("wayland"));
    QCOMPARE(DesktopSession::current().display(), DesktopSession::Display::wayland);
}

void CompanionGnomeWaylandTest::thePageSaysWhyAndGreysTheActions()
{
    QTemporaryDir dir;
    Preferences preferences(dir.filePath(QStringLiteral("preferences.json")));
    preferences.update({{"companionEnabled", true}});
    ScriptedSessionEvents events;
    TavrelPrivacy privacy{TavrelPrivacy::Options{.monitor = false}};
    TavrelCompanion::Options options;
    options.preferences = &preferences;
    options.memoryPath = dir.filePath(QStringLiteral("memory.json"));
    options.privacy = &privacy;
    options.sessionEvents = &events;
    TavrelCompanion companion(options);
    companion.attach(nullptr);
    QVERIFY(!companion.visible());
    QVERIFY(!companion.petPanel());

    CompanionPreferencesView page(companion);
    page.resize(620, 700);
    page.show();
    QVERIFY(QTest::qWaitForWindowExposed(&page));
    const QString reason = QStringLiteral("Le compagnon ne peut pas s’afficher : il a besoin d’un affichage X11 "
                                          "(XWayland), et Tavrel fonctionne ici en Wayland natif.");
    const auto *unavailable = page.findChild<QLabel *>(QStringLiteral("companionUnavailable"));
    QVERIFY(unavailable);
    QVERIFY(unavailable->isVisibleTo(&page));
    QCOMPARE(unavailable->text(), reason);
    for (const char *name : {"companionShowHide", "companionTalk", "companionPause"}) {
        const auto *button = page.findChild<QAbstractButton *>(QString::fromLatin1(name));
        QVERIFY2(button, name);
        QVERIFY2(!button->isEnabled(), name);
    }
    // Asked to talk all the same, it gives that reason, not the sentence of a
    // companion hidden for a while.
    companion.openDialogue();
    QVERIFY(!companion.bubbleShowing());
    QCOMPARE(unavailable->text(), reason);
    const auto *status = page.findChild<QLabel *>(QStringLiteral("companionStatus"));
    QVERIFY(!status || !status->isVisibleTo(&page) || !status->text().contains(QStringLiteral("temporairement")));
    if (!shotsFolder().isEmpty()) {
        QTest::qWait(200); // the layout settles first
        QString failure;
        const std::optional<QImage> screen = ScreenPicture::take(&failure);
        QVERIFY2(screen, qPrintable(failure));
        QVERIFY(screen->save(QDir(shotsFolder()).filePath(QStringLiteral("gnome-wayland-companion-page.png"))));
        QVERIFY(
            page.grab().save(QDir(shotsFolder()).filePath(QStringLiteral("gnome-wayland-companion-page-window.png"))));
    }
    companion.stop();
}

int main(int argc, char *argv[])
{
    if (argc >= 2 && std::strcmp(argv[1], "--native-wayland") == 0) {
        // The session's environment came with the process, QT_QPA_PLATFORM
        // set to wayland.
        std::vector<char *> arguments{argv[0]};
        arguments.insert(arguments.end(), argv + 2, argv + argc);
        int count = int(arguments.size());
        arguments.push_back(nullptr);
        QApplication application(count, arguments.data());
        CompanionGnomeWaylandTest test;
        return QTest::qExec(&test, count, arguments.data());
    }
    GnomeSession session;
    GnomeSessionMainAccess::setCurrent(&session);
    int status = 0;
    {
        // Tavrel's own choice of display, not one made for the test.
        std::optional<DisplayMode::Choice> display;
        if (session.running()) {
            session.exportEnvironment();
            qunsetenv("QT_QPA_PLATFORM");
            display.emplace();
        } else {
            qputenv("QT_QPA_PLATFORM", "offscreen");
        }
        QApplication application(argc, argv);
        if (display)
            display->restore();
        CompanionGnomeTest test;
        QTEST_SET_MAIN_SOURCE_PATH
        status = QTest::qExec(&test, argc, argv);
    }
    if (!session.stop())
        qWarning("GnomeSession: %s", qPrintable(session.failure()));
    GnomeSessionMainAccess::setCurrent(nullptr);
    return status;
}

#include "CompanionGnomeTest.moc"
