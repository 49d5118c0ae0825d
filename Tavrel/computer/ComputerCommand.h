#pragma once

#include "Tavrel/platform/Cancellation.h"

#include <QString>
#include <QStringList>

#include <QCoroTask>

#include <chrono>

// Runs one shell command line for the runCommand action, in the working
// folder, bounded in time and output. The command runs with "/bin/sh -c" in
// a session of its own, standard input closed, without the credential
// variables of the environment; stopping it (time-out or cancellation) ends
// its whole process group: SIGTERM, then SIGKILL after a grace.
namespace ComputerCommand {

struct Limits {
    std::chrono::milliseconds timeLimit{60'000}; // measured on the monotonic clock
    std::chrono::milliseconds grace{2'000};      // between SIGTERM and SIGKILL
    qsizetype keptBytes = 64'000;                // output kept; the rest is read and dropped
    qsizetype returnedCharacters = 16'000;       // user-perceived characters returned
};

inline constexpr const char *shell = "/bin/sh";

// "Exit: <status>\n" followed by the start of the combined output (standard
// output and error interleaved, invalid UTF-8 as U+FFFD). A status other
// than 0 is no error. Nothing the command started outlives the run: its
// group, and the processes that left it, are stopped when the shell ends,
// and a last line then says how many were ended. Throws CancellationError when `cancellation` fires
// (before the launch, nothing starts), BridgeError "Le délai de réponse est
// dépassé." at the time limit, or BridgeError when the shell cannot start.
// The work runs on a background thread; the caller's thread stays free.
QCoro::Task<QString> run(QString command, QString folder, Cancellation::Token cancellation = {}, Limits limits = {});

struct Report {
    QString text;           // as run() returns it
    int endedProcesses = 0; // still running when the shell ended, then stopped
};

// The same as run(), with how many processes had to be ended.
QCoro::Task<Report> runReporting(QString command, QString folder, Cancellation::Token cancellation = {},
                                 Limits limits = {});

// At quit: cancels every running command and returns once each has been
// stopped and reaped, whatever that takes: every step of a run's stop is
// bounded by its own grace and limits.
void stopAll();

// Variables never handed to a command: the ones the Codex bridge keeps from
// its child too.
const QStringList &removedVariables();

} // namespace ComputerCommand
