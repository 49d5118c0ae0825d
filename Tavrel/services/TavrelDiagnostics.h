#pragma once

#include <QJsonObject>

#include <functional>

class AssistantStore;

// A small technical summary of the installation, saved where the user
// chooses, to hand to whoever helps them: versions, counts, switches and
// permission states only; no message, file, address, identifier or secret.
// Nothing is ever sent anywhere.
namespace TavrelDiagnostics {

// What other subsystems report; each reads as zero / off until installed.
struct Sources {
    std::function<qint64()> usageEntries;
    std::function<bool()> syncEnabled;
};
Sources &sources();

// The thirteen keys, as of now.
QJsonObject snapshot(const AssistantStore &store);
// The pretty-printed file, keys sorted.
QByteArray encode(const QJsonObject &summary);
// Asks for a destination (FilePanels), then writes the summary taken at that
// moment atomically; a failure sets the store's error text only.
void exportDiagnostics(AssistantStore &store);

} // namespace TavrelDiagnostics
