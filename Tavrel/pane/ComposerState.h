#pragma once

#include <QList>
#include <QString>

#include <optional>

class AssistantStore;

// What the composer shows, read from the store at each change. Kept apart
// from the widgets so the rules read as one table.
namespace ComposerState {

// The send/stop button: always usable while an answer runs, else only when
// the store can send.
bool sendEnabled(const AssistantStore &store);
// Off while an answer runs, during a reset and at 10 attached documents.
bool attachEnabled(const AssistantStore &store);
// "Auto · GPT", "Sur cet ordinateur", "Claude", "Orchestrateur"…
QString engineLabel(const AssistantStore &store);
// The spinner stands in for the duration while an answer or an import runs.
bool showsProgress(const AssistantStore &store);
// "12,3 s" in French, "12.3 s" in English; nothing without a duration.
std::optional<QString> durationText(const AssistantStore &store);

// One text of the Codex quota at the right of the status line.
struct QuotaLine {
    QString text;
    QString toolTip;
    bool operator==(const QuotaLine &) const = default;
};
// The credits, then the 5-hour and weekly windows in the snapshot's order;
// nothing while Codex is not connected or no snapshot is known.
QList<QuotaLine> quotaLines(const AssistantStore &store);

} // namespace ComposerState
