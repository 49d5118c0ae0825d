#include "Tavrel/library/Library.h"
#include "tests/support/TempXdg.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QTest>

#include <csignal>

// The real executable, started as the desktop and the service manager would.
class ProcessTest : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void schedulerModesNeedNoDisplay_data();
    void schedulerModesNeedNoDisplay();
    void secondLaunchForwardsItsLink();

private:
    static QProcessEnvironment environment(const TempXdg &xdg, bool display);
    static int conversationCount(const QString &libraryPath);
};

QProcessEnvironment ProcessTest::environment(const TempXdg &xdg, bool display)
{
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("XDG_DATA_HOME"), xdg.dataHome());
    environment.insert(QStringLiteral("XDG_CONFIG_HOME"), xdg.configHome());
    environment.insert(QStringLiteral("XDG_CACHE_HOME"), xdg.root() + QStringLiteral("/cache"));
    environment.insert(QStringLiteral("XDG_RUNTIME_DIR"), xdg.root() + QStringLiteral("/runtime"));
    environment.insert(QStringLiteral("HOME"), xdg.home());
    environment.insert(QStringLiteral("LANGUAGE"), QStringLiteral("fr"));
    // No local model server in reach.
    environment.insert(QStringLiteral("TAVREL_LOCAL_MODEL_BASE_URL"), QStringLiteral("http://127.0.0.1:9"));
    if (display) {
        environment.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
    } else {
        environment.remove(QStringLiteral("DISPLAY"));
        environment.remove(QStringLiteral("WAYLAND_DISPLAY"));
        environment.remove(QStringLiteral("QT_QPA_PLATFORM"));
    }
    return environment;
}

int ProcessTest::conversationCount(const QString &libraryPath)
{
    QFile file(libraryPath);
    if (!file.open(QIODevice::ReadOnly))
        return -1;
    try {
        return int(Library::decode(file.readAll()).conversations.size());
    } catch (...) {
        return -1;
    }
}

void ProcessTest::schedulerModesNeedNoDisplay_data()
{
    QTest::addColumn<QStringList>("arguments");
    QTest::newRow("once") << QStringList{"--scheduler-once", "--schedule-root", "<root>"};
    QTest::newRow("once, switches swapped") << QStringList{"--schedule-root", "<root>", "--scheduler-once"};
    QTest::newRow("loop") << QStringList{"--scheduler"};
}

void ProcessTest::schedulerModesNeedNoDisplay()
{
    QFETCH(QStringList, arguments);
    TempXdg xdg;
    const QString root = xdg.root() + QStringLiteral("/schedules");
    QVERIFY(QDir().mkpath(root));
    arguments.replaceInStrings(QStringLiteral("<root>"), root);
    QProcess process;
    process.setProcessEnvironment(environment(xdg, false));
    process.start(QStringLiteral(TAVREL_EXECUTABLE), arguments);
    if (arguments.contains(QStringLiteral("--scheduler"))) {
        // The loop runs until it is stopped; its start-up recovery writes the task file.
        QTRY_VERIFY_WITH_TIMEOUT(QFile::exists(xdg.dataFolder() + QStringLiteral("/schedules.json")), 30000);
        ::kill(pid_t(process.processId()), SIGTERM);
    }
    QVERIFY2(process.waitForFinished(30000), "the scheduler mode did not end");
    QCOMPARE(process.exitStatus(), QProcess::NormalExit);
    QVERIFY2(process.exitCode() == 0, process.readAllStandardError().constData());
    // It never took the application's single-instance lock.
    QVERIFY(!QFile::exists(xdg.dataFolder() + QStringLiteral("/tavrel.lock")));
}

void ProcessTest::secondLaunchForwardsItsLink()
{
    TempXdg xdg;
    const QString library = xdg.dataFolder() + QStringLiteral("/library.json");
    Library seeded;
    Conversation first;
    first.title = QStringLiteral("Première");
    seeded.conversations.append(first);
    QVERIFY(QDir().mkpath(xdg.dataFolder()));
    {
        QFile file(library);
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write(seeded.encode());
    }
    const QString socket = xdg.root() + QStringLiteral("/runtime/app.zefra.local.socket");

    QProcess primary;
    primary.setProcessEnvironment(environment(xdg, true));
    primary.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    primary.start(QStringLiteral(TAVREL_EXECUTABLE), QStringList());
    QVERIFY(primary.waitForStarted(10000));
    QTRY_VERIFY_WITH_TIMEOUT(QFile::exists(socket), 30000);
    const int before = conversationCount(library);
    QVERIFY(before >= 1);

    QProcess second;
    second.setProcessEnvironment(environment(xdg, true));
    second.start(QStringLiteral(TAVREL_EXECUTABLE), {QStringLiteral("tavrel://widget/new")});
    QVERIFY(second.waitForFinished(30000));
    QCOMPARE(second.exitCode(), 0);
    QCOMPARE(primary.state(), QProcess::Running);

    // The first process made the new conversation (saved at once).
    QTRY_COMPARE_WITH_TIMEOUT(conversationCount(library), before + 1, 15000);

    // A link that is no route changes nothing.
    QProcess third;
    third.setProcessEnvironment(environment(xdg, true));
    third.start(QStringLiteral(TAVREL_EXECUTABLE), {QStringLiteral("tavrel://widget/bogus")});
    QVERIFY(third.waitForFinished(30000));
    QCOMPARE(third.exitCode(), 0);
    QTest::qWait(300);
    QCOMPARE(conversationCount(library), before + 1);
    QCOMPARE(primary.state(), QProcess::Running);

    // SIGTERM ends it through the normal termination, with status 0.
    ::kill(pid_t(primary.processId()), SIGTERM);
    QVERIFY(primary.waitForFinished(30000));
    QCOMPARE(primary.exitStatus(), QProcess::NormalExit);
    QCOMPARE(primary.exitCode(), 0);
    QCOMPARE(conversationCount(library), before + 1);
}

QTEST_GUILESS_MAIN(ProcessTest)
#include "ProcessTest.moc"
