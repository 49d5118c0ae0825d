#include "tests/support/PrivateSessionBus.h"

#include <QCoreApplication>
#include <QDir>
#include <QProcess>
#include <QRandomGenerator>
#include <QStandardPaths>
#include <QTemporaryDir>

#include <algorithm>

namespace PrivateSessionBus {

namespace {

const char *const marker = "TAVREL_PRIVATE_SESSION_BUS";

int derivedInnerLimitMs(int timeoutMs)
{
    // What is left of the wait is for the stacks to be written: a debugger
    // reading a sanitized program on a loaded machine takes a while.
    return timeoutMs - std::min(timeoutMs / 4, 120'000);
}

} // namespace

bool inside()
{
    return qgetenv(marker) == "1";
}

Run rerun(const QString &testFunction, bool withKeyring, int timeoutMs, int innerLimitMs)
{
    Run run;
    if (timeoutMs < 0) {
        // The inner run ends on its own; the limit only stops a hung one,
        // and must leave the outer function time to report it.
        const int functionLimit = qEnvironmentVariableIntValue("QTEST_FUNCTION_TIMEOUT");
        timeoutMs = functionLimit > 0 ? functionLimit / 10 * 8 : 300'000;
    }
    const QString dbusRunSession = QStandardPaths::findExecutable(QStringLiteral("dbus-run-session"));
    if (dbusRunSession.isEmpty()) {
        run.skipReason = QStringLiteral("dbus-run-session is not installed");
        return run;
    }
    if (withKeyring && QStandardPaths::findExecutable(QStringLiteral("gnome-keyring-daemon")).isEmpty()) {
        run.skipReason = QStringLiteral("gnome-keyring-daemon is not installed");
        return run;
    }
    QTemporaryDir home;
    if (!home.isValid()) {
        run.skipReason = QStringLiteral("no temporary folder");
        return run;
    }
    const QString base = home.path();
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QString::fromLatin1(marker), QStringLiteral("1"));
    const QStringList folders{QStringLiteral("home"), QStringLiteral("data"), QStringLiteral("config"),
                              QStringLiteral("cache"), QStringLiteral("runtime")};
    for (const QString &folder : folders)
        QDir().mkpath(base + QLatin1Char('/') + folder);
    QFile::setPermissions(base + QStringLiteral("/runtime"), QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    environment.insert(QStringLiteral("HOME"), base + QStringLiteral("/home"));
    environment.insert(QStringLiteral("XDG_DATA_HOME"), base + QStringLiteral("/data"));
    environment.insert(QStringLiteral("XDG_CONFIG_HOME"), base + QStringLiteral("/config"));
    environment.insert(QStringLiteral("XDG_CACHE_HOME"), base + QStringLiteral("/cache"));
    environment.insert(QStringLiteral("XDG_RUNTIME_DIR"), base + QStringLiteral("/runtime"));
    environment.remove(QStringLiteral("DBUS_SESSION_BUS_ADDRESS"));
    // A hung inner function is ended by QtTest's own limit, which prints
    // where each of its threads waits, well before this run gives up on it
    // and can only say that it timed out.
    environment.insert(QStringLiteral("QTEST_FUNCTION_TIMEOUT"),
                       QString::number(innerLimitMs < 0 ? derivedInnerLimitMs(timeoutMs) : innerLimitMs));

    // The keyring's password arrives on standard input, never in the
    // environment or on a command line; the daemon leaves with the bus.
    const QString script = withKeyring ? QStringLiteral("gnome-keyring-daemon --unlock --components=secrets "
                                                        "--daemonize >/dev/null || exit 97\n"
                                                        "exec \"$0\" \"$@\" </dev/null")
                                       : QStringLiteral("exec \"$0\" \"$@\" </dev/null");
    QProcess process;
    process.setProcessEnvironment(environment);
    process.setProcessChannelMode(QProcess::MergedChannels);
    QStringList arguments{QStringLiteral("--"), QStringLiteral("/bin/sh"), QStringLiteral("-c"), script,
                          QCoreApplication::applicationFilePath()};
    // A folder's shared test program needs the test class before the function.
    const QString testClass = qEnvironmentVariable("TAVREL_TEST_GROUP_CLASS");
    if (!testClass.isEmpty())
        arguments.append(testClass);
    arguments.append(testFunction);
    process.start(dbusRunSession, arguments);
    if (!process.waitForStarted(10'000)) {
        run.skipReason = QStringLiteral("dbus-run-session could not be started");
        return run;
    }
    if (withKeyring) {
        const QByteArray password = QByteArray::number(QRandomGenerator::system()->generate64(), 16);
        process.write(password);
    }
    process.closeWriteChannel();
    if (!process.waitForFinished(timeoutMs)) {
        process.kill();
        process.waitForFinished(5'000);
        run.output = process.readAll() + "\n(timed out)";
        return run;
    }
    run.output = process.readAll();
    run.exitCode = process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
    return run;
}

} // namespace PrivateSessionBus
