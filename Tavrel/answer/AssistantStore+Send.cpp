#include "Tavrel/store/AssistantStore.h"

#include "Tavrel/agents/AgentRuntime.h"
#include "Tavrel/answer/AnswerRequest.h"
#include "Tavrel/answer/AnswerTask.h"
#include "Tavrel/conversations/KeywordMemory.h"
#include "Tavrel/engines/GoogleSignIn.h"
#include "Tavrel/engines/ProductRules.h"
#include "Tavrel/engines/ProviderVault.h"
#include "Tavrel/engines/SecureStore.h"
#include "Tavrel/platform/Async.h"
#include "Tavrel/platform/BridgeError.h"
#include "Tavrel/platform/Keychain.h"
#include "Tavrel/platform/Preferences.h"
#include "Tavrel/platform/Localization.h"
#include "Tavrel/library/MessageLength.h"
#include "Tavrel/library/OwnerLifetime.h"
#include "Tavrel/library/RecordDate.h"
#include "Tavrel/platform/ModelAvailability.h"
#include "Tavrel/platform/TextUnits.h"
#include "Tavrel/routing/AtomicComputerTask.h"
#include "Tavrel/routing/AutomaticModelRouter.h"
#include "Tavrel/routing/CodexModelCatalog.h"
#include "Tavrel/platform/BackgroundPool.h"

#include <QCoroFuture>
#include <QPointer>
#include <QPromise>
#include <QtConcurrent>

#include <algorithm>

namespace {

constexpr qsizetype titleLength = 46;
constexpr qsizetype weighedMessages = 8;

// What Auto weighs to keep long requests off the local model: the texts
// only, no roles nor separators. Only whether it reaches the local model's
// limit matters: the earlier messages are counted no further, so that one
// long answer is not read whole at every send.
qsizetype contextCharacters(const QString &instructions, const QString &question, const QString &memory,
                            bool computerActions, const QList<ChatMessage> &history)
{
    qsizetype total =
        TextUnits::graphemeCount(instructions) + TextUnits::graphemeCount(question) + TextUnits::graphemeCount(memory);
    if (computerActions)
        total += TextUnits::graphemeCount(AgentRuntime::localModelToolsDescription());
    for (qsizetype index = std::max<qsizetype>(0, history.size() - weighedMessages);
         index < history.size() && total < AutomaticModelRouter::localContextLimit; ++index)
        total += graphemeCountUpTo(history.at(index).text, AutomaticModelRouter::localContextLimit - total);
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

// What the engine choice reads of the store, taken when the question is
// sent: the choice may be settled later, once the keyword memory is read.
struct EngineChoice {
    QList<AIEngine> available;      // in Auto
    std::optional<AIEngine> chosen; // outside Auto
    QSet<QString> automaticModels;  // engines whose model is chosen per request
};

// The candidates (Auto weighs the memory too) and the first one's engine and
// model; false when no engine fits.
bool settleCandidates(AnswerRequest &request, const EngineChoice &choice)
{
    request.candidates.clear();
    if (request.automatic) {
        const qsizetype characters = contextCharacters(request.instructions, request.question, request.memory,
                                                       request.computerActions, request.history);
        request.candidates = AutomaticModelRouter::candidates(choice.available, request.difficulty, request.question,
                                                              request.atomicApp, characters, request.policy);
    } else if (choice.chosen) {
        request.candidates = {*choice.chosen};
    }
    if (request.candidates.isEmpty())
        return false;
    request.engine = request.candidates.first().rawValue();
    request.model = request.modelPerEngine.value(request.engine);
    request.automaticModel = request.automatic || choice.automaticModels.contains(request.engine);
    return true;
}

QString noEngineText()
{
    return L("Auto ne trouve pas de moteur adapté. Vérifiez le modèle local, les connexions et votre "
             "préférence de confidentialité.");
}

// The answer's engine fields, as the conversation shows them.
void labelAnswer(ChatMessage &answer, const AnswerRequest &request)
{
    answer.engine = request.engine;
    if (request.automaticModel)
        answer.automaticModel = true;
    else if (!request.model.isEmpty())
        answer.model = request.model;
}

// The engine fields the conversation keeps of its last question.
void recordEngine(Conversation &conversation, const AnswerRequest &request, const QStringList &memoryTitles)
{
    if (request.engine == QLatin1String("codex") && !request.automaticModel)
        conversation.codexSettings = request.codexSettings;
    conversation.engine = request.engine;
    conversation.memoryTitles = memoryTitles;
}

// The keyword memory of a question sent while reading it would take long
// (the library not indexed yet): read on a worker over the records as they
// were when it was sent, so its result is the one the interface thread would
// have had. Stops with the answer and when the store goes.
QFuture<KeywordMemory::Extract> readMemory(const QString &question, QList<Conversation> conversations,
                                           const std::optional<QUuid> &selectedID,
                                           const std::optional<QUuid> &projectID, Cancellation::Token answer,
                                           Cancellation::Token store)
{
    return QtConcurrent::run(&BackgroundPool::snapshots(), [question, shared = std::move(conversations), selectedID,
                                                         projectID, answer, store]() mutable {
        // Its own copy of the list at once, so that the store's next change
        // does not copy the whole list on the interface thread.
        QList<Conversation> records = std::exchange(shared, {});
        records.detach();
        return KeywordMemory::build(question, records, selectedID, projectID,
                                    [&] { return answer.isCancelled() || store.isCancelled(); });
    });
}

// The rest of send() once that memory is read: the engine choice that weighs
// it, the answer's engine and the conversation's memory titles.
QCoro::Task<void> settleWithMemory(QPointer<AssistantStore> store, QFuture<KeywordMemory::Extract> reading,
                                   EngineChoice choice, AnswerRequest &request, Cancellation::Token token)
{
    const KeywordMemory::Extract extract = co_await reading;
    if (!store)
        throw CancellationError();
    token.throwIfCancelled();
    request.memory = extract.block;
    // Only the memory's length can leave no engine here (the local model
    // alone, and the request grown past what it takes): the question is
    // already shown, so this ends the answer as a failure.
    if (!settleCandidates(request, choice))
        throw BridgeError(noEngineText());
    const bool found = store->updateConversation(request.conversationID, [&](Conversation &conversation) {
        recordEngine(conversation, request, extract.sources);
        for (ChatMessage &message : conversation.messages) {
            if (message.id == request.answerID)
                labelAnswer(message, request);
        }
    });
    if (!found)
        throw CancellationError();
    if (store->selectedID() == request.conversationID)
        store->setMemorySources(extract.sources);
    store->save();
}

// The same for a question sent while the library still loads: its memory is
// of the whole library, so it is read once that is in. A stop, or the store
// going, ends the wait at once.
QCoro::Task<void> settleOnceLoaded(QPointer<AssistantStore> store, EngineChoice choice, AnswerRequest &request,
                                   std::optional<QUuid> projectID, Cancellation::Token answer,
                                   Cancellation::Token storeGone)
{
    if (!store)
        throw CancellationError();
    auto woken = std::make_shared<QPromise<void>>();
    woken->start();
    QFuture<void> wake = woken->future();
    auto wakeUp = [woken] {
        if (!woken->future().isFinished())
            woken->finish();
    };
    store->untilLoaded(store, wakeUp);
    const Cancellation::Registration stopped = answer.onCancel(wakeUp);
    const Cancellation::Registration gone = storeGone.onCancel(wakeUp);
    co_await wake;
    if (!store || storeGone.isCancelled())
        throw CancellationError();
    answer.throwIfCancelled();
    QFuture<KeywordMemory::Extract> reading =
        readMemory(request.question, store->conversations(), request.conversationID, projectID, answer, storeGone);
    // Named: g++ 12 destroys the temporaries of an awaited call twice.
    QCoro::Task<void> settling =
        settleWithMemory(store, std::move(reading), std::move(choice), request, std::move(answer));
    co_await std::move(settling);
}

// Asks the keyring for a provider's credential again, without waiting on
// the interface thread: found, missing, or no answer (refused, or nothing
// by the keyring's deadline).
QCoro::Task<Keychain::Status> lookUpCredential(AIEngine engine)
{
    const bool gpt = engine == AIEngine::gpt;
    QString service = gpt ? QString::fromLatin1(SecureStore::service) : ProviderVault::service(engine);
    QString account = QString::fromLatin1(gpt ? SecureStore::account : ProviderVault::account);
    const std::shared_ptr<Keychain> keychain = Keychain::shared();
    QCoro::Task<Keychain::Lookup> reading = keychain->readAsync(std::move(service), std::move(account));
    const Keychain::Lookup lookup = co_await std::move(reading);
    if (lookup.status != Keychain::Status::notFound || engine != AIEngine::gemini)
        co_return lookup.status;
    GoogleSignIn &google = GoogleSignIn::current();
    if (!google.configured())
        co_return Keychain::Status::notFound;
    // Named: g++ 12 destroys the temporaries of an awaited call twice.
    const Cancellation::Token none;
    QCoro::Task<bool> signIn = google.storedCredential(none);
    const bool signedIn = co_await std::move(signIn);
    co_return signedIn ? Keychain::Status::success : Keychain::Status::notFound;
}

// Stores whose refused send waits on that second look; one look at a time.
QSet<const AssistantStore *> &askingKeyring()
{
    static QSet<const AssistantStore *> stores;
    return stores;
}

// The send refused for want of `engine`'s key goes once the keyring has it;
// otherwise it says why, the keyring's silence included.
QCoro::Task<void> askKeyringThenSend(QPointer<AssistantStore> store, AIEngine engine, bool forceComputer)
{
    const AssistantStore *asking = store.data();
    const std::optional<QUuid> conversationID = store->selectedID();
    Keychain::Status status = Keychain::Status::failure;
    try {
        status = co_await lookUpCredential(engine);
    } catch (...) {
    }
    askingKeyring().remove(asking);
    if (!store)
        co_return;
    // The look-up filled the keychain's presence cache the flags come from.
    store->credentialsChanged();
    if (store->selectedID() != conversationID || store->engine() != engine.rawValue())
        co_return;
    if (store->canSend()) {
        store->send(forceComputer);
        co_return;
    }
    if (store->isConnected(engine.rawValue()))
        co_return; // something else holds it back, in plain sight
    store->setErrorMessage(status == Keychain::Status::failure
                               ? L("Le trousseau de clés ne répond pas ; réessayez dans un instant.")
                               : L("%@ n’est pas activé. Activez-le dans Connexions.", engine.name()));
}

} // namespace

void AssistantStore::sayWhyNotSent()
{
    // Only the engine is worth a sentence: an empty draft, a run going on or
    // an import are in plain sight already.
    const Conversation *conversation = selected();
    if (!conversation || conversation->isTrashed() || m_resetting || busy() || importing() ||
        TextUnits::trimmed(m_draft).isEmpty())
        return;
    if (conversation->isAutomatic()) {
        if (availableEngines().isEmpty())
            setErrorMessage(noEngineText());
        return;
    }
    if (isConnected(m_engine))
        return;
    const std::optional<AIEngine> engine = AIEngine::fromRawValue(m_engine);
    if (!engine)
        return;
    if (*engine == AIEngine::localModel)
        setErrorMessage(m_availabilityText);
    else
        setErrorMessage(L("%@ n’est pas activé. Activez-le dans Connexions.", engine->name()));
}

void AssistantStore::send(bool forceComputer)
{
    const bool local = m_engine == QLatin1String("apple") || automaticEngine();
    if (local)
        refreshAvailability();
    if (local && !m_available && m_selectedID && m_availability->probing() && !canSend()) {
        // The cached answer may be stale (a server back since): the send
        // goes, or says why not, once the check it just started is done.
        m_heldSend = HeldSend{*m_selectedID, forceComputer};
        return;
    }
    m_heldSend.reset();
    if (!canSend() || !m_selectedID) {
        // A keyring that was not answering at the start may hold the key of
        // a provider the user turned on by now: it is asked again before the
        // send is refused. A test's own credential answer is final.
        const std::optional<AIEngine> provider = [&]() -> std::optional<AIEngine> {
            const Conversation *conversation = selected();
            if (m_environment.credentials || !conversation || conversation->isTrashed() ||
                conversation->isAutomatic() || m_resetting || busy() || importing() ||
                TextUnits::trimmed(m_draft).isEmpty())
                return std::nullopt;
            const std::optional<AIEngine> engine = AIEngine::fromRawValue(m_engine);
            if (!engine || *engine == AIEngine::localModel || *engine == AIEngine::codex || isConnected(m_engine) ||
                !preferences().boolValue(m_engine + QStringLiteral("Connected"), false))
                return std::nullopt;
            if (*engine == AIEngine::gemini && !preferences().boolValue(QStringLiteral("geminiAPITermsAccepted")))
                return std::nullopt;
            return engine;
        }();
        if (provider) {
            if (!askingKeyring().contains(this)) {
                askingKeyring().insert(this);
                // A store that goes while the keyring is asked frees its place.
                connect(this, &QObject::destroyed, [gone = this] { askingKeyring().remove(gone); });
                Async::detach(askKeyringThenSend(this, *provider, forceComputer));
            }
            return;
        }
        sayWhyNotSent();
        return;
    }
    const std::optional<qsizetype> position = index();
    if (!position)
        return;
    const QUuid conversationID = *m_selectedID;

    AnswerRequest request;
    request.conversationID = conversationID;
    std::optional<QUuid> projectID;
    {
        const Conversation &conversation = m_conversations.at(*position);
        projectID = conversation.projectID;
        request.question = TextUnits::trimmed(m_draft);
        if (m_selectedAgentID) {
            for (const AgentConfig &agent : std::as_const(m_agents)) {
                if (agent.id == *m_selectedAgentID) {
                    request.agent = agent;
                    break;
                }
            }
        }
        request.computerActions = forceComputer || m_computerActions;
        request.workFolder = m_workFolder;
        if (forceComputer && conversation.pendingComputerApproval.value_or(false))
            request.scheduledTaskID = conversation.scheduledTaskID;
        request.history = conversation.messages;
    }
    // The memory is a pass over the library, whose messages may be long
    // however few they are: it is read on a worker, the question is shown at
    // once and the engine is chosen when the memory is known. While the
    // library loads, a question with keywords has it read once that is in.
    const bool memoryWanted = m_useMemory && !KeywordMemory::terms(request.question).isEmpty();
    const bool memoryOnceLoaded = memoryWanted && m_loading;
    const bool memoryLater = memoryWanted;
    setMemorySources({});
    request.instructions = ProductRules::applying(effectiveInstructions() + documentContext(), request.question);
    request.automatic = automaticEngine();
    request.policy = AutomaticRoutingPolicy::current();
    request.atomicApp = request.computerActions && AtomicComputerTask::applicationQuery(request.question).has_value();
    request.temperature = m_temperature;
    request.permissive = m_permissive;
    request.codexSettings = CodexModelCatalog::shared().resolved(codexSettings());
    EngineChoice choice;
    if (request.automatic)
        choice.available = availableEngines();
    else
        choice.chosen = AIEngine::fromRawValue(m_engine);
    for (AIEngine each : AIEngine::allCases()) {
        request.modelPerEngine.insert(each.rawValue(), model(each));
        if (automaticModel(each.rawValue()))
            choice.automaticModels.insert(each.rawValue());
    }
    // Only Auto and an engine that picks its model per request read the
    // difficulty, and judging it reads the recent answers whole: a send to
    // a chosen model does not pay for it before it is shown.
    if (request.automatic || (choice.chosen && choice.automaticModels.contains(choice.chosen->rawValue())))
        request.difficulty = AutomaticModelRouter::difficulty(request.question, request.history);

    // A memory can only take the local model out of Auto's candidates: with
    // none before it, there is none after.
    if (!settleCandidates(request, choice)) {
        setErrorMessage(noEngineText());
        return;
    }
    if (request.automatic && request.policy == AutomaticRoutingPolicy::localOnly && request.agent &&
        request.agent->orchestrator && leavesTheComputer(*request.agent, m_agents)) {
        setErrorMessage(L("Cet orchestrateur utilise un service externe. Modifiez ses agents ou choisissez "
                          "explicitement un autre mode."));
        return;
    }

    ChatMessage question(QStringLiteral("user"), request.question);
    ChatMessage answer(QStringLiteral("assistant"), QString());
    request.answerID = answer.id;
    if (!memoryLater)
        labelAnswer(answer, request);

    const QStringList sources = m_memorySources;
    updateConversation(conversationID, [&](Conversation &conversation) {
        if (!memoryLater)
            recordEngine(conversation, request, sources);
        conversation.archived = false;
        conversation.failure.reset();
        conversation.agentID = request.agent ? std::optional<QUuid>(request.agent->id) : std::nullopt;
        if (forceComputer)
            conversation.pendingComputerApproval.reset();
        if (request.history.isEmpty())
            conversation.title = TextUnits::graphemePrefix(request.question, titleLength);
        conversation.messages.append(question);
        conversation.messages.append(answer);
        conversation.updated = RecordDate::now();
    });
    setHistoryMode(QStringLiteral("active"));
    setDraft(QString());
    beginAnswer(conversationID, request.computerActions);
    setErrorMessage(std::nullopt);
    setInfoMessage(std::nullopt);
    setElapsed(std::nullopt);
    // A memory read later saves with the engine it settles (or the answer's
    // end does): while the background fold holds the records, each save's
    // copy makes the next change copy the whole list again.
    if (!memoryLater)
        save();

    QPointer<AssistantStore> self(this);
    // What memory() would read: the only change since is to the conversation
    // sent, which the memory never searches.
    QList<Conversation> library = memoryLater && !memoryOnceLoaded ? m_conversations : QList<Conversation>();
    const Cancellation::Token storeGone = OwnerLifetime::token(this);
    const std::optional<QUuid> selectedID = m_selectedID;
    auto body = [self, request = std::move(request), memoryLater, memoryOnceLoaded, library = std::move(library),
                 selectedID, projectID, storeGone, choice](Cancellation::Token token) mutable {
        AnswerTask::Settling settling;
        if (memoryOnceLoaded) {
            settling = [self, choice, projectID, storeGone](AnswerRequest &settled, Cancellation::Token answer) {
                return settleOnceLoaded(self, choice, settled, projectID, std::move(answer), storeGone);
            };
        } else if (memoryLater) {
            // Only the worker holds the records then, and lets them go once read.
            QFuture<KeywordMemory::Extract> reading =
                readMemory(request.question, std::exchange(library, {}), selectedID, projectID, token, storeGone);
            settling = [self, reading, choice](AnswerRequest &settled, Cancellation::Token answer) {
                return settleWithMemory(self, reading, choice, settled, std::move(answer));
            };
        }
        return AnswerTask::run(self, request, std::move(token), std::move(settling));
    };
    attachGeneration(conversationID, StoreTask::start(std::move(body)));
}

void AssistantStore::releaseHeldSend()
{
    const std::optional<HeldSend> held = std::exchange(m_heldSend, std::nullopt);
    if (!held || m_selectedID != held->conversationID)
        return;
    if (canSend()) {
        send(held->forceComputer);
        return;
    }
    if (!m_available && !TextUnits::trimmed(m_draft).isEmpty())
        setErrorMessage(m_availabilityText);
}

void AssistantStore::installSendHandler()
{
    setSendHandler([this](bool forceComputer) { send(forceComputer); });
}
