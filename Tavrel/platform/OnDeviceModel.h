#pragma once

#include "Tavrel/platform/BridgeError.h"
#include "Tavrel/platform/Cancellation.h"

#include <QCoroTask>
#include <QJsonObject>
#include <QJsonValue>
#include <QList>
#include <QString>

#include <functional>
#include <memory>
#include <optional>

// Why an on-device generation or count failed. The first three are the
// model's own verdicts; the answer pipeline words each of them for the user.
class OnDeviceModelError : public BridgeError {
public:
    enum class Kind {
        contextSizeExceeded, // the transcript and prompt do not fit the context
        guardrailViolation,  // the content filter stopped the answer
        refusal,             // the model declined to answer
        unavailable,         // no usable local model server, or it cannot be reached
        failed,              // anything else: time-out, broken stream, invalid reply
    };

    explicit OnDeviceModelError(Kind kind);
    OnDeviceModelError(Kind kind, QString message);
    Kind kind() const { return m_kind; }

    // The sentence shown for a kind when no more precise one is given.
    static QString defaultMessage(Kind kind);

    // A request that does not fit the server's context: `contextSize` tokens
    // there, `neededTokens` for the whole request (instructions, text and the
    // answer's room), `fixedTokens` of them whatever the user's text. A
    // server started smaller than the usual contexts, or one whose context
    // the fixed part fills alone, is what stops the request: the sentence
    // gives the size to restart it with. Otherwise the text is too long.
    static OnDeviceModelError contextExceeded(qint64 contextSize, qint64 neededTokens, qint64 fixedTokens = 0);
    // The smallest context a server is advised to start with.
    static constexpr qint64 smallestAdvisedContext = 4096;

private:
    Kind m_kind;
};

Q_DECLARE_METATYPE(OnDeviceModelError::Kind)

// Instructions as a value of their own, because counting them includes the
// framing the model puts around a system message.
struct OnDeviceInstructions {
    QString text;
};

// One turn of a conversation held by a session.
struct OnDeviceTranscriptEntry {
    enum class Kind { instructions, prompt, response };
    Kind kind = Kind::prompt;
    QString id; // a new UUID text per entry
    QString text;
};

struct OnDeviceTranscript {
    QList<OnDeviceTranscriptEntry> entries;

    static OnDeviceTranscriptEntry instructions(const QString &text);
    static OnDeviceTranscriptEntry prompt(const QString &text);
    static OnDeviceTranscriptEntry response(const QString &text);
};

struct OnDeviceGenerationOptions {
    std::optional<double> temperature;           // the server's default when absent
    std::optional<qint64> maximumResponseTokens; // no limit of ours when absent
    // Told true when the generation has to wait for another one on the same
    // model, false when it starts.
    std::function<void(bool waiting)> onWaiting;
};

struct OnDeviceUsage {
    qint64 inputTokens = 0;
    qint64 cachedInputTokens = 0;
    qint64 outputTokens = 0;

    bool operator==(const OnDeviceUsage &) const = default;
};

// The whole text generated so far, and the counts known so far: until the
// model's final counts arrive, the output count grows by one per streamed
// piece and the input counts are 0.
struct OnDeviceSnapshot {
    QString content;
    OnDeviceUsage usage;
};

struct OnDeviceResponse {
    QString content;
    OnDeviceUsage usage;
};

struct OnDeviceStructuredResponse {
    QJsonValue value;
    OnDeviceUsage usage;
};

// What one generation sends to the model: the transcript, then the prompt.
struct OnDeviceRequest {
    OnDeviceTranscript transcript;
    QString prompt;
    OnDeviceGenerationOptions options;
    // Structured generation: the reply must be one JSON value of this schema.
    std::optional<QJsonObject> schema;
    // The schema's text as sent, in its own property order (the model's
    // grammar follows it); empty: written from `schema`.
    QByteArray schemaText;
};

// Called on the model's thread with each new snapshot. It must not block;
// an exception thrown by it ends the generation with that exception.
using OnDeviceSnapshotHandler = std::function<void(const OnDeviceSnapshot &)>;

// The on-device language model (the "localModel" engine). Every operation may
// fail with OnDeviceModelError and ends with CancellationError when its token
// is cancelled. The object must outlive the tasks it returned.
class OnDeviceModel {
public:
    enum class Guardrails { standard, permissiveContentTransformations };

    virtual ~OnDeviceModel() = default;

    virtual Guardrails guardrails() const = 0;
    // The context window in tokens.
    virtual QCoro::Task<qint64> contextSize(Cancellation::Token token = {}) = 0;
    virtual QCoro::Task<qint64> tokenCount(QString text, Cancellation::Token token = {}) = 0;
    virtual QCoro::Task<qint64> tokenCount(OnDeviceInstructions instructions, Cancellation::Token token = {}) = 0;
    // Streams one answer. Snapshots come in order, each holding all text so
    // far; the response holds the final text and counts. A stream that stops
    // before the model said it was done is a failure, never a short answer.
    virtual QCoro::Task<OnDeviceResponse> generate(OnDeviceRequest request, OnDeviceSnapshotHandler onSnapshot,
                                                   Cancellation::Token token = {}) = 0;

    // The model of this desktop: the local model server at
    // TAVREL_LOCAL_MODEL_BASE_URL. A fresh handle each call.
    static std::shared_ptr<OnDeviceModel> system(Guardrails guardrails);
    // Tests put a double in place of the system model (empty restores it).
    static void setSystemFactoryForTesting(std::function<std::shared_ptr<OnDeviceModel>(Guardrails)> factory);
};

// A conversation with the model over a transcript. Each successful answer
// adds the prompt and the response to the transcript, so the next one
// follows on. The session keeps its model alive and must outlive its tasks.
class OnDeviceSession {
public:
    OnDeviceSession(std::shared_ptr<OnDeviceModel> model, OnDeviceTranscript transcript = {});

    const OnDeviceTranscript &transcript() const { return m_transcript; }
    OnDeviceModel &model() const { return *m_model; }

    QCoro::Task<OnDeviceResponse> streamResponse(QString prompt, OnDeviceGenerationOptions options,
                                                 OnDeviceSnapshotHandler onSnapshot, Cancellation::Token token = {});
    QCoro::Task<OnDeviceResponse> respond(QString prompt, OnDeviceGenerationOptions options,
                                          Cancellation::Token token = {});
    // Structured generation: one complete JSON value that follows `schema`
    // (types, required properties, enumerations), or OnDeviceModelError of
    // kind failed. With `includeSchemaInPrompt` the prompt sent is
    // structuredPrompt(prompt, schema), which callers count to fit it.
    // `schemaText`, when given, is `schema` written in the order the model
    // should follow, and is what the prompt and the request carry.
    QCoro::Task<OnDeviceStructuredResponse> respond(QString prompt, QJsonObject schema,
                                                    OnDeviceGenerationOptions options, Cancellation::Token token = {},
                                                    bool includeSchemaInPrompt = true, QByteArray schemaText = {});

    static QString structuredPrompt(const QString &prompt, const QJsonObject &schema);
    static QString structuredPrompt(const QString &prompt, const QByteArray &schemaText);
    // Whether `value` follows `schema` in the parts structured generation
    // relies on: "type", "properties", "required", "enum" and "items".
    static bool conforms(const QJsonValue &value, const QJsonObject &schema);

private:
    std::shared_ptr<OnDeviceModel> m_model;
    OnDeviceTranscript m_transcript;
};
