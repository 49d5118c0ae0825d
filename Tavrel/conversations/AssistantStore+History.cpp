#include "Tavrel/store/AssistantStore.h"

#include "Tavrel/platform/FileError.h"

#include "Tavrel/library/RecordDate.h"
#include "Tavrel/platform/Localization.h"
#include "Tavrel/platform/Async.h"
#include "Tavrel/platform/AtomicFile.h"
#include "Tavrel/schedule/ScheduleRepository.h"
#include "Tavrel/sync/DataChangedNotifier.h"

#include <QFile>
#include <QPointer>

namespace {

const Conversation *find(const QList<Conversation> &conversations, const QUuid &id)
{
    for (const Conversation &conversation : conversations) {
        if (conversation.id == id)
            return &conversation;
    }
    return nullptr;
}

QCoro::Task<void> emptyTrashOnceLoaded(QPointer<AssistantStore> store, QSet<QUuid> confirmedIDs)
{
    co_await store->savesFinished();
    if (!store)
        co_return;
    try {
        store->emptyTrash(confirmedIDs);
    } catch (...) {
        store->setErrorMessage(L("La corbeille n’a pas pu être vidée. Vos conversations sont conservées."));
    }
}

} // namespace

void AssistantStore::openHistory(const QString &mode)
{
    if (m_selectedID)
        m_drafts.insert(*m_selectedID, m_draft);
    setHistoryMode(mode);
    setProjectFilter(std::nullopt);
    setSearch(QString());
    setSelectedID(std::nullopt);
    setDraft(QString());
    setErrorMessage(std::nullopt);
    setInfoMessage(std::nullopt);
    const QList<Conversation> visible = visibleConversations();
    if (!visible.isEmpty())
        select(visible.first().id);
}

QSet<QUuid> AssistantStore::trashedConversationIDs() const
{
    QSet<QUuid> ids;
    for (const Conversation &conversation : m_conversations) {
        if (conversation.isTrashed())
            ids.insert(conversation.id);
    }
    return ids;
}

void AssistantStore::moveConversation(const QUuid &id, std::optional<QUuid> projectID)
{
    if (!updateConversation(id, [&](Conversation &conversation) { conversation.projectID = projectID; }))
        return;
    save();
}

void AssistantStore::archiveConversation(const QUuid &id)
{
    bool archived = false;
    if (!updateConversation(id, [&](Conversation &conversation) {
            archived = !conversation.isArchived();
            conversation.archived = archived;
        }))
        return;
    if (archived && m_selectedID == id)
        selectNextConversation(id);
    save();
}

void AssistantStore::trashConversation(const QUuid &id)
{
    if (!find(m_conversations, id))
        return;
    stopConversation(id);
    updateConversation(id, [](Conversation &conversation) { conversation.trashedAt = RecordDate::now(); });
    if (m_selectedID == id)
        selectNextConversation(id);
    save();
}

void AssistantStore::restoreConversation(const QUuid &id)
{
    bool archived = false;
    if (!updateConversation(id, [&](Conversation &conversation) {
            conversation.trashedAt.reset();
            archived = conversation.isArchived();
        }))
        return;
    setHistoryMode(archived ? QStringLiteral("archive") : QStringLiteral("active"));
    setProjectFilter(std::nullopt);
    select(id);
    save();
}

void AssistantStore::selectNextConversation(const QUuid &excluding)
{
    const QList<Conversation> visible = visibleConversations();
    for (const Conversation &conversation : visible) {
        if (conversation.id != excluding) {
            select(conversation.id);
            return;
        }
    }
    newConversation();
}

int AssistantStore::emptyTrash(const QSet<QUuid> &confirmedIDs)
{
    // A reset is erasing the library: writing it back now would undo that.
    if (m_resetting)
        return 0;
    // The file holds the rest of the trash: emptied once it is in, and once
    // the saves asked for meanwhile are written, the window never waiting.
    if (m_loading) {
        Async::detach(emptyTrashOnceLoaded(QPointer<AssistantStore>(this), confirmedIDs));
        return 0;
    }
    const QSet<QUuid> ids = trashedConversationIDs() & confirmedIDs;
    if (ids.isEmpty())
        return 0;
    // An unreadable library that could not be moved aside is never
    // overwritten, here no more than by any other save.
    if (m_saveRefusal)
        throw FileError(*m_saveRefusal);
    // A save still being written holds the conversations deleted here: it
    // must not land after this file.
    waitForSaves();

    QList<Conversation> remaining;
    remaining.reserve(m_conversations.size());
    for (const Conversation &conversation : m_conversations) {
        if (!ids.contains(conversation.id))
            remaining.append(conversation);
    }
    Library library;
    library.conversations = remaining;
    library.projects = m_projects;
    library.agents = m_agents;
    // Throws before anything in memory changes.
    const QByteArray bytes = library.encode();
    AtomicFile::ensureFolder(m_dataFolder, 0700);
    // The deletion is kept where the keeper keeps it before the file loses
    // the conversations (the dialog promises it travels).
    if (m_removalKeeper) {
        Removals removals;
        removals.conversations = ids.values();
        if (const std::function<void()> keep = m_removalKeeper(removals))
            keep();
    }
    AtomicFile::write(m_historyPath, bytes, 0600);

    for (const QUuid &id : ids) {
        stopConversation(id);
        m_drafts.remove(id);
        // A result file left by an earlier version would bring a scheduled
        // conversation back at the next results pass.
        QFile::remove(ScheduleRepository::root() + QStringLiteral("/ScheduledResults/") +
                      id.toString(QUuid::WithoutBraces).toUpper() + QStringLiteral(".json"));
    }
    // The file written above holds this change: the quit need not write it again.
    const quint64 written = m_generation + 1;
    setConversations(std::move(remaining));
    m_savedGeneration = std::max(m_savedGeneration, written);
    m_removedConversations -= ids;
    QSet<QUuid> running = m_runningIDs;
    running -= ids;
    m_computerRunningIDs -= ids;
    setRunningIDs(std::move(running));
    if (m_selectedID && ids.contains(*m_selectedID)) {
        setSelectedID(std::nullopt);
        setDraft(QString());
        setSelectedAgentID(std::nullopt);
        setMemorySources({});
        setElapsed(std::nullopt);
        setErrorMessage(std::nullopt);
        setInfoMessage(std::nullopt);
        const QList<Conversation> visible = visibleConversations();
        if (!visible.isEmpty())
            select(visible.first().id);
    }
    DataChangedNotifier::post();
    return int(ids.size());
}
