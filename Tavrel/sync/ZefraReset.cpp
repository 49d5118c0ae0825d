#include "Tavrel/sync/ZefraReset.h"

#include "Tavrel/host/AppServices.h"
#include "Tavrel/library/BundleInfo.h"
#include "Tavrel/engines/GoogleSignIn.h"
#include "Tavrel/engines/ProviderEvents.h"
#include "Tavrel/engines/ZefraCredentials.h"
#include "Tavrel/store/AssistantStore.h"
#include "Tavrel/platform/BridgeError.h"
#include "Tavrel/library/FailureText.h"
#include "Tavrel/platform/Localization.h"
#include "Tavrel/platform/OffThread.h"
#include "Tavrel/computer/RememberedPermissions.h"
#include "Tavrel/platform/DataPaths.h"
#include "Tavrel/platform/DesktopNotifications.h"
#include "Tavrel/platform/Preferences.h"
#include "Tavrel/platform/SyncFolder.h"
#include "Tavrel/platform/WidgetTimelines.h"
#include "Tavrel/routing/CodexModelCatalog.h"
#include "Tavrel/routing/ProviderModelCatalog.h"
#include "Tavrel/sync/FolderSync.h"
#include "Tavrel/sync/ZefraNetwork.h"
#include "Tavrel/sync/ZefraResetFiles.h"
#include "Tavrel/usage/UsageJournal.h"
#include "Tavrel/usage/ZefraWidgetSnapshot.h"
#include "Tavrel/usage/ZefraWidgets.h"

#include <QCoreApplication>
#include <QDir>

#include <type_traits>

namespace {

[[noreturn]] void throwWrapped(std::exception_ptr failure)
{
    throw BridgeError(L("Réinitialisation incomplète. Tavrel reste en pause pour ne pas recréer les données "
                        "effacées. Réessayez, ou quittez l’application. Détail : %@",
                        FailureText::describe(failure)));
}

// Runs blocking work on a worker thread; its failure comes back wrapped.
template <typename Work> QCoro::Task<std::invoke_result_t<Work &>> resetOffThread(Work work)
{
    using Result = std::invoke_result_t<Work &>;
    QCoro::Task<Result> running = OffThread::run(std::move(work));
    try {
        if constexpr (std::is_void_v<Result>)
            co_await std::move(running);
        else
            co_return co_await std::move(running);
    } catch (...) {
        throwWrapped(std::current_exception());
    }
}

QCoro::Task<void> eraseSyncFolders(FolderSync &sync, QStringList folders)
{
    // Holds what it reads: the engine may go while the lookup blocks.
    QCoro::Task<std::optional<QString>> looking = resetOffThread(sync.syncFolder().lookup());
    const std::optional<QString> native = co_await std::move(looking);
    if (native) {
        const auto same = [&](const QString &folder) { return QDir::cleanPath(folder) == QDir::cleanPath(*native); };
        if (std::none_of(folders.cbegin(), folders.cend(), same))
            folders.append(*native);
    }
    for (const QString &folder : std::as_const(folders)) {
        QCoro::Task<void> erasing = resetOffThread([folder] { ZefraResetFiles::eraseCloud(folder); });
        co_await std::move(erasing);
    }
}

} // namespace

namespace ZefraReset {

QCoro::Task<void> perform(ZefraResetKind kind, AssistantStore *store, Environment environment)
{
    if (!BundleInfo::isShippedIdentifier())
        throw BridgeError(QStringLiteral("Reset is disabled in previews."));
    FolderSync &sync = environment.sync ? *environment.sync : FolderSync::shared();
    ZefraNetwork &network = environment.network ? *environment.network : ZefraNetwork::shared();
    // A chosen sync folder stands for a signed-in account: its files can be
    // erased only while the other computers can hear about it.
    if (kind == ZefraResetKind::all && sync.syncFolder().chosen()) {
        // Not yet heard is not offline. Named: g++ 12 destroys temporaries
        // of a co_await expression twice.
        QCoro::Task<void> heard = network.firstReport();
        co_await std::move(heard);
    }
    if (kind == ZefraResetKind::all && sync.syncFolder().chosen() && !network.online())
        throw BridgeError(
            L("Connectez l’ordinateur au réseau pour effacer aussi les données du dossier de synchronisation."));
    if (!store)
        throw BridgeError(L("Terminez l’opération en cours avant de réinitialiser Tavrel."));

    AppServices &services = AppServices::shared();
    co_await services.companion->prepareForReset();
    services.updates->stop();
    services.scheduler->disable();
    co_await store->prepareForReset();

    if (environment.closeWindows)
        environment.closeWindows();

    QStringList folders;
    try {
        // The settings level keeps this computer's file in the sync folder:
        // it must hold the library's latest changes at their own clocks.
        folders = co_await sync.prepareForReset(kind == ZefraResetKind::settings);
    } catch (...) {
        throwWrapped(std::current_exception());
    }
    if (kind == ZefraResetKind::all) {
        QCoro::Task<void> erasing = eraseSyncFolders(sync, folders);
        co_await std::move(erasing);
    }

    for (const AIEngine engine : {AIEngine::gpt, AIEngine::claude, AIEngine::gemini, AIEngine::deepseek}) {
        ProviderModelCatalog::shared().clear(engine);
        ProviderEvents::current().forgetUsageReport(engine);
    }
    CodexModelCatalog::shared().clear();
    co_await GoogleSignIn::current().disconnect();

    QCoro::Task<void> removing = resetOffThread([] { ZefraCredentials::removeAll(); });
    co_await std::move(removing);
    try {
        RememberedPermissions::shared().clear();
        ZefraWidgets::stopForReset();
        UsageJournal::stopSharedForReset();
        ZefraResetFiles::local(kind, ZefraWidgetSnapshot::file());
    } catch (...) {
        throwWrapped(std::current_exception());
    }

    // A desktop shortcut Tavrel added would still run it.
    QCoro::Task<void> unbinding = services.quickAccess->removeDesktopShortcut();
    co_await std::move(unbinding);
    DesktopNotifications::shared().removeAllDelivered();
    Preferences::standard().eraseForReset();
    // Its folder goes with it once empty; anything else put there stays.
    QDir().rmdir(DataPaths::configFolder());
    WidgetTimelines::current().reloadAll();
    if (environment.terminate)
        environment.terminate();
    else
        QCoreApplication::quit();
}

} // namespace ZefraReset
