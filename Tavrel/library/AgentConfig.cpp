/*
 * Converts an agent to a JSON object and back under the same six keys, so a field added on one
 * side has to be added on the other.
 */
#include "Tavrel/library/AgentConfig.h"

using namespace RecordJson;

AgentConfig AgentConfig::fromJson(const QJsonObject &object)
{
    // The blank constructor avoids generating a random id that the next line would replace.
    AgentConfig agent{BlankRecord()};
    agent.id = requireUuid(object, QStringLiteral("id"));
    agent.name = requireString(object, QStringLiteral("name"));
    agent.engine = requireString(object, QStringLiteral("engine"));
    agent.instructions = requireString(object, QStringLiteral("instructions"));
    agent.orchestrator = requireBool(object, QStringLiteral("orchestrator"));
    agent.workers = requireUuidList(object, QStringLiteral("workers"));
    return agent;
}

QJsonObject AgentConfig::toJson() const
{
    return {{QStringLiteral("id"), uuidText(id)},
            {QStringLiteral("name"), name},
            {QStringLiteral("engine"), engine},
            {QStringLiteral("instructions"), instructions},
            {QStringLiteral("orchestrator"), orchestrator},
            {QStringLiteral("workers"), uuidArray(workers)}};
}
