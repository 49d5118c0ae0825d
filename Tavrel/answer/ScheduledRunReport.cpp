/*
 * Keeps one process-wide reporter that install() replaces and report() calls.
 */
#include "Tavrel/answer/ScheduledRunReport.h"

namespace {

ScheduledRunReport::Reporter &installed()
{
    // Built on first use, so it exists whichever function is called first.
    static ScheduledRunReport::Reporter reporter;
    return reporter;
}

} // namespace

namespace ScheduledRunReport {

void install(Reporter reporter)
{
    installed() = std::move(reporter);
}

void report(const QUuid &taskID, const QUuid &conversationID, const QString &state)
{
    // An empty std::function would throw when called.
    if (!installed())
        return;
    try {
        installed()(taskID, conversationID, state);
    } catch (...) {
    }
}

} // namespace ScheduledRunReport
