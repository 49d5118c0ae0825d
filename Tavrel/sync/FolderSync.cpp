/*
 * Builds the sync engine from its environment, restores its switches, peer identifier and last
 * success from the preferences, and takes it down again. The constructor reads the preferences
 * first, then starts loading the state file, and last connects the writer, quit, folder and
 * network signals that drive later work. The setters write their member, and the preference where
 * there is one, before they emit changed(), so a slot reads the new value.
 */
#include "Tavrel/sync/FolderSync.h"

#include "Tavrel/platform/Localization.h"
#include "Tavrel/library/RecordJson.h"
#include "Tavrel/platform/AtomicFile.h"
#include "Tavrel/platform/DataPaths.h"
#include "Tavrel/platform/Preferences.h"
#include "Tavrel/platform/SyncFolder.h"
#include "Tavrel/store/AssistantStore.h"
#include "Tavrel/sync/SyncCodec.h"
#include "Tavrel/sync/SyncDeletionJournal.h"
#include "Tavrel/sync/SyncEnvelope.h"
#include "Tavrel/sync/ZefraNetwork.h"
#include "Tavrel/sync/SyncFiles.h"
#include "Tavrel/usage/UsageJournal.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QTimer>
#include <QUuid>

#include <algorithm>

namespace {

// These strings are the stored form: with another one the engine misses what earlier runs wrote,
// and a new peer key would give this computer a new identifier.
const QString enabledKey = QStringLiteral("cloudEnabled");
const QString includePreferencesKey = QStringLiteral("cloudIncludePreferences");
const QString includeUsageKey = QStringLiteral("cloudIncludeUsage");
const QString lastSuccessKey = QStringLiteral("cloudLastSuccessfulSync");
const QString peerKey = QStringLiteral("cloudPeer");
const QString bookmarkKey = QStringLiteral("cloudFolderBookmark");

qint64 systemMilliseconds()
{
    return QDateTime::currentMSecsSinceEpoch();
}

} // namespace

// Members are initialised in the header's declaration order, so m_file must stay declared before
// m_deletions and m_stateWriter, and m_continuousClock before m_cadence, which are built from
// them.
FolderSync::FolderSync(Environment environment, QObject *parent)
    : QObject(parent), m_preferences(environment.preferences ? *environment.preferences : Preferences::standard()),
      m_file(environment.stateFile.isEmpty() ? DataPaths::dataFolder() + QStringLiteral("/sync-state.json")
                                             : environment.stateFile),
      m_syncFolder(environment.folder), m_usageEvents(std::move(environment.usageEvents)),
      m_mergeUsage(std::move(environment.mergeUsage)), m_usageLoaded(std::move(environment.usageLoaded)),
      m_untilUsageLoaded(std::move(environment.untilUsageLoaded)), m_usageWritten(std::move(environment.usageWritten)),
      m_usageJournal(environment.usageJournal),
      m_network(environment.network ? environment.network : &ZefraNetwork::shared()),
      m_wallClock(environment.wallClock ? std::move(environment.wallClock) : systemMilliseconds),
      m_fetch(environment.fetch ? std::move(environment.fetch)
                                : [](const QString &folder, const Cancellation::Token &token, qint64 acceptedUpTo) {
                                      return SyncFiles::fetch(folder, token, {}, acceptedUpTo);
                                  }),
      m_continuousClock(environment.continuousClock ? std::move(environment.continuousClock)
                                                    : ZefraSyncCadence::continuousNow),
      m_deletions(std::make_shared<SyncDeletionJournal>(SyncDeletionJournal::besideStateFile(m_file))),
      m_stateWriter(m_file), m_cadence(m_continuousClock())
{
    // The usage load check and the wait for it come as a pair or not at all.
    Q_ASSERT(m_syncFolder && m_usageEvents && m_mergeUsage && bool(m_usageLoaded) == bool(m_untilUsageLoaded));
    m_lastSuccessfulSync = m_preferences.number(lastSuccessKey);

    // A stored identifier is used as it is; either way it is written back so
    // it stays for as long as the preferences do.
    m_peer = m_preferences.string(peerKey).value_or(RecordJson::uuidText(QUuid::createUuid()));
    m_preferences.set(peerKey, m_peer);

    // Going through the setters writes the default back: a missing preference is stored as true.
    setIncludePreferences(m_preferences.boolean(includePreferencesKey).value_or(true));
    setIncludeUsage(m_preferences.boolean(includeUsageKey).value_or(true));
    if (const auto legacy = m_preferences.string(bookmarkKey); legacy && !legacy->isEmpty())
        m_legacyFolder = legacy;
    m_enabled = m_preferences.boolValue(enabledKey);
    // A deletion kept in the journal goes once the state file holds it.
    m_stateWriter.setOnDisk([journal = m_deletions](const QList<SyncRecord> &records) { journal->dropHeldBy(records); });
    // The state file may be as large as the library: read on a worker, with
    // the legacy folder's check.
    loadState();

    // A size above zero wins over `written`: with false and a positive size the status gives the
    // size sentence. A plain success leaves the status as it is.
    connect(&m_stateWriter, &SyncStateWriter::finished, this, [this](bool written, qint64 oversized) {
        if (oversized > 0)
            setStatus(tooLargeText(oversized));
        else if (!written)
            setStatus(L("La synchronisation n’a pas pu être enregistrée."));
    });
    // Without an application object there is no quit signal, and the destructor alone settles the
    // captures.
    if (QCoreApplication *application = QCoreApplication::instance())
        connect(application, &QCoreApplication::aboutToQuit, this, &FolderSync::settleCaptures);
    // Queued, so accountChanged() runs from the event loop, once the code that emitted the signal
    // has returned.
    connect(m_syncFolder, &SyncFolder::changed, this, &FolderSync::accountChanged, Qt::QueuedConnection);
    connect(m_network, &ZefraNetwork::onlineChanged, this, &FolderSync::networkChanged);
    // An engine that is off with no folder chosen never reads the network.
    if (m_enabled || m_syncFolder->chosen())
        m_network->watch();
    // A network already online may emit no change, so the first call is posted here. It runs after
    // construction and asks online() again, since the answer may differ by then.
    if (m_network->online())
        QMetaObject::invokeMethod(
            this, [this] { networkChanged(m_network->online()); }, Qt::QueuedConnection);
}

FolderSync::~FolderSync()
{
    // The store can outlive the engine, so its removal keeper is emptied; the QPointer is null if
    // the store went first.
    if (m_store)
        m_store->setRemovalKeeper({});
    // Comes before m_alive turns false and the members go: it still takes the worker's capture and
    // writes the state file.
    settleCaptures();
    *m_alive = false;
    if (m_timer)
        m_timer->cancel();
    if (m_setup)
        m_setup->cancel();
    if (m_pass)
        m_pass->cancel();
}

QString FolderSync::deletionJournalFile() const
{
    return m_deletions->path();
}

// Emits changed() even for an equal value, so a directly connected slot that calls this again
// would recurse.
void FolderSync::setIncludePreferences(bool include)
{
    m_includePreferences = include;
    m_preferences.set(includePreferencesKey, include);
    Q_EMIT changed();
}

void FolderSync::setIncludeUsage(bool include)
{
    m_includeUsage = include;
    m_preferences.set(includeUsageKey, include);
    Q_EMIT changed();
}

// Static, so a worker can call it without touching the engine; `folder` must live until it
// returns.
std::optional<QString> FolderSync::nativeFolder(SyncFolder &folder)
{
    return folder.nativeFolder();
}

void FolderSync::setStatus(std::optional<QString> status)
{
    m_status = std::move(status);
    Q_EMIT changed();
}

void FolderSync::setBusy(bool busy)
{
    m_busy = busy;
    // The heap is trimmed after the pass, not in it (see the writer).
    m_stateWriter.holdMemoryRelease(busy);
    Q_EMIT changed();
}

void FolderSync::setConnecting(bool connecting)
{
    m_connecting = connecting;
    Q_EMIT changed();
}

// Only records the switch; it starts or stops nothing itself.
void FolderSync::storeEnabled(bool enabled)
{
    m_enabled = enabled;
    m_preferences.set(enabledKey, enabled);
    Q_EMIT changed();
}
