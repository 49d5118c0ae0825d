// The real tray item on a private D-Bus session whose StatusNotifierWatcher
// is an object of this test, with Qt on xcb over its own Xvfb.
#include "Tavrel/companion/widgets/TavrelCompanion.h"
#include "Tavrel/platform/MemoryKeychain.h"
#include "Tavrel/platform/Preferences.h"
#include "Tavrel/platform/ScriptedSessionEvents.h"
#include "Tavrel/platform/widgets/ScriptedDesktopPresence.h"
#include "Tavrel/platform/widgets/StatusItem.h"
#include "Tavrel/services/TavrelPrivacy.h"
#include "tests/support/PrivateSessionBus.h"
#include "tests/support/PrivateXServer.h"

#include <QApplication>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QMenu>
#include <QMutex>
#include <QScopeGuard>
#include <QTemporaryDir>
#include <QTest>
#include <QThread>

#include <cstdio>

// Stands in for the desktop's tray: the watcher a StatusNotifierItem
// registers with, keeping every registration. It answers from a thread of
// its own on a connection of its own, since Qt asks it with blocking calls.
class TrayWatcher : public QObject {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.kde.StatusNotifierWatcher")
    Q_PROPERTY(bool IsStatusNotifierHostRegistered READ hostRegistered)
    Q_PROPERTY(int ProtocolVersion READ protocolVersion)
    Q_PROPERTY(QStringList RegisteredStatusNotifierItems READ items)

public:
    using QObject::QObject;

    bool hostRegistered() const { return true; }
    int protocolVersion() const { return 0; }
    QStringList items() const
    {
        const QMutexLocker lock(&m_mutex);
        return m_registered;
    }

public Q_SLOTS:
    void RegisterStatusNotifierItem(const QString &service)
    {
        const QMutexLocker lock(&m_mutex);
        m_registered.append(service);
    }
    void RegisterStatusNotifierHost(const QString &) {}

private:
    mutable QMutex m_mutex;
    QStringList m_registered;
};

class CompanionTrayTest : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void itemRegistersOnceAndLeaves();
    void itemRegistersOnceAndLeavesInside();
};

void CompanionTrayTest::itemRegistersOnceAndLeaves()
{
    if (qEnvironmentVariableIsEmpty("DISPLAY"))
        QSKIP("Xvfb is not installed; the desktop's tray is not exercised");
    TAVREL_RUN_ON_PRIVATE_BUS("itemRegistersOnceAndLeavesInside", false);
}

void CompanionTrayTest::itemRegistersOnceAndLeavesInside()
{
    TAVREL_REQUIRE_PRIVATE_BUS();
    QDBusConnection bus = QDBusConnection::sessionBus();
    QVERIFY(bus.isConnected());
    // The watcher is on the bus before Qt first asks whether a tray exists.
    QThread thread;
    thread.start();
    auto *watcher = new TrayWatcher;
    watcher->moveToThread(&thread);
    const QString connection = QStringLiteral("tray-watcher");
    {
        QDBusConnection watcherBus = QDBusConnection::connectToBus(QDBusConnection::SessionBus, connection);
        QVERIFY(watcherBus.registerObject(QStringLiteral("/StatusNotifierWatcher"), watcher,
                                          QDBusConnection::ExportAllSlots | QDBusConnection::ExportAllProperties));
        QVERIFY(watcherBus.registerService(QStringLiteral("org.kde.StatusNotifierWatcher")));
    }
    const auto stopWatcher = qScopeGuard([&] {
        QDBusConnection::disconnectFromBus(connection);
        QMetaObject::invokeMethod(watcher, &QObject::deleteLater);
        thread.quit();
        thread.wait();
    });

    // Nothing here may reach for the session's keyring.
    Keychain::setShared(std::make_shared<MemoryKeychain>());
    const auto keychain = qScopeGuard([] { Keychain::setShared(nullptr); });
    QTemporaryDir folder;
    Preferences preferences(folder.filePath(QStringLiteral("preferences.json")));
    preferences.set(QStringLiteral("companionEnabled"), true);
    ScriptedDesktopPresence desktop;
    ScriptedSessionEvents session;
    TavrelPrivacy privacy{TavrelPrivacy::Options{.monitor = false}};
    TavrelCompanion::Options options;
    options.preferences = &preferences;
    options.memoryPath = folder.filePath(QStringLiteral("memory.json"));
    options.privacy = &privacy;
    options.sessionEvents = &session;
    options.desktop = &desktop;
    TavrelCompanion companion(options); // the desktop's own tray item
    companion.attach(nullptr);
    QVERIFY(companion.statusItem());
    QTRY_COMPARE_WITH_TIMEOUT(watcher->items().size(), 1, 20000);
    // The tray reads the item from the service it registered.
    const QString item = watcher->items().first();
    const auto exported = [&] {
        QDBusMessage get =
            QDBusMessage::createMethodCall(item, QStringLiteral("/StatusNotifierItem"),
                                           QStringLiteral("org.freedesktop.DBus.Properties"), QStringLiteral("Get"));
        get << QStringLiteral("org.kde.StatusNotifierItem") << QStringLiteral("Status");
        const QDBusMessage reply = QDBusConnection(connection).call(get, QDBus::BlockWithGui, 10000);
        return reply.type() == QDBusMessage::ReplyMessage;
    };
    QVERIFY(exported());

    // Asking again, or enabling again, adds no second item.
    const StatusItem *first = companion.statusItem();
    companion.makeStatusItem();
    companion.setEnabled(true);
    QCOMPARE(companion.statusItem(), first);

    QAction *disable = nullptr;
    for (QAction *action : companion.statusItem()->menu()->actions())
        if (action->text() == QStringLiteral("Désactiver le compagnon"))
            disable = action;
    QVERIFY(disable);
    disable->trigger();
    QVERIFY(!companion.statusItem());
    QTRY_VERIFY_WITH_TIMEOUT(!exported(), 20000);
    QCOMPARE(watcher->items().size(), 1);
    companion.stop();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
}

int main(int argc, char **argv)
{
    // The inner run inherits the outer run's X server.
    PrivateXServer server;
    if (!PrivateSessionBus::inside()) {
        qunsetenv("DISPLAY");
        if (const std::optional<QByteArray> display = PrivateXServer::start(server, "1024x768x24"))
            qputenv("DISPLAY", *display);
    }
    const bool onX = !qEnvironmentVariableIsEmpty("DISPLAY");
    qputenv("QT_QPA_PLATFORM", onX ? "xcb" : "offscreen");
    int status = 0;
    {
        QApplication application(argc, argv);
        CompanionTrayTest test;
        status = QTest::qExec(&test, argc, argv);
    }
    return status;
}

#include "CompanionTrayTest.moc"
