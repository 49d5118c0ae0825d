/*
 * Stops running answers, from one conversation up to the whole store, and carries out the longer
 * teardowns of a reset and a Codex sign-out. Cancelling only asks a task or job to end;
 * prepareForReset is the one path that also waits for the tasks. disconnectCodex changes the local
 * state at once, then leaves the rest to a detached finishCodexSignOut, which ends through
 * reconcileConnections. m_resetting and m_codexDisconnecting keep these operations from
 * overlapping. Both coroutines watch the store through a QPointer, since it may be destroyed while
 * they are suspended.
 */
#include "Tavrel/store/AssistantStore.h"

#include "Tavrel/codex/BridgeJob.h"
#include "Tavrel/codex/ZefraCodexSession.h"
#include "Tavrel/platform/BridgeError.h"
#include "Tavrel/platform/Localization.h"
#include "Tavrel/platform/Async.h"
#include "Tavrel/platform/FileError.h"
#include "Tavrel/platform/Preferences.h"
#include "Tavrel/routing/CodexModelCatalog.h"
#include "Tavrel/sync/ZefraResetFiles.h"

#include <QPointer>

// A conversation may have a generation task, a bridge job, both or neither, so each map is asked
// in turn. value() gives a null pointer for an unknown id, which makes stopping an idle
// conversation harmless. The map entries are left in place.
void AssistantStore::stopConversation(const QUuid &id)
{
    if (const std::shared_ptr<StoreTask> task = m_generationTasks.value(id))
        task->cancel();
    if (const std::shared_ptr<BridgeJob> job = m_bridges.value(id))
        job->cancel();
}

void AssistantStore::stop()
{
    if (const Conversation *conversation = selected())
        stopConversation(conversation->id);
}

void AssistantStore::stopComputerActions()
{
    // The loop walks a copy, so a cancellation that changes m_computerRunningIDs cannot disturb
    // it.
    const QSet<QUuid> running = m_computerRunningIDs;
    for (const QUuid &id : running)
        stopConversation(id);
}

void AssistantStore::stopAll()
{
    // prepareForReset has already cancelled everything and waits for the writes to finish; going
    // on would call save() during that wait.
    if (m_resetting)
        return;
    if (m_scheduleTask)
        m_scheduleTask->cancel();
    for (const std::shared_ptr<StoreTask> &task : std::as_const(m_generationTasks))
        task->cancel();
    for (const std::shared_ptr<BridgeJob> &job : std::as_const(m_bridges))
        job->cancel();
    Touched touched;
    for (Conversation &conversation : m_conversations) {
        if (!m_runningIDs.contains(conversation.id))
            continue;
        // An answer stopped before its first character leaves an empty assistant message, which is
        // dropped. One that had begun, even with a single letter, is kept.
        conversation.messages.removeIf([](const ChatMessage &message) {
            return message.role == QLatin1String("assistant") && message.text.isEmpty();
        });
        conversation.failure = L("Réponse interrompue à la fermeture de l’app.");
        forgetSearchText(conversation.id);
        touched.ids.append(conversation.id);
    }
    // One announcement covers every interrupted conversation, and none is made when nothing was
    // running.
    if (!touched.ids.isEmpty())
        announce(&AssistantStore::conversationsChanged, touched);
    // Writes only when the library changed since the file was last written.
    save();
}

QCoro::Task<void> AssistantStore::prepareForReset()
{
    // Tested before any state changes, so a refusal leaves the store as it was.
    if (importing() || m_codexDisconnecting)
        throw BridgeError(L("Terminez l’opération en cours avant de réinitialiser Tavrel."));
    // A second call returns without waiting: only the first call's completion tells that the tasks
    // have ended.
    if (m_resetting)
        co_return;
    // Raised before the first cancellation, so that stopAll stays out of the way from here on.
    // This function does not lower it again.
    m_resetting = true;
    announce(&AssistantStore::resettingChanged);
    if (m_scheduleTask)
        m_scheduleTask->cancel();
    if (m_quotaTask)
        m_quotaTask->cancel();
    // The list holds its own references: the tasks stay alive and the loop below stays valid even
    // if the map changes during a wait.
    const QList<std::shared_ptr<StoreTask>> tasks = m_generationTasks.values();
    for (const std::shared_ptr<StoreTask> &task : tasks)
        task->cancel();
    for (const std::shared_ptr<BridgeJob> &job : std::as_const(m_bridges))
        job->cancel();

    // Becomes null if the store is destroyed during a wait. The loop uses only locals, so one test
    // after it is enough before members are read again.
    QPointer<AssistantStore> self(this);
    for (const std::shared_ptr<StoreTask> &task : tasks)
        co_await StoreTask::waitForEnd(task);
    if (!self)
        co_return;
    if (const std::shared_ptr<StoreTask> schedule = m_scheduleTask) {
        co_await StoreTask::waitForEnd(schedule);
        if (!self)
            co_return;
        m_scheduleTask.reset();
    }
    if (const std::shared_ptr<StoreTask> quota = m_quotaTask) {
        co_await StoreTask::waitForEnd(quota);
        if (!self)
            co_return;
        m_quotaTask.reset();
    }
    // The reset may erase the data folder next: no write may still be on its way.
    QCoro::Task<void> saving = savesFinished();
    // Nothing after this wait touches the store, so it needs no further test of self.
    co_await std::move(saving);
}

void AssistantStore::disconnectCodex()
{
    if (m_codexDisconnecting)
        return;
    // Stays raised until finishCodexSignOut ends; meanwhile a second sign-out is ignored and a
    // reset is refused.
    m_codexDisconnecting = true;
    m_codexConnected = false;
    announce(&AssistantStore::connectionsChanged);
    if (m_quotaTask)
        m_quotaTask->cancel();
    setQuota(std::nullopt);
    CodexModelCatalog::shared().clear();
    // Iterates a snapshot, so the loop does not depend on m_conversations staying unchanged while
    // answers are stopped.
    const QList<Conversation> snapshot = m_conversations;
    for (const Conversation &conversation : snapshot) {
        if (conversation.engine == QStringLiteral("codex") && m_runningIDs.contains(conversation.id))
            stopConversation(conversation.id);
    }
    preferences().set(QStringLiteral("codexConnected"), false);
    // The choice leaves Codex at once; reconcileConnections may move it again later if this engine
    // is not connected.
    if (m_engine == QLatin1String("codex"))
        setEngine(QStringLiteral("apple"));

    Async::detach(finishCodexSignOut(QPointer<AssistantStore>(this)));
}

QCoro::Task<void> AssistantStore::finishCodexSignOut(QPointer<AssistantStore> store)
{
    auto job = std::make_shared<BridgeJob>();
    QMap<QString, QString> request;
    request.insert(QStringLiteral("op"), QStringLiteral("disconnect"));
    try {
        co_await job->run(std::move(request));
    } catch (...) {
        // The local sign-in is removed whatever the tool said.
    }
    if (!store)
        co_return;
    try {
        ZefraResetFiles::remove(ZefraCodexSession::directory() + QStringLiteral("/auth.json"));
    } catch (const FileError &error) {
        // A failed removal is reported but does not end the sign-out: the flag below must still be
        // lowered, or later sign-outs and resets would stay blocked.
        store->setErrorMessage(error.description());
    }
    store->reconcileConnections();
    store->m_codexDisconnecting = false;
    store->announce(&AssistantStore::connectionsChanged);
}

// Brings the running answers, the chosen engine and the quota into line with what is connected
// now. It may be called when nothing changed, and still emits changed().
void AssistantStore::reconcileConnections()
{
    const QSet<QUuid> running = m_runningIDs;
    for (const QUuid &id : running) {
        for (const Conversation &conversation : std::as_const(m_conversations)) {
            if (conversation.id != id)
                continue;
            // The local model's availability is a cached guess that a send
            // itself refreshes: a running answer on it ends on its own
            // failure, never as a stop the user did not ask for.
            if (conversation.engine && *conversation.engine != QLatin1String("apple") &&
                !isConnected(*conversation.engine))
                stopConversation(id);
            break;
        }
    }
    if (!isConnected(m_engine)) {
        // With no engine available the current choice stays. When it does move, the selected agent
        // is cleared along with it.
        const QList<AIEngine> engines = availableEngines();
        if (!engines.isEmpty()) {
            setEngine(engines.first().rawValue());
            setSelectedAgentID(std::nullopt);
        }
    }
    if (!isConnected(QStringLiteral("codex"))) {
        setQuota(std::nullopt);
        if (m_quotaTask)
            m_quotaTask->cancel();
    }
    Q_EMIT changed();
}
