#pragma once

#include <QCoroTask>
#include <QJsonObject>

class AssistantStore;

// A small technical summary of the installation, saved where the user
// chooses, to hand to whoever helps them: versions, counts, switches and
// permission states only; no message, file, address, identifier or secret.
// Nothing is ever sent anywhere.
namespace TavrelDiagnostics {

// The thirteen keys, as of now. The usage count is the shared usage
// journal's: call once it has loaded (exportSummary waits for it).
QJsonObject snapshot(const AssistantStore &store);
// The pretty-printed file, keys sorted.
QByteArray encode(const QJsonObject &summary);
// What the save panel says.
QString panelMessage();
// Asks for a destination (FilePanels, JSON files only), waits without
// blocking for the usage journal's first read if it is still running (never
// reporting its events as none), then writes the summary atomically; a
// failure sets the store's error text only. Ends once written.
QCoro::Task<void> exportSummary(AssistantStore &store);
// The same, started from a button: returns at once.
void exportDiagnostics(AssistantStore &store);

} // namespace TavrelDiagnostics
