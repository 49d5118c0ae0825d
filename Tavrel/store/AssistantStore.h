#pragma once

#include "Tavrel/codex/CodexProjects.h"
#include "Tavrel/library/CodexRunSettings.h"
#include "Tavrel/conversations/FoldedTextCache.h"
#include "Tavrel/conversations/TavrelSearchNavigation.h"
#include "Tavrel/engines/ProviderAccess.h"
#include "Tavrel/engines/QuotaSnapshot.h"
#include "Tavrel/library/AIEngine.h"
#include "Tavrel/library/Conversation.h"
#include "Tavrel/library/Library.h"
#include "Tavrel/library/Project.h"
#include "Tavrel/library/StoreTask.h"
#include "Tavrel/library/AgentConfig.h"

#include <QCoroTask>
#include <QHash>
#include <QList>
#include <QMap>
#include <QObject>
#include <QPointer>
#include <QSet>
#include <QString>
#include <QStringList>
#include <QUuid>

#include <exception>
#include <functional>
#include <memory>
#include <optional>

class BridgeJob;
template <typename T> class QFuture;
class ModelAvailability;
class Preferences;
class TavrelWakeLock;

// The application's single state object: the library in memory, the
// selection and composer, the engines' connection state, the running answers,
// the mirrored settings and the texts shown to the user. Main thread only.
//
// Every write of a published property emits its group's signal and then
// changed(), also when the value is equal, so views redraw from signals alone.
// The operations of each subsystem are declared here by group and defined in
// that subsystem's folder (AssistantStore+<Group>.cpp).
class AssistantStore : public QObject {
    Q_OBJECT
public:
    // What the store works with; tests swap in temporary folders and doubles.
    struct Environment {
        QString storageFolder;                      // empty: DataPaths::dataFolder()
        Preferences *preferences = nullptr;         // nullptr: Preferences::standard()
        ModelAvailability *availability = nullptr;  // nullptr: ModelAvailability::system()
        TavrelWakeLock *wakeLock = nullptr;         // nullptr: TavrelWakeLock::shared()
        ProviderAccess::CredentialTest credentials; // empty: ProviderAccess::hasDefaultCredential
        // A decode of the library file begun at launch (LibraryPreload) is
        // taken when it lands instead of waited for: the store starts loading.
        bool libraryWhenLoaded = false;
    };

    // --- Construction, loading and saving (store/AssistantStore.cpp) ---
    // The application's store: default folder, standard preferences, system services.
    explicit AssistantStore(QObject *parent = nullptr);
    explicit AssistantStore(Environment environment, QObject *parent = nullptr);
    ~AssistantStore() override;

    // The application's store, once the application has registered it.
    static AssistantStore *shared();
    static void setShared(AssistantStore *store);

    // Writes the whole library atomically, on a worker: the records are
    // taken now, the file follows (only the latest of quick changes is
    // written). Once written, with `synchronize`, posts zefraDataChanged
    // once. Writes nothing when the file already holds this generation, or
    // a write under way does, and nothing while resetting; a failure goes to
    // errorMessage and leaves the previous file in place.
    void save(bool synchronize = true);
    // The same; `then` runs after the write that holds this state, with
    // whether it worked (soon after, with true, when the file already held
    // it). Never runs while resetting.
    void save(bool synchronize, std::function<void(bool written)> then);
    // Blocks until the file holds every state saved so far and its outcome
    // is reported: for quitting, and for whoever must read the file.
    void waitForSaves();
    // The same without blocking the interface thread; while loading, once
    // the library is in.
    QCoro::Task<void> savesFinished();
    // The writes handed to the worker so far, loading or not.
    QCoro::Task<void> writesFinished();
    // The records that a write of the library removes from the file, as the
    // changes since the last write named them.
    struct Removals {
        QList<QUuid> conversations;
        QList<QUuid> projects;
        QList<QUuid> agents;
        bool isEmpty() const { return conversations.isEmpty() && projects.isEmpty() && agents.isEmpty(); }
    };
    // Told here what each write of the library is about to remove, before
    // the write is handed over; the step it returns (if any) runs first
    // where the file is written, and its failure fails the write. The sync
    // engine keeps its deletion records so: a run that ends between the
    // library's write and its own state file's loses none.
    using RemovalKeeper = std::function<std::function<void()>(const Removals &)>;
    void setRemovalKeeper(RemovalKeeper keeper) { m_removalKeeper = std::move(keeper); }
    // --- Change generation (store/AssistantStore.cpp) ---
    // Counts the changes of the library (conversations, projects, agents,
    // their order). It moves where each change is announced, whichever
    // operation made it; an equal value announced again leaves it.
    quint64 generation() const { return m_generation; }
    // The generation the library file holds: that of the last write that
    // worked. save() writes only when generation() differs from it.
    quint64 savedGeneration() const { return m_savedGeneration; }
    // The records added, changed or removed after generation `since`;
    // `everything` when a change after it did not name its records.
    struct Changes {
        QSet<QUuid> conversations;
        QSet<QUuid> projects;
        QSet<QUuid> agents;
        bool everything = false;
        bool isEmpty() const { return !everything && conversations.isEmpty() && projects.isEmpty() && agents.isEmpty(); }
    };
    Changes changesSince(quint64 since) const;
    // The same, but the conversations of large changes (an import, a rename
    // of the whole library) are handed over in `large` as the lists they
    // came in, not joined into `conversations`: hashing tens of thousands of
    // identifiers is left to the reader's worker.
    Changes changesSince(quint64 since, QList<QList<QUuid>> &large) const;

    // --- Loading the library after the start (store/AssistantStore+Loading.cpp) ---
    // While the launch's decode runs: the library holds only what was made
    // meanwhile and its file is not written (saves wait for the load); the
    // loaded library then joins it, and loadingChanged is announced.
    bool loading() const { return m_loading; }
    // Runs `then` once the whole library is in memory: at once when it is,
    // else right after it is taken in; never once `context` is gone.
    void untilLoaded(QObject *context, std::function<void()> then);
    // The same as a future: finished once the library is in, cancelled when
    // the store goes first.
    QFuture<void> whenLoaded();
    // Takes the library in now, waiting for its decode: for quitting.
    void finishLoading();

    QString historyPath() const { return m_historyPath; }
    QString dataFolder() const { return m_dataFolder; }
    // The default instructions of the interface language in force now.
    static QString defaultInstructions();

    // --- Library state ---
    // Change conversations only through these, so observers and the search
    // cache follow every change.
    const QList<Conversation> &conversations() const { return m_conversations; }
    void setConversations(QList<Conversation> conversations);
    // A list worked out on a worker from conversations() as of generation
    // `base`, differing from it only in the records `changed` names (added,
    // replaced or removed) and, with `reordered`, in order; a record edited
    // here since `base` must be the store's own. Taken without comparing the
    // lists, which costs a pass over a large library on this thread; as
    // setConversations when a change since `base` named nothing. Returns the
    // list it replaced, for the caller to let go of elsewhere.
    QList<Conversation> takeRebuiltConversations(QList<Conversation> conversations, quint64 base,
                                                 const QList<QUuid> &changed, bool reordered);
    // Applies `change` to the first conversation with `id`; false (and no
    // signal) when there is none.
    bool updateConversation(const QUuid &id, const std::function<void(Conversation &)> &change);
    void insertConversation(qsizetype position, Conversation conversation);
    const QList<Project> &projects() const { return m_projects; }
    void setProjects(QList<Project> projects);
    const QList<AgentConfig> &agents() const { return m_agents; }
    void setAgents(QList<AgentConfig> agents);

    // --- Selection and composer state ---
    std::optional<QUuid> selectedID() const { return m_selectedID; }
    void setSelectedID(std::optional<QUuid> id);
    QString draft() const { return m_draft; }
    void setDraft(QString draft);
    QString engine() const { return m_engine; }
    void setEngine(QString engine);
    std::optional<QUuid> selectedAgentID() const { return m_selectedAgentID; }
    void setSelectedAgentID(std::optional<QUuid> id);
    std::optional<double> elapsed() const { return m_elapsed; }
    void setElapsed(std::optional<double> elapsed);
    QStringList memorySources() const { return m_memorySources; }
    void setMemorySources(QStringList sources);
    bool useMemory() const { return m_useMemory; }
    void setUseMemory(bool use);

    // --- Conversation list view state ---
    std::optional<QUuid> projectFilter() const { return m_projectFilter; }
    void setProjectFilter(std::optional<QUuid> project);
    QString search() const { return m_search; }
    void setSearch(QString search);
    QString historyMode() const { return m_historyMode; } // "active", "archive" or "trash"
    void setHistoryMode(QString mode);
    std::optional<TavrelSearchNavigation> searchNavigation() const { return m_searchNavigation; }
    void setSearchNavigation(std::optional<TavrelSearchNavigation> navigation);

    // --- Running answers ---
    // The wake lock is held while runningIDs is not empty.
    const QSet<QUuid> &runningIDs() const { return m_runningIDs; }
    void setRunningIDs(QSet<QUuid> ids);
    void insertRunningID(const QUuid &id);
    void removeRunningID(const QUuid &id);
    const QHash<QUuid, QString> &activity() const { return m_activity; }
    void setActivity(const QUuid &id, std::optional<QString> status);
    // True when the selected conversation's answer is running.
    bool busy() const;
    // The answer pipeline's bookkeeping: an answer begins (running, and a computer
    // run when it may act on the computer), gets its task and Codex job, and ends
    // with the clean-up in the documented order.
    void beginAnswer(const QUuid &id, bool mayActOnComputer);
    void attachGeneration(const QUuid &id, std::shared_ptr<StoreTask> task);
    void attachBridge(const QUuid &id, std::shared_ptr<BridgeJob> job);
    void endAnswer(const QUuid &id);
    std::shared_ptr<StoreTask> generationTask(const QUuid &id) const { return m_generationTasks.value(id); }
    std::shared_ptr<BridgeJob> bridge(const QUuid &id) const { return m_bridges.value(id); }
    const QSet<QUuid> &computerRunningIDs() const { return m_computerRunningIDs; }

    // --- Background tasks (quota refresh, schedule loop) ---
    std::shared_ptr<StoreTask> quotaTask() const { return m_quotaTask; }
    void setQuotaTask(std::shared_ptr<StoreTask> task) { m_quotaTask = std::move(task); }
    std::shared_ptr<StoreTask> scheduleTask() const { return m_scheduleTask; }
    void setScheduleTask(std::shared_ptr<StoreTask> task) { m_scheduleTask = std::move(task); }

    // --- Engine connections state ---
    bool codexConnected() const { return m_codexConnected; }
    void setCodexConnected(bool connected);
    bool codexDisconnecting() const { return m_codexDisconnecting; }
    bool gptConnected() const { return m_gptConnected; }
    void setGptConnected(bool connected);
    QString gptModel() const { return m_gptModel; }
    void setGptModel(QString model);
    const QSet<QString> &connectedProviders() const { return m_connectedProviders; }
    void setConnectedProviders(QSet<QString> providers);
    // A stored key became known (a keyring that answered late, or was
    // unlocked later): a provider left off at start only for want of its
    // key is turned on again, as its "Connected" preference says.
    void credentialsChanged();
    const QMap<QString, QString> &providerModels() const { return m_providerModels; }
    void setProviderModels(QMap<QString, QString> models);
    const std::optional<QuotaSnapshot> &quota() const { return m_quota; }
    void setQuota(std::optional<QuotaSnapshot> quota);
    std::optional<QString> quotaError() const { return m_quotaError; }
    void setQuotaError(std::optional<QString> error);

    // --- Settings mirrored from the preferences ---
    bool computerActions() const { return m_computerActions; }
    void setComputerActions(bool on);
    std::optional<QString> workFolder() const { return m_workFolder; } // a local path
    void setWorkFolder(std::optional<QString> path);
    bool notifications() const { return m_notifications; }
    void setNotifications(bool on);
    QString globalContext() const { return m_globalContext; }
    void setGlobalContext(QString context);
    QString instructions() const { return m_instructions; }
    void setInstructions(QString instructions);
    bool permissive() const { return m_permissive; }
    void setPermissive(bool permissive);
    double temperature() const { return m_temperature; }
    void setTemperature(double temperature);
    QString interfaceLanguage() const { return m_interfaceLanguage; }

    // --- Texts shown to the user ---
    std::optional<QString> errorMessage() const { return m_errorMessage; }
    void setErrorMessage(std::optional<QString> message);
    std::optional<QString> infoMessage() const { return m_infoMessage; }
    void setInfoMessage(std::optional<QString> message);

    // --- Imports and reset ---
    // Several imports may run at once: importing holds until the last ends.
    bool importing() const { return m_importCount > 0; }
    void beginImport();
    void endImport();
    bool resetting() const { return m_resetting; }

    // --- Selection, availability and sending conditions (conversations/AssistantStore+Selection.cpp) ---
    const Conversation *selected() const;
    std::optional<qsizetype> index() const;
    QList<ChatMessage> messages() const;
    bool available() const { return m_available; }
    QString availabilityText() const { return m_availabilityText; }
    bool availabilityCanOpenSettings() const { return m_availabilityCanOpenSettings; }
    // Takes the cached on-device availability now and asks for a fresh one;
    // a different answer arrives later through availabilityChanged().
    void refreshAvailability();
    bool isConnected(const QString &engine) const;
    QList<AIEngine> availableEngines() const;
    QString model(AIEngine engine) const;
    bool canSend() const;
    bool automaticEngine() const;
    CodexRunSettings codexSettings() const;

    // --- Conversation list, new conversations and settings (conversations/AssistantStore+List.cpp) ---
    // The current history view, project filter and search, newest first.
    QList<Conversation> visibleConversations() const;
    // The same list as pointers into conversations(), valid until that list
    // next changes: a large library's list is ordered without copying it.
    QList<const Conversation *> visibleOrder() const;
    // The order visibleOrder() gives without a search, of any list: safe on
    // a worker over a copy of conversations().
    static QList<const Conversation *> listedOrder(const QList<Conversation> &conversations,
                                                   const QString &historyMode,
                                                   const std::optional<QUuid> &projectFilter);
    // What a search by visibleOrder() reads, taken on this thread; the
    // texts are those folded so far. searchedOrder() gives the same order
    // from it on a worker, folding there what was not folded yet.
    struct SearchSnapshot {
        QList<Conversation> conversations;
        QString historyMode;
        std::optional<QUuid> projectFilter;
        QString search;
        QHash<QUuid, std::shared_ptr<const FoldedTextCache::Entry>> texts;
        bool folding = false;
    };
    SearchSnapshot searchSnapshot() const;
    static QList<const Conversation *> searchedOrder(SearchSnapshot &snapshot);
    // Folds every conversation's texts for the search and the keyword memory
    // on a worker, so that neither folds the whole library on the interface
    // thread. While it runs, a search lists only the conversations already
    // folded; listViewChanged follows its end. (conversations/AssistantStore+Folding.cpp)
    void foldInBackground();
    bool isFolding() const { return m_foldTask && !m_foldTask->isFinished(); }
    void select(const QUuid &id);
    void newConversation();
    void applySettings(bool synchronize = true);
    void setInterfaceLanguage(const QString &code, bool synchronize = true);

    // --- Stopping answers, reset preparation and engine connections (conversations/AssistantStore+Stopping.cpp) ---
    void stopConversation(const QUuid &id);
    void stop();
    void stopComputerActions();
    void stopAll();
    // Throws BridgeError while an import or a Codex sign-out runs.
    QCoro::Task<void> prepareForReset();
    void disconnectCodex();
    void reconcileConnections();

    // --- Conversation operations: projects, history views, memory, imports, scheduled results, export, documents,
    // search (conversations/) --- Projects (conversations/AssistantStore+Projects.cpp). The project of the selected
    // conversation, whatever the list's filter.
    std::optional<Project> currentProject() const;
    // The instructions, the global context and the current project's instructions.
    QString effectiveInstructions() const;
    void openProject(std::optional<QUuid> projectID);
    void createProject(const QString &name, const QString &instructions);
    void assignProject(std::optional<QUuid> projectID);
    void updateProject(const QUuid &projectID, const QString &instructions);

    // History views, archive and trash (conversations/AssistantStore+History.cpp).
    void openHistory(const QString &mode);
    QSet<QUuid> trashedConversationIDs() const;
    void moveConversation(const QUuid &id, std::optional<QUuid> projectID);
    // A toggle: archives, or un-archives an archived conversation.
    void archiveConversation(const QUuid &id);
    void trashConversation(const QUuid &id);
    void restoreConversation(const QUuid &id);
    // Deletes for good the confirmed conversations that are still in the
    // trash and returns how many. Writes the library file before memory
    // changes: a failure throws (FileError, DecodingError) and changes
    // nothing. Does nothing while resetting. While loading, it is done once
    // the library is in (0 now; a failure then shown as the error message).
    int emptyTrash(const QSet<QUuid> &confirmedIDs);

    // Keyword memory (conversations/AssistantStore+Memory.cpp).
    // The excerpts of earlier conversations that share keywords with the
    // question; memorySources follows every call.
    QString memory(const QString &question);

    // Imports into the library (conversations/AssistantStore+Imports.cpp).
    // There is no import of the Siri window on this desktop.
    using ImportedTexts = QList<QPair<QString, QString>>; // (role, text)
    void importConversation(const QString &title, const ImportedTexts &texts, const QString &source,
                            const std::optional<QString> &sourceID = std::nullopt,
                            const std::optional<QList<TavrelDocument>> &documents = std::nullopt);
    // Asks for a file in the open panel, then imports it.
    void importFile();
    void importFile(const QString &path);
    // Returns at once; importing holds until the thread is read.
    void importCodex(const struct CodexThread &thread);

    // Archive and Codex project import, project and library export
    // (transfer/AssistantStore+Transfer.cpp). Imports apply importConversation's
    // rules to each conversation and write the library once.
    void importArchive(const struct ExportArchive &archive, const QSet<QString> &chosen, bool keepProjects);
    // The same with the new conversations built on a worker and applied in
    // one step: `progress` gets (done, total) on this thread meanwhile, and
    // importing holds until it ends. Cancelled before it applies, it changes
    // nothing and ends false.
    QCoro::Task<bool> importArchiveInBackground(struct ExportArchive archive, QSet<QString> chosen, bool keepProjects,
                                                Cancellation::Token stop,
                                                std::function<void(qsizetype done, qsizetype total)> progress);
    // Returns at once; importing holds until the project is read.
    void importCodexProject(const CodexProjects::Item &item);
    // Asks for a location in the save panel; a cancel does nothing.
    void exportProject(bool wholeLibrary = false);

    // Schedule loop, scheduled results and Codex quota (conversations/AssistantStore+Schedule.cpp).
    void startSchedules();
    void importScheduledResults();
    void resumeScheduledActions();
    void refreshQuota();
    // Where resumeScheduledActions sends: the answer pipeline installs its
    // send(forceComputer); until then nothing is sent.
    void setSendHandler(std::function<void(bool forceComputer)> handler);

    // Copy, read-aloud and conversation export (conversations/AssistantStore+Export.cpp).
    void copy(const QString &text);
    // Starts reading, or stops a reading under way.
    void speak(const QString &text);
    // The speaker of the desktop unless a test installs one.
    void setSpeaker(std::shared_ptr<class Speaker> speaker);
    // Asks for a place in the save panel, then writes the plain text there.
    void exportConversation();
    void exportConversation(const QString &path);
    // One block per message: the speaker's label, a line feed, the text.
    static QString plainText(const Conversation &conversation);

    // Attached documents (conversations/AssistantStore+Documents.cpp).
    // Asks for files in the open panel and attaches them to the selection.
    void attachDocuments();
    // The same after the panel: reads and attaches `paths` to `targetID`
    // (nothing: a new conversation), reporting failures in errorMessage.
    void attachDocuments(const QStringList &paths, std::optional<QUuid> targetID);
    // Throws BridgeError past 10 documents; silently refuses a conversation
    // that may not change.
    void addAttachedDocuments(const QList<TavrelDocument> &documents, std::optional<QUuid> conversationID);
    void removeAttachedDocument(const QUuid &documentID);
    // Publishes documentWindowRequested; the interface opens the window.
    void showDocument(const TavrelDocument &document);
    QString documentContext() const;

    // Global search navigation (conversations/AssistantStore+Search.cpp).
    void navigate(const struct TavrelSearchHit &hit);

Q_SIGNALS:
    // Window requests of these operations, for the interface to carry out:
    // the reading window "document-<UUID>" and the project instructions
    // window "project-search-<UUID>".
    void documentWindowRequested(const TavrelDocument &document);
    void projectInstructionsWindowRequested(const QUuid &projectID);

private:
    // The conversation operations' own state and steps.
    void selectNextConversation(const QUuid &excluding);
    bool mayChangeDocuments(const Conversation &conversation) const;
    static QCoro::Task<void> readCodexThread(QPointer<AssistantStore> store, QString threadID, QString title);
    // One conversation to add: importConversation's arguments and its project.
    struct ImportItem {
        QString title;
        ImportedTexts texts;
        QString source;
        std::optional<QString> sourceID;
        std::optional<QList<TavrelDocument>> documents;
        std::optional<QUuid> projectID;
    };
    // Adds each item in turn by importConversation's rules (duplicates by
    // source identifier select the earlier copy), changes the list once and
    // selects the last one handled; does not save. True when any was added.
    bool addImported(const QList<ImportItem> &items);
    // What adding the items in turn to `existing` gives, without touching
    // the store (a worker may work it out from a copy of the list).
    struct ImportBatch {
        QList<Conversation> added;         // newest first
        QUuid last;                        // the last item handled, new or found
        std::optional<QString> lastSource; // its source when it was added
        bool handled = false;
    };
    static ImportBatch importBatch(const QList<Conversation> &existing, const QList<ImportItem> &items,
                                   const std::function<void()> &step = {});
    // Puts a batch in the list in one change (`combined`: the batch before
    // the current list, when already joined), selects its last item and says
    // what it did. True when any was added.
    // `touched`, when given, names what `combined` changed (worked out where
    // it was made, off the interface thread).
    struct Touched;
    bool applyImported(ImportBatch batch, std::optional<QList<Conversation>> combined = std::nullopt,
                       std::optional<Touched> touched = std::nullopt);
    // applyImported's two halves: the list's change (takes the batch's
    // conversations), then the selection and the message.
    bool takeImported(ImportBatch &batch, std::optional<QList<Conversation>> combined, std::optional<Touched> touched);
    // Without `selectLast`, the message only: the selection was made earlier.
    void showImported(const ImportBatch &batch, bool selectLast = true);
    static QCoro::Task<void> readCodexProject(QPointer<AssistantStore> store, CodexProjects::Item item);
    void addCodexProject(const CodexProjects::Item &item, const struct ExportArchive &archive);
    struct ArchivePlan;
    static ArchivePlan planArchive(const struct ExportArchive &archive, const QSet<QString> &chosen, bool keepProjects,
                                   const QList<Project> &projects, const QList<Conversation> &existing,
                                   const std::optional<QUuid> &filter, bool combine,
                                   const std::function<void(qsizetype done, qsizetype total)> &progress);
    void applyArchive(ArchivePlan plan, const QList<Project> &plannedProjects,
                      const QList<Conversation> &plannedConversations);
    // applyArchive's two halves: the projects and the list, then the
    // selection, the messages and the write.
    void takeArchive(ArchivePlan &plan, const QList<Project> &plannedProjects,
                     const QList<Conversation> &plannedConversations);
    void finishArchive(const ArchivePlan &plan, bool selectLast = true);
    static QCoro::Task<void> runSchedules(QPointer<AssistantStore> store, Cancellation::Token token);
    static QCoro::Task<void> fetchQuota(QPointer<AssistantStore> store, Cancellation::Token token);
    void removeSavedResultFiles(const QStringList &paths);
    std::shared_ptr<class Speaker> m_speaker;
    std::function<void(bool forceComputer)> m_sendHandler;

public:
    // (end of conversation operations)

    // --- Engine connections: connecting and disconnecting providers (engines/AssistantStore+Connections.cpp) ---
    // (end of engine connections)

    // --- Engine and model choice (routing/AssistantStore+Routing.cpp) ---
    // Each acts on the selected conversation and saves after a change;
    // automaticEngine() and codexSettings() above read it.
    // Auto mode for the selected conversation; not while it answers.
    void chooseAutomaticEngine();
    // Whether the model of `engine` is chosen per request; false when unset.
    bool automaticModel(const QString &engine) const;
    void setAutomaticModel(bool value, const QString &engine);
    // Leaves Auto mode for `engine` when it is usable and the selected
    // conversation is not answering; also sets the composer's engine.
    void chooseEngine(const QString &engine);
    void setCodexSettings(const CodexRunSettings &settings);
    // Hand-picked models turn the automatic model choice off for the engine.
    void chooseCodexModel(const struct CodexModelOption &option);
    void chooseConversationModel(const QString &model);
    // (end of engine and model choice)

    // --- Sending a question and the answer task (answer/) ---
    // Sends the draft of the selected conversation and starts its one answer
    // task (answer/AssistantStore+Send.cpp). Returns at once and never
    // throws: refusals go to errorMessage, the answer to the conversation,
    // the running state to runningIDs. `forceComputer` turns actions on the
    // computer on for this answer and resumes a scheduled run waiting for
    // approval. stopConversation()/stop() end the answer like a stop.
    void send(bool forceComputer = false);
    // Makes resumeScheduledActions() send through send(forceComputer).
    void installSendHandler();
    // Replaces the whole text of an answer message; does not save
    // (answer/AssistantStore+Answer.cpp).
    void updateAnswer(const QUuid &conversationID, const QUuid &answerID, const QString &text);
    // Adds a streamed piece to an answer's text; does not save.
    void appendToAnswer(const QUuid &conversationID, const QUuid &answerID, const QString &text);
    // While conversationsChanged is emitted for a change that touched only
    // an answer's text (by the two calls above): that conversation. Views
    // that show no message text let such a change (a streamed piece) pass.
    std::optional<QUuid> answerTextChange() const { return m_answerTextChange; }
    // (end of answer pipeline)

Q_SIGNALS:
    void conversationsChanged();
    void projectsChanged();
    void agentsChanged();
    void selectionChanged();   // selectedID
    void composerChanged();    // draft, engine, selectedAgentID, elapsed, memorySources, useMemory
    void listViewChanged();    // projectFilter, search, historyMode, searchNavigation
    void runningChanged();     // runningIDs, activity
    void connectionsChanged(); // codex and provider connections, models, quota
    void settingsChanged();    // the settings mirrored from the preferences, interfaceLanguage
    void availabilityChanged();
    void errorMessageChanged();
    void infoMessageChanged();
    void importingChanged();
    void resettingChanged();
    void loadingChanged();
    // After every announced change, whichever group it belongs to.
    void changed();

private:
    using Signal = void (AssistantStore::*)();
    // What a change of the library touched: the records added, changed or
    // removed, and whether their order moved. Nothing touched: an equal
    // value announced again.
    struct Touched {
        QList<QUuid> ids;
        bool reordered = false;
        // Those of `ids` that left the list, when each was told apart (the
        // others are in it).
        QList<QUuid> removed;
        bool removalsNamed = false;
    };
    // Every announcement of the library's groups moves the generation: one
    // without Touched does not name its records (changesSince says
    // everything).
    void announce(Signal signal);
    void announce(Signal signal, const Touched &touched);
    static Touched touchedBetween(const QList<Conversation> &before, const QList<Conversation> &after);
    template <typename Record>
    static Touched touchedRecords(const QList<Record> &before, const QList<Record> &after);
    void recordChange(Signal signal, const Touched *touched);
    static void noteRemovals(QSet<QUuid> &removed, const Touched &touched);
    // The removals a write about to be handed over carries, and its step.
    Removals takeRemovals();
    void restoreRemovals(const Removals &removals);
    // A write this store handed to the saver ended (`held`: its generation).
    void saveEnded(quint64 held, bool written);
    template <typename T> void assign(T &field, T value, Signal signal)
    {
        field = std::move(value);
        announce(signal);
    }

    // Construction steps.
    void readSettings();
    void migrateInstructions();
    void loadLibrary();
    void loadEarlierLibrary();
    bool beginLoading();
    void takeLoadedLibrary();
    void settleSelection();
    void readConnections();
    void settleEngine();
    bool moveUnreadableLibraryAside();
    // Why send() could not go, when the engine is the reason (answer/).
    void sayWhyNotSent();
    // A write of the library ended (LibrarySaver's report).
    void reportSave(std::exception_ptr error, bool synchronize);

    void applyAvailability();
    static QCoro::Task<void> finishCodexSignOut(QPointer<AssistantStore> store);
    Preferences &preferences() const { return *m_preferences; }
    bool hasCredential(AIEngine engine) const;
    void updateWakeLock();
    void forgetSearchText(const QUuid &id);
    static Conversation newAutomaticConversation();

    Environment m_environment;
    Preferences *m_preferences = nullptr;
    ModelAvailability *m_availability = nullptr;
    TavrelWakeLock *m_wakeLock = nullptr;

    QList<Conversation> m_conversations;
    QList<Project> m_projects;
    QList<AgentConfig> m_agents;
    std::optional<QUuid> m_selectedAgentID;
    QHash<QUuid, QString> m_activity;
    bool m_computerActions = true;
    std::optional<QString> m_workFolder;
    std::optional<QUuid> m_projectFilter;
    QString m_search;
    std::optional<TavrelSearchNavigation> m_searchNavigation;
    QString m_historyMode = QStringLiteral("active");
    QString m_engine = QStringLiteral("apple");
    bool m_useMemory = true;
    QStringList m_memorySources;
    int m_importCount = 0;
    std::optional<QUuid> m_selectedID;
    // Where index() last found the selection, in which block of the list:
    // the views that follow the store ask for it many times in one change,
    // and a scan of tens of thousands of records reads one each.
    struct FoundSelection {
        const Conversation *list = nullptr;
        qsizetype size = -1;
        qsizetype index = -1;
    };
    mutable FoundSelection m_foundSelection;
    QString m_draft;
    QUuid m_wakeLockID = QUuid::createUuid();
    QSet<QUuid> m_runningIDs;
    QSet<QUuid> m_computerRunningIDs;
    bool m_codexConnected = false;
    bool m_codexDisconnecting = false;
    bool m_gptConnected = false;
    QString m_gptModel = QStringLiteral("chat-latest");
    QSet<QString> m_connectedProviders;
    QMap<QString, QString> m_providerModels;
    std::optional<QuotaSnapshot> m_quota;
    std::optional<QString> m_quotaError;
    bool m_notifications = true;
    std::optional<QString> m_errorMessage;
    std::optional<QString> m_infoMessage;
    QString m_globalContext;
    QString m_instructions;
    bool m_permissive = false;
    double m_temperature = 0.6;
    std::optional<double> m_elapsed;
    QString m_availabilityText;
    bool m_available = false;
    bool m_availabilityCanOpenSettings = true;
    QString m_interfaceLanguage = QStringLiteral("auto");
    QHash<QUuid, std::shared_ptr<StoreTask>> m_generationTasks;
    QHash<QUuid, std::shared_ptr<BridgeJob>> m_bridges;
    QHash<QUuid, QString> m_drafts;
    std::shared_ptr<StoreTask> m_quotaTask;
    std::shared_ptr<StoreTask> m_scheduleTask;
    bool m_resetting = false;
    QString m_dataFolder;
    QString m_historyPath;
    std::unique_ptr<class LibrarySaver> m_saver;
    quint64 m_generation = 0;
    quint64 m_savedGeneration = 0;
    // The generation of the latest snapshot handed to the saver.
    quint64 m_handedGeneration = 0;
    // Callers of save() that wait for a write already handed over.
    QList<QPair<quint64, std::function<void(bool)>>> m_waitingForWrite;
    // The last generation at which each record changed; removed ones stay.
    QHash<QUuid, quint64> m_conversationChanges;
    QHash<QUuid, quint64> m_projectChanges;
    QHash<QUuid, quint64> m_agentChanges;
    // Conversations named by a large change (an import), kept as the list
    // they came in: hashing tens of thousands of identifiers would hold the
    // interface thread. An identifier changed after a generation when this
    // or the table above says so.
    QList<std::pair<quint64, QList<QUuid>>> m_conversationBatches;
    quint64 m_unnamedChange = 0;
    // Records removed since the last write handed over (or that failed), by
    // a change that told its removals apart; one back since is not.
    QSet<QUuid> m_removedConversations;
    QSet<QUuid> m_removedProjects;
    QSet<QUuid> m_removedAgents;
    RemovalKeeper m_removalKeeper;
    // The answer-text change being made, then announced (answerTextChange).
    std::optional<QUuid> m_pendingAnswerText;
    std::optional<QUuid> m_answerTextChange;

    // Set when an unreadable library could not be moved aside: saving would
    // destroy it, so saving is refused with this reason.
    std::optional<QString> m_saveRefusal;
    // The loading state: the watch on the launch's decode, the conversation
    // shown meanwhile and the callers waiting for the whole library.
    bool m_loading = false;
    std::unique_ptr<QObject> m_loadWatch;
    std::optional<Conversation> m_loadPlaceholder;
    QList<QPair<QPointer<QObject>, std::function<void()>>> m_untilLoaded;
    // The engine fallback of construction waits for the first availability
    // answer when the on-device model was still being checked.
    bool m_engineSettlePending = false;
    // A send that waits for the local model's check it started: the
    // conversation it was made in and its forceComputer.
    struct HeldSend {
        QUuid conversationID;
        bool forceComputer = false;
    };
    std::optional<HeldSend> m_heldSend;
    void releaseHeldSend();

    // Search texts folded once per conversation change, keyed by id, shared
    // with the folded text cache.
    using SearchTexts = QHash<QUuid, std::shared_ptr<const FoldedTextCache::Entry>>;
    mutable SearchTexts m_searchTexts;
    std::shared_ptr<StoreTask> m_foldTask;
    static QCoro::Task<void> foldTexts(QPointer<AssistantStore> store, QList<Conversation> snapshot,
                                       Cancellation::Token token);
};
