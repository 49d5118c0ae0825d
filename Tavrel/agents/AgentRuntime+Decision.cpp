/*
 * Turns a model's reply into one ComputerDecision. The on-device engine generates a structured
 * value against a schema, while the other engines go through answer() and have the JSON object cut
 * out of their text and parsed. Codex is also given a strict schema; for the rest the shape of the
 * reply rests on the instructions. Replies that hold no usable object end in an exception, not in
 * a default action.
 */
#include "Tavrel/agents/AgentRuntime.h"

#include "Tavrel/agents/LocalModelDecision.h"
#include "Tavrel/engines/ProductRules.h"
#include "Tavrel/platform/BridgeError.h"
#include "Tavrel/platform/Localization.h"
#include "Tavrel/library/RecordDate.h"
#include "Tavrel/library/RecordJson.h"
#include "Tavrel/computer/ComputerAction.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

namespace AgentRuntime {

namespace {

// Room for the chat framing around the prompt, on top of the response.
constexpr qint64 promptFraming = defaultReserve - answerResponseLimit;

// Counts the schema first, fits the question into what remains, then asks for a structured value.
// The same ordered schema text is used for the count and for the request, so the two must be
// changed together.
QCoro::Task<ComputerDecision> localModelDecision(QString system, QString question, LocalModelUsageRecorder journal,
                                       Cancellation::Token token)
{
    std::shared_ptr<OnDeviceModel> model = onDeviceModel();
    OnDeviceSession session(model, OnDeviceTranscript{{OnDeviceTranscript::instructions(system)}});
    const QJsonObject schema = LocalModelDecision::generationSchema();
    const QByteArray orderedSchema = LocalModelDecision::generationSchemaText();
    // The schema travels in the prompt and the reply may take the whole
    // response limit: both must stay free beside the fitted question, or a
    // long transcript ends in "context exceeded" instead of being shortened.
    const QString schemaText = OnDeviceSession::structuredPrompt(QString(), orderedSchema);
    // Measured with an empty prompt, so only the schema and its wrapping are counted; localInput()
    // counts the question itself.
    const qint64 schemaTokens = co_await model->tokenCount(schemaText, token);
    // The framing share is kept from the default reserve, but the answer limit inside it is
    // replaced by the decision limit that the options below set.
    const qint64 reserve = decisionResponseLimit + promptFraming;
    const QString fitted = co_await localInput(model, question, system, schemaTokens, reserve, token);
    const double started = RecordDate::now();
    const OnDeviceGenerationOptions options{temperature(), decisionResponseLimit};
    const bool includeSchema = true;
    const OnDeviceStructuredResponse response =
        co_await session.respond(fitted, schema, options, token, includeSchema, orderedSchema);
    // A recorder handed in by the caller takes precedence; the installed one is used only when
    // journal is empty.
    const LocalModelUsageRecorder &recorder = journal ? journal : localModelUsageRecorder();
    if (recorder)
        recorder(response.usage, started);
    co_return LocalModelDecision::fromGenerated(response.value).decision();
}

} // namespace

// The action names come from ComputerAction::allActions(), so a new action enters the enum by
// itself. "arguments" is a plain string that carries encoded JSON, which lets one schema cover
// actions with different parameters.
QString decisionSchema()
{
    const QJsonObject text{{QStringLiteral("type"), QStringLiteral("string")}};
    const QJsonObject action{{QStringLiteral("type"), QStringLiteral("string")},
                             {QStringLiteral("enum"), QJsonArray::fromStringList(ComputerAction::allActions())}};
    const QJsonObject schema{
        {QStringLiteral("type"), QStringLiteral("object")},
        {QStringLiteral("properties"), QJsonObject{{QStringLiteral("action"), action},
                                                   {QStringLiteral("arguments"), text},
                                                   {QStringLiteral("reply"), text}}},
        {QStringLiteral("required"),
         QJsonArray{QStringLiteral("action"), QStringLiteral("arguments"), QStringLiteral("reply")}},
        {QStringLiteral("additionalProperties"), false},
    };
    return QString::fromUtf8(QJsonDocument(schema).toJson(QJsonDocument::Compact));
}

// Takes everything from the first opening brace to the last closing one, which drops prose or code
// fences around the object: 'Here: {"a":1} done' gives '{"a":1}'. It does not check the syntax;
// two separate objects come back as one span that fails in the parser. Empty text, or a closing
// brace only before the opening one, throws.
QByteArray json(const QString &text)
{
    const qsizetype first = text.indexOf(QLatin1Char('{'));
    const qsizetype last = text.lastIndexOf(QLatin1Char('}'));
    if (first < 0 || last < 0 || last < first)
        throw BridgeError(L("L’agent n’a pas renvoyé une action valide."));
    return text.mid(first, last - first + 1).toUtf8();
}

QCoro::Task<ComputerDecision> decision(QString engine, QString model, QString instructions, QString question,
                                  std::optional<QByteArray> image, CodexRunSettings codex, LocalModelUsageRecorder journal,
                                  Cancellation::Token token)
{
    const QString system = ProductRules::applying(instructions, question);
    // This branch does not pass through answer(), so it tests cancellation itself. It makes no use
    // of model, image or codex.
    if (engine == QLatin1String("apple")) {
        token.throwIfCancelled();
        co_return co_await localModelDecision(system, question, journal, token);
    }
    const std::optional<QString> schema =
        engine == QLatin1String("codex") ? std::optional<QString>(decisionSchema()) : std::nullopt;
    // Left empty because the planner already writes the conversation and the tool results into the
    // question.
    const QList<ChatMessage> history;
    const QString text = co_await answer(engine, model, system, history, question, image, codex, schema, token);
    const QByteArray bytes = json(text);
    QJsonParseError error{};
    const QJsonDocument document = QJsonDocument::fromJson(bytes, &error);
    if (error.error != QJsonParseError::NoError)
        throw DecodingError(error.errorString());
    if (!document.isObject())
        throw DecodingError(QStringLiteral("MacDecision: expected an object"));
    co_return ComputerDecision::fromJson(document.object());
}

} // namespace AgentRuntime
