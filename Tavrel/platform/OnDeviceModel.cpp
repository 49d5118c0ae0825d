/*
 * Holds the parts of on-device generation that do not depend on the server: error sentences,
 * transcript entries, the choice of the system model, and the session that drives a model over a
 * transcript. A session copies its transcript into each request, awaits generate(), and records
 * the prompt and the response only once the answer is accepted. For structured generation,
 * accepted also means that the reply parsed as one JSON value and passed conforms(). A call that
 * throws therefore leaves the transcript as it was, and prompts stay paired with their responses.
 */
#include "Tavrel/platform/OnDeviceModel.h"

#include "Tavrel/platform/Localization.h"
#include "Tavrel/platform/LlamaServerModel.h"
#include "Tavrel/platform/LocalModelAvailability.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QUuid>

#include <cmath>

OnDeviceModelError::OnDeviceModelError(Kind kind) : OnDeviceModelError(kind, defaultMessage(kind)) {}

OnDeviceModelError::OnDeviceModelError(Kind kind, QString message) : BridgeError(std::move(message)), m_kind(kind) {}

QString OnDeviceModelError::defaultMessage(Kind kind)
{
    switch (kind) {
    case Kind::contextSizeExceeded:
        return L("Le texte dépasse la mémoire du modèle local.");
    case Kind::guardrailViolation:
    case Kind::refusal:
        return L("Le modèle local a refusé cette demande.");
    case Kind::unavailable:
        return L("Le modèle local n’est pas disponible.");
    case Kind::failed:
        break;
    }
    return L("Le modèle local a renvoyé une réponse invalide.");
}

OnDeviceModelError OnDeviceModelError::contextExceeded(qint64 contextSize, qint64 neededTokens, qint64 fixedTokens)
{
    // Decides which of the two sentences applies. With a context of 8192 and 1000 fixed tokens,
    // shortening the text can help, so the default sentence is used. With a context of 2048, or
    // with 9000 fixed tokens in 8192, the user is told to restart the server instead.
    if (contextSize >= smallestAdvisedContext && fixedTokens < contextSize)
        return OnDeviceModelError(Kind::contextSizeExceeded);
    // llama.cpp's "-c" takes any size; the usual ones are powers of two.
    qint64 advised = smallestAdvisedContext;
    // Doubles until the whole request fits: 3000 needed tokens give 4096, 6000 give 8192 and 10000
    // give 16384. The bound at 2^40 ends the loop for absurd counts before `advised` could
    // overflow.
    while (advised < neededTokens && advised < (qint64(1) << 40))
        advised *= 2;
    return OnDeviceModelError(Kind::contextSizeExceeded,
                              L("Le contexte du serveur de modèle local (%@ jetons) est trop petit pour les "
                                "instructions de Tavrel. Redémarrez-le avec -c %@.",
                                QString::number(contextSize), QString::number(advised)));
}

namespace {

OnDeviceTranscriptEntry entry(OnDeviceTranscriptEntry::Kind kind, const QString &text)
{
    return {kind, QUuid::createUuid().toString(QUuid::WithoutBraces).toUpper(), text};
}

// A function-local static is built on first use, so a test may set the factory without depending
// on the order in which globals are initialised. The reference lets system() and
// setSystemFactoryForTesting() share the one object.
std::function<std::shared_ptr<OnDeviceModel>(OnDeviceModel::Guardrails)> &systemFactory()
{
    static std::function<std::shared_ptr<OnDeviceModel>(OnDeviceModel::Guardrails)> factory;
    return factory;
}

bool hasType(const QJsonValue &value, const QString &type)
{
    if (type == QLatin1String("object"))
        return value.isObject();
    if (type == QLatin1String("array"))
        return value.isArray();
    if (type == QLatin1String("string"))
        return value.isString();
    if (type == QLatin1String("boolean"))
        return value.isBool();
    if (type == QLatin1String("null"))
        return value.isNull();
    if (type == QLatin1String("number"))
        return value.isDouble();
    if (type == QLatin1String("integer")) {
        const double number = value.toDouble();
        return value.isDouble() && std::isfinite(number) && std::trunc(number) == number;
    }
    return true; // a type we do not check constrains nothing here
}

} // namespace

OnDeviceTranscriptEntry OnDeviceTranscript::instructions(const QString &text)
{
    return entry(OnDeviceTranscriptEntry::Kind::instructions, text);
}

OnDeviceTranscriptEntry OnDeviceTranscript::prompt(const QString &text)
{
    return entry(OnDeviceTranscriptEntry::Kind::prompt, text);
}

OnDeviceTranscriptEntry OnDeviceTranscript::response(const QString &text)
{
    return entry(OnDeviceTranscriptEntry::Kind::response, text);
}

std::shared_ptr<OnDeviceModel> OnDeviceModel::system(Guardrails guardrails)
{
    if (systemFactory())
        return systemFactory()(guardrails);
    return std::make_shared<LlamaServerModel>(LocalModelAvailability::configuredBaseUrl(), guardrails);
}

void OnDeviceModel::setSystemFactoryForTesting(std::function<std::shared_ptr<OnDeviceModel>(Guardrails)> factory)
{
    systemFactory() = std::move(factory);
}

OnDeviceSession::OnDeviceSession(std::shared_ptr<OnDeviceModel> model, OnDeviceTranscript transcript)
    : m_model(std::move(model)), m_transcript(std::move(transcript))
{}

QCoro::Task<OnDeviceResponse> OnDeviceSession::streamResponse(QString prompt, OnDeviceGenerationOptions options,
                                                              OnDeviceSnapshotHandler onSnapshot,
                                                              Cancellation::Token token)
{
    // The prompt is copied rather than moved because it is needed again after the await, when the
    // turn is recorded.
    OnDeviceRequest request{m_transcript, prompt, options, std::nullopt};
    OnDeviceResponse response = co_await m_model->generate(std::move(request), std::move(onSnapshot), token);
    // Reached only when generate() returned; an exception, cancellation included, leaves the
    // coroutine before either entry is added.
    m_transcript.entries.append(OnDeviceTranscript::prompt(prompt));
    m_transcript.entries.append(OnDeviceTranscript::response(response.content));
    co_return response;
}

QCoro::Task<OnDeviceResponse> OnDeviceSession::respond(QString prompt, OnDeviceGenerationOptions options,
                                                       Cancellation::Token token)
{
    // Named: g++ 12 destroys temporaries inside a co_await expression too early.
    OnDeviceSnapshotHandler none;
    co_return co_await streamResponse(std::move(prompt), options, std::move(none), token);
}

QCoro::Task<OnDeviceStructuredResponse> OnDeviceSession::respond(QString prompt, QJsonObject schema,
                                                                 OnDeviceGenerationOptions options,
                                                                 Cancellation::Token token, bool includeSchemaInPrompt,
                                                                 QByteArray schemaText)
{
    // QJsonObject keeps its keys sorted, so this text lists properties alphabetically. A caller
    // that needs another order has to pass `schemaText` itself.
    if (schemaText.isEmpty())
        schemaText = QJsonDocument(schema).toJson(QJsonDocument::Compact);
    // `sent` is also what the transcript records, so with the schema included, its text is sent
    // again with each later request of the session and takes up context there.
    const QString sent = includeSchemaInPrompt ? structuredPrompt(prompt, schemaText) : prompt;
    OnDeviceRequest request{m_transcript, sent, options, schema, schemaText};
    OnDeviceSnapshotHandler none;
    OnDeviceResponse response = co_await m_model->generate(std::move(request), std::move(none), token);

    // Wrapping the text in brackets makes Qt's parser take any single JSON
    // value and reject a second one or trailing text.
    QJsonParseError error{};
    const QJsonDocument document =
        QJsonDocument::fromJson(QByteArray("[") + response.content.toUtf8() + QByteArray("]"), &error);
    // The size test catches what still parses inside the brackets: an empty reply becomes [] with
    // no element, and "1, 2" becomes an array of two. It also has to come before conforms(), which
    // reads the first element.
    if (error.error != QJsonParseError::NoError || document.array().size() != 1 ||
        !conforms(document.array().first(), schema))
        throw OnDeviceModelError(OnDeviceModelError::Kind::failed);

    m_transcript.entries.append(OnDeviceTranscript::prompt(sent));
    m_transcript.entries.append(OnDeviceTranscript::response(response.content));
    co_return OnDeviceStructuredResponse{document.array().first(), response.usage};
}

QString OnDeviceSession::structuredPrompt(const QString &prompt, const QJsonObject &schema)
{
    // Writes the schema with sorted keys. When the request carries its own `schemaText`, count the
    // prompt with the other overload, or the text counted may differ from the text sent.
    return structuredPrompt(prompt, QJsonDocument(schema).toJson(QJsonDocument::Compact));
}

QString OnDeviceSession::structuredPrompt(const QString &prompt, const QByteArray &schemaText)
{
    return prompt + QStringLiteral("\n\nRespond with one JSON value that follows this JSON schema:\n") +
           QString::fromUtf8(schemaText);
}

// Checks one level and calls itself for object members and array elements. Keywords it does not
// read, such as "minimum" or "additionalProperties", are ignored, and an empty schema accepts
// every value.
bool OnDeviceSession::conforms(const QJsonValue &value, const QJsonObject &schema)
{
    const QJsonValue type = schema.value(QLatin1String("type"));
    if (type.isString() && !hasType(value, type.toString()))
        return false;
    if (type.isArray()) {
        const QJsonArray types = type.toArray();
        // One match is enough: ["string", "null"] accepts both "a" and null. An empty list of
        // types matches nothing and rejects the value.
        if (!std::any_of(types.begin(), types.end(),
                         [&](const QJsonValue &one) { return hasType(value, one.toString()); }))
            return false;
    }
    // Entries are compared as whole JSON values, so strings must match exactly, case included. An
    // "enum" that is not an array reads as an empty list and rejects the value.
    if (schema.contains(QLatin1String("enum")) && !schema.value(QLatin1String("enum")).toArray().contains(value))
        return false;

    // Depends on the value, not on the schema's "type": without a "type", a string passes even if
    // "required" is present, because these checks are skipped.
    if (value.isObject()) {
        const QJsonObject object = value.toObject();
        const QJsonArray required = schema.value(QLatin1String("required")).toArray();
        // Tests presence only, so a required member set to null gets past this loop. The loop over
        // properties then checks that null against the member's own schema, where a "type" of
        // "string" rejects it.
        for (const QJsonValue &name : required) {
            if (!object.contains(name.toString()))
                return false;
        }
        const QJsonObject properties = schema.value(QLatin1String("properties")).toObject();
        // Goes through the schema's properties, so members that the schema does not name are
        // accepted unchecked.
        for (auto it = properties.begin(); it != properties.end(); ++it) {
            if (!object.contains(it.key()))
                continue;
            const QJsonValue member = object.value(it.key());
            // An optional property may be null: it reads as absent.
            if (member.isNull() && !required.contains(it.key()))
                continue;
            if (!conforms(member, it.value().toObject()))
                return false;
        }
    }
    // Only a single schema for all elements is applied; an "items" given as an array leaves the
    // elements unchecked. An empty array passes.
    if (value.isArray() && schema.value(QLatin1String("items")).isObject()) {
        const QJsonObject items = schema.value(QLatin1String("items")).toObject();
        for (const QJsonValue &element : value.toArray()) {
            if (!conforms(element, items))
                return false;
        }
    }
    return true;
}
