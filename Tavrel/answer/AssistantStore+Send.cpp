#include "Tavrel/library/AssistantStore.h"

#include "Tavrel/agents/AgentRuntime.h"
#include "Tavrel/answer/AnswerRequest.h"
#include "Tavrel/answer/AnswerTask.h"
#include "Tavrel/engines/ProductRules.h"
#include "Tavrel/library/Localization.h"
#include "Tavrel/library/RecordDate.h"
#include "Tavrel/platform/TextUnits.h"
#include "Tavrel/routing/AtomicMacTask.h"
#include "Tavrel/routing/AutomaticModelRouter.h"
#include "Tavrel/routing/CodexModelCatalog.h"

#include <QPointer>

#include <algorithm>

namespace {

constexpr qsizetype titleLength = 46;
constexpr qsizetype weighedMessages = 8;

// What Auto weighs to keep long requests off the local model: the texts
// only, no roles nor separators.
qsizetype contextCharacters(const QString &instructions, const QString &question, const QString &memory,
                            bool macActions, const QList<ChatMessage> &history)
{
    qsizetype total =
        TextUnits::graphemeCount(instructions) + TextUnits::graphemeCount(question) + TextUnits::graphemeCount(memory);
    if (macActions)
        total += TextUnits::graphemeCount(AgentRuntime::appleToolsDescription());
    for (qsizetype index = std::max<qsizetype>(0, history.size() - weighedMessages); index < history.size(); ++index)
        total += TextUnits::graphemeCount(history.at(index).text);
    return total;
}

// Whether an orchestrator would take the request off this computer: its own
// engine plans, its workers answer.
bool leavesTheComputer(const AgentConfig &orchestrator, const QList<AgentConfig> &agents)
{
    if (orchestrator.engine != QLatin1String("apple"))
        return true;
    for (const AgentConfig &agent : agents) {
        if (orchestrator.workers.contains(agent.id) && agent.engine != QLatin1String("apple"))
            return true;
    }
    return false;
}

} // namespace

void AssistantStore::send(bool forceMac)
{
    if (m_engine == QLatin1String("apple") || automaticEngine())
        refreshAvailability();
    if (!canSend() || !m_selectedID)
        return;
    const std::optional<qsizetype> position = index();
    if (!position)
        return;
    const QUuid conversationID = *m_selectedID;

    AnswerRequest request;
    request.conversationID = conversationID;
    {
        const Conversation &conversation = m_conversations.at(*position);
        request.question = TextUnits::trimmed(m_draft);
        if (m_selectedAgentID) {
            for (const AgentConfig &agent : std::as_const(m_agents)) {
                if (agent.id == *m_selectedAgentID) {
                    request.agent = agent;
                    break;
                }
            }
        }
        request.macActions = forceMac || m_macActions;
        request.workFolder = m_workFolder;
        if (forceMac && conversation.pendingMacApproval.value_or(false))
            request.scheduledTaskID = conversation.scheduledTaskID;
        request.history = conversation.messages;
    }
    request.memory = memory(request.question);
    request.instructions = ProductRules::applying(effectiveInstructions() + documentContext(), request.question);
    request.automatic = automaticEngine();
    request.difficulty = AutomaticModelRouter::difficulty(request.question, request.history);
    request.policy = AutomaticRoutingPolicy::current();
    request.atomicApp = request.macActions && AtomicMacTask::applicationQuery(request.question).has_value();

    if (request.automatic) {
        const qsizetype characters = contextCharacters(request.instructions, request.question, request.memory,
                                                       request.macActions, request.history);
        request.candidates = AutomaticModelRouter::candidates(availableEngines(), request.difficulty, request.question,
                                                              request.atomicApp, characters, request.policy);
    } else if (const std::optional<AIEngine> chosen = AIEngine::fromRawValue(m_engine)) {
        request.candidates = {*chosen};
    }
    if (request.candidates.isEmpty()) {
        setErrorMessage(L("Auto ne trouve pas de moteur adapté. Vérifiez le modèle local, les connexions et votre "
                          "préférence de confidentialité."));
        return;
    }
    if (request.automatic && request.policy == AutomaticRoutingPolicy::localOnly && request.agent &&
        request.agent->orchestrator && leavesTheComputer(*request.agent, m_agents)) {
        setErrorMessage(L("Cet orchestrateur utilise un service externe. Modifiez ses agents ou choisissez "
                          "explicitement un autre mode."));
        return;
    }

    const AIEngine engine = request.candidates.first();
    request.engine = engine.rawValue();
    request.temperature = m_temperature;
    request.permissive = m_permissive;
    request.model = model(engine);
    request.codexSettings = CodexModelCatalog::shared().resolved(codexSettings());
    request.automaticModel = request.automatic || automaticModel(request.engine);
    for (AIEngine each : AIEngine::allCases())
        request.modelPerEngine.insert(each.rawValue(), model(each));

    ChatMessage question(QStringLiteral("user"), request.question);
    ChatMessage answer(QStringLiteral("assistant"), QString());
    request.answerID = answer.id;
    answer.engine = request.engine;
    if (request.automaticModel)
        answer.automaticModel = true;
    else if (!request.model.isEmpty())
        answer.model = request.model;

    const QStringList sources = m_memorySources;
    updateConversation(conversationID, [&](Conversation &conversation) {
        if (request.engine == QLatin1String("codex") && !request.automaticModel)
            conversation.codexSettings = request.codexSettings;
        conversation.archived = false;
        conversation.engine = request.engine;
        conversation.memoryTitles = sources;
        conversation.failure.reset();
        conversation.agentID = request.agent ? std::optional<QUuid>(request.agent->id) : std::nullopt;
        if (forceMac)
            conversation.pendingMacApproval.reset();
        if (request.history.isEmpty())
            conversation.title = TextUnits::graphemePrefix(request.question, titleLength);
        conversation.messages.append(question);
        conversation.messages.append(answer);
        conversation.updated = RecordDate::now();
    });
    setHistoryMode(QStringLiteral("active"));
    setDraft(QString());
    beginAnswer(conversationID, request.macActions);
    setErrorMessage(std::nullopt);
    setInfoMessage(std::nullopt);
    setElapsed(std::nullopt);
    save();

    QPointer<AssistantStore> self(this);
    auto body = [self, request = std::move(request)](Cancellation::Token token) {
        return AnswerTask::run(self, request, std::move(token));
    };
    attachGeneration(conversationID, StoreTask::start(std::move(body)));
}

void AssistantStore::installSendHandler()
{
    setSendHandler([this](bool forceMac) { send(forceMac); });
}
