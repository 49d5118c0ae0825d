/*
 * Settles which engine and model will answer, before dispatch() runs. With an automatic model, the
 * request's candidates are tried in order until one yields a model, and the choice is kept in the
 * task's members and written into the conversation. Otherwise the values body() copied from the
 * request stand, and only the connection is checked. Failures leave as exceptions, which body()
 * passes to fail().
 */
#include "Tavrel/answer/AnswerTask.h"

#include "Tavrel/agents/AgentRuntime.h"
#include "Tavrel/answer/AssistantError.h"
#include "Tavrel/store/AssistantStore.h"
#include "Tavrel/platform/BridgeError.h"
#include "Tavrel/platform/Localization.h"
#include "Tavrel/routing/AutomaticModelRouter.h"
#include "Tavrel/routing/CodexModelCatalog.h"
#include "Tavrel/routing/ProviderModelCatalog.h"

QCoro::Task<void> AnswerTask::prepare()
{
    const QUuid id = m_request.conversationID;
    if (m_request.automaticModel) {
        store().setActivity(id, L("Choix du modèle…"));
        bool prepared = false;
        for (qsizetype position = 0; position < m_request.candidates.size(); ++position) {
            const AIEngine candidate = m_request.candidates.at(position);
            m_token.throwIfCancelled();
            // Skipped candidates still advance the position. With Codex disconnected and Gemini
            // next, Gemini is prepared at position 1 and its explanation is told that it is not
            // the first choice.
            if (!store().isConnected(candidate.rawValue()))
                continue;
            // Named: g++ 12 leaks a task written inside co_await in a condition.
            auto preparation = prepareCandidate(candidate);
            const bool ready = co_await std::move(preparation);
            if (!ready)
                continue;
            if (m_request.automatic)
                m_reason = AutomaticModelRouter::explanation(candidate, m_request.difficulty, m_request.atomicApp,
                                                             m_request.policy, position > 0);
            else
                m_reason = L("Modèle choisi dans le service que vous avez sélectionné.");
            prepared = true;
            break;
        }
        // The send's own check may have found the server gone since: with
        // nothing else to try, that is the local model's failure.
        if (!prepared && m_request.candidates.size() == 1 && m_request.candidates.first() == AIEngine::localModel)
            throw AssistantError(AssistantError::Kind::notReady);
        // An empty candidate list ends here too, since the loop never runs.
        if (!prepared)
            throw BridgeError(L("Auto ne peut pas préparer les modèles disponibles. Actualisez les modèles ou "
                                "choisissez-en un manuellement. Aucun message n’a été envoyé."));
    }
    // An engine lost since sending is a failure the user can act on, not a
    // silent stop.
    if (!store().isConnected(m_engine)) {
        if (m_engine == QLatin1String("apple"))
            throw AssistantError(AssistantError::Kind::notReady);
        throw BridgeError(L("Connectez %@ dans Connexions.", AgentRuntime::displayName(m_engine)));
    }
    // With a fixed model, the answer was already labelled when the request was settled, so only an
    // automatic choice remains to be written.
    if (m_request.automaticModel)
        recordChoice();
}

// False means no suitable model, and prepare() moves on to the next candidate. Members are
// assigned only once a model is found, so a refused candidate leaves nothing behind. An exception
// is not caught here and ends the whole search.
QCoro::Task<bool> AnswerTask::prepareCandidate(AIEngine candidate)
{
    const QString id = candidate.rawValue();
    if (candidate == AIEngine::localModel) {
        m_engine = id;
        m_model = id;
        co_return true;
    }
    if (candidate == AIEngine::codex) {
        CodexModelCatalog &catalog = CodexModelCatalog::shared();
        const Cancellation::Token token = m_token;
        co_await catalog.ensureLoaded(token);
        // Called only for its throw: the store may have gone during the wait.
        store();
        m_token.throwIfCancelled();
        const std::optional<CodexRunSettings> settings =
            AutomaticModelRouter::codex(catalog.models(), m_request.codexSettings, m_request.difficulty);
        if (!settings)
            co_return false;
        m_settings = *settings;
        m_model = settings->model.value_or(QString());
        m_engine = id;
        co_return true;
    }
    ProviderModelCatalog &catalog = ProviderModelCatalog::shared();
    const Cancellation::Token token = m_token;
    const bool force = false;
    co_await catalog.ensure(candidate, force, token);
    store();
    m_token.throwIfCancelled();
    std::optional<QString> fallback;
    // An engine missing from the map gives no fallback at all, where value() alone would give an
    // empty string.
    if (m_request.modelPerEngine.contains(id))
        fallback = m_request.modelPerEngine.value(id);
    const std::optional<QString> chosen =
        AutomaticModelRouter::choose(catalog.models().value(id), m_request.difficulty, fallback);
    if (!chosen)
        co_return false;
    m_model = *chosen;
    m_engine = id;
    co_return true;
}

void AnswerTask::recordChoice()
{
    AssistantStore &owner = store();
    const QUuid id = m_request.conversationID;
    const QUuid answerID = m_request.answerID;
    // The answer may have been removed during the catalog waits. Without this look first, the
    // update below would still change the conversation's engine and save it.
    bool found = false;
    for (const Conversation &conversation : owner.conversations()) {
        if (conversation.id != id)
            continue;
        for (const ChatMessage &message : conversation.messages)
            found = found || message.id == answerID;
        break;
    }
    if (!found)
        return;
    owner.updateConversation(id, [this, answerID](Conversation &conversation) {
        conversation.engine = m_engine;
        for (ChatMessage &message : conversation.messages) {
            if (message.id != answerID)
                continue;
            message.engine = m_engine;
            message.model = m_model.isEmpty() ? std::nullopt : std::optional<QString>(m_model);
            message.routingReason = m_reason;
            // m_settings still holds the request's Codex settings when another engine is chosen,
            // so the effort is recorded for Codex alone.
            message.reasoningEffort = m_engine == QLatin1String("codex") ? m_settings.effort : std::nullopt;
            break;
        }
    });
    // The composer follows the automatic choice of the conversation in view.
    if (owner.selectedID() == id)
        owner.setEngine(m_engine);
    owner.save();
}
