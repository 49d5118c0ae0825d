/*
 * Ties conversations to projects. The selected conversation's projectID decides which project's
 * instructions join the general ones, while the project filter decides what the list shows and
 * where a new conversation is filed. Projects are edited on a copy of the list, which
 * setProjects() then puts in place.
 */
#include "Tavrel/store/AssistantStore.h"

std::optional<Project> AssistantStore::currentProject() const
{
    const Conversation *conversation = selected();
    if (!conversation || !conversation->projectID)
        return std::nullopt;
    for (const Project &project : m_projects) {
        if (project.id == *conversation->projectID)
            return project;
    }
    return std::nullopt;
}

QString AssistantStore::effectiveInstructions() const
{
    // Fixed French headings in every interface language: the engines read them.
    QString result = m_instructions;
    if (!m_globalContext.isEmpty())
        result += QStringLiteral("\nContexte personnel global de l’utilisateur :\n") + m_globalContext;
    if (const std::optional<Project> project = currentProject())
        result += QStringLiteral("\nProjet : ") + project->name + QLatin1Char('\n') + project->instructions;
    return result;
}

void AssistantStore::openProject(std::optional<QUuid> projectID)
{
    // Filter, mode and search are set before visibleConversations() and newConversation() read
    // them.
    setProjectFilter(projectID);
    setHistoryMode(QStringLiteral("active"));
    setSearch(QString());
    // A selection that already belongs to the opened view is kept; without a projectID, one from
    // any project will do.
    if (const Conversation *conversation = selected()) {
        if (!conversation->isTrashed() && !conversation->isArchived() &&
            (!projectID || conversation->projectID == projectID))
            return;
    }
    const QList<Conversation> visible = visibleConversations();
    if (!visible.isEmpty())
        select(visible.first().id);
    else
        newConversation();
}

void AssistantStore::createProject(const QString &name, const QString &instructions)
{
    Project project(name);
    project.instructions = instructions;
    const QUuid id = project.id;
    QList<Project> projects = m_projects;
    projects.append(std::move(project));
    setProjects(std::move(projects));
    // Set before newConversation(), which copies the filter into the new conversation's projectID.
    setProjectFilter(id);
    newConversation();
}

void AssistantStore::assignProject(std::optional<QUuid> projectID)
{
    // A found index also means that m_selectedID holds a value, which is dereferenced below.
    if (!index() || busy())
        return;
    updateConversation(*m_selectedID, [&](Conversation &conversation) { conversation.projectID = projectID; });
    save();
}

void AssistantStore::updateProject(const QUuid &projectID, const QString &instructions)
{
    QList<Project> projects = m_projects;
    for (Project &project : projects) {
        if (project.id != projectID)
            continue;
        project.instructions = instructions;
        // The list being walked is moved away here, so the loop must not go on: hence the return.
        setProjects(std::move(projects));
        save();
        return;
    }
}
