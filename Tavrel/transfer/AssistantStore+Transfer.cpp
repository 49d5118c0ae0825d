// Import of export archives and Codex projects, export of a project or the
// whole library.
#include "Tavrel/store/AssistantStore.h"

#include "Tavrel/codex/BridgeJob.h"
#include "Tavrel/conversations/TavrelDocumentImport.h"
#include "Tavrel/platform/BridgeError.h"
#include "Tavrel/library/ErrorText.h"
#include "Tavrel/platform/Localization.h"
#include "Tavrel/library/RecordJson.h"
#include "Tavrel/platform/Async.h"
#include "Tavrel/platform/AtomicFile.h"
#include "Tavrel/platform/FilePanels.h"
#include "Tavrel/transfer/ExportArchive.h"
#include "Tavrel/platform/BackgroundPool.h"

#include <QCoroFuture>
#include <QHash>
#include <QJsonDocument>
#include <QtConcurrent>

namespace {

AssistantStore::ImportedTexts textsOf(const ExportArchive::Chat &chat)
{
    AssistantStore::ImportedTexts texts;
    texts.reserve(chat.messages.size());
    for (const CodexRead::Message &message : chat.messages)
        texts.append({message.role, message.text});
    return texts;
}

std::optional<qsizetype> projectWithSource(const QList<Project> &projects, const QString &sourceID)
{
    for (qsizetype index = 0; index < projects.size(); ++index) {
        if (projects.at(index).sourceID == sourceID)
            return index;
    }
    return std::nullopt;
}

} // namespace

// An archive import worked out from copies of the store's lists: the
// projects after it, the new conversations and those it refused.
struct AssistantStore::ArchivePlan {
    std::optional<QList<Project>> projects; // when the archive's are kept
    QList<Project> created;
    ImportBatch batch;
    // The new conversations (moved out of the batch) before the list it was
    // planned on: the interface thread then neither copies nor frees them.
    std::optional<QList<Conversation>> combined;
    // What `combined` changes in the list it was planned on: the new
    // conversations, at the top.
    Touched touched;
    qsizetype added = 0;
    qsizetype refused = 0;
    QString firstRefused;
    QString firstReason;
};

AssistantStore::ArchivePlan AssistantStore::planArchive(const ExportArchive &archive, const QSet<QString> &chosen,
                                                        bool keepProjects, const QList<Project> &projects,
                                                        const QList<Conversation> &existing,
                                                        const std::optional<QUuid> &filter, bool combine,
                                                        const std::function<void(qsizetype, qsizetype)> &progress)
{
    ArchivePlan plan;
    QHash<QString, QUuid> mapped; // archive project id -> library project id
    if (keepProjects && archive.projects) {
        QList<Project> after = projects;
        for (const ExportArchive::Project &source : *archive.projects) {
            const QString sourceID = QStringLiteral("export-project:") + source.id;
            if (const auto existingProject = projectWithSource(after, sourceID)) {
                mapped.insert(source.id, after.at(*existingProject).id);
                continue;
            }
            Project project(source.name);
            project.instructions = source.instructions;
            project.sourceID = sourceID;
            mapped.insert(source.id, project.id);
            plan.created.append(project);
            after.append(std::move(project));
        }
        plan.projects = std::move(after);
    }
    const QString source = archive.source.value_or(QStringLiteral("Export"));
    QList<ImportItem> items;
    for (const ExportArchive::Chat &chat : archive.conversations) {
        if (!chosen.contains(chat.id))
            continue;
        std::optional<QList<TavrelDocument>> documents;
        if (chat.documents) {
            // An archive's documents meet the limits of every other way in,
            // under identifiers of their own.
            try {
                documents = TavrelDocumentImport::admitted(*chat.documents);
            } catch (const BridgeError &error) {
                if (plan.refused++ == 0) {
                    plan.firstRefused = chat.title;
                    plan.firstReason = error.message();
                }
                continue;
            }
        }
        std::optional<QUuid> project = filter;
        if (chat.projectID) {
            if (const auto found = mapped.constFind(*chat.projectID); found != mapped.constEnd())
                project = *found;
        }
        items.append(ImportItem{chat.title, textsOf(chat), source, QStringLiteral("export:") + chat.id,
                                std::move(documents), project});
    }
    const auto total = items.size();
    qsizetype done = 0;
    plan.batch = importBatch(existing, items, [&] {
        if (progress)
            progress(++done, total);
    });
    if (combine && !plan.batch.added.isEmpty()) {
        plan.added = plan.batch.added.size();
        QList<Conversation> combined;
        combined.reserve(plan.added + existing.size());
        combined.append(std::move(plan.batch.added));
        // Not clear(): it keeps the emptied block, megabytes the interface
        // thread would then give back with the plan.
        plan.batch.added = QList<Conversation>();
        plan.touched.ids.reserve(plan.added);
        for (const Conversation &conversation : std::as_const(combined))
            plan.touched.ids.append(conversation.id);
        plan.touched.reordered = true;
        combined.append(existing);
        plan.combined = std::move(combined);
    }
    return plan;
}

void AssistantStore::applyArchive(ArchivePlan plan, const QList<Project> &plannedProjects,
                                  const QList<Conversation> &plannedConversations)
{
    takeArchive(plan, plannedProjects, plannedConversations);
    finishArchive(plan);
}

void AssistantStore::takeArchive(ArchivePlan &plan, const QList<Project> &plannedProjects,
                                 const QList<Conversation> &plannedConversations)
{
    if (plan.projects) {
        // Projects made meanwhile stay; the archive's new ones come after.
        if (m_projects.isSharedWith(plannedProjects)) {
            setProjects(std::move(*plan.projects));
        } else {
            QList<Project> projects = m_projects;
            projects.append(plan.created);
            setProjects(std::move(projects));
        }
    }
    std::optional<QList<Conversation>> combined;
    std::optional<Touched> touched;
    if (plan.combined) {
        if (m_conversations.isSharedWith(plannedConversations)) {
            combined = std::move(plan.combined);
            touched = std::move(plan.touched);
        } else {
            plan.batch.added = plan.combined->first(plan.added);
        }
    }
    takeImported(plan.batch, std::move(combined), std::move(touched));
}

void AssistantStore::finishArchive(const ArchivePlan &plan, bool selectLast)
{
    showImported(plan.batch, selectLast);
    if (plan.refused == 1)
        setErrorMessage(L("« %@ » n’a pas été importée : %@", plan.firstRefused, plan.firstReason));
    else if (plan.refused > 1)
        setErrorMessage(L("%d conversations n’ont pas été importées, dont « %@ » : %@", int(plan.refused),
                          plan.firstRefused, plan.firstReason));
    save(true);
}

void AssistantStore::importArchive(const ExportArchive &archive, const QSet<QString> &chosen, bool keepProjects)
{
    // What is already there is told against the whole library.
    if (loading()) {
        untilLoaded(this, [this, archive, chosen, keepProjects] { importArchive(archive, chosen, keepProjects); });
        return;
    }
    applyArchive(planArchive(archive, chosen, keepProjects, m_projects, m_conversations, m_projectFilter, false, {}),
                 m_projects, m_conversations);
}

QCoro::Task<bool> AssistantStore::importArchiveInBackground(ExportArchive archive, QSet<QString> chosen,
                                                            bool keepProjects, Cancellation::Token stop,
                                                            std::function<void(qsizetype, qsizetype)> progress)
{
    QPointer<AssistantStore> self(this);
    beginImport();
    if (loading()) {
        QFuture<void> landed = whenLoaded();
        co_await landed;
        if (!self)
            co_return false;
    }
    // Copies that share the store's data: what the store holds when the
    // plan comes back is compared with them.
    const QList<Project> projects = m_projects;
    const QList<Conversation> conversations = m_conversations;
    const std::optional<QUuid> filter = m_projectFilter;
    // The worker's reports reach `progress` on this thread through it; it
    // outlives the worker, since the worker is awaited. The worker holds
    // references only: nothing of the caller is copied or freed off this
    // thread.
    QObject relay;
    const auto work = [&]() -> std::optional<ArchivePlan> {
        qsizetype reported = -1;
        try {
            return planArchive(
                archive, chosen, keepProjects, projects, conversations, filter, true,
                [&](qsizetype done, qsizetype total) {
                    stop.throwIfCancelled();
                    // About a hundred reports, however large the archive.
                    if (!progress || (done != total && done - reported < std::max<qsizetype>(1, total / 100)))
                        return;
                    reported = done;
                    QMetaObject::invokeMethod(
                        &relay, [&progress, done, total] { progress(done, total); }, Qt::QueuedConnection);
                });
        } catch (const CancellationError &) {
            return std::nullopt;
        }
    };
    QFuture<std::optional<ArchivePlan>> planning = QtConcurrent::run(&BackgroundPool::shared(), work);
    std::optional<ArchivePlan> plan = co_await planning;
    // A small archive may be planned before the await looks: the step still
    // comes in a later turn, never inside the caller's call.
    co_await Async::delay(std::chrono::milliseconds(0));
    if (!self)
        co_return false;
    self->endImport();
    if (!plan || stop.isCancelled())
        co_return false;
    self->takeArchive(*plan, projects, conversations);
    // The list's listeners, the newly selected conversation's layout and
    // first paint, then the message's banner: a turn each rather than one
    // long one. The caller still sees all of it when the await returns.
    co_await Async::delay(std::chrono::milliseconds(0));
    if (!self)
        co_return true;
    if (plan->batch.handled)
        self->select(plan->batch.last);
    co_await Async::delay(std::chrono::milliseconds(0));
    if (!self)
        co_return true;
    // A conversation picked since the selection's turn stays picked.
    self->finishArchive(*plan, false);
    co_return true;
}

void AssistantStore::importCodexProject(const CodexProjects::Item &item)
{
    beginImport();
    setErrorMessage(std::nullopt);
    Async::detach(readCodexProject(QPointer<AssistantStore>(this), item));
}

QCoro::Task<void> AssistantStore::readCodexProject(QPointer<AssistantStore> store, CodexProjects::Item item)
{
    std::optional<QString> failure;
    std::optional<ExportArchive> archive;
    try {
        BridgeJob job;
        QMap<QString, QString> request;
        request.insert(QStringLiteral("op"), QStringLiteral("projectRead"));
        request.insert(QStringLiteral("id"), item.id);
        const QByteArray reply = co_await job.run(std::move(request));
        QJsonParseError error;
        const QJsonDocument document = QJsonDocument::fromJson(reply, &error);
        if (error.error != QJsonParseError::NoError || !document.isObject())
            throw DecodingError(L("La réponse de Codex est illisible."));
        archive = ExportArchive::fromJson(document.object());
    } catch (const std::exception &error) {
        failure = ErrorText::describe(error);
    }
    // The store may be gone once the bridge returns.
    if (!store)
        co_return;
    if (archive)
        store->addCodexProject(item, *archive);
    else if (failure)
        store->setErrorMessage(*failure);
    store->endImport();
}

void AssistantStore::addCodexProject(const CodexProjects::Item &item, const ExportArchive &archive)
{
    // The project and its conversations may already be in the library.
    if (loading()) {
        untilLoaded(this, [this, item, archive] { addCodexProject(item, archive); });
        return;
    }
    const QString sourceID = QStringLiteral("codex-project:") + item.id;
    QUuid projectID;
    if (const auto existing = projectWithSource(m_projects, sourceID)) {
        projectID = m_projects.at(*existing).id;
    } else {
        Project project(item.name);
        project.sourceID = sourceID;
        projectID = project.id;
        QList<Project> projects = m_projects;
        projects.append(std::move(project));
        setProjects(std::move(projects));
    }
    QList<ImportItem> items;
    items.reserve(archive.conversations.size());
    for (const ExportArchive::Chat &chat : archive.conversations)
        items.append(ImportItem{chat.title, textsOf(chat), QStringLiteral("Codex"), chat.id, std::nullopt, projectID});
    addImported(items);
    openProject(projectID);
    save(true);
}

void AssistantStore::exportProject(bool wholeLibrary)
{
    // Only the whole library is exported: the panel opens once it is in.
    if (loading()) {
        untilLoaded(this, [this, wholeLibrary] { exportProject(wholeLibrary); });
        return;
    }
    const Conversation *chosen = selected();
    const std::optional<QUuid> projectID = chosen ? chosen->projectID : std::nullopt;
    const std::optional<Project> current = currentProject();
    Library library;
    if (wholeLibrary)
        library.projects = m_projects;
    else if (current)
        library.projects = {*current};
    for (const Conversation &conversation : std::as_const(m_conversations)) {
        if (!conversation.isTrashed() && (wholeLibrary || conversation.projectID == projectID))
            library.conversations.append(conversation);
    }
    if (wholeLibrary)
        library.agents = m_agents;
    const QString name = wholeLibrary ? L("Bibliothèque") : current ? current->name : L("Conversations");
    const std::optional<QString> path = FilePanels::shared().chooseSaveLocation(name + QStringLiteral(".json"));
    if (!path || path->isEmpty())
        return;
    try {
        // Encoded as the library file is; private like every user file.
        const QByteArray bytes = library.encode();
        AtomicFile::write(*path, bytes, 0600);
    } catch (const std::exception &error) {
        setErrorMessage(ErrorText::describe(error));
    }
}
