/*
 * Holds the conversations, projects and agents in memory with the state of the composer,
 * connections and settings, and hands snapshots of the library to a saver that writes
 * library.json. Changes to the three record lists pass through recordChange(), which raises
 * m_generation and notes the ids touched. save() compares that count with the generations saved
 * and handed over, and so skips or joins writes. Construction resolves the services, loads the
 * library or starts waiting for it, then settles the selection and the engine. While the library
 * loads, saves wait until it is in.
 */
#include "Tavrel/store/AssistantStore.h"

#include "Tavrel/platform/DamagedFile.h"

#include "Tavrel/codex/BridgeJob.h"
#include "Tavrel/engines/LocalModelOptions.h"
#include "Tavrel/platform/AppLanguage.h"
#include "Tavrel/library/BehaviorPreset.h"
#include "Tavrel/library/LibraryPreload.h"
#include "Tavrel/library/UnansweredReplies.h"
#include "Tavrel/library/LibraryReader.h"
#include "Tavrel/library/LibrarySaver.h"
#include "Tavrel/platform/Localization.h"
#include "Tavrel/platform/AtomicFile.h"
#include "Tavrel/platform/DataPaths.h"
#include "Tavrel/platform/ModelAvailability.h"
#include "Tavrel/platform/Preferences.h"
#include "Tavrel/platform/StartupTrace.h"
#include "Tavrel/services/TavrelWakeLock.h"
#include "Tavrel/sync/DataChangedNotifier.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QPointer>

#include <QCoroFuture>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <malloc.h>
#include <sys/stat.h>

namespace {

// Does not own the store. The QPointer turns null when the store is destroyed, so shared() then
// returns null rather than a dangling pointer.
QPointer<AssistantStore> &sharedStore()
{
    static QPointer<AssistantStore> store;
    return store;
}

// The two known error types carry a description of their own; for others the text of what() is
// read as UTF-8.
QString describe(const std::exception &error)
{
    if (const auto *file = dynamic_cast<const FileError *>(&error))
        return file->description();
    if (const auto *decoding = dynamic_cast<const DecodingError *>(&error))
        return decoding->description();
    return QString::fromUtf8(error.what());
}

// Decides which conversations settleSelection() may select: one in the trash or the archive does
// not count.
bool isVisible(const Conversation &conversation)
{
    return !conversation.isTrashed() && !conversation.isArchived();
}

} // namespace

// --- Construction ---

AssistantStore::AssistantStore(QObject *parent) : AssistantStore(Environment(), parent) {}

AssistantStore::AssistantStore(Environment environment, QObject *parent)
    : QObject(parent), m_environment(std::move(environment))
{
    // A service left null in the environment falls back to the shared one. They are settled first
    // because the steps below read them.
    m_preferences = m_environment.preferences ? m_environment.preferences : &Preferences::standard();
    m_availability = m_environment.availability ? m_environment.availability : &ModelAvailability::system();
    m_wakeLock = m_environment.wakeLock ? m_environment.wakeLock : &TavrelWakeLock::shared();
    m_availabilityText = L("Vérification du modèle…");

    // The interface language and the work folder start from the standard preferences.
    const QString language =
        Preferences::standard().stringValue(QStringLiteral("interfaceLanguage"), QStringLiteral("auto"));
    // A stored value that is not one of the choices shows the language in
    // effect; the stored value itself is left as it is.
    m_interfaceLanguage = language == QLatin1String("auto") || AppLanguage::supported().contains(language)
                              ? language
                              : AppLanguage::current();
    if (const auto folder = Preferences::standard().string(QStringLiteral("workFolder")))
        m_workFolder = *folder;

    migrateInstructions();
    // The guardrail marker comes first, so a choice made under the current
    // scheme survives the restart.
    LocalModelOptions::applyGuardrailMarker(preferences());
    m_permissive = LocalModelOptions::sensitiveTransformations(preferences());
    m_temperature = preferences().number(QStringLiteral("temperature")).value_or(0.6);

    // cleanPath() also drops a trailing slash, which loadEarlierLibrary() relies on: the parent of
    // "/data/x" is "/data", while QFileInfo would give "/data/x" for "/data/x/".
    m_dataFolder =
        m_environment.storageFolder.isEmpty() ? DataPaths::dataFolder() : QDir::cleanPath(m_environment.storageFolder);
    m_historyPath = m_dataFolder + QStringLiteral("/library.json");
    // Made before the library is loaded, since settleSelection() may already call save().
    m_saver =
        std::make_unique<LibrarySaver>(m_dataFolder, m_historyPath, [this](std::exception_ptr error, bool synchronize) {
            reportSave(error, synchronize);
        });
    // When beginLoading() returns true, the store holds a placeholder conversation and
    // takeLoadedLibrary() makes the two calls below later. It returns false when the decode has
    // finished or was never started, and the library is then read here.
    if (!(m_environment.libraryWhenLoaded && beginLoading())) {
        loadLibrary();
        settleSelection();
    }
    readSettings();
    readConnections();

    // The engine follows the selected conversation, so this comes after the selection is settled;
    // a conversation without an engine gets "apple".
    if (const Conversation *conversation = selected()) {
        m_engine = conversation->engine.value_or(QStringLiteral("apple"));
        m_selectedAgentID = conversation->agentID;
    }
    connect(m_availability, &ModelAvailability::statusChanged, this, [this] {
        applyAvailability();
        // Makes the choice the constructor put off, at the first status that is no longer
        // "checking". The flag is cleared first, so later changes of status do not choose again.
        if (m_engineSettlePending && m_availability->status() != ModelAvailability::Status::checking) {
            m_engineSettlePending = false;
            settleEngine();
        }
    });
    connect(m_availability, &ModelAvailability::checkFinished, this, [this] { releaseHeldSend(); });
    refreshAvailability();
    // Looked at after refreshAvailability(), which may have started a check. While one runs its
    // outcome is unknown, so the choice of engine is left to the statusChanged handler above.
    if (m_availability->status() == ModelAvailability::Status::checking)
        m_engineSettlePending = true;
    else
        settleEngine();
}

// Cancels the background loops and gives up the wake lock. The name passed to the lock must be
// spelled exactly as in updateWakeLock(), or the hold taken there would stay.
AssistantStore::~AssistantStore()
{
    // The periodic loops would otherwise sleep out their whole period first.
    if (m_scheduleTask)
        m_scheduleTask->cancel();
    if (m_quotaTask)
        m_quotaTask->cancel();
    if (m_foldTask)
        m_foldTask->cancel();
    // The wake lock outlives the store; its hold must not.
    if (!m_runningIDs.isEmpty())
        m_wakeLock->setActive(false,
                              QStringLiteral("conversations-") + m_wakeLockID.toString(QUuid::WithoutBraces).toUpper());
}

AssistantStore *AssistantStore::shared()
{
    return sharedStore().data();
}

void AssistantStore::setShared(AssistantStore *store)
{
    sharedStore() = store;
}

// The text depends on the current language, so the result can differ between two calls.
QString AssistantStore::defaultInstructions()
{
    return BehaviorPreset::instructions(AppLanguage::current());
}

// Only makes the conversation: the caller puts it in the list and records the change.
Conversation AssistantStore::newAutomaticConversation()
{
    Conversation conversation;
    conversation.automaticEngine = true;
    return conversation;
}

// Brings the stored instructions up to date in two steps. Below personality version 4 the user's
// text moves to "previousInstructions" and the current default takes its place; after that, a
// stored text that equals an earlier default is replaced too. The version written is 4 in the
// first step and 5 in the second.
void AssistantStore::migrateInstructions()
{
    Preferences &prefs = preferences();
    m_globalContext = prefs.stringValue(QStringLiteral("globalContext"));
    m_instructions = prefs.string(QStringLiteral("instructions")).value_or(defaultInstructions());

    // A missing version reads as 0, so new preferences take this path as well; they have no
    // instructions stored, and no "previousInstructions" is written.
    if (prefs.intValue(QStringLiteral("personalityVersion"), 0) < 4) {
        QJsonObject changes{{QStringLiteral("instructions"), defaultInstructions()},
                            {QStringLiteral("personalityVersion"), 4}};
        if (const auto previous = prefs.string(QStringLiteral("instructions")))
            changes.insert(QStringLiteral("previousInstructions"), *previous);
        m_instructions = defaultInstructions();
        prefs.update(changes);
    }
    // Instructions equal to an earlier default follow the current default.
    const auto stored = prefs.string(QStringLiteral("instructions"));
    // The stored text was read again after the step above, so this tests what is stored now, not
    // the text just replaced.
    if (stored && BehaviorPreset::isPreviousDefault(*stored)) {
        m_instructions = defaultInstructions();
        prefs.update(
            QJsonObject{{QStringLiteral("instructions"), m_instructions}, {QStringLiteral("personalityVersion"), 5}});
    }
}

// Fills the three lists from the library decoded ahead, or else from the file. A failed read
// empties them and moves the file aside, and the earlier files are tried only when no library
// existed or the unreadable one was moved. Runs in the constructor, or from takeLoadedLibrary()
// once a decode under way has landed.
void AssistantStore::loadLibrary()
{
    bool libraryExisted = false;
    bool preloadedLibrary = false;
    try {
        AtomicFile::ensureFolder(m_dataFolder, 0700);
        // Decoded ahead while the application started, when it was.
        StartupTrace::mark("store: take");
        std::optional<Library> preloaded = LibraryPreload::take(m_historyPath);
        StartupTrace::mark("store: taken");
        preloadedLibrary = preloaded.has_value();
        std::optional<QByteArray> bytes;
        if (!preloaded)
            bytes = AtomicFile::readCapped(m_historyPath, LibraryPreload::fileCap);
        if (preloaded || bytes) {
            // Set before decoding: if decode() throws, this stays true and keeps the earlier files
            // out, unless the handler below moves the file aside.
            libraryExisted = true;
            Library library = preloaded ? std::move(*preloaded) : Library::decode(*bytes);
            m_conversations = std::move(library.conversations);
            m_projects = std::move(library.projects);
            m_agents = library.agents.value_or(QList<AgentConfig>());
            // A file of a version without agents gets its empty list at the next write.
            if (!library.agents) {
                // Names no agent but counts as a reorder, which is enough for recordChange() to
                // raise the generation and make a write due.
                const Touched fileOnly{{}, true};
                recordChange(&AssistantStore::agentsChanged, &fileOnly);
            }
        }
    } catch (const std::exception &error) {
        // Nothing of a failed read stays in memory, whichever step threw.
        m_conversations.clear();
        m_projects.clear();
        m_agents.clear();
        const QString reason = describe(error);
        QString message = L("Impossible de lire l’historique local : %@", reason);
        if (AtomicFile::exists(m_historyPath)) {
            // Keep the user's bytes: a later save must never replace them.
            if (moveUnreadableLibraryAside())
                libraryExisted = false;
        }
        // moveUnreadableLibraryAside() leaves its own sentence in m_errorMessage, starting with a
        // space, and it is joined to the reason here.
        m_errorMessage = message + m_errorMessage.value_or(QString());
    }
    // The earlier files only seed a library that never existed; a library
    // the user emptied stays empty.
    if (!libraryExisted && m_conversations.isEmpty()) {
        loadEarlierLibrary();
        // The file does not hold what came from the earlier ones yet.
        if (!m_conversations.isEmpty())
            recordChange(&AssistantStore::conversationsChanged, nullptr);
    }
    // Nothing answers yet (the preload dropped its own on its threads).
    if (!preloadedLibrary) {
        for (Conversation &conversation : m_conversations)
            UnansweredReplies::dropFrom(conversation);
    }
    // The reader's buffers are as large as the file: give their pages back
    // rather than keep them for the rest of the session (the preload gave
    // back its own).
    if (!preloadedLibrary) {
        LibraryReader::releaseMemory();
        ::malloc_trim(0);
    }
}

// Returns true when the path is free for a new library, which includes a file that had already
// gone, and false when the unreadable file is still there.
bool AssistantStore::moveUnreadableLibraryAside()
{
    QString aside;
    try {
        aside = DamagedFile::moveAside(m_historyPath);
    } catch (const FileError &error) {
        // While this is set, save() reports it and writes nothing, so the unreadable file keeps
        // its content.
        m_saveRefusal = L("le fichier illisible n’a pas pu être mis de côté (%@)", error.description());
        m_errorMessage = QLatin1Char(' ') + L("Il ne sera pas remplacé tant qu’il n’aura pas été déplacé.");
        return false;
    }
    // A file already gone leaves nothing to keep and nothing to name.
    if (!aside.isEmpty())
        m_errorMessage =
            QLatin1Char(' ') + L("Le fichier a été conservé sous le nom « %@ ».", QFileInfo(aside).fileName());
    return true;
}

// Looks in two folders beside the data folder, and the first that yields conversations wins. The
// first holds a whole library, of which conversations and projects are taken; the second holds
// only an array of conversations. Projects from the first stay even when it has no conversations
// and the second is tried.
void AssistantStore::loadEarlierLibrary()
{
    const QString parent = QFileInfo(m_dataFolder).absolutePath();
    try {
        if (const auto bytes =
                AtomicFile::readCapped(parent + QStringLiteral("/Holvaner/library.json"), LibraryPreload::fileCap)) {
            Library earlier = Library::decode(*bytes);
            m_conversations = std::move(earlier.conversations);
            m_projects = std::move(earlier.projects);
        }
    } catch (const std::exception &) {
        // An earlier file that cannot be read is simply not taken.
    }
    if (!m_conversations.isEmpty())
        return;
    try {
        if (const auto bytes =
                AtomicFile::readCapped(parent + QStringLiteral("/Ostrand/conversations.json"), LibraryPreload::fileCap))
            m_conversations = Library::decodeConversationArray(*bytes);
    } catch (const std::exception &) {
    }
}

// Leaves the store with at least one conversation that is neither trashed nor archived, and
// selects the first such in list order. Conversations added on the way are recorded as changes, so
// the next save writes them.
void AssistantStore::settleSelection()
{
    // Nobody listens yet: the changes are counted, not announced.
    auto add = [this](bool first) {
        // The id is copied into `touched` before the conversation is moved into the list.
        Conversation added = newAutomaticConversation();
        const Touched touched{{added.id}, true};
        if (first)
            m_conversations.prepend(std::move(added));
        else
            m_conversations.append(std::move(added));
        recordChange(&AssistantStore::conversationsChanged, &touched);
    };
    if (m_conversations.isEmpty())
        add(false);

    // Done once per set of preferences, as the version is then stored as 4: puts an empty
    // conversation at the top unless the list already has one.
    if (preferences().intValue(QStringLiteral("interfaceVersion"), 0) < 4) {
        const bool hasEmpty = std::any_of(m_conversations.cbegin(), m_conversations.cend(),
                                          [](const Conversation &c) { return c.messages.isEmpty(); });
        if (!hasEmpty)
            add(true);
        preferences().set(QStringLiteral("interfaceVersion"), 4);
    }

    const auto visible = std::find_if(m_conversations.cbegin(), m_conversations.cend(), isVisible);
    if (visible != m_conversations.cend()) {
        m_selectedID = visible->id;
        return;
    }
    // Reached when every conversation is trashed or archived. With two trashed and one archived, a
    // fourth goes to the front, which is why first() is the one to select.
    add(true);
    m_selectedID = m_conversations.first().id;
    // takeLoadedLibrary() clears m_loading before it comes here, so this save is not put off
    // again.
    save(true);
}

// A setting that was never stored takes its default: computer actions and notifications are on
// when absent.
void AssistantStore::readSettings()
{
    Preferences &prefs = preferences();
    m_computerActions = prefs.boolean(QStringLiteral("macActions")).value_or(true);
    m_workFolder = prefs.string(QStringLiteral("workFolder"));
    m_gptModel = prefs.string(QStringLiteral("gptModel")).value_or(QStringLiteral("chat-latest"));
    m_notifications = prefs.boolean(QStringLiteral("notifications")).value_or(true);

    m_providerModels.clear();
    // The map is taken whole or not at all. One value that is not text, as in {"claude": "a",
    // "gemini": 3}, stops the loop and leaves m_providerModels empty.
    if (const auto models = prefs.object(QStringLiteral("providerModels"))) {
        QMap<QString, QString> parsed;
        bool allText = true;
        for (auto it = models->constBegin(); it != models->constEnd() && allText; ++it) {
            allText = it.value().isString();
            parsed.insert(it.key(), it.value().toString());
        }
        if (allText)
            m_providerModels = std::move(parsed);
    }
}

// A credential check supplied by the environment replaces the default lookup entirely; the two are
// not combined.
bool AssistantStore::hasCredential(AIEngine engine) const
{
    return m_environment.credentials ? m_environment.credentials(engine) : ProviderAccess::hasDefaultCredential(engine);
}

// A service counts as connected when its stored flag is set and its credential is present. For
// Codex the result is also written back, so a flag without a credential becomes false in the
// preferences.
void AssistantStore::readConnections()
{
    Preferences &prefs = preferences();
    m_codexConnected = prefs.boolValue(QStringLiteral("codexConnected"), false) && hasCredential(AIEngine::codex);
    // Written only when it changes, and not on this thread: the store is made
    // before the first window, whose start would wait on the file; reads see
    // the value at once.
    if (prefs.boolean(QStringLiteral("codexConnected")) != std::optional<bool>(m_codexConnected))
        prefs.updateInBackground({{QStringLiteral("codexConnected"), m_codexConnected}});
    // For these services the stored flag is left as it is. One that is set without a credential
    // stays unconnected in memory, and credentialsChanged() can still connect it when the
    // credential appears.
    m_gptConnected = prefs.boolValue(QStringLiteral("gptConnected"), false) && hasCredential(AIEngine::gpt);
    for (AIEngine engine : {AIEngine(AIEngine::claude), AIEngine(AIEngine::gemini), AIEngine(AIEngine::deepseek)}) {
        if (prefs.boolValue(engine.rawValue() + QStringLiteral("Connected"), false) && hasCredential(engine))
            m_connectedProviders.insert(engine.rawValue());
    }
}

// Connects the services whose flag was set while their credential was missing. It only adds: a
// credential that has gone disconnects nothing here, and Codex is not looked at.
void AssistantStore::credentialsChanged()
{
    Preferences &prefs = preferences();
    auto wanted = [&](AIEngine engine) {
        return prefs.boolValue(engine.rawValue() + QStringLiteral("Connected"), false) && hasCredential(engine);
    };
    bool changed = false;
    if (!m_gptConnected && wanted(AIEngine::gpt)) {
        m_gptConnected = true;
        changed = true;
    }
    for (AIEngine engine : {AIEngine(AIEngine::claude), AIEngine(AIEngine::gemini), AIEngine(AIEngine::deepseek)}) {
        if (!m_connectedProviders.contains(engine.rawValue()) && wanted(engine)) {
            m_connectedProviders.insert(engine.rawValue());
            changed = true;
        }
    }
    // One announcement covers all the services that came in, and none is made when nothing
    // changed.
    if (changed)
        announce(&AssistantStore::connectionsChanged);
}

// Keeps the current engine while it is connected. Otherwise takes the first available one and
// clears the selected agent; with none available, both stay as they are.
void AssistantStore::settleEngine()
{
    if (isConnected(m_engine))
        return;
    const QList<AIEngine> engines = availableEngines();
    if (engines.isEmpty())
        return;
    setEngine(engines.first().rawValue());
    setSelectedAgentID(std::nullopt);
}

// --- Saving ---

void AssistantStore::save(bool synchronize)
{
    save(synchronize, {});
}

// The checks go from "may not write" to "need not write", and only then is a snapshot handed over.
// With m_generation at 7: a saved generation of 7 means the file is current, a handed generation
// of 7 with the saver busy means a write under way already holds it, and anything else starts a
// write.
void AssistantStore::save(bool synchronize, std::function<void(bool written)> then)
{
    if (m_resetting)
        return;
    // While loading, memory holds only a part of what the file holds.
    if (m_loading) {
        // Starts again from the top once the library is in, so the checks below see the generation
        // of the loaded library and not that of the placeholder.
        untilLoaded(this,
                    [this, synchronize, then = std::move(then)]() mutable { save(synchronize, std::move(then)); });
        return;
    }
    if (m_saveRefusal) {
        setErrorMessage(L("L’historique n’a pas pu être sauvegardé : %@", *m_saveRefusal));
        return;
    }
    // A large library takes seconds to write: never for a state the file
    // already holds, nor twice for one a write under way holds.
    if (m_generation == m_savedGeneration) {
        // Queued rather than called, so `then` runs after save() has returned. The call is dropped
        // if the store goes first.
        if (then)
            QMetaObject::invokeMethod(this, [then = std::move(then)] { then(true); }, Qt::QueuedConnection);
        return;
    }
    // busy() is needed because m_handedGeneration keeps its value after a failed write: without
    // it, a new attempt at the same generation would wait for a write that has already ended.
    if (m_generation == m_handedGeneration && m_saver->busy()) {
        // Should that write fail, this save is owed a write of its own, as
        // if it had not waited (a caller may have mended the cause since).
        QPointer<AssistantStore> self(this);
        m_waitingForWrite.append({m_generation, [self, synchronize, then = std::move(then)](bool written) {
                                      if (written) {
                                          if (then)
                                              then(true);
                                      } else if (self) {
                                          self->save(synchronize, then);
                                      }
                                  }});
        return;
    }
    // The records share their data: this copy costs little, and the worker
    // encodes and writes it while the interface goes on.
    Library snapshot;
    snapshot.conversations = m_conversations;
    snapshot.projects = m_projects;
    snapshot.agents = m_agents;
    // The generation the snapshot stands for. An edit during the write raises m_generation from 12
    // to 13, but only 12 is marked as saved at the end, so the next save still writes.
    const quint64 held = m_generation;
    m_handedGeneration = held;
    // The records this write removes, kept first where the keeper says.
    Removals removals = takeRemovals();
    // Stays empty when nothing was removed or no keeper is set.
    std::function<void()> keep;
    if (!removals.isEmpty() && m_removalKeeper)
        keep = m_removalKeeper(removals);
    QPointer<AssistantStore> self(this);
    m_saver->save(
        std::move(snapshot), synchronize,
        [self, held, removals = std::move(removals), then = std::move(then)](bool written) {
            // The removals go back before saveEnded(), because that may run a waiting save at
            // once, and its write has to take them along. `then` is called even when the store has
            // gone.
            if (self) {
                // Owed to the next write.
                if (!written)
                    self->restoreRemovals(removals);
                self->saveEnded(held, written);
            }
            if (then)
                then(written);
        },
        std::move(keep));
}

// Empties the three sets as it reads them, so a removal goes to one write only, unless
// restoreRemovals() gives it back.
AssistantStore::Removals AssistantStore::takeRemovals()
{
    Removals removals;
    removals.conversations = std::exchange(m_removedConversations, {}).values();
    removals.projects = std::exchange(m_removedProjects, {}).values();
    removals.agents = std::exchange(m_removedAgents, {}).values();
    return removals;
}

// Adds to the sets instead of replacing them, which keeps the removals recorded while the failed
// write ran.
void AssistantStore::restoreRemovals(const Removals &removals)
{
    for (const QUuid &id : removals.conversations)
        m_removedConversations.insert(id);
    for (const QUuid &id : removals.projects)
        m_removedProjects.insert(id);
    for (const QUuid &id : removals.agents)
        m_removedAgents.insert(id);
}

// Settles the write of generation `held`: marks it saved if it succeeded, then answers the saves
// that waited for that same generation. Those waiting for another generation stay in the list.
void AssistantStore::saveEnded(quint64 held, bool written)
{
    // A write that failed leaves the file at the generation it held before.
    if (written)
        m_savedGeneration = std::max(m_savedGeneration, held);
    // Taken out of m_waitingForWrite before any of them runs: a callback may call save(), which
    // can append to that list and would upset a loop still walking it.
    QList<std::function<void(bool)>> waiting;
    for (auto it = m_waitingForWrite.begin(); it != m_waitingForWrite.end();) {
        if (it->first == held) {
            waiting.append(std::move(it->second));
            it = m_waitingForWrite.erase(it);
        } else {
            ++it;
        }
    }
    for (const auto &then : std::as_const(waiting))
        then(written);
}

// The simpler form, for callers that want one set: the ids of the large batches are merged into
// changes.conversations, at the cost of copying them.
AssistantStore::Changes AssistantStore::changesSince(quint64 since) const
{
    QList<QList<QUuid>> large;
    Changes changes = changesSince(since, large);
    for (const QList<QUuid> &ids : std::as_const(large)) {
        changes.conversations.reserve(changes.conversations.size() + ids.size());
        for (const QUuid &id : ids)
            changes.conversations.insert(id);
    }
    return changes;
}

// Gives the ids changed after generation `since`; for 10, a record last changed at 10 is left out
// and one at 11 is in. Large batches go to `large` as shared lists and are not added to
// changes.conversations, so a caller needs both.
AssistantStore::Changes AssistantStore::changesSince(quint64 since, QList<QList<QUuid>> &large) const
{
    Changes changes;
    // An unnamed change after `since` may have touched any record, so the ids collected below are
    // then not the whole story.
    changes.everything = m_unnamedChange > since;
    auto collect = [since](const QHash<QUuid, quint64> &changed, QSet<QUuid> &into) {
        for (auto it = changed.constBegin(); it != changed.constEnd(); ++it) {
            if (it.value() > since)
                into.insert(it.key());
        }
    };
    collect(m_conversationChanges, changes.conversations);
    for (const auto &[generation, ids] : m_conversationBatches) {
        if (generation > since)
            large.append(ids);
    }
    collect(m_projectChanges, changes.projects);
    collect(m_agentChanges, changes.agents);
    return changes;
}

// Shows a failed write as the error message, or tells the notifier about a successful one when the
// save asked for it.
void AssistantStore::reportSave(std::exception_ptr error, bool synchronize)
{
    if (error) {
        QString reason;
        // Rethrown to get at its type, which describe() looks into. Something that is not a
        // std::exception leaves the reason empty.
        try {
            std::rethrow_exception(error);
        } catch (const std::exception &failure) {
            reason = describe(failure);
        } catch (...) {
        }
        setErrorMessage(L("L’historique n’a pas pu être sauvegardé : %@", reason));
        return;
    }
    // After the write: the sync engine captures from memory, and a failed
    // write has never told it anything.
    if (synchronize)
        DataChangedNotifier::post();
}

// Blocks the calling thread: first for a decode still under way, then until the saver is idle.
void AssistantStore::waitForSaves()
{
    // Saves asked for while loading are written once the library is in.
    finishLoading();
    m_saver->waitForIdle();
}

QCoro::Task<void> AssistantStore::savesFinished()
{
    if (m_loading) {
        QPointer<AssistantStore> self(this);
        // Saves asked for meanwhile reach the worker only once the library is in.
        QFuture<void> landed = whenLoaded();
        co_await landed;
        // The store may be destroyed during the wait, which cancels the future. No member may be
        // touched after that, so the coroutine ends here.
        if (!self)
            co_return;
    }
    co_await m_saver->idle();
}

// Unlike savesFinished(), does not wait for the library to load, so saves still held back by
// untilLoaded() are not covered.
QCoro::Task<void> AssistantStore::writesFinished()
{
    return m_saver->idle();
}

// --- State ---

void AssistantStore::announce(Signal signal)
{
    // A change announced while listeners of an answer's text run is another.
    m_answerTextChange.reset();
    // Names no record: for the three library lists this counts as a change to everything, and for
    // other signals it records nothing.
    recordChange(signal, nullptr);
    Q_EMIT(this->*signal)();
    Q_EMIT changed();
}

void AssistantStore::announce(Signal signal, const Touched &touched)
{
    // The pending answer text is used up by this announcement and can be read only while the
    // signals below run; it is cleared again after them.
    m_answerTextChange = std::exchange(m_pendingAnswerText, std::nullopt);
    recordChange(signal, &touched);
    Q_EMIT(this->*signal)();
    Q_EMIT changed();
    m_answerTextChange.reset();
}

// Keeps the books behind save() and changesSince(). Only the signals of conversations, projects
// and agents count; for others it returns before the generation moves. A null `touched` means that
// any record may have changed.
void AssistantStore::recordChange(Signal signal, const Touched *touched)
{
    QHash<QUuid, quint64> *changes = nullptr;
    QSet<QUuid> *removed = nullptr;
    if (signal == &AssistantStore::conversationsChanged) {
        changes = &m_conversationChanges;
        removed = &m_removedConversations;
    } else if (signal == &AssistantStore::projectsChanged) {
        changes = &m_projectChanges;
        removed = &m_removedProjects;
    } else if (signal == &AssistantStore::agentsChanged) {
        changes = &m_agentChanges;
        removed = &m_removedAgents;
    }
    if (!changes)
        return;
    // Without removalsNamed the caller has not said which records went, so the removal sets are
    // left alone.
    if (touched && touched->removalsNamed)
        noteRemovals(*removed, *touched);
    if (!touched) {
        m_unnamedChange = ++m_generation;
        return;
    }
    // A change that changed nothing leaves the generation where it is, so a save after it has
    // nothing to write.
    if (touched->ids.isEmpty() && !touched->reordered)
        return;
    ++m_generation;
    // An import of thousands is kept as its list (shared, not copied).
    constexpr qsizetype largeChange = 4096;
    // A fifth batch pushes the oldest one into the table, so at most four lists are kept beside
    // it.
    constexpr qsizetype keptBatches = 4;
    if (changes == &m_conversationChanges && touched->ids.size() >= largeChange) {
        m_conversationBatches.append({m_generation, touched->ids});
        if (m_conversationBatches.size() <= keptBatches)
            return;
        // The oldest joins the table, where later changes replace its entries.
        const auto [generation, ids] = m_conversationBatches.takeFirst();
        for (const QUuid &id : ids) {
            // The table may hold a later change to the same id: with the batch at 20 and an edit
            // at 23, 23 must stay. An id new to the table starts from 0 and gets 20.
            quint64 &last = m_conversationChanges[id];
            last = std::max(last, generation);
        }
        return;
    }
    for (const QUuid &id : touched->ids)
        changes->insert(id, m_generation);
}

// Keeps the set of ids the next write will remove. It relies on `touched` being complete, with
// removed ids listed in both ids and removed, as touchedRecords() does.
void AssistantStore::noteRemovals(QSet<QUuid> &removed, const Touched &touched)
{
    if (removed.isEmpty() && touched.removed.isEmpty())
        return;
    // A record named and not removed is in the list: back, if it had gone.
    if (!removed.isEmpty()) {
        for (const QUuid &id : touched.ids)
            removed.remove(id);
    }
    // Has to follow the loop above: removed ids are in touched.ids too, so in the other order they
    // would be taken out again.
    for (const QUuid &id : touched.removed)
        removed.insert(id);
}

// Compares two lists by id. From [A, B, C] to [A, C] with C edited, C is named as changed and B as
// removed, and the list counts as reordered because position 1 held B before.
template <typename Record>
AssistantStore::Touched AssistantStore::touchedRecords(const QList<Record> &before, const QList<Record> &after)
{
    Touched touched;
    touched.removalsNamed = true;
    // Lists that share one block of data are equal, so the comparison of every record is spared.
    // Nothing is named, and recordChange() then leaves the generation alone.
    if (before.isSharedWith(after))
        return touched;
    // Points into `before`, which must stay unchanged until the end of the function.
    QHash<QUuid, const Record *> old;
    old.reserve(before.size());
    for (const Record &record : before)
        old.insert(record.id, &record);
    qsizetype position = 0;
    for (const Record &record : after) {
        const auto found = old.constFind(record.id);
        if (found == old.constEnd()) {
            touched.ids.append(record.id);
        } else {
            if (!(**found == record))
                touched.ids.append(record.id);
            // Whatever is left in `old` after the loop has no counterpart in `after`, and so was
            // removed.
            old.erase(found);
        }
        if (position >= before.size() || before.at(position).id != record.id)
            touched.reordered = true;
        ++position;
    }
    for (auto it = old.constBegin(); it != old.constEnd(); ++it) {
        touched.ids.append(it.key());
        touched.removed.append(it.key());
    }
    // Catches a removal at the end: from [A, B, C] to [A, B] each remaining position still
    // matches.
    if (before.size() != after.size())
        touched.reordered = true;
    return touched;
}

AssistantStore::Touched AssistantStore::touchedBetween(const QList<Conversation> &before,
                                                       const QList<Conversation> &after)
{
    return touchedRecords(before, after);
}

// The folded text is cached by id and does not notice edits, so code that changes or replaces a
// conversation has to drop its entry.
void AssistantStore::forgetSearchText(const QUuid &id)
{
    m_searchTexts.remove(id);
}

// Replaces the whole list and works out by comparison what changed. Callers that already know the
// changed ids can use takeRebuiltConversations() and spare that work.
void AssistantStore::setConversations(QList<Conversation> conversations)
{
    // A deletion keeps the folded search text of every conversation that
    // stays unchanged: only the others are folded again.
    QHash<QUuid, const Conversation *> before;
    before.reserve(m_conversations.size());
    for (const Conversation &conversation : std::as_const(m_conversations))
        before.insert(conversation.id, &conversation);
    SearchTexts kept;
    for (const Conversation &conversation : std::as_const(conversations)) {
        const auto cached = m_searchTexts.constFind(conversation.id);
        const Conversation *old = before.value(conversation.id);
        // The cached text stays only if the conversation was in the old list and is equal in the
        // new one. `before` points into m_conversations, so this has to happen before the list is
        // replaced.
        if (cached != m_searchTexts.constEnd() && old && *old == conversation)
            kept.insert(conversation.id, *cached);
    }
    m_searchTexts = std::move(kept);
    // Needs both lists, hence before the move below.
    const Touched touched = touchedBetween(m_conversations, conversations);
    m_conversations = std::move(conversations);
    announce(&AssistantStore::conversationsChanged, touched);
}

// Puts in a list that was rebuilt from the state at generation `base`, with the ids the rebuild
// changed, and returns the list it replaces. Nothing is merged here, so the new list must already
// carry the edits made in the store since `base`.
QList<Conversation> AssistantStore::takeRebuiltConversations(QList<Conversation> conversations, quint64 base,
                                                             const QList<QUuid> &changed, bool reordered)
{
    const Changes since = changesSince(base);
    // After an unnamed change, or with a base this store has not reached, the given ids cannot be
    // relied on, so setConversations() compares the lists in full.
    if (since.everything || base > m_generation) {
        QList<Conversation> replaced = m_conversations;
        setConversations(std::move(conversations));
        return replaced;
    }
    // Records edited here since `base` are already named, at their edit.
    Touched touched;
    // Edits since `base` count as a reorder, so the generation moves even when no id is left to
    // name.
    touched.reordered = reordered || !since.conversations.isEmpty();
    touched.ids.reserve(changed.size());
    for (const QUuid &id : changed) {
        // With base 30, X edited here at 31 and `changed` holding X and Y, only Y is named now; X
        // already stands at 31.
        if (!since.conversations.contains(id)) {
            touched.ids.append(id);
            forgetSearchText(id);
        }
    }
    QList<Conversation> replaced = std::exchange(m_conversations, std::move(conversations));
    announce(&AssistantStore::conversationsChanged, touched);
    return replaced;
}

// Applies `change` in place to the conversation with that id and returns whether there was one.
// The signals go out even when the record ends up equal, but no id is named then and the
// generation stays.
bool AssistantStore::updateConversation(const QUuid &wanted, const std::function<void(Conversation &)> &change)
{
    // Callers often pass an id that lies inside the list; the loop detaches
    // the list, and the old block can be freed meanwhile once the saver's
    // worker lets its snapshot go.
    const QUuid id = wanted;
    for (Conversation &conversation : m_conversations) {
        if (conversation.id != id)
            continue;
        // The records share their data: keeping the old one costs little,
        // and comparing with it tells a change that changed nothing.
        const Conversation before = conversation;
        change(conversation);
        forgetSearchText(id);
        // The change may have given the conversation another id.
        forgetSearchText(conversation.id);
        Touched touched;
        if (!(conversation == before))
            touched.ids.append(id);
        // A conversation given another id is named under both, so whoever follows either id learns
        // of the change.
        if (conversation.id != id)
            touched.ids.append(conversation.id);
        announce(&AssistantStore::conversationsChanged, touched);
        // Leaves the loop at once: a listener may have replaced the list it was walking.
        return true;
    }
    return false;
}

// A position outside the list is brought to the nearest end: in a list of three, -1 inserts at 0
// and 99 at 3.
void AssistantStore::insertConversation(qsizetype position, Conversation conversation)
{
    forgetSearchText(conversation.id);
    // Taken before the conversation is moved away below.
    const Touched touched{{conversation.id}, true};
    m_conversations.insert(std::clamp<qsizetype>(position, 0, m_conversations.size()), std::move(conversation));
    announce(&AssistantStore::conversationsChanged, touched);
}

// Like setAgents(), compares with the old list before replacing it, so setting an equal list makes
// no write due.
void AssistantStore::setProjects(QList<Project> projects)
{
    const Touched touched = touchedRecords(m_projects, projects);
    m_projects = std::move(projects);
    announce(&AssistantStore::projectsChanged, touched);
}

void AssistantStore::setAgents(QList<AgentConfig> agents)
{
    const Touched touched = touchedRecords(m_agents, agents);
    m_agents = std::move(agents);
    announce(&AssistantStore::agentsChanged, touched);
}

// This setter and the plain ones below hand their field and the signal of its group to assign().
// recordChange() counts none of these signals, so they do not make a write of the library due.
void AssistantStore::setSelectedID(std::optional<QUuid> id)
{
    assign(m_selectedID, std::move(id), &AssistantStore::selectionChanged);
}

void AssistantStore::setDraft(QString draft)
{
    assign(m_draft, std::move(draft), &AssistantStore::composerChanged);
}

void AssistantStore::setEngine(QString engine)
{
    assign(m_engine, std::move(engine), &AssistantStore::composerChanged);
}

void AssistantStore::setSelectedAgentID(std::optional<QUuid> id)
{
    assign(m_selectedAgentID, std::move(id), &AssistantStore::composerChanged);
}

void AssistantStore::setElapsed(std::optional<double> elapsed)
{
    assign(m_elapsed, std::move(elapsed), &AssistantStore::composerChanged);
}

void AssistantStore::setMemorySources(QStringList sources)
{
    assign(m_memorySources, std::move(sources), &AssistantStore::composerChanged);
}

void AssistantStore::setUseMemory(bool use)
{
    assign(m_useMemory, use, &AssistantStore::composerChanged);
}

void AssistantStore::setProjectFilter(std::optional<QUuid> project)
{
    assign(m_projectFilter, std::move(project), &AssistantStore::listViewChanged);
}

void AssistantStore::setSearch(QString search)
{
    assign(m_search, std::move(search), &AssistantStore::listViewChanged);
}

void AssistantStore::setHistoryMode(QString mode)
{
    assign(m_historyMode, std::move(mode), &AssistantStore::listViewChanged);
}

void AssistantStore::setSearchNavigation(std::optional<TavrelSearchNavigation> navigation)
{
    assign(m_searchNavigation, std::move(navigation), &AssistantStore::listViewChanged);
}

// Held while at least one conversation runs and let go with the last. The name carries
// m_wakeLockID, and the destructor has to build the same one.
void AssistantStore::updateWakeLock()
{
    m_wakeLock->setActive(!m_runningIDs.isEmpty(),
                          QStringLiteral("conversations-") + m_wakeLockID.toString(QUuid::WithoutBraces).toUpper());
}

// Like the two methods below, brings the wake lock in line before it announces, so listeners find
// both up to date.
void AssistantStore::setRunningIDs(QSet<QUuid> ids)
{
    m_runningIDs = std::move(ids);
    updateWakeLock();
    announce(&AssistantStore::runningChanged);
}

void AssistantStore::insertRunningID(const QUuid &id)
{
    m_runningIDs.insert(id);
    updateWakeLock();
    announce(&AssistantStore::runningChanged);
}

void AssistantStore::removeRunningID(const QUuid &id)
{
    m_runningIDs.remove(id);
    updateWakeLock();
    announce(&AssistantStore::runningChanged);
}

// An empty status removes the entry. Listeners hear of it through runningChanged, the same signal
// as for the running set.
void AssistantStore::setActivity(const QUuid &id, std::optional<QString> status)
{
    if (status)
        m_activity.insert(id, *status);
    else
        m_activity.remove(id);
    announce(&AssistantStore::runningChanged);
}

// Speaks of the selected conversation only: others may be running while this is false, and with no
// selection it is false.
bool AssistantStore::busy() const
{
    return m_selectedID && m_runningIDs.contains(*m_selectedID);
}

// The mark for the computer is set first because insertRunningID() announces, and listeners then
// see it together with the running id.
void AssistantStore::beginAnswer(const QUuid &id, bool mayActOnComputer)
{
    if (mayActOnComputer)
        m_computerRunningIDs.insert(id);
    insertRunningID(id);
}

// The store shares ownership of the task until endAnswer() drops it. A second task for the same id
// replaces the first here without cancelling it.
void AssistantStore::attachGeneration(const QUuid &id, std::shared_ptr<StoreTask> task)
{
    m_generationTasks.insert(id, std::move(task));
}

void AssistantStore::attachBridge(const QUuid &id, std::shared_ptr<BridgeJob> job)
{
    m_bridges.insert(id, std::move(job));
}

// Undoes beginAnswer() and drops the task and bridge attached to the conversation. For an id that
// is not running the removals do nothing, though runningChanged is still announced.
void AssistantStore::endAnswer(const QUuid &id)
{
    removeRunningID(id);
    m_computerRunningIDs.remove(id);
    m_generationTasks.remove(id);
    m_bridges.remove(id);
    // Checked first, so an answer without a status text does not announce a second time.
    if (m_activity.contains(id))
        setActivity(id, std::nullopt);
}

void AssistantStore::setCodexConnected(bool connected)
{
    assign(m_codexConnected, connected, &AssistantStore::connectionsChanged);
}

void AssistantStore::setGptConnected(bool connected)
{
    assign(m_gptConnected, connected, &AssistantStore::connectionsChanged);
}

void AssistantStore::setGptModel(QString model)
{
    assign(m_gptModel, std::move(model), &AssistantStore::connectionsChanged);
}

void AssistantStore::setConnectedProviders(QSet<QString> providers)
{
    assign(m_connectedProviders, std::move(providers), &AssistantStore::connectionsChanged);
}

void AssistantStore::setProviderModels(QMap<QString, QString> models)
{
    assign(m_providerModels, std::move(models), &AssistantStore::connectionsChanged);
}

void AssistantStore::setQuota(std::optional<QuotaSnapshot> quota)
{
    assign(m_quota, std::move(quota), &AssistantStore::connectionsChanged);
}

void AssistantStore::setQuotaError(std::optional<QString> error)
{
    assign(m_quotaError, std::move(error), &AssistantStore::connectionsChanged);
}

void AssistantStore::setComputerActions(bool on)
{
    assign(m_computerActions, on, &AssistantStore::settingsChanged);
}

void AssistantStore::setWorkFolder(std::optional<QString> path)
{
    assign(m_workFolder, std::move(path), &AssistantStore::settingsChanged);
}

void AssistantStore::setNotifications(bool on)
{
    assign(m_notifications, on, &AssistantStore::settingsChanged);
}

void AssistantStore::setGlobalContext(QString context)
{
    assign(m_globalContext, std::move(context), &AssistantStore::settingsChanged);
}

void AssistantStore::setInstructions(QString instructions)
{
    assign(m_instructions, std::move(instructions), &AssistantStore::settingsChanged);
}

void AssistantStore::setPermissive(bool permissive)
{
    assign(m_permissive, permissive, &AssistantStore::settingsChanged);
}

void AssistantStore::setTemperature(double temperature)
{
    assign(m_temperature, temperature, &AssistantStore::settingsChanged);
}

void AssistantStore::setErrorMessage(std::optional<QString> message)
{
    assign(m_errorMessage, std::move(message), &AssistantStore::errorMessageChanged);
}

void AssistantStore::setInfoMessage(std::optional<QString> message)
{
    assign(m_infoMessage, std::move(message), &AssistantStore::infoMessageChanged);
}

// Counted rather than flagged, so imports may overlap: after two begins and one end the count is
// 1. Each begin needs its own endImport().
void AssistantStore::beginImport()
{
    ++m_importCount;
    announce(&AssistantStore::importingChanged);
}

void AssistantStore::endImport()
{
    // An end without a begin leaves the count at 0 instead of going negative, which would swallow
    // the next begin.
    if (m_importCount > 0)
        --m_importCount;
    announce(&AssistantStore::importingChanged);
}
