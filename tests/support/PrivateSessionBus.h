#pragma once

#include <QByteArray>
#include <QString>

// Runs one test function of the current test executable again inside its
// own D-Bus session (dbus-run-session), in a temporary home, optionally with
// a freshly created and unlocked gnome-keyring-daemon. The outer run checks
// the inner one's exit status, so no test ever touches the user's session.
namespace PrivateSessionBus {

// True inside such a run.
bool inside();

struct Run {
    QString skipReason; // not empty: the tools are missing, nothing ran
    int exitCode = -1;
    QByteArray output;
};

// timeoutMs < 0: most of the function's own time limit (QTEST_FUNCTION_TIMEOUT,
// which ctest scales for a loaded machine), else 300 s. The inner run's own
// function limit (innerLimitMs < 0: a little before timeoutMs) ends a function
// that hangs there with QtTest's report of every thread's stack, which the
// output then holds. The inner limit starts with the function; timeoutMs also
// covers the inner run's start, which a loaded machine can make long.
Run rerun(const QString &testFunction, bool withKeyring, int timeoutMs = -1, int innerLimitMs = -1);

} // namespace PrivateSessionBus

// In the outer test function: reruns `function` and fails with its output,
// or skips with the reason.
#define TAVREL_RUN_ON_PRIVATE_BUS(function, withKeyring)                                                               \
    do {                                                                                                               \
        const PrivateSessionBus::Run run_ = PrivateSessionBus::rerun(QStringLiteral(function), withKeyring);           \
        if (!run_.skipReason.isEmpty())                                                                                \
            QSKIP(qPrintable(run_.skipReason));                                                                        \
        if (run_.exitCode != 0)                                                                                        \
            qWarning().noquote() << QString::fromUtf8(run_.output);                                                    \
        QCOMPARE(run_.exitCode, 0);                                                                                    \
        QVERIFY2(!run_.output.contains("SKIP   :"), run_.output.constData());                                          \
    } while (false)

// In the inner test function: skip when not on the private bus.
#define TAVREL_REQUIRE_PRIVATE_BUS()                                                                                   \
    do {                                                                                                               \
        if (!PrivateSessionBus::inside())                                                                              \
            QSKIP("runs only inside its own D-Bus session (started by the outer "                                      \
                  "test)");                                                                                            \
    } while (false)
