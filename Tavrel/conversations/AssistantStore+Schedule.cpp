#include "Tavrel/store/AssistantStore.h"

#include "Tavrel/codex/BridgeJob.h"
#include "Tavrel/library/LibraryReader.h"
#include "Tavrel/platform/Localization.h"
#include "Tavrel/library/RecordDate.h"
#include "Tavrel/library/RecordJson.h"
#include "Tavrel/platform/Async.h"
#include "Tavrel/platform/AtomicFile.h"
#include "Tavrel/platform/FileStamp.h"
#include "Tavrel/platform/OffThread.h"
#include "Tavrel/schedule/InProcessScheduler.h"
#include "Tavrel/schedule/ScheduleRepository.h"
#include "Tavrel/schedule/ScheduleService.h"
#include "Tavrel/schedule/ScheduledResult.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>

#include <chrono>

namespace {

using namespace std::chrono_literals;

constexpr auto schedulePeriod = 30s;
// A result file is small; anything larger is not one.
constexpr qint64 resultReadCap = 16 * 1024 * 1024;
constexpr qint64 libraryReadCap = qint64(1) << 30;

QString resultsFolder()
{
    return ScheduleRepository::root() + QStringLiteral("/ScheduledResults");
}

std::optional<ScheduledResult> readResult(const QString &path)
{
    try {
        const std::optional<QByteArray> bytes = AtomicFile::readCapped(path, resultReadCap);
        if (!bytes)
            return std::nullopt;
        QJsonParseError error;
        const QJsonDocument document = QJsonDocument::fromJson(*bytes, &error);
        if (error.error != QJsonParseError::NoError || !document.isObject())
            return std::nullopt;
        return ScheduledResult::fromJson(document.object());
    } catch (const std::exception &) {
        return std::nullopt;
    }
}

// Kept by a conversation made from a recovery's result, so that the run's
// own result, when it comes, knows what it replaces.
QString recoveryMark(const QUuid &run)
{
    return QStringLiteral("interrupted-run:") + RecordJson::uuidText(run);
}

Conversation conversationFrom(const ScheduledResult &result)
{
    Conversation conversation;
    conversation.id = result.id;
    conversation.title = result.name;
    conversation.messages = {ChatMessage(QStringLiteral("user"), result.prompt),
                             ChatMessage(QStringLiteral("assistant"), result.text)};
    conversation.messages[1].engine = result.engine;
    conversation.updated = result.completedAt;
    conversation.scheduledTaskID = result.taskID;
    conversation.engine = result.engine;
    conversation.agentID = result.agentID;
    conversation.failure = result.error;
    conversation.pendingComputerApproval = result.waitingApproval;
    conversation.source = L("Tâche programmée");
    if (result.recovered)
        conversation.sourceID = recoveryMark(result.id);
    return conversation;
}

// The run's answer takes the place of the recovery's notice. What the user
// did with the conversation since stays: its title, where it is filed, and
// any follow-up after the notice.
void replaceRecovery(Conversation &conversation, const ScheduledResult &result)
{
    Conversation fresh = conversationFrom(result);
    // The messages keep their ids: views follow them by id.
    for (qsizetype i = 0; i < std::min(fresh.messages.size(), conversation.messages.size()); ++i)
        fresh.messages[i].id = conversation.messages.at(i).id;
    if (conversation.messages.size() <= 2) {
        Conversation replaced = fresh;
        replaced.title = conversation.title;
        replaced.projectID = conversation.projectID;
        replaced.archived = conversation.archived;
        replaced.trashedAt = conversation.trashedAt;
        conversation = replaced;
        return;
    }
    const QString notice = conversation.messages.at(1).text;
    conversation.messages[1] = fresh.messages.at(1);
    if (conversation.failure == notice)
        conversation.failure = result.error;
    if (result.waitingApproval)
        conversation.pendingComputerApproval = true;
    conversation.sourceID.reset();
}

// The ids that the library file on disk holds, or nothing when it cannot be
// read. A leftover result file is looked at on every pass: the file is
// decoded again only once it has changed (every save replaces it).
std::optional<QSet<QUuid>> savedConversationIDs(const QString &path)
{
    struct Saved {
        QString path;
        std::optional<FileStamp> stamp;
        std::optional<QSet<QUuid>> ids;
    };
    static Saved last;
    const std::optional<FileStamp> stamp = FileStamp::of(path);
    if (stamp && last.path == path && last.stamp == stamp)
        return last.ids;
    std::optional<QSet<QUuid>> ids;
    try {
        const std::optional<QByteArray> bytes = AtomicFile::readCapped(path, libraryReadCap);
        ids = QSet<QUuid>();
        if (bytes) {
            for (const Conversation &conversation : Library::decode(*bytes).conversations)
                ids->insert(conversation.id);
        }
    } catch (const std::exception &) {
        ids = std::nullopt;
    }
    LibraryReader::releaseMemory();
    last = Saved{path, stamp, ids};
    return ids;
}

} // namespace

void AssistantStore::startSchedules()
{
    if (m_scheduleTask)
        return;
    QPointer<AssistantStore> store(this);
    m_scheduleTask = StoreTask::start([store](Cancellation::Token token) { return runSchedules(store, token); });
}

QCoro::Task<void> AssistantStore::runSchedules(QPointer<AssistantStore> store, Cancellation::Token token)
{
    while (store && !token.isCancelled()) {
        // A unit file says nothing of a worker that really runs: the manager
        // is asked, off this thread. The task file's claims keep a task from
        // running twice when both run. The question goes with the loop: a
        // manager slow to answer (a loaded machine) would otherwise hold the
        // quit, which waits for the background threads, up to the command's
        // deadline.
        auto asked = OffThread::run([settings = ScheduleService::settings(), token] {
            return ScheduleService::status(settings, token).running();
        });
        bool serviceRuns = false;
        try {
            serviceRuns = co_await std::move(asked);
        } catch (const CancellationError &) {
            co_return;
        }
        if (!store)
            co_return;
        if (!serviceRuns)
            co_await InProcessScheduler::once(ScheduleRepository::root(), true, token);
        if (!store)
            co_return;
        store->importScheduledResults();
        try {
            co_await Async::delay(schedulePeriod, token);
        } catch (const CancellationError &) {
        }
    }
}

void AssistantStore::importScheduledResults()
{
    // Which results are new, and what they replace, is told by the whole library.
    if (m_loading) {
        untilLoaded(this, [this] { importScheduledResults(); });
        return;
    }
    const QDir folder(resultsFolder());
    const QStringList names = folder.entryList(QDir::Files | QDir::Hidden | QDir::System, QDir::NoSort);
    QStringList added;
    QStringList alreadyImported;
    for (const QString &name : names) {
        // Exactly ".json", and not a hidden name without an extension.
        const qsizetype dot = name.lastIndexOf(QLatin1Char('.'));
        if (dot <= 0 || QStringView(name).mid(dot + 1) != QLatin1String("json"))
            continue;
        const QString path = folder.filePath(name);
        const std::optional<ScheduledResult> result = readResult(path);
        if (!result)
            continue;
        const auto known =
            std::find_if(m_conversations.cbegin(), m_conversations.cend(),
                         [&](const Conversation &conversation) { return conversation.id == result->id; });
        if (known != m_conversations.cend()) {
            if (!result->recovered && known->sourceID == recoveryMark(result->id)) {
                updateConversation(result->id,
                                   [&](Conversation &conversation) { replaceRecovery(conversation, *result); });
                added.append(path);
                continue;
            }
            alreadyImported.append(path);
            continue;
        }
        insertConversation(0, conversationFrom(*result));
        added.append(path);
    }
    if (m_resetting)
        return;

    QStringList removable;
    if (!added.isEmpty()) {
        // Once the library file holds every conversation in memory.
        const QStringList saved = added + alreadyImported;
        QPointer<AssistantStore> self(this);
        save(true, [self, saved](bool written) {
            if (written && self)
                self->removeSavedResultFiles(saved);
        });
        return;
    }
    if (!alreadyImported.isEmpty()) {
        // Left from a pass whose removal failed: remove only what the
        // library file itself holds.
        const std::optional<QSet<QUuid>> saved = savedConversationIDs(m_historyPath);
        if (!saved)
            return;
        for (const QString &path : std::as_const(alreadyImported)) {
            const std::optional<ScheduledResult> result = readResult(path);
            if (result && saved->contains(result->id))
                removable.append(path);
        }
    }
    removeSavedResultFiles(removable);
}

void AssistantStore::removeSavedResultFiles(const QStringList &paths)
{
    // Once its conversation is saved, a result file could only bring back a
    // conversation the user has since deleted.
    for (const QString &path : paths)
        QFile::remove(path);
}

void AssistantStore::resumeScheduledActions()
{
    const Conversation *conversation = selected();
    if (!conversation || !conversation->pendingComputerApproval.value_or(false) || busy())
        return;
    const QString engine = conversation->engine.value_or(QStringLiteral("apple"));
    if (!isConnected(engine))
        return;
    QString prompt;
    for (const ChatMessage &message : conversation->messages) {
        if (message.isUser()) {
            prompt = message.text;
            break;
        }
    }
    const std::optional<QUuid> agentID = conversation->agentID;
    // The composer may hold the user's own unsent text: it comes back once
    // the task's prompt has been sent.
    const QString unsent = m_draft;
    setDraft(prompt);
    setSelectedAgentID(agentID);
    setEngine(engine);
    if (m_sendHandler)
        m_sendHandler(true);
    setDraft(unsent);
}

void AssistantStore::setSendHandler(std::function<void(bool forceComputer)> handler)
{
    m_sendHandler = std::move(handler);
}

void AssistantStore::refreshQuota()
{
    if (m_resetting || !isConnected(QStringLiteral("codex")))
        return;
    if (m_quotaTask)
        m_quotaTask->cancel();
    setQuotaError(std::nullopt);
    QPointer<AssistantStore> store(this);
    m_quotaTask = StoreTask::start([store](Cancellation::Token token) { return fetchQuota(store, token); });
}

QCoro::Task<void> AssistantStore::fetchQuota(QPointer<AssistantStore> store, Cancellation::Token token)
{
    auto job = std::make_shared<BridgeJob>();
    auto registration = token.onCancel([job] { job->cancel(); });
    std::optional<QuotaSnapshot> snapshot;
    bool failed = false;
    try {
        QMap<QString, QString> request;
        request.insert(QStringLiteral("op"), QStringLiteral("quota"));
        const QByteArray reply = co_await job->run(std::move(request));
        // A reply that arrives after a sign-out or a newer request is dropped.
        if (!store || token.isCancelled() || !store->codexConnected())
            co_return;
        QJsonParseError error;
        const QJsonDocument document = QJsonDocument::fromJson(reply, &error);
        if (error.error != QJsonParseError::NoError || !document.isObject())
            throw DecodingError(QStringLiteral("quota"));
        snapshot = QuotaSnapshot::fromJson(document.object());
    } catch (const CancellationError &) {
        co_return;
    } catch (const std::exception &) {
        failed = true;
    }
    if (!store || token.isCancelled())
        co_return;
    if (failed)
        store->setQuotaError(L("Quotas indisponibles"));
    else
        store->setQuota(snapshot);
}
