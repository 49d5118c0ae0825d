// GIO first: glib's headers use names that Qt turns into keywords.
#include <gio/gio.h>

// Quick access on a real headless GNOME 43 session: Tavrel's GNOME custom
// shortcut, run by gsd-media-keys, opens the quick panel of the running
// Tavrel while another application has the focus; Tavrel runs as an X11
// client of XWayland though Qt's Wayland plugin is installed, and a later
// launch's token and a notification's click bring its window forward.

#include "Tavrel/app/ZefraLifecycle.h"
#include "Tavrel/app/widgets/MainWindow.h"
#include "Tavrel/engines/CompletionNotifier.h"
#include "Tavrel/library/Conversation.h"
#include "Tavrel/host/AppServices.h"
#include "Tavrel/host/SingleInstance.h"
#include "Tavrel/platform/AppLanguage.h"
#include "Tavrel/platform/Async.h"
#include "Tavrel/platform/DesktopShortcutHotKey.h"
#include "Tavrel/platform/GnomeDesktopShortcut.h"
#include "Tavrel/platform/MemoryKeychain.h"
#include "Tavrel/platform/Preferences.h"
#include "Tavrel/platform/ScriptedModelAvailability.h"
#include "Tavrel/platform/RecordingSleepInhibitor.h"
#include "Tavrel/services/QuickAccessLink.h"
#include "Tavrel/services/TavrelWakeLock.h"
#include "Tavrel/services/widgets/TavrelQuickAccess.h"
#include "Tavrel/services/widgets/TavrelQuickAccessPreference.h"
#include "Tavrel/store/AssistantStore.h"
#include "tests/support/EndsWithTheTest.h"
#include "tests/support/GnomeSession.h"
#include "tests/support/MutterInput.h"
#include "tests/support/XReader.h"

#include <QApplication>
#include <QCheckBox>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusInterface>
#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QLibraryInfo>
#include <QProcess>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTest>

#include <X11/Xatom.h>
#include <X11/Xlib.h>
// Xlib's macro, not ModelAvailability's.
#undef Status

#include <algorithm>
#include <csignal>

namespace {

// gnome-shell and GTK on a software renderer, beside the sanitizers on a
// loaded machine, start slowly: bounds that only catch a hang.
constexpr int slow = 600000;

bool owned(const QString &name)
{
    return QDBusConnection::sessionBus().interface()->isServiceRegistered(name);
}

// A string property of a window, as the window manager reads it.
QByteArray textProperty(const XReader &x, XReader::XWindow window, const char *name)
{
    Atom type = 0;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char *data = nullptr;
    if (XGetWindowProperty(x.display(), window, x.atom(name), 0, 1024, False, AnyPropertyType, &type, &format, &count,
                           &after, &data) != Success ||
        !data)
        return {};
    const QByteArray value(reinterpret_cast<const char *>(data), int(count));
    XFree(data);
    return value;
}

// GNOME's calculator, another application, as an X11 client of the
// session's XWayland: the test sees its window and which one has the focus.
struct Calculator {
    QProcess process;
    XReader::XWindow window = 0;

    bool start(const QProcessEnvironment &session, const XReader &x)
    {
        QProcessEnvironment environment = session;
        environment.insert(QStringLiteral("GDK_BACKEND"), QStringLiteral("x11"));
        process.setProcessEnvironment(environment);
        endsWithTheTest(process);
        process.start(QStringLiteral("gnome-calculator"), QStringList());
        if (!process.waitForStarted(TAVREL_TEST_WAIT_MS))
            return false;
        QTest::qWaitFor([&] { return (window = x.shownWindowOf(process.processId())) != 0; }, slow);
        return window != 0;
    }
    // Given the focus as the user would, from the task bar.
    bool focus(const XReader &x) const
    {
        QTest::qWaitFor(
            [&] {
                if (GnomeSession::leaveOverview() && x.activeWindow() != window)
                    x.activate(window);
                return x.activeWindow() == window;
            },
            slow);
        return x.activeWindow() == window;
    }
    void end()
    {
        process.terminate();
        process.waitForFinished(slow);
    }
};

// gnome-settings-daemon's media-keys service, which runs GNOME's custom
// shortcuts: the reference session does not start it.
struct MediaKeys {
    QProcess process;

    bool start(const QProcessEnvironment &session)
    {
        endsWithTheTest(process);
        process.setProcessEnvironment(session);
        process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        process.start(QStringLiteral("/usr/libexec/gsd-media-keys"), QStringList());
        if (!process.waitForStarted(TAVREL_TEST_WAIT_MS))
            return false;
        return QTest::qWaitFor([] { return owned(QStringLiteral("org.gnome.SettingsDaemon.MediaKeys")); }, slow);
    }
    bool end()
    {
        process.terminate();
        return process.waitForFinished(slow);
    }
};

// One test's store, in the session's own folders (the session runs in the
// test's home and XDG folders).
struct Store {
    std::shared_ptr<MemoryKeychain> keychain = std::make_shared<MemoryKeychain>();
    ScriptedModelAvailability availability{ModelAvailability::Status::available};
    TavrelWakeLock wakeLock{std::make_unique<RecordingSleepInhibitor>()};
    std::unique_ptr<AssistantStore> store;

    Store()
    {
        AppLanguage::setPreferredLanguagesForTesting(QStringList{QStringLiteral("fr")});
        Preferences::standard().set(QStringLiteral("interfaceLanguage"), QStringLiteral("fr"));
        Keychain::setShared(keychain);
        AssistantStore::Environment environment;
        environment.preferences = &Preferences::standard();
        environment.availability = &availability;
        environment.wakeLock = &wakeLock;
        store = std::make_unique<AssistantStore>(environment);
    }
    ~Store() { Keychain::setShared(nullptr); }
};

} // namespace

class QuickAccessGnomeTest : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void initTestCase()
    {
        TAVREL_NEED_DESKTOP_SESSION(GnomeSession::current());
        m_x = std::make_unique<XReader>();
        QVERIFY(m_x->display());
    }

    void cleanup() { AppServices::shared().reset(); }

    // GNOME's settings were reached through GIO's own connection to the
    // session's bus, which by default ends the process when the bus goes:
    // the session ends after the test.
    void cleanupTestCase()
    {
        if (GDBusConnection *bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr)) {
            g_dbus_connection_set_exit_on_close(bus, FALSE);
            g_object_unref(bus);
        }
    }

    // The page adds Tavrel's shortcut to GNOME's custom shortcuts when asked;
    // gsd-media-keys then runs the command on the key while another
    // application has the focus, and the running Tavrel shows its quick panel
    // with the focus, its main window left where it was. Turned off, and by
    // the reset, the shortcut goes from GNOME's settings.
    void customShortcutOpensThePanelOverAnotherApplication()
    {
        const GnomeSession &session = *GnomeSession::current();
        MediaKeys mediaKeys;
        QVERIFY2(mediaKeys.start(session.environment()), "gsd-media-keys (gnome-settings-daemon) did not start");

        // The running Tavrel: this process, with the application's own pieces.
        Store store;
        SingleInstance instance;
        QVERIFY(instance.tryBecomePrimary());
        QVERIFY(instance.listen());
        auto hotKey = std::make_unique<DesktopShortcutHotKey>(
            std::make_unique<GnomeDesktopShortcut>(), QStringLiteral("Tavrel : accès rapide"),
            QuickAccessLink::command(QStringLiteral(TAVREL_EXECUTABLE)));
        auto owned = std::make_unique<TavrelQuickAccess>(std::move(hotKey));
        TavrelQuickAccess *quick = owned.get();
        quick->setDesktop(DesktopKeyBindings::Desktop::gnome);
        AppServices::shared().quickAccess = std::move(owned);
        ZefraLifecycle lifecycle;
        MainWindow window(*store.store, lifecycle);
        connect(&instance, &SingleInstance::activationRequested, &window, &MainWindow::activate);
        window.show();
        QVERIFY(QTest::qWaitForWindowExposed(&window, slow));
        quick->attach(store.store.get());

        // Offered, not added, until the user asks.
        TavrelQuickAccessPreference row(quick);
        row.show();
        QVERIFY(row.addShortcutButton()->isVisible());
        QVERIFY(GnomeDesktopShortcut().key().isEmpty());
        row.addShortcutButton()->click();
        QVERIFY(quick->hotKey().isGrabbed());
        Async::waitFor(quick->hotKey().desktopShortcutWritten());
        QCOMPARE(GnomeDesktopShortcut().key(), QKeySequence(Qt::CTRL | Qt::ALT | Qt::Key_Space));
        row.hide();

        Calculator calculator;
        QVERIFY2(calculator.start(session.environment(), *m_x), "gnome-calculator did not show");
        QVERIFY2(calculator.focus(*m_x), qPrintable(QStringLiteral("active window %1, the calculator's %2")
                                                        .arg(m_x->activeWindow())
                                                        .arg(calculator.window)));
        QTRY_VERIFY(!window.isActiveWindow());

        // gsd-media-keys takes the new shortcut from the settings store when
        // it hears of the change: until then the key goes to the calculator.
        MutterInput input;
        QVERIFY2(input.ready(), qPrintable(input.failure()));
        QVERIFY(!quick->panel());
        // Each press that gsd-media-keys takes starts a launch of the real
        // program, which hands the link over and ends.
        bool shown = false;
        const QDeadlineTimer deadline(slow);
        while (!shown && !deadline.hasExpired()) {
            QVERIFY2(input.combo(QStringLiteral("ctrl+alt+space")), qPrintable(input.failure()));
            shown = QTest::qWaitFor([&] { return quick->panel() && quick->panel()->isVisible(); }, 90000);
        }
        QVERIFY2(shown, "the quick panel did not show");
        QTRY_VERIFY_WITH_TIMEOUT(quick->panel()->isActiveWindow(), slow);
        QCOMPARE(m_x->activeWindow(), XReader::XWindow(quick->panel()->winId()));
        QVERIFY(!window.isActiveWindow());

        // Off: GNOME's settings no longer hold Tavrel's shortcut.
        row.toggle()->click();
        Async::waitFor(quick->hotKey().desktopShortcutWritten());
        QVERIFY(GnomeDesktopShortcut().key().isEmpty());
        // On again and added again, then the reset's step: gone again.
        row.toggle()->click();
        QVERIFY(quick->enabled());
        QVERIFY(row.addShortcutButton()->isVisibleTo(&row));
        row.addShortcutButton()->click();
        Async::waitFor(quick->hotKey().desktopShortcutWritten());
        QCOMPARE(GnomeDesktopShortcut().key(), QKeySequence(Qt::CTRL | Qt::ALT | Qt::Key_Space));
        Async::waitFor(quick->removeDesktopShortcut());
        QVERIFY(GnomeDesktopShortcut().key().isEmpty());
        quick->stop();
        calculator.end();
        QVERIFY(mediaKeys.end());
    }

    // What a desktop shortcut runs, "tavrel tavrel://widget/new", while
    // another application has the focus: the running Tavrel's window comes
    // forward over it with the new conversation, also from the taskbar,
    // rather than changing the conversation behind the calculator. GNOME's
    // custom shortcut runs the command with no activation token.
    void desktopShortcutLinkBringsTheWindowForward_data()
    {
        QTest::addColumn<bool>("minimised");
        QTest::newRow("behind the calculator") << false;
        QTest::newRow("minimised") << true;
    }
    void desktopShortcutLinkBringsTheWindowForward()
    {
        QFETCH(bool, minimised);
        const GnomeSession &session = *GnomeSession::current();
        MediaKeys mediaKeys;
        QVERIFY2(mediaKeys.start(session.environment()), "gsd-media-keys (gnome-settings-daemon) did not start");

        Store store;
        store.store->newConversation();
        const std::optional<QUuid> before = store.store->selectedID();
        QVERIFY(before);
        SingleInstance instance;
        QVERIFY(instance.tryBecomePrimary());
        QVERIFY(instance.listen());
        ZefraLifecycle lifecycle;
        MainWindow window(*store.store, lifecycle);
        connect(&instance, &SingleInstance::activationRequested, &window, &MainWindow::activate);
        window.show();
        QVERIFY(QTest::qWaitForWindowExposed(&window, slow));
        const QStringList hidden{QStringLiteral("_NET_WM_STATE_HIDDEN")};
        if (minimised) {
            window.showMinimized();
            QTRY_COMPARE_WITH_TIMEOUT(m_x->states(window.winId(), hidden), hidden, slow);
        }

        // The user's own shortcut, as GNOME's keyboard settings add it.
        GnomeDesktopShortcut shortcut;
        shortcut.set(QStringLiteral("Nouvelle conversation Tavrel"),
                     QuickAccessLink::command(QStringLiteral(TAVREL_EXECUTABLE))
                         .replace(QuickAccessLink::link(), QStringLiteral("tavrel://widget/new")),
                     QKeySequence(Qt::CTRL | Qt::ALT | Qt::Key_Space));
        Async::waitFor(shortcut.written());

        Calculator calculator;
        QVERIFY2(calculator.start(session.environment(), *m_x), "gnome-calculator did not show");
        QVERIFY(calculator.focus(*m_x));
        QTRY_VERIFY(!window.isActiveWindow());

        // Pressed again while gsd-media-keys had not yet taken the shortcut
        // from the settings store.
        MutterInput input;
        QVERIFY2(input.ready(), qPrintable(input.failure()));
        bool handed = false;
        const QDeadlineTimer deadline(slow);
        while (!handed && !deadline.hasExpired()) {
            QVERIFY2(input.combo(QStringLiteral("ctrl+alt+space")), qPrintable(input.failure()));
            handed = QTest::qWaitFor([&] { return store.store->selectedID() != before; }, 90000);
        }
        QVERIFY2(handed, "the link did not reach the running Tavrel");
        QTRY_COMPARE_WITH_TIMEOUT(m_x->activeWindow(), XReader::XWindow(window.winId()), slow);
        QTRY_VERIFY_WITH_TIMEOUT(window.isActiveWindow(), slow);
        QVERIFY(!window.isMinimized());
        QVERIFY(m_x->states(window.winId(), hidden).isEmpty());
        // The conversation shown is the new one, empty.
        const std::optional<QUuid> shown = store.store->selectedID();
        QVERIFY(shown && *shown != *before);
        const auto it = std::find_if(store.store->conversations().cbegin(), store.store->conversations().cend(),
                                     [&](const Conversation &conversation) { return conversation.id == *shown; });
        QVERIFY(it != store.store->conversations().cend());
        QCOMPARE(it->messages.size(), 0);

        shortcut.remove();
        Async::waitFor(shortcut.written());
        calculator.end();
        QVERIFY(mediaKeys.end());
    }

    // The default key is none that GNOME 43 binds out of the box, and every
    // chord GNOME binds is one Tavrel refuses on GNOME: read from the key
    // binding schemas of mutter, gnome-shell and gnome-settings-daemon that
    // the session runs with.
    void defaultKeyIsNoneOfGnomesOwn()
    {
        GSettingsSchemaSource *source = g_settings_schema_source_get_default();
        QVERIFY(source);
        gchar **ids = nullptr;
        g_settings_schema_source_list_schemas(source, TRUE, &ids, nullptr);
        QStringList read, unread, notKept;
        for (gchar **id = ids; id && *id; ++id) {
            const QString name = QString::fromUtf8(*id);
            if (!name.endsWith(QLatin1String("keybindings")) && !name.endsWith(QLatin1String("media-keys")))
                continue;
            read.append(name);
            GSettingsSchema *schema = g_settings_schema_source_lookup(source, *id, TRUE);
            gchar **keys = g_settings_schema_list_keys(schema);
            for (gchar **key = keys; key && *key; ++key) {
                GSettingsSchemaKey *entry = g_settings_schema_get_key(schema, *key);
                GVariant *value = g_settings_schema_key_get_default_value(entry);
                QStringList accelerators;
                if (g_variant_is_of_type(value, G_VARIANT_TYPE_STRING_ARRAY)) {
                    const gchar **strings = g_variant_get_strv(value, nullptr);
                    for (const gchar **string = strings; string && *string; ++string)
                        accelerators.append(QString::fromUtf8(*string));
                    g_free(strings);
                }
                for (const QString &accelerator : std::as_const(accelerators)) {
                    // Media keys and a key alone are no chord a user picks.
                    if (!accelerator.startsWith(QLatin1Char('<')) || accelerator.contains(QLatin1String("XF86")))
                        continue;
                    const QKeySequence chord = GnomeDesktopShortcut::fromAccelerator(accelerator);
                    const QString where =
                        name + QLatin1Char(' ') + QString::fromUtf8(*key) + QLatin1Char(' ') + accelerator;
                    if (chord.isEmpty())
                        unread.append(where);
                    else if (!DesktopKeyBindings::owns(DesktopKeyBindings::Desktop::gnome, chord[0]))
                        notKept.append(where);
                    QVERIFY2(chord != TavrelQuickAccess::defaultKey(), qPrintable(where));
                }
                g_variant_unref(value);
                g_settings_schema_key_unref(entry);
            }
            g_strfreev(keys);
            g_settings_schema_unref(schema);
        }
        g_strfreev(ids);
        for (const char *expected : {"org.gnome.desktop.wm.keybindings", "org.gnome.mutter.keybindings",
                                     "org.gnome.mutter.wayland.keybindings", "org.gnome.shell.keybindings",
                                     "org.gnome.settings-daemon.plugins.media-keys"})
            QVERIFY2(read.contains(QLatin1String(expected)), expected);
        QVERIFY2(unread.isEmpty(), qPrintable(unread.join(QLatin1String(", "))));
        QVERIFY2(notKept.isEmpty(), qPrintable(notKept.join(QLatin1String(", "))));
        QCOMPARE(TavrelQuickAccess::defaultKey(), QKeySequence(Qt::CTRL | Qt::ALT | Qt::Key_Space));
    }

    // Tavrel itself, started as the desktop starts it: an X11 client of the
    // session's XWayland though Qt's Wayland plugin is installed. A later
    // launch hands over its startup id, which carries the time of the
    // user's action: the window comes forward over the calculator with it,
    // and the window manager is told the launch's id.
    void tavrelRunsOnXWaylandAndTakesTheLaunchToken()
    {
        const GnomeSession &session = *GnomeSession::current();
        QVERIFY2(QFile::exists(QLibraryInfo::path(QLibraryInfo::PluginsPath) +
                               QStringLiteral("/platforms/libqwayland-generic.so")),
                 "Qt's Wayland plugin (qt6-wayland) is not installed");
        QTemporaryDir folders;
        QProcessEnvironment environment = session.environment();
        environment.remove(QStringLiteral("QT_QPA_PLATFORM"));
        environment.remove(QStringLiteral("XDG_ACTIVATION_TOKEN"));
        environment.remove(QStringLiteral("DESKTOP_STARTUP_ID"));
        environment.insert(QStringLiteral("XDG_DATA_HOME"), folders.filePath(QStringLiteral("data")));
        environment.insert(QStringLiteral("XDG_CONFIG_HOME"), folders.filePath(QStringLiteral("config")));
        environment.insert(QStringLiteral("XDG_CACHE_HOME"), folders.filePath(QStringLiteral("cache")));
        environment.insert(QStringLiteral("TAVREL_LOCAL_MODEL_BASE_URL"), QStringLiteral("http://127.0.0.1:9"));
        // No welcome window: the main window is the one that shows.
        QVERIFY(QDir().mkpath(folders.filePath(QStringLiteral("config/Zefra"))));
        {
            QFile preferences(folders.filePath(QStringLiteral("config/Zefra/preferences.json")));
            QVERIFY(preferences.open(QIODevice::WriteOnly));
            preferences.write(R"({"onboardingCompletedV1": true, "interfaceLanguage": "fr"})");
        }

        QProcess primary;
        endsWithTheTest(primary);
        primary.setProcessEnvironment(environment);
        primary.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        primary.start(QStringLiteral(TAVREL_EXECUTABLE), QStringList());
        QVERIFY(primary.waitForStarted(TAVREL_TEST_WAIT_MS));
        XReader::XWindow main = 0;
        QTest::qWaitFor(
            [&] {
                return (main = m_x->shownWindowOf(primary.processId())) != 0 || primary.state() != QProcess::Running;
            },
            slow);
        QVERIFY2(main, "Tavrel's window is not an X11 window of XWayland");

        Calculator calculator;
        QVERIFY2(calculator.start(session.environment(), *m_x), "gnome-calculator did not show");
        QVERIFY(calculator.focus(*m_x));

        const QString token = QStringLiteral("tavrel-test-1_TIME%1").arg(m_x->serverTime());
        QProcess second;
        endsWithTheTest(second);
        QProcessEnvironment launch = environment;
        launch.insert(QStringLiteral("DESKTOP_STARTUP_ID"), token);
        second.setProcessEnvironment(launch);
        second.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        second.start(QStringLiteral(TAVREL_EXECUTABLE), {QStringLiteral("tavrel://widget/open")});
        QVERIFY(second.waitForFinished(slow));
        QCOMPARE(second.exitCode(), 0);
        QTRY_COMPARE_WITH_TIMEOUT(m_x->activeWindow(), main, slow);
        QCOMPARE(textProperty(*m_x, main, "_NET_STARTUP_ID"), token.toUtf8());

        calculator.end();
        QVERIFY(signalWhileRunning(primary, SIGTERM));
        QVERIFY(primary.waitForFinished(slow));
        QCOMPARE(primary.exitCode(), 0);
    }

    // A click on a "Réponse prête" notification, on GNOME's own notification
    // banner, brings the minimised main window forward over the calculator
    // with the conversation. GNOME 43 sends the click alone, with no
    // activation token: the X11 window is activated as an X11 client is.
    void notificationClickBringsTheWindowForward()
    {
        const GnomeSession &session = *GnomeSession::current();
        Store store;
        store.store->newConversation();
        const Conversation conversation = store.store->conversations().constFirst();
        const QUuid id = conversation.id;
        ZefraLifecycle lifecycle;
        MainWindow window(*store.store, lifecycle);
        window.show();
        QVERIFY(QTest::qWaitForWindowExposed(&window, slow));
        QTRY_VERIFY(CompletionNotifier::shared().activateApplication);
        CompletionNotifier::shared().isApplicationActive = [] { return false; };
        CompletionNotifier::shared().enable();
        window.showMinimized();

        Calculator calculator;
        QVERIFY2(calculator.start(session.environment(), *m_x), "gnome-calculator did not show");
        QVERIFY(calculator.focus(*m_x));
        // Another conversation is selected meanwhile: the click selects its own.
        store.store->newConversation();
        QVERIFY(store.store->selectedID() != std::optional<QUuid>(id));

        // The banner slides in at the top of the screen, in its middle, and
        // slides away a few seconds later: clicked there while it shows,
        // posted again when it went unclicked.
        MutterInput input;
        QVERIFY2(input.ready(), qPrintable(input.failure()));
        const QPointF banner(GnomeSession::Options().monitor.width() / 2.0, 60);
        const auto inFront = [&] { return m_x->activeWindow() == XReader::XWindow(window.winId()); };
        bool forward = false;
        const QDeadlineTimer deadline(slow);
        while (!forward && !deadline.hasExpired()) {
            CompletionNotifier::shared().complete(conversation, std::nullopt, true);
            const QDeadlineTimer shown(20000);
            while (!forward && !shown.hasExpired()) {
                QVERIFY2(input.clickAt(banner), qPrintable(input.failure()));
                forward = QTest::qWaitFor(inFront, 500);
            }
        }
        QVERIFY2(forward, "the main window did not come forward");
        QVERIFY(!window.isMinimized());
        QTRY_COMPARE(store.store->selectedID(), std::optional<QUuid>(id));
        calculator.end();
    }

private:
    std::unique_ptr<XReader> m_x;
};

TAVREL_GNOME_SESSION_MAIN(QuickAccessGnomeTest)
#include "QuickAccessGnomeTest.moc"
