/*
 * Gets one text reply from an engine named by a string. answer() merges the product rules into the
 * instructions, checks cancellation and the connection, then hands over to the on-device session,
 * a Codex bridge job or the cloud client. The on-device path first passes its prompt through
 * localInput(), which cuts the middle out until the token count fits the context. The usage
 * recorder is one process-wide slot shared by the setter, the getter and the on-device path.
 */
#include "Tavrel/agents/AgentRuntime.h"

#include "Tavrel/codex/BridgeAnswer.h"
#include "Tavrel/codex/BridgeJob.h"
#include "Tavrel/engines/LocalModelOptions.h"
#include "Tavrel/engines/CloudClient.h"
#include "Tavrel/engines/ProductRules.h"
#include "Tavrel/engines/ProviderAccess.h"
#include "Tavrel/library/AIEngine.h"
#include "Tavrel/platform/BridgeError.h"
#include "Tavrel/platform/Localization.h"
#include "Tavrel/library/RecordDate.h"
#include "Tavrel/platform/Preferences.h"
#include "Tavrel/platform/TextUnits.h"

namespace AgentRuntime {
namespace {

// The slot is a function-local static, so it exists from its first use whatever the order of
// static initialisation. An empty recorder is a valid state, and callers test it before calling.
LocalModelUsageRecorder &installedRecorder()
{
    static LocalModelUsageRecorder recorder;
    return recorder;
}

const QString shorteningMarker = QStringLiteral("\n[context shortened]\n");
constexpr double shorteningFactor = 0.72;
constexpr qsizetype shortestLength = 151;

// Keeps the newest messages, still oldest first. With count 4 and 10 messages, mid(6) returns
// messages 6 to 9.
QList<ChatMessage> lastMessages(const QList<ChatMessage> &history, int count)
{
    return history.size() > count ? history.mid(history.size() - count) : history;
}

void requireConnected(const QString &engine)
{
    if (!ProviderAccess::connected(engine))
        throw BridgeError(L("Connectez %@ dans Connexions.", displayName(engine)));
}

// The coroutine parameters are taken by value because the body outlives the call expression: a
// reference to a caller's temporary could dangle after the first co_await.
QCoro::Task<QString> localModelAnswer(QString system, QList<ChatMessage> history, QString question,
                                 Cancellation::Token token)
{
    std::shared_ptr<OnDeviceModel> model = onDeviceModel();
    OnDeviceSession session(model, OnDeviceTranscript{{OnDeviceTranscript::instructions(system)}});
    const QString input = historyLines(lastMessages(history, historyWindow)) + QStringLiteral("\n\n") + question;
    // No schema travels with a plain answer, so nothing is added to the fixed cost.
    const qint64 extraTokens = 0;
    const qint64 reserve = defaultReserve;
    const QString fitted = co_await localInput(model, input, system, extraTokens, reserve, token);
    // Taken after the fitting, so the recorded start leaves out the time spent counting tokens.
    const double started = RecordDate::now();
    const OnDeviceGenerationOptions options{temperature(), answerResponseLimit};
    const OnDeviceResponse response = co_await session.respond(fitted, options, token);
    if (const LocalModelUsageRecorder &recorder = installedRecorder())
        recorder(response.usage, started);
    co_return response.content;
}

QCoro::Task<QString> codexAnswer(QString model, QString system, QList<ChatMessage> history, QString question,
                                 CodexRunSettings codex, std::optional<QString> schema, Cancellation::Token token)
{
    // The request has a single prompt field, so the system text goes in front of the history and
    // the question.
    const QString prompt = system + QStringLiteral("\n\n") + historyLines(lastMessages(history, historyWindow)) +
                           QStringLiteral("\n\n") + question;
    const QMap<QString, QString> request = codexRequest(model, prompt, codex, schema);
    // Shared with the cancel callback, which keeps the job alive for as long as the callback may
    // fire. The registration below must stay in scope across the co_await, or a cancel would no
    // longer reach the job.
    auto job = std::make_shared<BridgeJob>();
    // The job stops its child when the run is cancelled.
    const Cancellation::Registration registration = token.onCancel([job] { job->cancel(); });
    const QByteArray reply = co_await job->run(request);
    co_return BridgeAnswer::fromReply(reply).text;
}

} // namespace

void setLocalModelUsageRecorder(LocalModelUsageRecorder recorder)
{
    installedRecorder() = std::move(recorder);
}

// Returns the slot itself, not a copy: a later setLocalModelUsageRecorder() changes what a kept
// reference sees.
const LocalModelUsageRecorder &localModelUsageRecorder()
{
    return installedRecorder();
}

// Reads the guardrail preference on each call, so a changed setting applies from the next request
// that asks for a model.
std::shared_ptr<OnDeviceModel> onDeviceModel()
{
    return OnDeviceModel::system(LocalModelOptions::sensitiveTransformations()
                                     ? OnDeviceModel::Guardrails::permissiveContentTransformations
                                     : OnDeviceModel::Guardrails::standard);
}

double temperature()
{
    return Preferences::standard().number(QStringLiteral("temperature")).value_or(0.6);
}

QString historyLines(const QList<ChatMessage> &messages)
{
    QStringList lines;
    lines.reserve(messages.size());
    for (const ChatMessage &message : messages)
        lines.append(message.role + QStringLiteral(": ") + message.text);
    return lines.join(QLatin1Char('\n'));
}

QString displayName(const QString &engine)
{
    const std::optional<AIEngine> known = AIEngine::fromRawValue(engine);
    return known ? known->name() : engine;
}

// Optional settings that are unset leave their key out of the request. The order of the inserts
// matters for "model": QMap::insert replaces, so a non-empty model argument wins over codex.model,
// and an empty one leaves the setting in place.
QMap<QString, QString> codexRequest(const QString &model, const QString &prompt, const CodexRunSettings &codex,
                                    const std::optional<QString> &schema)
{
    QMap<QString, QString> request;
    if (codex.model)
        request.insert(QStringLiteral("model"), *codex.model);
    if (codex.effort)
        request.insert(QStringLiteral("effort"), *codex.effort);
    if (codex.serviceTier)
        request.insert(QStringLiteral("serviceTier"), *codex.serviceTier);
    if (!model.isEmpty())
        request.insert(QStringLiteral("model"), model);
    request.insert(QStringLiteral("op"), QStringLiteral("ask"));
    request.insert(QStringLiteral("prompt"), prompt);
    if (schema)
        request.insert(QStringLiteral("schema"), *schema);
    return request;
}

// The image reaches only the cloud client, and the schema and Codex settings only the Codex path;
// the other branches ignore them. Cancellation is tested before the connection, so a cancelled run
// ends as cancelled even when the engine is also disconnected.
QCoro::Task<QString> answer(QString engine, QString model, QString instructions, QList<ChatMessage> history,
                            QString question, std::optional<QByteArray> image, CodexRunSettings codex,
                            std::optional<QString> schema, Cancellation::Token token)
{
    const QString system = ProductRules::applying(instructions, question);
    token.throwIfCancelled();
    requireConnected(engine);
    const AIEngine known = *AIEngine::fromRawValue(engine);
    if (known == AIEngine::localModel)
        co_return co_await localModelAnswer(system, history, question, token);
    if (known == AIEngine::codex)
        co_return co_await codexAnswer(model, system, history, question, codex, schema, token);
    co_return co_await CloudClient::answer(known, model, system, history, question, image, token);
}

// Returns text unchanged if it fits, otherwise its start and end around a marker. The budget is
// the context size less the instructions, the reserve for the reply and framing, and extraTokens
// for whatever else the caller sends. Throws contextExceeded when the budget is too small or the
// text would have to become too short.
QCoro::Task<QString> localInput(std::shared_ptr<OnDeviceModel> model, QString text, QString instructions,
                                qint64 extraTokens, qint64 reserve, Cancellation::Token token)
{
    const qint64 context = co_await model->contextSize(token);
    const OnDeviceInstructions framed{instructions};
    const qint64 instructionTokens = co_await model->tokenCount(framed, token);
    const qint64 fixed = instructionTokens + reserve + extraTokens;
    const qint64 budget = context - fixed;
    // The instructions leave too little for any text: the server's context
    // is what stops the request.
    if (budget < smallestBudget)
        throw OnDeviceModelError::contextExceeded(context, fixed + smallestBudget, fixed + smallestBudget);

    // Lengths are counted in graphemes so that a cut never splits a visible character.
    const qsizetype total = TextUnits::graphemeCount(text);
    qsizetype length = total;
    QString candidate = text;
    // Holds the first count, the one for the uncut text, so the error reports the size of the real
    // request and not of a shortened attempt.
    std::optional<qint64> wholeTokens;
    for (;;) {
        const qint64 tokens = co_await model->tokenCount(candidate, token);
        if (tokens <= budget)
            co_return candidate;
        if (!wholeTokens)
            wholeTokens = tokens;
        // For 1000 graphemes the lengths tried are 720, 518, 372, 267 and 192; the next, 138, is
        // below 151 and throws. A text of 209 graphemes or fewer that does not fit throws at once,
        // since 209 gives 150.
        length = qsizetype(double(length) * shorteningFactor);
        if (length < shortestLength)
            throw OnDeviceModelError::contextExceeded(context, fixed + *wholeTokens, fixed);
        // Always cut from the whole text: the oldest and the newest lines
        // stay, the middle goes.
        candidate = TextUnits::graphemePrefix(text, length / 2) + shorteningMarker +
                    TextUnits::graphemeSuffix(text, length / 2);
    }
}

} // namespace AgentRuntime
