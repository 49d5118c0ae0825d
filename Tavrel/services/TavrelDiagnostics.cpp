#include "Tavrel/services/TavrelDiagnostics.h"

#include "Tavrel/library/BundleInfo.h"
#include "Tavrel/store/AssistantStore.h"
#include "Tavrel/platform/Localization.h"
#include "Tavrel/mac/MacTools.h"
#include "Tavrel/platform/AtomicFile.h"
#include "Tavrel/platform/FileError.h"
#include "Tavrel/platform/FilePanels.h"
#include "Tavrel/routing/AutomaticRoutingPolicy.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QSysInfo>

namespace TavrelDiagnostics {

Sources &sources()
{
    static Sources installed;
    return installed;
}

QJsonObject snapshot(const AssistantStore &store)
{
    QJsonArray connected;
    const QList<AIEngine> engines = store.availableEngines();
    for (const AIEngine &engine : engines)
        connected.append(engine.rawValue());
    const QString version = BundleInfo::version();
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
        {QStringLiteral("usageEntries"), sources().usageEntries ? sources().usageEntries() : qint64(0)},
        {QStringLiteral("iCloudEnabled"), sources().syncEnabled ? sources().syncEnabled() : false},
        {QStringLiteral("permissions"), QJsonObject{{QStringLiteral("accessibility"), MacTools::accessibilityAllowed()},
                                                    {QStringLiteral("screen"), MacTools::screenAllowed()}}},
    };
}

QByteArray encode(const QJsonObject &summary)
{
    return QJsonDocument(summary).toJson(QJsonDocument::Indented);
}

void exportDiagnostics(AssistantStore &store)
{
    const std::optional<QString> path =
        FilePanels::shared().chooseSaveLocation(QStringLiteral("Tavrel-diagnostic.json"));
    if (!path || path->isEmpty())
        return;
    try {
        AtomicFile::write(*path, encode(snapshot(store)), 0600);
    } catch (const FileError &) {
        store.setErrorMessage(L("Le diagnostic n’a pas pu être exporté."));
    }
}

} // namespace TavrelDiagnostics
