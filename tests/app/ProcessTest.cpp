#include "Tavrel/library/Library.h"
#include "tests/support/EndsWithTheTest.h"
#include "tests/support/InotifyInstances.h"
#include "tests/support/TempXdg.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QScopeGuard>
#include <QTemporaryDir>
#include <QTest>

#include <QDeadlineTimer>

#include <csignal>
#include <cstring>
#include <poll.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Waits until a started application listens for later launches (just before
// its window shows) or ends, which it then never will. Under the sanitizers
// on a loaded machine a start has taken over 70 s: the bound only keeps a
// start that hangs within the test's own limit.
bool listens(const QProcess &application, const QString &socket)
{
    QTest::qWaitFor([&] { return QFile::exists(socket) || application.state() != QProcess::Running; }, 600000);
    return QFile::exists(socket);
}

} // namespace

// The real executable, started as the desktop and the service manager would.
class ProcessTest : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void schedulerModesNeedNoDisplay_data();
    void schedulerModesNeedNoDisplay();
    void secondLaunchForwardsItsLink_data();
    void secondLaunchForwardsItsLink();
    void launchDuringTheQuitsLastSaveOpensOnceTheFirstIsGone();
    void startAndQuitWithNothingChangedWriteNothing();
    void firstWindowLoadsNoLibraryItDoesNotUse();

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
    // A socket path must stay under 108 bytes, which a runtime folder deep in
    // the test's temporary folder can pass: the runtime folder sits in /tmp.
    static const QTemporaryDir runtime(QStringLiteral("/tmp/tavrel-XXXXXX"));
    QFile::setPermissions(runtime.path(), QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    environment.insert(QStringLiteral("XDG_RUNTIME_DIR"), runtime.path());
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
    endsWithTheTest(process);
    process.setProcessEnvironment(environment(xdg, false));
    process.start(QStringLiteral(TAVREL_EXECUTABLE), arguments);
    if (arguments.contains(QStringLiteral("--scheduler"))) {
        // The loop runs until it is stopped; its start-up recovery writes the task file.
        QTRY_VERIFY_WITH_TIMEOUT(QFile::exists(xdg.dataFolder() + QStringLiteral("/schedules.json")) ||
                                     process.state() == QProcess::NotRunning,
                                 600000);
        QVERIFY(signalWhileRunning(process, SIGTERM));
    }
    // Its end is the event: a sanitized start and exit on a loaded machine
    // has been seen past two minutes, so the limit only catches a hang.
    QVERIFY2(process.waitForFinished(600000), "the scheduler mode did not end");
    QCOMPARE(process.exitStatus(), QProcess::NormalExit);
    QVERIFY2(process.exitCode() == 0, process.readAllStandardError().constData());
    // It never took the application's single-instance lock.
    QVERIFY(!QFile::exists(xdg.dataFolder() + QStringLiteral("/tavrel.lock")));
}

void ProcessTest::secondLaunchForwardsItsLink_data()
{
    QTest::addColumn<bool>("whileTheFirstStarts");
    QTest::newRow("the first one listening") << false;
    // It holds the lock from its first step but listens once its window is
    // on screen: the launch waits for it rather than starting beside it.
    QTest::newRow("the first one still starting") << true;
}

void ProcessTest::secondLaunchForwardsItsLink()
{
    QFETCH(bool, whileTheFirstStarts);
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
    const QString socket =
        environment(xdg, true).value(QStringLiteral("XDG_RUNTIME_DIR")) + QStringLiteral("/app.zefra.local.socket");

    QProcess primary;
    endsWithTheTest(primary);
    primary.setProcessEnvironment(environment(xdg, true));
    primary.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    primary.start(QStringLiteral(TAVREL_EXECUTABLE), QStringList());
    QVERIFY(primary.waitForStarted(10000));
    const int before = conversationCount(library);
    QVERIFY(before >= 1);
    if (whileTheFirstStarts)
        QTRY_VERIFY_WITH_TIMEOUT(QFile::exists(xdg.dataFolder() + QStringLiteral("/tavrel.lock")), 120000);
    else
        QVERIFY2(listens(primary, socket), "the first process never listened");

    QProcess second;
    endsWithTheTest(second);
    second.setProcessEnvironment(environment(xdg, true));
    second.start(QStringLiteral(TAVREL_EXECUTABLE), {QStringLiteral("tavrel://widget/new")});
    QVERIFY(second.waitForFinished(120000));
    QCOMPARE(second.exitCode(), 0);
    QCOMPARE(primary.state(), QProcess::Running);

    // The first process made the new conversation (saved at once).
    QTRY_COMPARE_WITH_TIMEOUT(conversationCount(library), before + 1, 15000);

    // A link that is no route changes nothing.
    QProcess third;
    endsWithTheTest(third);
    third.setProcessEnvironment(environment(xdg, true));
    third.start(QStringLiteral(TAVREL_EXECUTABLE), {QStringLiteral("tavrel://widget/bogus")});
    QVERIFY(third.waitForFinished(120000));
    QCOMPARE(third.exitCode(), 0);
    QTest::qWait(300);
    QCOMPARE(conversationCount(library), before + 1);
    QCOMPARE(primary.state(), QProcess::Running);

    // SIGTERM ends it through the normal termination, with status 0.
    QVERIFY(signalWhileRunning(primary, SIGTERM));
    QVERIFY(primary.waitForFinished(120000));
    QCOMPARE(primary.exitStatus(), QProcess::NormalExit);
    QCOMPARE(primary.exitCode(), 0);
    QCOMPARE(conversationCount(library), before + 1);
}

void ProcessTest::launchDuringTheQuitsLastSaveOpensOnceTheFirstIsGone()
{
    TempXdg xdg;
    // An earlier application's library, taken at the first start and first
    // written by the quit: large enough that the write takes a while.
    Library earlier;
    const QString text = QStringLiteral("Une phrase assez longue pour peser dans le fichier. ").repeated(8);
    for (int index = 0; index < 3000; ++index) {
        Conversation conversation;
        conversation.title = QStringLiteral("Ancienne %1").arg(index);
        for (int turn = 0; turn < 4; ++turn)
            conversation.messages.append(
                ChatMessage(turn % 2 ? QStringLiteral("assistant") : QStringLiteral("user"), text));
        earlier.conversations.append(conversation);
    }
    const QString earlierFolder = xdg.dataHome() + QStringLiteral("/Holvaner");
    QVERIFY(QDir().mkpath(earlierFolder));
    {
        QFile file(earlierFolder + QStringLiteral("/library.json"));
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write(earlier.encode());
    }
    const QString library = xdg.dataFolder() + QStringLiteral("/library.json");
    const QString socket =
        environment(xdg, true).value(QStringLiteral("XDG_RUNTIME_DIR")) + QStringLiteral("/app.zefra.local.socket");

    QProcess first;
    endsWithTheTest(first);
    first.setProcessEnvironment(environment(xdg, true));
    first.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    first.start(QStringLiteral(TAVREL_EXECUTABLE), QStringList());
    QVERIFY(first.waitForStarted(10000));
    QVERIFY2(listens(first, socket), "the first process never listened");
    QVERIFY(!QFile::exists(library));

    // The quit begins, and with it the write of the library: the first
    // process is held there (stopped as its temporary file appears) while
    // the second launch starts.
    // Instances and watches are counted per user, for every process of the
    // machine's user: when others hold them all, the failure says who.
    const int watch = ::inotify_init1(IN_CLOEXEC);
    if (watch < 0) {
        const QString error = QString::fromLocal8Bit(std::strerror(errno));
        QFAIL(qPrintable(
            QStringLiteral("no inotify instance for the test: %1; %2").arg(error, InotifyInstances::holders())));
    }
    const auto closeWatch = qScopeGuard([watch] { ::close(watch); });
    const int added = ::inotify_add_watch(watch, QFile::encodeName(xdg.dataFolder()).constData(), IN_CREATE);
    QVERIFY2(added >= 0,
             qPrintable(
                 QStringLiteral("no watch on the data folder: %1").arg(QString::fromLocal8Bit(std::strerror(errno)))));
    QVERIFY(signalWhileRunning(first, SIGTERM));
    bool held = false;
    QDeadlineTimer deadline(300000);
    while (!held && !deadline.hasExpired()) {
        pollfd ready{watch, POLLIN, 0};
        if (::poll(&ready, 1, int(deadline.remainingTime())) <= 0)
            break;
        alignas(inotify_event) char events[4096];
        const ssize_t length = ::read(watch, events, sizeof events);
        for (ssize_t at = 0; at < length;) {
            const auto *event = reinterpret_cast<const inotify_event *>(events + at);
            if (event->len > 0 && QByteArray(event->name).startsWith("library.json.tmp-")) {
                QVERIFY(signalWhileRunning(first, SIGSTOP));
                held = true;
                break;
            }
            at += ssize_t(sizeof(inotify_event) + event->len);
        }
    }
    QVERIFY2(held, "the quit wrote no library");
    QProcess second;
    endsWithTheTest(second);
    // Its own 60 s are for a user's machine: under the sanitizers on a loaded
    // one, the first process's quit can take longer.
    QProcessEnvironment patient = environment(xdg, true);
    patient.insert(QStringLiteral("TAVREL_LAUNCH_PATIENCE_SECONDS"), QStringLiteral("600"));
    second.setProcessEnvironment(patient);
    second.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    second.start(QStringLiteral(TAVREL_EXECUTABLE), {QStringLiteral("tavrel://widget/new")});
    QVERIFY(second.waitForStarted(10000));
    // Handing its link to a process that is quitting would end it at once.
    QVERIFY2(!second.waitForFinished(5000), "the launch ended while the first process was still quitting");
    // The second launch starts as soon as the first is gone and writes its
    // new conversation at once: held until the first's library is read, or
    // that read, late on a loaded machine, would count the second's too.
    QVERIFY(signalWhileRunning(second, SIGSTOP));
    QVERIFY(signalWhileRunning(first, SIGCONT));

    // Each quit writes a library of over 3,000 conversations: slow under
    // the sanitizers on a loaded machine.
    QVERIFY(first.waitForFinished(300000));
    QCOMPARE(first.exitCode(), 0);
    const int written = conversationCount(library);
    QVERIFY(signalWhileRunning(second, SIGCONT));
    QVERIFY(written > 3000);

    // The second launch started on its own once the first was gone: its
    // window is up and its link made a new conversation.
    QTRY_COMPARE_WITH_TIMEOUT(conversationCount(library), written + 1, 300000);
    QCOMPARE(second.state(), QProcess::Running);
    QVERIFY2(listens(second, socket), "the second launch never listened");
    QVERIFY(signalWhileRunning(second, SIGTERM));
    QVERIFY(second.waitForFinished(300000));
    QCOMPARE(second.exitStatus(), QProcess::NormalExit);
    QCOMPARE(second.exitCode(), 0);
}

void ProcessTest::startAndQuitWithNothingChangedWriteNothing()
{
    TempXdg xdg;
    Library seeded;
    for (int index = 0; index < 50; ++index) {
        Conversation conversation;
        conversation.title = QStringLiteral("Conversation %1").arg(index);
        conversation.messages.append(ChatMessage(QStringLiteral("user"), QStringLiteral("Bonjour")));
        seeded.conversations.append(conversation);
    }
    QVERIFY(QDir().mkpath(xdg.dataFolder()));
    {
        QFile file(xdg.dataFolder() + QStringLiteral("/library.json"));
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write(seeded.encode());
    }
    const QString socket =
        environment(xdg, true).value(QStringLiteral("XDG_RUNTIME_DIR")) + QStringLiteral("/app.zefra.local.socket");
    // The stores' files, each as a file: an atomic write puts another in its place.
    const QStringList files{QStringLiteral("library.json"), QStringLiteral("schedules.json")};
    auto identities = [&] {
        QStringList found;
        for (const QString &name : files) {
            struct stat info {};
            if (::stat(QFile::encodeName(xdg.dataFolder() + QLatin1Char('/') + name).constData(), &info) == 0)
                found.append(QStringLiteral("%1 %2 %3.%4")
                                 .arg(name)
                                 .arg(qulonglong(info.st_ino))
                                 .arg(qlonglong(info.st_mtim.tv_sec))
                                 .arg(qlonglong(info.st_mtim.tv_nsec)));
        }
        return found;
    };
    // The first run writes the task file in its own time after start; a
    // quit before then on a loaded machine would leave nothing to compare.
    bool firstRun = true;
    auto runOnce = [&] {
        QProcess application;
        endsWithTheTest(application);
        application.setProcessEnvironment(environment(xdg, true));
        application.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        application.start(QStringLiteral(TAVREL_EXECUTABLE), QStringList());
        QVERIFY(application.waitForStarted(10000));
        QVERIFY2(listens(application, socket), "the application never listened");
        if (firstRun) {
            QTest::qWaitFor(
                [&] { return identities().size() == files.size() || application.state() != QProcess::Running; },
                600000);
            QCOMPARE(identities().size(), files.size());
        }
        firstRun = false;
        QVERIFY(signalWhileRunning(application, SIGTERM));
        QVERIFY(application.waitForFinished(60000));
        QCOMPARE(application.exitCode(), 0);
    };
    runOnce();
    if (QTest::currentTestFailed())
        return;
    const QStringList afterFirst = identities();
    QCOMPARE(afterFirst.size(), files.size());

    runOnce();
    if (QTest::currentTestFailed())
        return;

    QCOMPARE(identities(), afterFirst);
}

void ProcessTest::firstWindowLoadsNoLibraryItDoesNotUse()
{
    TempXdg xdg;
    Library seeded;
    for (int index = 0; index < 20; ++index) {
        Conversation conversation;
        conversation.title = QStringLiteral("Conversation %1").arg(index);
        conversation.messages.append(ChatMessage(QStringLiteral("user"), QStringLiteral("Bonjour, comment ça va ?")));
        seeded.conversations.append(conversation);
    }
    QVERIFY(QDir().mkpath(xdg.dataFolder()));
    {
        QFile file(xdg.dataFolder() + QStringLiteral("/library.json"));
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write(seeded.encode());
    }
    const QString socket =
        environment(xdg, true).value(QStringLiteral("XDG_RUNTIME_DIR")) + QStringLiteral("/app.zefra.local.socket");
    QProcess application;
    endsWithTheTest(application);
    application.setProcessEnvironment(environment(xdg, true));
    application.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    application.start(QStringLiteral(TAVREL_EXECUTABLE), QStringList());
    QVERIFY(application.waitForStarted(10000));
    // The socket listens just before the window shows, in the same pass.
    QVERIFY2(listens(application, socket), "the application never listened");
    QFile maps(QStringLiteral("/proc/%1/maps").arg(application.processId()));
    QVERIFY(maps.open(QIODevice::ReadOnly));
    const QByteArray mapped = maps.readAll();
    QVERIFY(signalWhileRunning(application, SIGTERM));
    QVERIFY(application.waitForFinished(60000));
    // The keychain, update signatures, Codex exports and history, language
    // detection and the owner's password each open theirs at first use, and
    // so do PDF reading, reading aloud and the charts.
    for (const char *library :
         {"/libsecret-1.so", "/libsodium.so", "/libzip.so", "/libsqlite3.so", "/libexttextcat-2.0.so", "/libpam.so",
          "/libQt6Pdf.so", "/libQt6TextToSpeech.so", "/tavrel-charts.so"})
        QVERIFY2(!mapped.contains(library), library);
}

QTEST_GUILESS_MAIN(ProcessTest)
#include "ProcessTest.moc"
