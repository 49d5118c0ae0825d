// Import of export archives and Codex projects, export of a project or the
// whole library.
#include "Tavrel/library/AssistantStore.h"

#include "Tavrel/codex/BridgeJob.h"
#include "Tavrel/library/ErrorText.h"
#include "Tavrel/library/Localization.h"
#include "Tavrel/library/RecordJson.h"
#include "Tavrel/platform/Async.h"
#include "Tavrel/platform/AtomicFile.h"
#include "Tavrel/platform/FilePanels.h"
#include "Tavrel/transfer/ExportArchive.h"

#include <QHash>
#include <QJsonDocument>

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

void AssistantStore::importArchive(const ExportArchive &archive, const QSet<QString> &chosen, bool keepProjects)
{
    QHash<QString, QUuid> mapped; // archive project id -> library project id
    if (keepProjects && archive.projects) {
        QList<Project> projects = m_projects;
        for (const ExportArchive::Project &source : *archive.projects) {
            const QString sourceID = QStringLiteral("export-project:") + source.id;
            if (const auto existing = projectWithSource(projects, sourceID)) {
                mapped.insert(source.id, projects.at(*existing).id);
                continue;
            }
            Project project(source.name);
            project.instructions = source.instructions;
            project.sourceID = sourceID;
            mapped.insert(source.id, project.id);
            projects.append(std::move(project));
        }
        setProjects(std::move(projects));
    }
    const QString source = archive.source.value_or(QStringLiteral("Export"));
    QList<ImportItem> items;
    for (const ExportArchive::Chat &chat : archive.conversations) {
        if (!chosen.contains(chat.id))
            continue;
        std::optional<QUuid> project = m_projectFilter;
        if (chat.projectID) {
            if (const auto found = mapped.constFind(*chat.projectID); found != mapped.constEnd())
                project = *found;
        }
        items.append(ImportItem{chat.title, textsOf(chat), source, QStringLiteral("export:") + chat.id, chat.documents,
                                project});
    }
    addImported(items);
    save(true);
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
