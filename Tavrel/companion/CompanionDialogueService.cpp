/*
 * Routes a dialogue question either to the on-device model or to a connected service, after
 * checking that the engine is usable. The on-device path measures the instructions, trims the
 * history until the prompt fits, then streams growing snapshots. The service path waits for the
 * complete answer and hands it out once. Both check the token before passing text on.
 */
#include "Tavrel/companion/CompanionDialogueService.h"

#include "Tavrel/agents/AgentRuntime.h"
#include "Tavrel/companion/CompanionError.h"
#include "Tavrel/engines/ProviderAccess.h"
#include "Tavrel/library/RecordDate.h"
#include "Tavrel/platform/OnDeviceModel.h"

#include <memory>
#include <optional>

QList<AIEngine> CompanionDialogueService::providers() const
{
    // The local model is listed even when it is not usable now; generate() makes that check.
    QList<AIEngine> engines{AIEngine::localModel};
    for (const AIEngine &engine : AIEngine::allCases()) {
        if (engine != AIEngine::localModel && ProviderAccess::connected(engine.rawValue()))
            engines.append(engine);
    }
    return engines;
}

bool CompanionDialogueService::available(const QString &engine) const
{
    return ProviderAccess::connected(engine);
}

QString CompanionDialogueService::prompt(const QList<ChatMessage> &history, const QString &question)
{
    return AgentRuntime::historyLines(history) + QStringLiteral("\nUser: ") + question;
}

QCoro::Task<void> CompanionDialogueService::generate(CompanionDialogueRequest request, PartialHandler onPartial,
                                                     Cancellation::Token token)
{
    // Worked out before the request is moved into the chosen path, and also used to pick the
    // error.
    const bool localModel = request.engine == AIEngine(AIEngine::localModel).rawValue();
    if (!available(request.engine))
        throw CompanionError(localModel ? CompanionError::Kind::localModelUnavailable : CompanionError::Kind::disconnected);
    if (localModel)
        co_await onDevice(std::move(request), std::move(onPartial), token);
    else
        co_await provider(std::move(request), std::move(onPartial), token);
}

QCoro::Task<void> CompanionDialogueService::onDevice(CompanionDialogueRequest request, PartialHandler onPartial,
                                                     Cancellation::Token token)
{
    std::shared_ptr<OnDeviceModel> model = AgentRuntime::onDeviceModel();
    const qint64 context = co_await model->contextSize(token);
    const OnDeviceInstructions framed{request.instructions};
    const qint64 instructionTokens = co_await model->tokenCount(framed, token);
    const qint64 fixed = instructionTokens + instructionReserve;
    // What is left for history and question. With a context of 4096 and 1000 instruction tokens,
    // fixed is 1750 and the budget 2346. The 750 reserve exceeds the 650-token response limit, so
    // the answer has room too.
    const qint64 budget = context - fixed;
    // A server started too small says the size to restart it with, as the
    // window's answers do; only a usual one finds the text too long.
    if (budget < smallestBudget)
        throw OnDeviceModelError::contextExceeded(context, fixed + smallestBudget, fixed + smallestBudget);

    // Older messages go first; the question and the instructions are never cut.
    QList<ChatMessage> history = request.history;
    QString text;
    for (;;) {
        text = prompt(history, request.question);
        // The whole prompt is counted again after each removal, so a long history can cost one
        // count per message plus one.
        const qint64 tokens = co_await model->tokenCount(text, token);
        if (tokens <= budget)
            break;
        // Only the question is left and it still does not fit, so the error reports the size the
        // full request would need.
        if (history.isEmpty())
            throw OnDeviceModelError::contextExceeded(context, fixed + tokens, fixed);
        history.removeFirst();
    }

    // Taken after the fitting, so the recorded start leaves out the time spent counting tokens.
    const double started = RecordDate::now();
    OnDeviceSession session(model, OnDeviceTranscript{{OnDeviceTranscript::instructions(request.instructions)}});
    const OnDeviceGenerationOptions options{temperature, responseLimit};
    // Shared because the handler is held in a copyable function object: every copy writes to the
    // same place, which is read once the stream ends.
    auto lastUsage = std::make_shared<std::optional<OnDeviceUsage>>();
    OnDeviceSnapshotHandler onSnapshot = [token, onPartial, lastUsage](const OnDeviceSnapshot &snapshot) {
        // Checked before the partial goes out, so a snapshot arriving after cancellation never
        // reaches the caller.
        token.throwIfCancelled();
        onPartial(snapshot.content);
        *lastUsage = snapshot.usage;
    };
    const OnDeviceResponse response = co_await session.streamResponse(text, options, onSnapshot, token);
    Q_UNUSED(response);
    token.throwIfCancelled();
    // Snapshots may carry no usage, and a recorder may not be set; either way nothing is recorded.
    // A cancelled or failed stream does not get this far.
    if (*lastUsage) {
        if (const AgentRuntime::LocalModelUsageRecorder &record = AgentRuntime::localModelUsageRecorder())
            record(**lastUsage, started);
    }
}

QCoro::Task<void> CompanionDialogueService::provider(CompanionDialogueRequest request, PartialHandler onPartial,
                                                     Cancellation::Token token)
{
    const std::optional<QByteArray> image;
    const CodexRunSettings codex;
    const std::optional<QString> schema;
    const QString answer =
        co_await AgentRuntime::answer(request.engine, request.model, request.instructions, request.history,
                                      request.question, image, codex, schema, token);
    // An answer that arrives after cancellation is dropped instead of shown.
    token.throwIfCancelled();
    onPartial(answer);
}
