#include "Tavrel/answer/AnswerTask.h"

#include "Tavrel/agents/AgentRuntime.h"
#include "Tavrel/answer/AnswerPrompts.h"
#include "Tavrel/answer/AssistantError.h"
#include "Tavrel/answer/FramePacer.h"
#include "Tavrel/answer/OnDeviceHistory.h"
#include "Tavrel/store/AssistantStore.h"
#include "Tavrel/platform/BridgeError.h"
#include "Tavrel/platform/Localization.h"
#include "Tavrel/platform/OffThread.h"
#include "Tavrel/library/RecordDate.h"

#include <QScopeGuard>

#include <algorithm>

namespace {

// Room kept for the answer, which is also its token limit.
constexpr qint64 largestReserve = 900;
// Tokens no estimate of ours accounts for.
constexpr qint64 safetyMargin = 200;
// The framing of one earlier exchange in the transcript.
constexpr qint64 exchangeOverhead = 30;
// An exchange this long is joined on a worker: copying it would hold the
// send's frame.
constexpr qsizetype longExchange = 64 * 1024;
// More characters than any token of a model's vocabulary holds.
constexpr qsizetype charactersPerTokenAtMost = 32;

} // namespace

QCoro::Task<void> AnswerTask::answerOnDevice()
{
    const OnDeviceModel::Guardrails guardrails = m_request.permissive
                                                     ? OnDeviceModel::Guardrails::permissiveContentTransformations
                                                     : OnDeviceModel::Guardrails::standard;
    std::shared_ptr<OnDeviceModel> model = OnDeviceModel::system(guardrails);
    const QString prompt = AnswerPrompts::onDevicePrompt(m_request.memory, m_request.question);
    Cancellation::Token token = m_token;

    QString promptText = prompt;
    const qint64 promptTokens = co_await model->tokenCount(promptText, token);
    store();
    OnDeviceInstructions instructions{m_request.instructions};
    const qint64 instructionsTokens = co_await model->tokenCount(instructions, token);
    store();
    const qint64 contextSize = co_await model->contextSize(token);
    store();

    const qint64 reserve = std::min<qint64>(largestReserve, contextSize / 3);
    const qint64 budget = contextSize - promptTokens - instructionsTokens - reserve - safetyMargin;
    if (budget < 1) {
        // Sized for the whole answer's room, which a larger server gives.
        const qint64 fixed = instructionsTokens + largestReserve + safetyMargin;
        throw OnDeviceModelError::contextExceeded(contextSize, fixed + promptTokens, fixed);
    }

    OnDeviceTranscript transcript = co_await fittedTranscript(model, budget);
    store();

    OnDeviceSession session(model, std::move(transcript));
    const double started = RecordDate::now();
    OnDeviceGenerationOptions options;
    options.temperature = m_request.temperature;
    options.maximumResponseTokens = reserve;
    QPointer<AssistantStore> waitingStore = m_store;
    const QUuid waitingID = m_request.conversationID;
    options.onWaiting = [waitingStore, waitingID](bool waiting) {
        if (waitingStore)
            waitingStore->setActivity(waitingID, waiting ? std::optional<QString>(L("En attente du modèle local…"))
                                                         : std::nullopt);
    };

    auto lastUsage = std::make_shared<std::optional<OnDeviceUsage>>();
    QPointer<AssistantStore> owner = m_store;
    const QUuid conversationID = m_request.conversationID;
    const QUuid answerID = m_request.answerID;
    // The stream only appends: the store takes what was added, and what
    // the message holds already is not encoded again.
    auto pacer = std::make_shared<FramePacer>([owner, conversationID, answerID](const QString &text, bool replaced) {
        if (!owner)
            return;
        if (replaced)
            owner->updateAnswer(conversationID, answerID, text);
        else
            owner->appendToAnswer(conversationID, answerID, text);
    });
    // However the stream ends (done, failed or stopped), the text it got to
    // is the one kept.
    const auto lastText = qScopeGuard([pacer] { pacer->flush(); });
    OnDeviceSnapshotHandler onSnapshot = [owner, token, pacer, lastUsage](const OnDeviceSnapshot &snapshot) {
        token.throwIfCancelled();
        if (!owner)
            throw CancellationError();
        pacer->offer(snapshot.content);
        *lastUsage = snapshot.usage;
    };
    const OnDeviceResponse response = co_await session.streamResponse(promptText, options, onSnapshot, token);
    pacer->flush();
    store();
    m_token.throwIfCancelled();
    if (*lastUsage) {
        if (const AgentRuntime::LocalModelUsageRecorder &record = AgentRuntime::localModelUsageRecorder())
            record(**lastUsage, started);
    }
    finish(response.content);
}

QCoro::Task<OnDeviceTranscript> AnswerTask::fittedTranscript(std::shared_ptr<OnDeviceModel> model, qint64 budget)
{
    // Pairing the history and finding its repeated answers decode and read
    // every earlier message: a pass of the conversation's size, made on a
    // worker so that the send's frame does not wait for it.
    struct Pairs {
        QList<OnDeviceHistory::Exchange> exchanges;
        QSet<qsizetype> skipped;
    };
    QCoro::Task<Pairs> pairing = OffThread::run([history = m_request.history] {
        Pairs pairs;
        pairs.exchanges = OnDeviceHistory::exchanges(history);
        pairs.skipped = OnDeviceHistory::repeated(pairs.exchanges);
        return pairs;
    });
    const Pairs pairs = co_await std::move(pairing);
    store();
    const QList<OnDeviceHistory::Exchange> &exchanges = pairs.exchanges;
    const QSet<qsizetype> &skipped = pairs.skipped;
    QList<OnDeviceHistory::Exchange> kept;
    qint64 used = 0;
    Cancellation::Token token = m_token;
    for (qsizetype index = exchanges.size() - 1; index >= 0; --index) {
        if (skipped.contains(index))
            continue;
        const OnDeviceHistory::Exchange &exchange = exchanges.at(index);
        const qsizetype length = exchange.question.size() + exchange.answer.size();
        qint64 cost = 0;
        if (length < longExchange) {
            QString text = exchange.question + exchange.answer;
            cost = co_await model->tokenCount(text, token) + exchangeOverhead;
            store();
        } else {
            // A long exchange is joined on a worker, and first only as much
            // of it as the room left could hold at the most characters a
            // token takes: when that start does not fit, neither does the
            // whole, whose count would be megabytes to send and read.
            const qsizetype room = qMax<qint64>(0, budget - used) * charactersPerTokenAtMost;
            const qsizetype probed = qMin(length, room + 1);
            QCoro::Task<QString> joining = OffThread::run([exchange, probed] {
                const qsizetype answered = qMax<qsizetype>(0, probed - exchange.question.size());
                return (exchange.question + exchange.answer.left(answered)).left(probed);
            });
            QString text = co_await std::move(joining);
            store();
            cost = co_await model->tokenCount(text, token) + exchangeOverhead;
            store();
            if (probed < length && used + cost <= budget) {
                QCoro::Task<QString> whole =
                    OffThread::run([exchange] { return exchange.question + exchange.answer; });
                text = co_await std::move(whole);
                store();
                cost = co_await model->tokenCount(text, token) + exchangeOverhead;
                store();
            }
        }
        if (used + cost > budget) {
            // Older exchanges stay out even when smaller: the model gets a
            // continuous stretch of the conversation.
            if (store().selectedID() == m_request.conversationID)
                store().setInfoMessage(L("Seuls les échanges récents entrent dans la mémoire du modèle. "
                                         "L’historique complet est conservé."));
            break;
        }
        kept.prepend(exchanges.at(index));
        used += cost;
    }
    OnDeviceTranscript transcript;
    transcript.entries.append(OnDeviceTranscript::instructions(m_request.instructions));
    for (const OnDeviceHistory::Exchange &exchange : std::as_const(kept)) {
        transcript.entries.append(OnDeviceTranscript::prompt(exchange.question));
        transcript.entries.append(OnDeviceTranscript::response(exchange.answer));
    }
    co_return transcript;
}
