#include "Tavrel/sync/FolderSync.h"

#include "Tavrel/library/DecodingError.h"
#include "Tavrel/library/RecordJson.h"
#include "Tavrel/store/AssistantStore.h"

#include <QJsonDocument>

#include <algorithm>

namespace {

std::optional<QJsonObject> objectOf(const QByteArray &bytes)
{
    const QJsonDocument document = QJsonDocument::fromJson(bytes);
    if (!document.isObject())
        return std::nullopt;
    return document.object();
}

} // namespace

bool FolderSync::rebuild()
{
    QElapsedTimer clock;
    clock.start();
    m_applying = true;
    const QSet<QUuid> running = m_store->runningIDs();
    QHash<QUuid, const Conversation *> localConversations;
    for (const Conversation &conversation : m_store->conversations())
        localConversations.insert(conversation.id, &conversation);
    QHash<QUuid, const Project *> localProjects;
    for (const Project &project : m_store->projects())
        localProjects.insert(project.id, &project);
    QHash<QUuid, const AgentConfig *> localAgents;
    for (const AgentConfig &agent : m_store->agents())
        localAgents.insert(agent.id, &agent);

    // Reserved: a conversation is copied, not moved, when a list grows.
    QList<Conversation> conversations;
    conversations.reserve(std::count_if(m_records.cbegin(), m_records.cend(), [](const SyncRecord &record) {
        return record.kind == QLatin1String("conversation");
    }));
    QList<Project> projects;
    QList<AgentConfig> agents;
    QList<QJsonObject> usage;
    QList<QUuid> toStop;
    std::optional<SyncedPreferences> preferences;

    for (const SyncRecord &record : std::as_const(m_records)) {
        if (!allowed(record.kind))
            continue;
        if (!record.data) {
            if (record.kind == QLatin1String("conversation")) {
                const auto id = RecordJson::parseUuid(record.id);
                if (id && running.contains(*id))
                    toStop.append(*id);
            }
            continue;
        }
        // An item whose bytes are what this computer captured is the store's
        // own item: no decoding needed.
        const QString key = record.key();
        const auto captured = m_baseline.constFind(key);
        const bool unchanged = captured != m_baseline.cend() && SyncData::same(*captured, record.data);
        const auto id = RecordJson::parseUuid(record.id);
        try {
            if (record.kind == QLatin1String("conversation")) {
                const Conversation *local = id ? localConversations.value(*id) : nullptr;
                if (local && (unchanged || running.contains(local->id)))
                    conversations.append(*local);
                else if (const auto object = objectOf(*record.data))
                    conversations.append(Conversation::fromJson(*object));
            } else if (record.kind == QLatin1String("project")) {
                const Project *local = id ? localProjects.value(*id) : nullptr;
                if (local && unchanged)
                    projects.append(*local);
                else if (const auto object = objectOf(*record.data))
                    projects.append(Project::fromJson(*object));
            } else if (record.kind == QLatin1String("agent")) {
                const AgentConfig *local = id ? localAgents.value(*id) : nullptr;
                if (local && unchanged)
                    agents.append(*local);
                else if (const auto object = objectOf(*record.data))
                    agents.append(AgentConfig::fromJson(*object));
            } else if (record.kind == QLatin1String("usage")) {
                // The journal holds what this computer captured already.
                if (!unchanged) {
                    if (const auto object = objectOf(*record.data))
                        usage.append(*object);
                }
            } else if (record.kind == QLatin1String("preferences")) {
                if (const auto object = objectOf(*record.data))
                    preferences = SyncedPreferences::fromJson(*object);
            }
        } catch (const DecodingError &) {
            // A record that does not decode leaves its item out.
        }
    }

    if (preferences)
        applyPreferences(*preferences);
    for (const QUuid &id : std::as_const(toStop))
        m_store->stopConversation(id);

    std::stable_sort(conversations.begin(), conversations.end(),
                     [](const Conversation &a, const Conversation &b) { return a.updated > b.updated; });
    const std::optional<QUuid> selected = m_store->selectedID();
    const bool selectionKept = selected && std::any_of(conversations.cbegin(), conversations.cend(),
                                                       [&](const Conversation &c) { return c.id == *selected; });
    std::optional<QUuid> first;
    if (!conversations.isEmpty())
        first = conversations.first().id;
    m_store->setConversations(std::move(conversations));
    m_store->setProjects(std::move(projects));
    m_store->setAgents(std::move(agents));
    if (!usage.isEmpty())
        m_mergeUsage(usage);
    releaseUsageOnceWritten();
    if (selected && !selectionKept)
        m_store->setSelectedID(first);
    reportStep("rebuild", clock);
    saveLibraryThenRelease();
    reportStep("storeSave", clock);
    m_baseline = snapshot();
    reportStep("snapshot", clock);
    m_applying = false;
    return true;
}

void FolderSync::applyPreferences(const SyncedPreferences &received)
{
    const double temperature = std::clamp(received.temperature, 0.1, 1.0);
    // Applying equal values would rebuild every window for nothing.
    if (received.instructions != m_store->instructions() || received.context != m_store->globalContext() ||
        temperature != m_store->temperature()) {
        m_store->setInstructions(received.instructions);
        m_store->setGlobalContext(received.context);
        m_store->setTemperature(temperature);
        if (received.language != m_store->interfaceLanguage())
            m_store->setInterfaceLanguage(received.language, false);
        m_store->applySettings(false);
    } else if (received.language != m_store->interfaceLanguage()) {
        m_store->setInterfaceLanguage(received.language, false);
    }
}
