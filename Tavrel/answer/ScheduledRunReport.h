#pragma once

#include <QString>
#include <QUuid>

#include <functional>

// Where an answer that resumed a scheduled run reports how that run ended
// ("finished", "failed" or "interrupted"). The scheduled tasks install the
// reporter that writes the task list; until then nothing is recorded.
namespace ScheduledRunReport {

// Sets the last state of the task `taskID` when its run in progress is the
// conversation `conversationID`. Must not throw.
using Reporter = std::function<void(const QUuid &taskID, const QUuid &conversationID, const QString &state)>;

void install(Reporter reporter);
// Hands the outcome to the installed reporter; drops anything it throws,
// because a task file that cannot be written must not stop the clean-up.
void report(const QUuid &taskID, const QUuid &conversationID, const QString &state);

} // namespace ScheduledRunReport
