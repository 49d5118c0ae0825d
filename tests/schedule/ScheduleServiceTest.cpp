/*
 * Checks how ScheduleService writes, starts, refreshes and removes its systemd user unit, by
 * running it against a shell script that stands in for systemctl. For each test or data row a
 * fresh configuration folder is set up, the script is told how to answer, and the service is
 * driven through its static functions; the unit file, the error message and the exact sequence of
 * logged systemctl calls are then compared. The service's paths and deadline are static overrides
 * shared by the whole process, so they are put back after each test. The last test leaves the
 * script aside and has the real systemd-analyze judge the generated text, when that tool is
 * installed.
 */
#include "tests/support/TempXdg.h"

#include "Tavrel/platform/BridgeError.h"
#include "Tavrel/schedule/ScheduleService.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>

// A systemctl that logs its arguments, one call a line, and exits with the
// status written for that command in "<folder>/status-<command>" (0 when
// none; "turns-<command>" gives one status a call, in turn), after
// printing "<folder>/output-<command>" when there is one;
// "hang-<command>" makes it sleep instead.
class FakeSystemctl {
public:
    // The script takes its second argument as the command, because the service puts "--user"
    // first. The log line is written before anything else, so a call that then hangs or fails is
    // still recorded. A pending turn comes before the output and status files: such a call exits
    // without printing. Output goes to standard error, for "show" as well.
    FakeSystemctl()
    {
        const QString script = m_dir.filePath(QStringLiteral("systemctl"));
        QFile file(script);
        file.open(QIODevice::WriteOnly);
        // The "exec" before sleep makes the sleep replace the shell, so killing the process that
        // was started ends the sleep too instead of leaving a child behind. The turns file is
        // tested with -s, not -e: once its last line is used up it is empty, and the command falls
        // back to its output and status files.
        file.write(
            "#!/bin/sh\n"
            "dir=\"$(dirname \"$0\")\"\n"
            "echo \"$*\" >> \"$dir/log\"\n"
            "command=\"$2\"\n"
            "if [ -e \"$dir/hang-$command\" ]; then exec sleep 600; fi\n"
            "if [ -s \"$dir/turns-$command\" ]; then\n"
            "  turn=\"$(head -n 1 \"$dir/turns-$command\")\"\n"
            "  tail -n +2 \"$dir/turns-$command\" > \"$dir/turns.tmp\"; mv \"$dir/turns.tmp\" \"$dir/turns-$command\"\n"
            "  exit \"$turn\"\n"
            "fi\n"
            "if [ -e \"$dir/output-$command\" ]; then cat \"$dir/output-$command\" >&2; fi\n"
            "if [ -e \"$dir/status-$command\" ]; then exit \"$(cat \"$dir/status-$command\")\"; fi\n"
            "exit 0\n");
        // Closed before it is made executable and run: the content must be on disk, and Linux
        // refuses to execute a file still open for writing.
        file.close();
        file.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
        ScheduleService::setSystemctlPathForTesting(script);
    }
    // Runs before m_dir is destroyed, so the service never keeps a path into a deleted folder.
    ~FakeSystemctl() { ScheduleService::setSystemctlPathForTesting({}); }

    // Opening for writing truncates, so a later answer for the same command replaces the earlier
    // one. The file is flushed and closed when the function returns, before the service can run
    // the script.
    void answer(const QString &command, int status)
    {
        QFile file(m_dir.filePath(QStringLiteral("status-") + command));
        file.open(QIODevice::WriteOnly);
        file.write(QByteArray::number(status));
    }
    // With {3, 0} the file holds "3" and "0" on two lines: the first call exits 3 and leaves "0",
    // the second exits 0 and leaves an empty file, and a third would use the plain status.
    void answerInTurn(const QString &command, const QList<int> &statuses)
    {
        QFile file(m_dir.filePath(QStringLiteral("turns-") + command));
        file.open(QIODevice::WriteOnly);
        for (const int status : statuses)
            file.write(QByteArray::number(status) + '\n');
    }
    void print(const QString &command, const QByteArray &text)
    {
        QFile file(m_dir.filePath(QStringLiteral("output-") + command));
        file.open(QIODevice::WriteOnly);
        file.write(text);
    }
    // Opening the file is enough to create it: the script only tests that it exists.
    void hang(const QString &command)
    {
        QFile file(m_dir.filePath(QStringLiteral("hang-") + command));
        file.open(QIODevice::WriteOnly);
    }
    // One entry a call, the arguments joined by spaces. No log file means that no call was made,
    // and gives an empty list.
    QStringList calls() const
    {
        QFile file(m_dir.filePath(QStringLiteral("log")));
        if (!file.open(QIODevice::ReadOnly))
            return {};
        return QString::fromUtf8(file.readAll()).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    }
    // Forgets the calls so far but keeps the configured answers, so a test can do its preparation
    // and then look only at the step it is about.
    void clearCalls() { QFile::remove(m_dir.filePath(QStringLiteral("log"))); }

private:
    QTemporaryDir m_dir;
};

// Qt Test runs init() and cleanup() around each test function, and around each row of those with
// data. The _data functions run before init(), so they must not count on the paths it sets; they
// hand unitText() an explicit path instead.
class ScheduleServiceTest : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void init();
    void cleanup();
    void unitTextQuotesTheExecutable();
    void unitCarriesTheServiceAddresses();
    void unusablePathsAreRefused_data();
    void unusablePathsAreRefused();
    void enableWritesAndStartsTheUnit();
    void failedStartLeavesNothingInstalled_data();
    void failedStartLeavesNothingInstalled();
    void missingSystemctlSaysSo();
    void disableStopsAndRemoves();
    void disableWithoutLoadedUnit();
    void unitStillActiveIsKept();
    void hangingSystemctlEndsAtTheDeadline();
    void refresh_data();
    void refresh();
    void systemdAcceptsTheUnit_data();
    void systemdAcceptsTheUnit();

private:
    // Renewed for each row, so a unit written by one never shows up in the next.
    std::unique_ptr<TempXdg> m_xdg;
};

namespace {

const QString installedCopy = QStringLiteral("/usr/bin/tavrel");
// Together with activeCall, the pair that makes up a start: enable with --now, then a check that
// the unit is really running.
const QString unitCalls = QStringLiteral("--user enable --now app.zefra.scheduler.service");
const QString activeCall = QStringLiteral("--user is-active --quiet app.zefra.scheduler.service");

// A missing file reads as empty, which is what the "no unit" row of refresh() expects afterwards.
QByteArray scheduleReadAll(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// Puts a unit in place without going through enable(), so no systemctl call is logged and the text
// can be one the service would not write. The folders are created first, as a new configuration
// folder need not have them. A failing QVERIFY here leaves this helper only, not the test that
// called it.
void writeUnit(const QByteArray &text)
{
    QDir().mkpath(QFileInfo(ScheduleService::unitPath()).absolutePath());
    QFile file(ScheduleService::unitPath());
    QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    file.write(text);
}

// Turns the outcome into a string that QCOMPARE can check: the message of a BridgeError, or an
// empty string when nothing was thrown. Another kind of exception is not caught and ends up in Qt
// Test.
QString errorOf(const std::function<void()> &operation)
{
    try {
        operation();
    } catch (const BridgeError &error) {
        return error.message();
    }
    return {};
}

} // namespace

// By default the running program is the installed copy. Tests about a development copy change only
// the executable path and leave the installed location as it is.
void ScheduleServiceTest::init()
{
    m_xdg = std::make_unique<TempXdg>();
    ScheduleService::setExecutablePathForTesting(installedCopy);
    ScheduleService::setInstalledLocationForTesting(installedCopy);
}

// Called after a failed test as well, so an override such as the short deadline does not leak into
// the next one. An empty value brings back the service's own behaviour.
void ScheduleServiceTest::cleanup()
{
    ScheduleService::setExecutablePathForTesting({});
    ScheduleService::setInstalledLocationForTesting({});
    ScheduleService::setCommandDeadlineForTesting({});
    m_xdg.reset();
}

void ScheduleServiceTest::unitTextQuotesTheExecutable()
{
    // Gathers the characters that mean something in a unit: the space needs the quotes, and "%"
    // starts a specifier, so "50%off" must be written "50%%off". "$" and ";" are expected
    // unchanged inside the quotes.
    const QString path = QStringLiteral("/opt/My Apps/50%off$HOME;x/tavrel");
    const std::optional<QString> text = ScheduleService::unitText(path);
    QVERIFY(text);
    QCOMPARE(*text, QStringLiteral("[Unit]\n"
                                   "Description=Tavrel : tâches programmées\n"
                                   "\n"
                                   "[Service]\n"
                                   "Type=exec\n"
                                   "ExecStart=\"/opt/My Apps/50%%off$HOME;x/tavrel\" --scheduler\n"
                                   "Restart=always\n"
                                   "RestartSec=30\n"
                                   "Nice=10\n"
                                   "\n"
                                   "[Install]\n"
                                   "WantedBy=default.target\n"));
    // The way back: execStart() must undo the quotes and the doubled "%" and return the original
    // path. The refresh depends on this to compare the unit's program with the running one.
    QCOMPARE(ScheduleService::execStart(*text), std::optional<QStringList>({path, QStringLiteral("--scheduler")}));
}

// The worker runs with its manager's environment: the addresses the
// application runs with go into the unit, quoted for systemd, and only those
// the application itself would use.
void ScheduleServiceTest::unitCarriesTheServiceAddresses()
{
    // Two of the seven variables are expected in the unit: the https address, and the plain http
    // one because it is on the local machine. Left out are http to another host, an address with a
    // double quote, an empty value, and the two variables that are not service addresses. In the
    // unit the Claude line comes before the local model's, although it is inserted after it, and
    // "v%201" becomes "v%%201".
    QProcessEnvironment environment;
    environment.insert(QStringLiteral("TAVREL_LOCAL_MODEL_BASE_URL"), QStringLiteral("http://127.0.0.1:8081/v%201"));
    environment.insert(QStringLiteral("TAVREL_CLAUDE_BASE_URL"), QStringLiteral("https://proxy.example/claude"));
    environment.insert(QStringLiteral("TAVREL_GPT_BASE_URL"), QStringLiteral("http://proxy.example/plain"));
    environment.insert(QStringLiteral("TAVREL_GEMINI_BASE_URL"), QStringLiteral("https://a.example/\"x"));
    environment.insert(QStringLiteral("TAVREL_DEEPSEEK_BASE_URL"), QString());
    environment.insert(QStringLiteral("TAVREL_CODEX_PATH"), QStringLiteral("/tmp/codex"));
    environment.insert(QStringLiteral("HOME"), QStringLiteral("/home/u"));
    const std::optional<QString> text = ScheduleService::unitText(installedCopy, environment);
    QVERIFY(text);
    QCOMPARE(*text, QStringLiteral("[Unit]\n"
                                   "Description=Tavrel : tâches programmées\n"
                                   "\n"
                                   "[Service]\n"
                                   "Type=exec\n"
                                   "ExecStart=\"/usr/bin/tavrel\" --scheduler\n"
                                   "Restart=always\n"
                                   "RestartSec=30\n"
                                   "Nice=10\n"
                                   "Environment=\"TAVREL_CLAUDE_BASE_URL=https://proxy.example/claude\"\n"
                                   "Environment=\"TAVREL_LOCAL_MODEL_BASE_URL=http://127.0.0.1:8081/v%%201\"\n"
                                   "\n"
                                   "[Install]\n"
                                   "WantedBy=default.target\n"));

    // A start with another address rewrites the line; one with none of the
    // variables (from the desktop's menu) keeps the unit's; one with the
    // variable empty removes it.
    writeUnit(text->toUtf8());
    FakeSystemctl systemctl;
    // From here on the addresses come from the test process's own environment, which is what
    // refreshInstalledLocation() looks at. The unit already names the installed copy, so the
    // refresh rewrites the text in place and does not reinstall.
    qputenv("TAVREL_LOCAL_MODEL_BASE_URL", "http://127.0.0.1:9090");
    ScheduleService::refreshInstalledLocation();
    const QByteArray rewritten = scheduleReadAll(ScheduleService::unitPath());
    QVERIFY(rewritten.contains("Environment=\"TAVREL_LOCAL_MODEL_BASE_URL=http://127.0.0.1:9090\"\n"));
    // The Claude address was in the unit but not in the environment: as soon as one of the
    // variables is set, the environment replaces the unit's whole set of addresses.
    QVERIFY(!rewritten.contains("TAVREL_CLAUDE_BASE_URL"));
    qunsetenv("TAVREL_LOCAL_MODEL_BASE_URL");
    ScheduleService::refreshInstalledLocation();
    QCOMPARE(scheduleReadAll(ScheduleService::unitPath()), rewritten);
    // Empty is not the same as unset: an empty variable counts as given, so the unit's addresses
    // are dropped, where an unset one kept them.
    qputenv("TAVREL_LOCAL_MODEL_BASE_URL", "");
    ScheduleService::refreshInstalledLocation();
    qunsetenv("TAVREL_LOCAL_MODEL_BASE_URL");
    QVERIFY(!scheduleReadAll(ScheduleService::unitPath()).contains("Environment="));
    // Three refreshes but two reloads: the second one found nothing to change and must not call
    // systemctl. None of them restarts the service.
    QCOMPARE(systemctl.calls(), (QStringList{"--user daemon-reload", "--user daemon-reload"}));
}

// The empty path has its own message; the other rows share one. For the empty row the message is
// not compared, since enable() is not run there.
void ScheduleServiceTest::unusablePathsAreRefused_data()
{
    QTest::addColumn<QString>("executable");
    QTest::addColumn<QString>("error");
    const QString unusable =
        QStringLiteral("Le chemin de l’application contient un caractère que le service ne peut pas utiliser.");
    QTest::newRow("empty") << QString() << QStringLiteral("Application introuvable.");
    QTest::newRow("line feed") << QStringLiteral("/opt/a\nb/tavrel") << unusable;
    QTest::newRow("tab") << QStringLiteral("/opt/a\tb/tavrel") << unusable;
    QTest::newRow("double quote") << QStringLiteral("/opt/\"a\"/tavrel") << unusable;
    QTest::newRow("backslash") << QStringLiteral("/opt/a\\x/tavrel") << unusable;
    QTest::newRow("apostrophe") << QStringLiteral("/opt/it's/tavrel") << unusable;
}

void ScheduleServiceTest::unusablePathsAreRefused()
{
    QFETCH(QString, executable);
    QFETCH(QString, error);
    FakeSystemctl systemctl;
    // unitText() reports a refusal by returning no value, while enable() throws the message for
    // the user.
    QVERIFY(!ScheduleService::unitText(executable));
    // An empty seam means the running program: an empty path is the
    // running program's own failure, reached through a path "" cannot give.
    if (!executable.isEmpty()) {
        ScheduleService::setExecutablePathForTesting(executable);
        QCOMPARE(errorOf(ScheduleService::enable), error);
    }
    QVERIFY(!ScheduleService::installed());
    // The refusal has to come before the first command: not even a rollback is logged.
    QVERIFY(systemctl.calls().isEmpty());
}

void ScheduleServiceTest::enableWritesAndStartsTheUnit()
{
    FakeSystemctl systemctl;
    ScheduleService::enable();

    QVERIFY(ScheduleService::installed());
    // The unit must lie under the test's own configuration folder; this also shows that the tests
    // do not touch the units of the user who runs them.
    QCOMPARE(ScheduleService::unitPath(),
             m_xdg->configHome() + QStringLiteral("/systemd/user/app.zefra.scheduler.service"));
    QCOMPARE(QString::fromUtf8(scheduleReadAll(ScheduleService::unitPath())),
             *ScheduleService::unitText(installedCopy));
    // Qt keeps permissions as one hexadecimal digit each for owner, current user, group and
    // others, so 0x7777 keeps all read, write and execute bits. The expected value is 0x6644, the
    // usual mode 0644: the current user owns the file, so the owner's bits appear twice.
    QCOMPARE(QFileInfo(ScheduleService::unitPath()).permissions() & 0x7777,
             QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ReadUser | QFileDevice::WriteUser |
                 QFileDevice::ReadGroup | QFileDevice::ReadOther);
    // The order matters: systemd must reload before it can know the new file, and the state is
    // asked only after the start.
    QCOMPARE(systemctl.calls(), (QStringList{"--user daemon-reload", unitCalls, activeCall}));
}

// Each row names the command that fails, what it prints, what "show" then answers, the calls
// expected and the final message. In all of them the rollback comes last: disable, then a second
// daemon-reload once the file is gone. "show" is asked only when enable or is-active failed,
// because after a failed daemon-reload nothing has been started that it could explain.
void ScheduleServiceTest::failedStartLeavesNothingInstalled_data()
{
    QTest::addColumn<QString>("failing");
    QTest::addColumn<QByteArray>("printed");
    QTest::addColumn<QByteArray>("shown");
    QTest::addColumn<QStringList>("calls");
    QTest::addColumn<QString>("error");

    const QString rollback = QStringLiteral("--user disable --now app.zefra.scheduler.service");
    const QString show = QStringLiteral("--user show -p Result,ExecMainStatus app.zefra.scheduler.service");
    const QString notStarted = QStringLiteral("Le service en arrière-plan n’a pas démarré.");
    // What systemd 252 prints when the start fails: the enable's own line
    // comes first.
    const QByteArray jobFailed =
        "Created symlink /home/u/.config/systemd/user/default.target.wants/app.zefra.scheduler.service \xe2\x86\x92 "
        "/home/u/.config/systemd/user/app.zefra.scheduler.service.\n"
        "Job for app.zefra.scheduler.service failed because the control process exited with error code.\n"
        "See \"systemctl --user status app.zefra.scheduler.service\" and \"journalctl --user -xeu "
        "app.zefra.scheduler.service\" for details.\n";
    // The fake fails each daemon-reload, so the one in the rollback fails too; the message must
    // still be the one about the start.
    QTest::newRow("daemon-reload") << "daemon-reload" << QByteArray() << QByteArray()
                                   << QStringList{"--user daemon-reload", rollback, "--user daemon-reload"}
                                   << notStarted;
    QTest::newRow("no user service manager")
        << "daemon-reload" << QByteArray("Failed to connect to bus: No medium found\n") << QByteArray()
        << QStringList{"--user daemon-reload", rollback, "--user daemon-reload"}
        << notStarted + QStringLiteral(" Aucun gestionnaire systemd de session n’est joignable pour votre compte.");
    // 203 is the status systemd gives when it could not execute the program, so the message names
    // the path instead of repeating systemctl's text.
    QTest::newRow("program cannot be executed")
        << "enable" << jobFailed << QByteArray("Result=exit-code\nExecMainStatus=203\n")
        << QStringList{"--user daemon-reload", unitCalls, show, rollback, "--user daemon-reload"}
        << notStarted + QStringLiteral(" Le programme /usr/bin/tavrel n’a pas pu être lancé.");
    // Here "show" reports success and explains nothing, so the message falls back on what enable
    // printed. Of its lines the "Job for" one is used: the "Created symlink" line before it is no
    // error, and the "See" line after it is left out.
    QTest::newRow("manager says nothing more")
        << "enable" << jobFailed << QByteArray("Result=success\nExecMainStatus=0\n")
        << QStringList{"--user daemon-reload", unitCalls, show, rollback, "--user daemon-reload"}
        << notStarted + QStringLiteral(" Job for app.zefra.scheduler.service failed because the control process "
                                       "exited with error code.");
    // enable succeeds but the following is-active does not: the program was launched and ended
    // with status 1. This is why enable() does not trust the exit status of "enable --now" alone.
    QTest::newRow("ends at once") << "is-active" << QByteArray() << QByteArray("Result=exit-code\nExecMainStatus=1\n")
                                  << QStringList{"--user daemon-reload", unitCalls, activeCall, show, rollback,
                                                 "--user daemon-reload"}
                                  << notStarted +
                                         QStringLiteral(" Le service s’est arrêté aussitôt après son lancement.");
}

void ScheduleServiceTest::failedStartLeavesNothingInstalled()
{
    QFETCH(QString, failing);
    QFETCH(QByteArray, printed);
    QFETCH(QByteArray, shown);
    QFETCH(QStringList, calls);
    QFETCH(QString, error);
    FakeSystemctl systemctl;
    // Any status but 0 counts as a failure. "show" gets no status of its own, so it exits 0 and
    // its text can be used.
    systemctl.answer(failing, 3);
    if (!printed.isEmpty())
        systemctl.print(failing, printed);
    if (!shown.isEmpty())
        systemctl.print(QStringLiteral("show"), shown);

    QCOMPARE(errorOf(ScheduleService::enable), error);
    QVERIFY(!ScheduleService::installed());
    // Looks at the disk as well as asking installed(), so the check does not depend on how the
    // service decides that it is installed.
    QVERIFY(!QFileInfo::exists(ScheduleService::unitPath()));
    QCOMPARE(systemctl.calls(), calls);
}

// No fake is created here, so the path is set and put back by hand. The commands of the rollback
// cannot be launched either, yet the unit must be gone and the message must be about the start.
void ScheduleServiceTest::missingSystemctlSaysSo()
{
    ScheduleService::setSystemctlPathForTesting(m_xdg->root() + QStringLiteral("/no-systemctl"));
    QCOMPARE(errorOf(ScheduleService::enable), QStringLiteral("Le service en arrière-plan n’a pas démarré. La "
                                                              "commande systemctl n’a pas pu être lancée."));
    QVERIFY(!ScheduleService::installed());
    ScheduleService::setSystemctlPathForTesting({});
}

void ScheduleServiceTest::disableStopsAndRemoves()
{
    FakeSystemctl systemctl;
    ScheduleService::enable();
    systemctl.clearCalls();
    // Set only after enable(), which needs is-active to answer 0 for its own check. From here on
    // 3, systemctl's status for a unit that is not running, tells disable() that the stop worked.
    systemctl.answer(QStringLiteral("is-active"), 3);

    ScheduleService::disable();

    QVERIFY(!ScheduleService::installed());
    // The state is asked before the file is removed, and the reload comes last so that systemd
    // forgets the unit.
    QCOMPARE(systemctl.calls(),
             (QStringList{"--user disable --now app.zefra.scheduler.service",
                          "--user is-active --quiet app.zefra.scheduler.service", "--user daemon-reload"}));
}

// The disable command fails with 1, but is-active says that nothing runs: the second answer
// decides, and the unit is removed without an error.
void ScheduleServiceTest::disableWithoutLoadedUnit()
{
    FakeSystemctl systemctl;
    systemctl.answer(QStringLiteral("disable"), 1);
    systemctl.answer(QStringLiteral("is-active"), 3);
    writeUnit("[Service]\nExecStart=/elsewhere/tavrel --scheduler\n");

    ScheduleService::disable();
    QVERIFY(!ScheduleService::installed());

    // Nothing installed at all: nothing to remove, no error.
    systemctl.clearCalls();
    ScheduleService::disable();
    // Without a file to remove there is nothing for systemd to reread, so the daemon-reload seen
    // in disableStopsAndRemoves() is absent.
    QCOMPARE(systemctl.calls(), (QStringList{"--user disable --now app.zefra.scheduler.service",
                                             "--user is-active --quiet app.zefra.scheduler.service"}));
}

// The opposite case: the disable command exits 0 but the unit is still active. The file must stay,
// or a service would go on running with nothing left to show it as installed.
void ScheduleServiceTest::unitStillActiveIsKept()
{
    FakeSystemctl systemctl;
    ScheduleService::enable();
    systemctl.answer(QStringLiteral("is-active"), 0);

    QCOMPARE(errorOf(ScheduleService::disable), QStringLiteral("Le service en arrière-plan n’a pas pu être arrêté."));
    QVERIFY(ScheduleService::installed());
}

void ScheduleServiceTest::hangingSystemctlEndsAtTheDeadline()
{
    FakeSystemctl systemctl;
    // Only enable hangs; the rollback's own commands answer at once, so the unit can still be
    // removed. The fake would sleep for 600 seconds, the deadline cuts it at half a second.
    systemctl.hang(QStringLiteral("enable"));
    ScheduleService::setCommandDeadlineForTesting(std::chrono::milliseconds(500));

    QCOMPARE(errorOf(ScheduleService::enable), QStringLiteral("Le service en arrière-plan n’a pas démarré. La "
                                                              "commande systemctl n’a pas répondu à temps."));
    QVERIFY(!ScheduleService::installed());
}

// Each row gives the running program, the unit found at the start, and what must come out: error,
// calls and unit text. The installed copy takes over a unit that points to another program, while
// a development copy leaves the installed copy's unit alone. A unit without the --scheduler
// argument is not touched, and one whose ExecStart cannot be read gives an error and stays as it
// was.
void ScheduleServiceTest::refresh_data()
{
    QTest::addColumn<QString>("running");
    QTest::addColumn<QByteArray>("unit");
    QTest::addColumn<QString>("error");
    QTest::addColumn<QStringList>("calls");
    QTest::addColumn<QByteArray>("unitAfter");

    const QByteArray elsewhere = ScheduleService::unitText(QStringLiteral("/home/u/build/tavrel"))->toUtf8();
    const QByteArray same = ScheduleService::unitText(installedCopy)->toUtf8();
    // A change of program is a full disable() followed by a full enable(): the first three calls
    // are those of disable(), the last three those of enable(). That explains the two reloads in a
    // row.
    const QStringList reinstall{"--user disable --now app.zefra.scheduler.service",
                                "--user is-active --quiet app.zefra.scheduler.service",
                                "--user daemon-reload",
                                "--user daemon-reload",
                                unitCalls,
                                activeCall};
    // What an earlier build wrote for the same program.
    QByteArray earlier = same;
    earlier.replace("Type=exec", "Type=simple");

    QTest::newRow("development copy") << "/home/u/build/tavrel" << same << QString() << QStringList() << same;
    QTest::newRow("no unit") << installedCopy << QByteArray() << QString() << QStringList() << QByteArray();
    QTest::newRow("another executable") << installedCopy << elsewhere << QString() << reinstall << same;
    QTest::newRow("without --scheduler") << installedCopy
                                         << QByteArray("[Service]\nExecStart=/home/u/build/tavrel --other\n")
                                         << QString() << QStringList()
                                         << QByteArray("[Service]\nExecStart=/home/u/build/tavrel --other\n");
    QTest::newRow("same executable") << installedCopy << same << QString() << QStringList() << same;
    // Same program but different text: the file is rewritten and systemd reloads, with no stop or
    // start.
    QTest::newRow("earlier build's unit")
        << installedCopy << earlier << QString() << QStringList{"--user daemon-reload"} << same;
    const QByteArray development = ScheduleService::unitText(QStringLiteral("/home/u/build/tavrel"))->toUtf8();
    QByteArray developmentEarlier = development;
    developmentEarlier.replace("Type=exec", "Type=simple");
    // A development copy may refresh a unit too, provided that the unit already points to that
    // very copy.
    QTest::newRow("earlier build's unit, development copy") << "/home/u/build/tavrel" << developmentEarlier << QString()
                                                            << QStringList{"--user daemon-reload"} << development;
    QTest::newRow("no ExecStart") << installedCopy << QByteArray("[Service]\nType=simple\n")
                                  << "Le service en arrière-plan est illisible." << QStringList()
                                  << QByteArray("[Service]\nType=simple\n");
    QTest::newRow("open quote") << installedCopy << QByteArray("[Service]\nExecStart=\"/usr/bin/tavrel --scheduler\n")
                                << "Le service en arrière-plan est illisible." << QStringList()
                                << QByteArray("[Service]\nExecStart=\"/usr/bin/tavrel --scheduler\n");
}

void ScheduleServiceTest::refresh()
{
    QFETCH(QString, running);
    QFETCH(QByteArray, unit);
    QFETCH(QString, error);
    QFETCH(QStringList, calls);
    QFETCH(QByteArray, unitAfter);
    FakeSystemctl systemctl;
    // Stopped once disabled, running once enabled again.
    systemctl.answerInTurn(QStringLiteral("is-active"), {3, 0});
    ScheduleService::setExecutablePathForTesting(running);
    // An empty column stands for no unit at all, so no file is created rather than an empty one.
    if (!unit.isEmpty())
        writeUnit(unit);

    // An empty expected error means that the refresh must not throw. The calls and the file are
    // compared in both cases, since a failed refresh must leave the unit as it was.
    QCOMPARE(errorOf(ScheduleService::refreshInstalledLocation), error);
    QCOMPARE(systemctl.calls(), calls);
    QCOMPARE(scheduleReadAll(ScheduleService::unitPath()), unitAfter);
}

// The names contain what systemd would otherwise interpret: "%h" and "%n" are specifiers, "$HOME"
// and "$USER" look like variables, and ";" can separate commands. If the escaping were wrong,
// systemd would look for the program in another folder and not find it.
void ScheduleServiceTest::systemdAcceptsTheUnit_data()
{
    QTest::addColumn<QString>("folder");
    QTest::addColumn<bool>("accepted");
    QTest::newRow("space") << "a dir" << true;
    QTest::newRow("percent") << "50%h" << true;
    QTest::newRow("dollar") << "dol$HOME" << true;
    QTest::newRow("semicolon") << "a;b" << true;
    QTest::newRow("all at once") << "x y%n$USER;z" << true;
    QTest::newRow("apostrophe") << "it's" << false;
}

// systemd itself reads the unit: it finds the program at the very path.
void ScheduleServiceTest::systemdAcceptsTheUnit()
{
    QFETCH(QString, folder);
    QFETCH(bool, accepted);
    const QString analyze = QStandardPaths::findExecutable(QStringLiteral("systemd-analyze"));
    if (analyze.isEmpty())
        QSKIP("systemd-analyze is not installed: the unit was not checked by systemd");
    QTemporaryDir dir;
    // systemd-analyze checks that the program exists and is executable.
    const QString executable = dir.filePath(folder + QStringLiteral("/tavrel"));
    QVERIFY(QDir().mkpath(QFileInfo(executable).absolutePath()));
    // Any small executable will do, as the unit is only checked and not started.
    QVERIFY(QFile::copy(QStringLiteral("/bin/true"), executable));
    QFile::setPermissions(executable, QFile::ReadOwner | QFile::ExeOwner);
    // The name must end in ".service": systemd takes the type of a unit from its suffix.
    const QString unitPath = dir.filePath(QStringLiteral("app.zefra.scheduler.service"));
    QFile unit(unitPath);
    QVERIFY(unit.open(QIODevice::WriteOnly));
    std::optional<QString> text = ScheduleService::unitText(executable);
    if (!accepted) {
        // Refused by us as by systemd, which is shown the plain quoted path.
        QVERIFY(!text);
        text = QStringLiteral("[Service]\nType=exec\nExecStart=\"%1\" --scheduler\n").arg(executable);
    }
    QVERIFY(text);
    unit.write(text->toUtf8());
    // Closed now so that the whole text is on disk when the other process reads it.
    unit.close();
    // Our own reader must find the same path that systemd is about to be asked for, in the
    // hand-written unit of the refused row as well.
    QCOMPARE(ScheduleService::execStart(*text)->first(), executable);

    QProcess verify;
    // The messages of systemd-analyze come on standard error; with the channels merged, one read
    // gets them all.
    verify.setProcessChannelMode(QProcess::MergedChannels);
    verify.start(analyze, {QStringLiteral("--user"), QStringLiteral("verify"), unitPath});
    QVERIFY(verify.waitForFinished(60000));
    const QString output = QString::fromUtf8(verify.readAll());
    // Some environments, such as a container, do not let systemd-analyze set up a manager. That
    // says nothing about the unit, so the row is skipped and not failed.
    if (verify.exitCode() != 0 && output.contains(QStringLiteral("Failed to initialize manager")))
        QSKIP(qPrintable(QStringLiteral("systemd-analyze could not run here: ") + output));
    if (!accepted) {
        QVERIFY2(verify.exitCode() != 0, qPrintable(output));
        // A failure alone could have another cause; the text shows that systemd refuses the path
        // for its characters, as unitText() does.
        QVERIFY2(output.contains(QStringLiteral("Executable name contains special characters")), qPrintable(output));
        return;
    }
    QVERIFY2(verify.exitCode() == 0, qPrintable(output));
    // A successful check can still print warnings, for example about a setting it ignores, so
    // silence is required too.
    QVERIFY2(output.isEmpty(), qPrintable(output));
}

// Provides main() with a QCoreApplication, which is enough for QProcess and needs no display. The
// class is declared in a .cpp file, so its generated moc code has to be included below, after the
// declaration.
QTEST_GUILESS_MAIN(ScheduleServiceTest)

#include "ScheduleServiceTest.moc"
