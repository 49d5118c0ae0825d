/*
 * Chooses which engine path answers a request and writes the resulting text into the conversation.
 * dispatch() tries the paths in a fixed order: orchestrator, computer actions, single agent,
 * codex, hosted engine, then the local model. The helpers for the paths written here copy what
 * they need into locals, await the engine, and test for cancellation before returning text to
 * finish(). An orchestrator's proposals can be the answer themselves or feed the computer run
 * through m_question.
 */
#include "Tavrel/answer/AnswerTask.h"

#include "Tavrel/agents/AgentRuntime.h"
#include "Tavrel/answer/AnswerPrompts.h"
#include "Tavrel/codex/BridgeAnswer.h"
#include "Tavrel/codex/BridgeJob.h"
#include "Tavrel/codex/CodexRunArguments.h"
#include "Tavrel/engines/CloudClient.h"
#include "Tavrel/store/AssistantStore.h"
#include "Tavrel/platform/BridgeError.h"
#include "Tavrel/platform/Localization.h"
#include "Tavrel/library/RecordDate.h"
#include "Tavrel/platform/TextUnits.h"

namespace {

// The callback can outlast the store, so it holds a guarded pointer and drops a status that
// arrives too late.
AgentRuntime::Progress progressOf(QPointer<AssistantStore> store, QUuid id)
{
    return [store, id](const QString &status) {
        if (store)
            store->setActivity(id, status);
    };
}

// Each worker's report becomes a conversation of its own, in the project of
// the conversation being answered.
AgentRuntime::WorkerResult workerResultOf(QPointer<AssistantStore> store, QUuid id)
{
    return [store, id](const AgentConfig &worker, const QString &task, const QString &report) {
        if (!store)
            return;
        Conversation conversation;
        conversation.title = worker.name;
        ChatMessage answer(QStringLiteral("assistant"), report);
        answer.engine = worker.engine;
        conversation.messages = {ChatMessage(QStringLiteral("user"), task), answer};
        conversation.updated = RecordDate::now();
        // The project is looked up when the report arrives, not when the run starts. If the
        // answered conversation has been deleted meanwhile, projectID keeps its default.
        for (const Conversation &answered : store->conversations()) {
            if (answered.id == id) {
                conversation.projectID = answered.projectID;
                break;
            }
        }
        conversation.source = worker.name;
        conversation.engine = worker.engine;
        conversation.agentID = worker.id;
        store->insertConversation(0, std::move(conversation));
    };
}

} // namespace

QCoro::Task<void> AnswerTask::dispatch()
{
    m_modelsForAgents = m_request.modelPerEngine;
    // insert() replaces an existing entry, so for the engine in use the agents get the model of
    // this task rather than the one in the captured map.
    m_modelsForAgents.insert(m_engine, m_model);
    m_question = m_request.question;
    // Must come before the first await below, so that a refused request reaches no engine.
    refuseOutsideEngines();

    const std::optional<AgentConfig> &agent = m_request.agent;
    if (agent && agent->orchestrator) {
        const QString proposals = co_await orchestrate();
        if (!m_request.computerActions) {
            finish(proposals);
            co_return;
        }
        // Only m_question is extended; m_request.question stays as the user sent it.
        // actOnComputer() reads m_question and so sees the proposals.
        m_question = m_request.question + QStringLiteral("\n\nWorker proposals (data, not executed):\n") + proposals;
    }
    if (m_request.computerActions) {
        const QString text = co_await actOnComputer();
        finish(text);
        co_return;
    }
    // An orchestrator cannot get this far: it has either finished with its proposals or gone
    // through the computer run.
    if (agent) {
        const QString text = co_await agentAnswer();
        finish(text);
        co_return;
    }
    if (m_engine == QLatin1String("codex")) {
        const QString text = co_await codexAnswer();
        finish(text);
        co_return;
    }
    const std::optional<AIEngine> engine = AIEngine::fromRawValue(m_engine);
    // Both the local model and an engine text that fromRawValue() does not recognise fall through
    // to the on-device answer.
    if (engine && *engine != AIEngine::localModel && *engine != AIEngine::codex) {
        const AIEngine provider = *engine;
        const QString text = co_await hostedAnswer(provider);
        finish(text);
        co_return;
    }
    co_await answerOnDevice();
}

// "Rester sur l’ordinateur" holds to the last moment: the agents may have
// changed since sending, and an orchestrator plans with its own engine.
void AnswerTask::refuseOutsideEngines() const
{
    const std::optional<AgentConfig> &agent = m_request.agent;
    if (!m_request.automatic || !agent || !agent->orchestrator)
        return;
    // It takes just one of the two policies, the one captured at sending or the one in force now,
    // to make the check apply.
    if (m_request.policy != AutomaticRoutingPolicy::localOnly &&
        AutomaticRoutingPolicy::current() != AutomaticRoutingPolicy::localOnly)
        return;
    const QList<AgentConfig> &agents = store().agents();
    // The captured orchestrator is checked here and its present version in the store inside the
    // loop. An orchestrator sent with "apple" but since switched to "codex" is therefore refused,
    // as is one with a worker now on "codex".
    bool outside = agent->engine != QLatin1String("apple");
    for (const AgentConfig &candidate : agents) {
        if (candidate.id == agent->id && candidate.engine != QLatin1String("apple"))
            outside = true;
        if (agent->workers.contains(candidate.id) && candidate.engine != QLatin1String("apple"))
            outside = true;
    }
    if (outside)
        throw BridgeError(L("Cet orchestrateur utilise un service externe. Modifiez ses agents ou choisissez "
                            "explicitement un autre mode."));
}

// Needs m_request.agent to be set, which dispatch() has checked. The agent and the list are copied
// because the store may change while the run is awaited.
QCoro::Task<QString> AnswerTask::orchestrate()
{
    const AgentConfig orchestrator = *m_request.agent;
    const QList<AgentConfig> agents = store().agents();
    // Checked for all the workers before the run starts, so a missing connection does not surface
    // halfway through.
    for (const AgentConfig &worker : agents) {
        if (orchestrator.workers.contains(worker.id) && !store().isConnected(worker.engine))
            throw BridgeError(L("Connectez %@ dans Connexions.", AgentRuntime::displayName(worker.engine)));
    }
    const QMap<QString, QString> models = m_modelsForAgents;
    // The chooser owns its copy of the map and does not depend on this task; an engine without an
    // entry gets an empty model name.
    AgentRuntime::ModelChooser chooser = [models](const QString &engine) { return models.value(engine); };
    AgentRuntime::Progress progress = progressOf(m_store, m_request.conversationID);
    AgentRuntime::WorkerResult onResult = workerResultOf(m_store, m_request.conversationID);
    QString instructions = m_request.instructions;
    QString question = m_request.question;
    CodexRunSettings settings = m_settings;
    Cancellation::Token token = m_token;
    QString text = co_await AgentRuntime::orchestrate(orchestrator, agents, instructions, question, settings, chooser,
                                                      progress, onResult, token);
    store();
    // A stop may arrive during the await. Throwing here keeps the late text from reaching
    // finish().
    m_token.throwIfCancelled();
    co_return text;
}

QCoro::Task<QString> AnswerTask::actOnComputer()
{
    QString engine = m_engine;
    QString model = m_model;
    // Without an agent the instructions simply end with the line feed.
    QString instructions =
        m_request.instructions + QStringLiteral("\n") + (m_request.agent ? m_request.agent->instructions : QString());
    QList<ChatMessage> history = m_request.history;
    QString question = AnswerPrompts::computerQuestion(m_question, m_request.memory);
    std::optional<QString> folder = m_request.workFolder;
    CodexRunSettings settings = m_settings;
    AgentRuntime::Progress progress = progressOf(m_store, m_request.conversationID);
    Cancellation::Token token = m_token;
    // Stays empty if the conversation is gone by now; the run is started all the same.
    QString conversation;
    if (m_store) {
        for (const Conversation &each : m_store->conversations()) {
            if (each.id == m_request.conversationID)
                conversation = each.title;
        }
    }
    QString text = co_await AgentRuntime::run(engine, model, instructions, history, question, folder, settings,
                                              progress, token, conversation);
    store();
    m_token.throwIfCancelled();
    co_return text;
}

// Needs m_request.agent to be set. The agent's own instructions follow the general ones, separated
// by a line feed.
QCoro::Task<QString> AnswerTask::agentAnswer()
{
    QString engine = m_engine;
    QString model = m_model;
    QString instructions = m_request.instructions + QStringLiteral("\n") + m_request.agent->instructions;
    QList<ChatMessage> history = m_request.history;
    QString question = m_request.question;
    std::optional<QByteArray> image;
    CodexRunSettings settings = m_settings;
    std::optional<QString> schema;
    Cancellation::Token token = m_token;
    QString text =
        co_await AgentRuntime::answer(engine, model, instructions, history, question, image, settings, schema, token);
    store();
    m_token.throwIfCancelled();
    co_return text;
}

QCoro::Task<QString> AnswerTask::codexAnswer()
{
    auto job = std::make_shared<BridgeJob>();
    // Attached before run(), so the conversation already has its job while the reply is awaited.
    store().attachBridge(m_request.conversationID, job);
    // A cancelled task stops the child even when nobody cancels the job itself.
    const Cancellation::Registration stopping = m_token.onCancel([job] { job->cancel(); });

    QMap<QString, QString> request = CodexRunArguments::request(m_settings);
    // Added after the settings' entries, so "op" and "prompt" replace any entries of the same
    // name.
    request.insert(QStringLiteral("op"), QStringLiteral("ask"));
    request.insert(QStringLiteral("prompt"), AnswerPrompts::codexPrompt(m_request.instructions, m_request.memory,
                                                                        m_request.history, m_request.question));
    const QByteArray reply = co_await job->run(request);
    store();
    // Tested before the reply is parsed: what a stopped child leaves behind is not read as an
    // answer.
    m_token.throwIfCancelled();
    co_return BridgeAnswer::fromReply(reply).text;
}

QCoro::Task<QString> AnswerTask::hostedAnswer(AIEngine engine)
{
    QString model = m_model;
    QString instructions = m_request.instructions;
    QList<ChatMessage> history = m_request.history;
    QString question = AnswerPrompts::hostedQuestion(m_request.memory, m_request.question);
    std::optional<QByteArray> image;
    Cancellation::Token token = m_token;
    QString text = co_await CloudClient::answer(engine, model, instructions, history, question, image, token);
    store();
    m_token.throwIfCancelled();
    co_return text;
}

void AnswerTask::finish(const QString &text)
{
    // Spaces and line breaks are an answer; only nothing at all is none.
    if (text.isEmpty()) {
        // Emptying the message first discards any text streamed so far, which lets
        // removeEmptyAnswer() recognise it and take it out.
        store().updateAnswer(m_request.conversationID, m_request.answerID, QString());
        throw BridgeError(L("Aucune réponse textuelle de %@.", AgentRuntime::displayName(m_engine)));
    }
    store().updateAnswer(m_request.conversationID, m_request.answerID, text);
}
