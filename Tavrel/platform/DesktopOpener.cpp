/*
 * Starts xdg-open, or the test program, for one address and turns the way the process ends into a
 * single yes or no. The exit, a failed start and a timer compete to answer, and the first one
 * wins. The process object has no owner and deletes itself when the process ends or fails to
 * start, which may be long after the answer was given.
 */
#include "Tavrel/platform/DesktopOpener.h"

#include "Tavrel/platform/DataPaths.h"

#include <QFileInfo>
#include <QPointer>
#include <QProcess>
#include <QStandardPaths>
#include <QTimer>

#include <memory>

namespace {

// xdg-open that finds no handler fails at once; one that started a program
// may wait for it as long as it runs.
constexpr int settleMs = 15000;

std::optional<QString> &testingProgram()
{
    static std::optional<QString> program;
    return program;
}

} // namespace

namespace DesktopOpener {

void setProgramForTesting(std::optional<QString> program)
{
    testingProgram() = std::move(program);
}

void open(const QUrl &url, QObject *context, std::function<void(bool handled)> done)
{
    QPointer<QObject> alive(context);
    // Each copy of the lambda shares this flag, so a handler that exits after the timer has
    // answered cannot call done a second time.
    auto answered = std::make_shared<bool>(false);
    auto answer = [alive, answered, done = std::move(done)](bool handled) {
        if (*answered)
            return;
        *answered = true;
        if (alive && done)
            done(handled);
    };
    const QString program =
        testingProgram() ? *testingProgram() : QStandardPaths::findExecutable(QStringLiteral("xdg-open"));
    if (program.isEmpty()) {
        // Answers from the event loop, so that done does not run before open() has returned, as on
        // the other paths.
        QTimer::singleShot(0, context, [answer] { answer(false); });
        return;
    }
    // Without a parent: the process object outlives nothing it should not,
    // and quitting Tavrel leaves the handler running.
    auto *process = new QProcess;
    const QString argument = url.isLocalFile() ? url.toLocalFile() : url.toString(QUrl::FullyEncoded);
    const QString systemdRun = QStringLiteral("/usr/bin/systemd-run");
    const bool userManager = QFileInfo::exists(DataPaths::runtimeFolder() + QStringLiteral("/systemd/private"));
    // With --scope, systemd-run runs the command in the foreground, so its exit code still tells
    // whether xdg-open succeeded.
    if (!testingProgram() && userManager && QFileInfo(systemdRun).isExecutable()) {
        process->setProgram(systemdRun);
        process->setArguments({QStringLiteral("--user"), QStringLiteral("--scope"), QStringLiteral("--quiet"),
                               QStringLiteral("--collect"), program, argument});
    } else {
        process->setProgram(program);
        process->setArguments({argument});
    }
    process->setStandardInputFile(QProcess::nullDevice());
    process->setStandardOutputFile(QProcess::nullDevice());
    process->setStandardErrorFile(QProcess::nullDevice());
    QObject::connect(process, &QProcess::finished, process, [process, answer](int code, QProcess::ExitStatus status) {
        answer(status == QProcess::NormalExit && code == 0);
        process->deleteLater();
    });
    // A process that never started emits no finished signal, so this is where it is answered and
    // deleted. Other errors are passed over: a crash also emits finished, which handles it.
    QObject::connect(process, &QProcess::errorOccurred, process, [process, answer](QProcess::ProcessError error) {
        if (error != QProcess::FailedToStart)
            return;
        answer(false);
        process->deleteLater();
    });
    // The process is the timer's context: deleting it cancels the timer.
    QTimer::singleShot(settleMs, process, [answer] { answer(true); });
    process->start();
}

} // namespace DesktopOpener
