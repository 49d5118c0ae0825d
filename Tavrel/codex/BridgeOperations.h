#pragma once

#include "Tavrel/codex/BridgeOptions.h"
#include "Tavrel/platform/Cancellation.h"
#include "Tavrel/transfer/ExportArchive.h"

#include <QByteArray>
#include <QJsonObject>
#include <QStringList>

#include <functional>

// The operations behind BridgeJob, run synchronously on the job's thread.
namespace BridgeOperations {

struct Context {
    BridgeOptions options;
    Cancellation *cancellation = nullptr; // the job's: a deadline or overflow cancels it
    // The address a sign-in asks the user to open, as soon as the program
    // prints it (on the job's thread, once).
    std::function<void(const QString &)> signInAddress;
};

// Dispatches on the request's "op".
QJsonObject perform(const QJsonObject &request, Context &context);

// "export" read straight into its archive (ExportReader::archive), for a
// caller that does not need the JSON reply.
ExportArchive exportArchive(const QJsonObject &request, Context &context);

// Runs the Codex program with the configuration options before `arguments`,
// writes `input` and reads its whole output under the command deadline; the
// error output joins it with `mergeErrors`.
struct CommandResult {
    int status = -1;
    QByteArray output;
};
CommandResult command(const QStringList &arguments, const QByteArray &input, Context &context,
                      bool mergeErrors = false);
// The same without input, handing the output gathered so far to `progress`
// each time more arrives, until it returns false.
CommandResult command(const QStringList &arguments, Context &context, bool mergeErrors,
                      const std::function<bool(const QByteArray &)> &progress);

// The first https address in a sign-in's output, if any.
QString signInAddressIn(const QByteArray &output);
// The same for an output that grows between calls: each call looks only at
// what came after the previous one's end, so a long output is read once.
// An address cut by the end of the output is taken as it stands, as above.
struct SignInSearch {
    qsizetype from = 0;   // where "https://" may still begin
    qsizetype start = -1; // the first address, once it began
    qsizetype end = 0;    // how far its characters were looked at
    bool over = false;    // the first address was none: nothing will be
};
QString signInAddressIn(const QByteArray &output, SignInSearch &search);

// The "ask" reply of one run's output and exit status; throws its failure.
QJsonObject answer(const QByteArray &output, int status, const QJsonObject &request);

} // namespace BridgeOperations
