#include "Tavrel/sync/FolderSync.h"

#include "Tavrel/store/AssistantStore.h"
#include "Tavrel/platform/BridgeError.h"
#include "Tavrel/platform/Localization.h"
#include "Tavrel/platform/Async.h"
#include "Tavrel/platform/FileError.h"
#include "Tavrel/platform/OffThread.h"
#include "Tavrel/platform/SyncFolder.h"
#include "Tavrel/sync/DataChangedNotifier.h"
#include "Tavrel/sync/SyncFiles.h"
#include "Tavrel/sync/ZefraNetwork.h"

#include <algorithm>

namespace {

QString waitingText()
{
    return L("En attente du réseau. La synchronisation reprendra automatiquement.");
}

// Suspend stops timers, so no sleep lasts longer than this before the time
// left is read again from the continuous clock.
constexpr std::chrono::milliseconds longestSleep = std::chrono::seconds(60);

QString describe(std::exception_ptr error)
{
    try {
        std::rethrow_exception(error);
    } catch (const BridgeError &failure) {
        return failure.message();
    } catch (const FileError &failure) {
        return failure.description();
    } catch (const std::exception &failure) {
        return QString::fromUtf8(failure.what());
    }
}

// Waits until `idle` holds, looking again every `pause`; past `deadline` the
// reset is refused. Returns at once, with no turn of the event loop, when
// `idle` already holds.
template <typename Idle>
QCoro::Task<void> idleBefore(Idle idle, std::chrono::steady_clock::time_point deadline, std::chrono::milliseconds pause)
{
    while (!idle()) {
        if (std::chrono::steady_clock::now() >= deadline)
            throw BridgeError(L("La synchronisation est encore occupée. Veuillez réessayer."));
        co_await Async::delay(pause, Cancellation::Token());
    }
}

} // namespace

void FolderSync::attach(AssistantStore *store)
{
    if (m_store || !store)
        return;
    // A library still loading holds only a part of itself: taken once whole.
    if (store->loading()) {
        QPointer<AssistantStore> later(store);
        store->untilLoaded(this, [this, later] {
            if (later)
                attach(later);
        });
        return;
    }
    m_store = store;
    store->setRemovalKeeper([this, alive = std::weak_ptr<bool>(m_alive)](const AssistantStore::Removals &removals) {
        if (alive.expired())
            return std::function<void()>();
        QList<std::pair<QString, QUuid>> removed;
        for (const QUuid &id : removals.conversations)
            removed.append({QStringLiteral("conversation"), id});
        for (const QUuid &id : removals.projects)
            removed.append({QStringLiteral("project"), id});
        for (const QUuid &id : removals.agents)
            removed.append({QStringLiteral("agent"), id});
        return keepDeletions(removed);
    });
    // Taken once the state file is in, from encodings made on a worker, of
    // the conversations as they are now.
    m_attachedConversations = store->conversations();
    m_attachedGeneration = store->generation();
    prepareFirstCapture();
    // Captured on a worker: an import of thousands of conversations would
    // hold the window while they are encoded.
    m_observer = connect(&DataChangedNotifier::instance(), &DataChangedNotifier::zefraDataChanged, this, [this] {
        requestCapture();
    });
    if (m_enabled)
        setEnabled(true);
}

void FolderSync::setEnabled(bool on)
{
    if (m_setup) {
        m_setup->cancel();
        m_setup.reset();
    }
    setConnecting(false);
    const int revision = ++m_setupRevision;
    storeEnabled(on);
    if (!on) {
        stop();
        setStatus(m_notice);
        return;
    }
    m_network->watch();
    // Not yet heard is not offline: the first report carries on from here.
    if (!m_network->reported()) {
        setStatus(m_notice);
        return;
    }
    if (!m_networkOnline) {
        setStatus(waitingText());
        return;
    }
    if (m_folder) {
        start(true);
        return;
    }
    setConnecting(true);
    setStatus(m_notice);
    m_setup = std::make_shared<Cancellation>();
    m_setupRunning = std::make_shared<bool>(true);
    Async::detach(runSetup(revision, m_setup, m_setupRunning));
}

QCoro::Task<void> FolderSync::runSetup(int revision, std::shared_ptr<Cancellation> cancellation,
                                       std::shared_ptr<bool> running)
{
    const std::weak_ptr<bool> alive = m_alive;
    // The lookup may block on a slow mount; it always runs to its end, and
    // holds what it reads: the engine and its folder layer may be gone by then.
    SyncFolder::Lookup lookup = m_syncFolder->lookup();
    std::exception_ptr failure;
    std::optional<QString> found;
    try {
        // Named: g++ 12 destroys temporaries of a co_await expression twice.
        QCoro::Task<std::optional<QString>> looking = OffThread::run(std::move(lookup));
        found = co_await std::move(looking);
    } catch (...) {
        failure = std::current_exception();
    }
    *running = false;
    if (alive.expired())
        co_return;
    if (!cancellation->isCancelled()) {
        if (!failure && m_enabled) {
            if (!found) {
                failure = std::make_exception_ptr(BridgeError(L("Choisissez d’abord un dossier de synchronisation.")));
            } else {
                m_folder = found;
                m_published.reset();
                Q_EMIT changed();
                start(true);
            }
        }
        if (failure && revision == m_setupRevision) {
            storeEnabled(false);
            setStatus(describe(failure));
        }
    }
    if (revision == m_setupRevision)
        setConnecting(false);
}

void FolderSync::start(bool resetCadence)
{
    if (!m_folder || !m_enabled || !m_networkOnline)
        return;
    stop();
    if (resetCadence)
        m_cadence = ZefraSyncCadence(m_continuousClock());
    m_timer = std::make_shared<Cancellation>();
    Async::detach(attemptLoop(m_timer));
}

QCoro::Task<void> FolderSync::attemptLoop(std::shared_ptr<Cancellation> cancellation)
{
    const std::weak_ptr<bool> alive = m_alive;
    const Cancellation::Token token = cancellation->token();
    while (!token.isCancelled() && !alive.expired()) {
        const auto delay = std::min(m_cadence.delay(m_continuousClock()), longestSleep);
        try {
            co_await Async::delay(delay, token);
        } catch (const CancellationError &) {
            co_return;
        }
        if (alive.expired() || token.isCancelled())
            co_return;
        // Only a due attempt runs a pass; an early wake (the sleep is capped)
        // just measures again.
        if (m_continuousClock() < m_cadence.nextAttempt)
            continue;
        co_await synchronizeWith(false, token);
    }
}

void FolderSync::stop()
{
    if (m_timer) {
        m_timer->cancel();
        m_timer.reset();
    }
}

void FolderSync::networkChanged(bool online)
{
    // Only distinct values count.
    if (m_lastNetworkValue == online)
        return;
    m_lastNetworkValue = online;
    m_networkOnline = online;
    ++m_networkRevision;
    if (!m_enabled)
        return;
    if (online && !m_folder) {
        setEnabled(true);
    } else if (online) {
        setStatus(m_notice);
        start(false);
    } else {
        stop();
        if (m_setup)
            m_setup->cancel();
        setStatus(waitingText());
    }
}

void FolderSync::accountChanged()
{
    if (m_syncFolder->chosen())
        m_network->watch();
    setEnabled(false);
    m_folder.reset();
    setStatus(L("Le dossier de synchronisation a changé. Réactivez la synchronisation pour le dossier souhaité."));
}

QCoro::Task<QStringList> FolderSync::prepareForReset(bool publish)
{
    const bool wasEnabled = m_enabled;
    storeEnabled(false);
    stop();
    const auto deadline = std::chrono::steady_clock::now() + m_resetDeadline;
    if (m_setup) {
        m_setup->cancel();
        // The set-up ends once its lookup returns.
        const std::shared_ptr<bool> running = m_setupRunning;
        QCoro::Task<void> setupEnded =
            idleBefore([running] { return !running || !*running; }, deadline, std::chrono::milliseconds(50));
        co_await std::move(setupEnded);
        m_setup.reset();
    }
    QCoro::Task<void> passEnded = idleBefore([this] { return !m_busy; }, deadline, std::chrono::milliseconds(50));
    co_await std::move(passEnded);
    if (publish && wasEnabled && canPublishForReset()) {
        const std::weak_ptr<bool> alive = m_alive;
        QCoro::Task<void> publishing = publishForReset(deadline);
        try {
            co_await std::move(publishing);
        } catch (...) {
            // The retry must publish too: erasing without it would roll the
            // other computers back to this computer's last pass.
            if (!alive.expired())
                storeEnabled(true);
            throw;
        }
    }
    // The reset erases the state file: no write of it may land afterwards.
    // Nothing runs between the last check and freezing the captures.
    QCoro::Task<void> stateWritten =
        idleBefore([this] { return m_stateWriter.idle(); }, deadline, std::chrono::milliseconds(10));
    co_await std::move(stateWritten);
    disconnect(m_observer);
    m_applying = true;
    QStringList folders;
    if (m_folder)
        folders.append(*m_folder);
    if (m_legacyFolder)
        folders.append(*m_legacyFolder);
    co_return folders;
}

bool FolderSync::canPublishForReset() const
{
    return m_folder && m_networkOnline && m_ready && m_store;
}

QCoro::Task<void> FolderSync::publishForReset(std::chrono::steady_clock::time_point deadline)
{
    // This computer's file takes the library as it is, at the clocks of its
    // changes: once the state file is gone, its items go out again at clock 1
    // and the versions in the sync folder win. No merge: nothing received
    // could reach the library any more.
    const std::weak_ptr<bool> alive = m_alive;
    const bool captured = co_await untilCaptured();
    if (!captured || alive.expired())
        co_return;
    if (!captureLocal())
        throw BridgeError(clockSpentText());
    const QString path = *m_folder + QLatin1Char('/') + SyncFiles::fileName(m_peer);
    const std::shared_ptr<SyncEnvelopeEncoder> encoder = m_folderEncoder;
    const QList<SyncRecord> records = leaving(m_records);
    QCoro::Task<void> writing =
        OffThread::run([encoder, records, path] { SyncFiles::write(encoder->encode(records), path); });
    // Past the deadline the write still ends on its worker; only the wait stops.
    QCoro::Task<void> written =
        idleBefore([&writing] { return writing.isReady(); }, deadline, std::chrono::milliseconds(10));
    co_await std::move(written);
    co_await std::move(writing);
    m_published.reset();
}
