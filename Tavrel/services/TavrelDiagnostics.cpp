/*
 * Collects a technical summary of the installation as JSON and writes it to a file the user picks.
 * exportDiagnostics() starts the coroutine exportSummary(), which asks for the path, waits for the
 * usage journal and then for the library, and only then calls snapshot() and encode(). Taken
 * before both have loaded, the counts could be too low.
 */
#include "Tavrel/services/TavrelDiagnostics.h"

#include "Tavrel/library/BundleInfo.h"
#include "Tavrel/store/AssistantStore.h"
#include "Tavrel/platform/Localization.h"
#include "Tavrel/computer/ComputerTools.h"
#include "Tavrel/platform/Async.h"
#include "Tavrel/platform/AtomicFile.h"
#include "Tavrel/platform/FileError.h"
#include "Tavrel/platform/FilePanels.h"
#include "Tavrel/routing/AutomaticRoutingPolicy.h"
#include "Tavrel/sync/FolderSync.h"
#include "Tavrel/usage/UsageJournal.h"

#include <QCoroFuture>
#include <QFuture>
#include <QJsonArray>
#include <QJsonDocument>
#include <QPointer>
#include <QSysInfo>

namespace TavrelDiagnostics {

QJsonObject snapshot(const AssistantStore &store)
{
    QJsonArray connected;
    const QList<AIEngine> engines = store.availableEngines();
    for (const AIEngine &engine : engines)
        connected.append(engine.rawValue());
    const QString version = BundleInfo::version();
    // Only counts, switches and states belong here: panelMessage() promises the user that no
    // content or identifiers are included, so a new field has to keep that true. The "macOS" key
    // holds the name of whatever system is running.
    return QJsonObject{
        {QStringLiteral("schema"), 1},
        {QStringLiteral("application"), QStringLiteral("Tavrel")},
        {QStringLiteral("version"), version.isEmpty() ? QStringLiteral("unknown") : version},
        {QStringLiteral("macOS"), QSysInfo::prettyProductName()},
        // The machine's own, not a constant.
        {QStringLiteral("architecture"), QSysInfo::currentCpuArchitecture()},
        {QStringLiteral("appleAvailable"), store.available()},
        {QStringLiteral("connectedServices"), connected},
        {QStringLiteral("automaticPolicy"), AutomaticRoutingPolicy::current().rawValue()},
        {QStringLiteral("conversations"), qint64(store.conversations().size())},
        {QStringLiteral("projects"), qint64(store.projects().size())},
        {QStringLiteral("usageEntries"), qint64(UsageJournal::shared().events().size())},
        {QStringLiteral("iCloudEnabled"), FolderSync::shared().enabled()},
        {QStringLiteral("permissions"), QJsonObject{{QStringLiteral("accessibility"), ComputerTools::accessibilityAllowed()},
                                                    {QStringLiteral("screen"), ComputerTools::screenAllowed()}}},
    };
}

QByteArray encode(const QJsonObject &summary)
{
    // QJsonObject sorts its keys itself, so the order written in snapshot() does not reach the
    // file.
    return QJsonDocument(summary).toJson(QJsonDocument::Indented);
}

QString panelMessage()
{
    return L("Ce diagnostic contient les versions et états techniques, sans messages, fichiers, e-mails, "
             "identifiants ou secrets. Aucun envoi automatique.");
}

QCoro::Task<void> exportSummary(AssistantStore &store)
{
    const std::optional<QString> path = FilePanels::shared().chooseSave(FilePanels::SaveRequest{
        QStringLiteral("Tavrel-diagnostic.json"), panelMessage(), {QStringLiteral("JSON (*.json)")},
        L("Exporter un diagnostic")});
    // No path means the user closed the panel: the export ends without an error.
    if (!path || path->isEmpty())
        co_return;
    // The store may be destroyed during either wait, so the reference is not used after this line.
    QPointer<AssistantStore> kept(&store);
    UsageJournal &journal = UsageJournal::shared();
    if (!journal.isLoaded())
        co_await journal.untilLoaded();
    // The counts are those of the whole library.
    if (kept && kept->loading()) {
        QFuture<void> landed = kept->whenLoaded();
        co_await landed;
    }
    if (!kept)
        co_return;
    try {
        // The snapshot is taken now, after the waits. Mode 0600 lets only the file's owner read
        // and write it.
        AtomicFile::write(*path, encode(snapshot(*kept)), 0600);
    } catch (const FileError &) {
        kept->setErrorMessage(L("Le diagnostic n’a pas pu être exporté."));
    }
}

void exportDiagnostics(AssistantStore &store)
{
    Async::detach(exportSummary(store));
}

} // namespace TavrelDiagnostics
