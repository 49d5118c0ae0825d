/*
 * Turns a question into the JSON dialect of the chosen provider, sends it and extracts the answer
 * text. answer() drives the whole path: it finds a credential, has written() build the request on
 * the calling thread or a worker, sends it, records the reply, then passes it through validate()
 * and decode(). check() takes a shorter path with a bodiless GET and the same status check.
 * Failures travel as exceptions whose texts are localized for the user. The two timeouts are the
 * only state the functions here share and change.
 */
#include "Tavrel/engines/CloudClient.h"

#include "Tavrel/engines/GoogleSignIn.h"
#include "Tavrel/engines/ProviderEndpoint.h"
#include "Tavrel/engines/ProviderEvents.h"
#include "Tavrel/engines/ProviderKeys.h"
#include "Tavrel/engines/ProviderVault.h"
#include "Tavrel/platform/BridgeError.h"
#include "Tavrel/platform/Localization.h"
#include "Tavrel/platform/OffThread.h"
#include "Tavrel/platform/ProviderHttpError.h"
#include "Tavrel/library/RecordDate.h"
#include "Tavrel/platform/Preferences.h"

#include <QCoreApplication>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>
#include <QThread>

#include <atomic>

namespace CloudClient {

namespace {

// Milliseconds, atomic so that setTimeouts() and a reader may run on different threads. The
// starting values repeat the defaults of the Timeouts struct, so change both together.
std::atomic<qint64> answerTimeoutMs{240'000};
std::atomic<qint64> checkTimeoutMs{30'000};

// The gate for request() and answer(). The switch in request() sends whatever has no case of its
// own down the DeepSeek branch, so an engine added here also needs a case there, unless it shares
// that path and body.
bool isHosted(AIEngine engine)
{
    return engine == AIEngine::claude || engine == AIEngine::gemini || engine == AIEngine::gpt ||
           engine == AIEngine::deepseek;
}

QString base64(const QByteArray &bytes)
{
    return QString::fromLatin1(bytes.toBase64());
}

// The instructions travel in the top-level "system" field and not as a message. Earlier turns are
// plain strings; the new question comes last as a list of parts, so an image can follow its text.
// Roles are copied unchanged, which relies on `kept` having passed selectedHistory().
QJsonObject anthropicBody(const QString &model, const QString &instructions, const QList<ChatMessage> &kept,
                          const QString &question, const std::optional<QByteArray> &image)
{
    QJsonArray messages;
    for (const ChatMessage &message : kept)
        messages.append(
            QJsonObject{{QStringLiteral("role"), message.role}, {QStringLiteral("content"), message.text.toString()}});
    QJsonArray parts{QJsonObject{{QStringLiteral("type"), QStringLiteral("text")}, {QStringLiteral("text"), question}}};
    if (image) {
        parts.append(QJsonObject{
            {QStringLiteral("type"), QStringLiteral("image")},
            {QStringLiteral("source"), QJsonObject{{QStringLiteral("type"), QStringLiteral("base64")},
                                                   {QStringLiteral("media_type"), QStringLiteral("image/png")},
                                                   {QStringLiteral("data"), base64(*image)}}},
        });
    }
    messages.append(QJsonObject{{QStringLiteral("role"), QStringLiteral("user")}, {QStringLiteral("content"), parts}});
    return QJsonObject{
        {QStringLiteral("model"), model},
        {QStringLiteral("max_tokens"), maximumOutputTokens},
        {QStringLiteral("system"), instructions},
        {QStringLiteral("messages"), messages},
    };
}

QJsonObject geminiBody(const QString &instructions, const QList<ChatMessage> &kept, const QString &question,
                       const std::optional<QByteArray> &image)
{
    QJsonArray contents;
    for (const ChatMessage &message : kept) {
        // Gemini calls the assistant's side "model". After selectedHistory() the other role left
        // is "user", so the two branches cover what request() passes in.
        const QString role =
            message.role == QLatin1String("assistant") ? QStringLiteral("model") : QStringLiteral("user");
        contents.append(QJsonObject{
            {QStringLiteral("role"), role},
            {QStringLiteral("parts"), QJsonArray{QJsonObject{{QStringLiteral("text"), message.text.toString()}}}}});
    }
    QJsonArray parts{QJsonObject{{QStringLiteral("text"), question}}};
    if (image) {
        parts.append(QJsonObject{
            {QStringLiteral("inlineData"), QJsonObject{{QStringLiteral("mimeType"), QStringLiteral("image/png")},
                                                       {QStringLiteral("data"), base64(*image)}}}});
    }
    contents.append(QJsonObject{{QStringLiteral("role"), QStringLiteral("user")}, {QStringLiteral("parts"), parts}});
    return QJsonObject{
        {QStringLiteral("systemInstruction"),
         QJsonObject{{QStringLiteral("parts"), QJsonArray{QJsonObject{{QStringLiteral("text"), instructions}}}}}},
        {QStringLiteral("contents"), contents},
        {QStringLiteral("generationConfig"), QJsonObject{{QStringLiteral("maxOutputTokens"), maximumOutputTokens}}},
    };
}

// Shared by OpenAI and DeepSeek, which differ here in two names: the role that carries the
// instructions and the field that caps the output. The instructions are the first message, ahead
// of the history.
QJsonObject chatCompletionsBody(AIEngine provider, const QString &model, const QString &instructions,
                                const QList<ChatMessage> &kept, const QString &question,
                                const std::optional<QByteArray> &image)
{
    const QString systemRole = provider == AIEngine::gpt ? QStringLiteral("developer") : QStringLiteral("system");
    QJsonArray messages{QJsonObject{{QStringLiteral("role"), systemRole}, {QStringLiteral("content"), instructions}}};
    for (const ChatMessage &message : kept)
        messages.append(
            QJsonObject{{QStringLiteral("role"), message.role}, {QStringLiteral("content"), message.text.toString()}});
    // Without an image the content stays a plain string; with one it becomes an array of a text
    // part and an image part, the PNG embedded as a data URL.
    QJsonValue content = question;
    if (image) {
        content = QJsonArray{
            QJsonObject{{QStringLiteral("type"), QStringLiteral("text")}, {QStringLiteral("text"), question}},
            QJsonObject{
                {QStringLiteral("type"), QStringLiteral("image_url")},
                {QStringLiteral("image_url"),
                 QJsonObject{{QStringLiteral("url"), QStringLiteral("data:image/png;base64,") + base64(*image)}}}},
        };
    }
    messages.append(
        QJsonObject{{QStringLiteral("role"), QStringLiteral("user")}, {QStringLiteral("content"), content}});
    QJsonObject body{
        {QStringLiteral("model"), model},
        {QStringLiteral("messages"), messages},
        {QStringLiteral("stream"), false},
    };
    body.insert(provider == AIEngine::gpt ? QStringLiteral("max_completion_tokens") : QStringLiteral("max_tokens"),
                maximumOutputTokens);
    return body;
}

// The model name becomes part of the URL path, so a character that could change the path or start
// a query must not get in. The pattern has to match the whole name: "a.b-1" passes, while "a/b",
// "a?b" and an empty name fail.
bool validGeminiModel(const QString &model)
{
    static const QRegularExpression pattern(QRegularExpression::anchoredPattern(QStringLiteral("[a-zA-Z0-9._-]+")),
                                            QRegularExpression::UseUnicodePropertiesOption);
    return pattern.match(model).hasMatch();
}

QString textOf(const QJsonValue &value)
{
    return value.isString() ? value.toString() : QString();
}

// Entries that are not objects, that `keep` refuses or that have no string under "text" are
// skipped without an error. Texts "a" and "b" give "a", a line break and "b"; if nothing is left
// the result is empty, which decode() reports.
QString joinedTexts(const QJsonArray &items, const std::function<bool(const QJsonObject &)> &keep)
{
    QStringList texts;
    for (const QJsonValue &item : items) {
        const QJsonObject object = item.toObject();
        if (!item.isObject() || !keep(object))
            continue;
        const QJsonValue text = object.value(QStringLiteral("text"));
        if (text.isString())
            texts.append(text.toString());
    }
    return texts.join(QLatin1Char('\n'));
}

// Called from whichever thread answer() resumed on. The lambda owns copies of what it needs,
// because a queued call can run after the reply is gone. Without an application object there is no
// event loop to queue on, so it records directly.
void recordOnMainThread(AIEngine provider, const QString &model, const QByteArray &data, const ProviderReply &reply,
                        double started)
{
    ProviderEvents::Response response{reply.status, reply.headers};
    auto record = [provider, model, data, response, started] {
        ProviderEvents::current().record(provider, model, data, response, started);
    };
    QCoreApplication *application = QCoreApplication::instance();
    if (!application || QThread::currentThread() == application->thread())
        record();
    else
        QMetaObject::invokeMethod(application, record, Qt::QueuedConnection);
}

} // namespace

Timeouts timeouts()
{
    return Timeouts{std::chrono::milliseconds(answerTimeoutMs.load()),
                    std::chrono::milliseconds(checkTimeoutMs.load())};
}

void setTimeouts(Timeouts value)
{
    answerTimeoutMs = value.answer.count();
    checkTimeoutMs = value.check.count();
}

QList<ChatMessage> selectedHistory(const QList<ChatMessage> &history)
{
    QList<ChatMessage> kept;
    // The window is cut first and filtered second, so dropped messages are not made up for by
    // older ones: of 25 messages, indexes 5 to 24 are looked at, and if 3 of them are empty, 17
    // are sent. With 20 or fewer the start is 0.
    for (qsizetype i = qMax<qsizetype>(0, history.size() - historyLimit); i < history.size(); ++i) {
        const ChatMessage &message = history.at(i);
        if (message.text.isEmpty())
            continue;
        if (message.role == QLatin1String("user") || message.role == QLatin1String("assistant"))
            kept.append(message);
    }
    return kept;
}

Request request(AIEngine provider, const QString &key, const QString &model, const QString &instructions,
                const QList<ChatMessage> &history, const QString &question, const std::optional<QByteArray> &image)
{
    if (!isHosted(provider))
        throw BridgeError(L("Opération inconnue."));
    const QList<ChatMessage> kept = selectedHistory(history);
    QJsonObject body;
    QString path;
    switch (provider) {
    case AIEngine::claude:
        path = QStringLiteral("/v1/messages");
        body = anthropicBody(model, instructions, kept, question, image);
        break;
    case AIEngine::gemini:
        // Must come before the path is put together, since the name is inserted there without
        // escaping.
        if (!validGeminiModel(model))
            throw BridgeError(L("Modèle invalide."));
        path = QStringLiteral("/v1beta/models/") + model + QStringLiteral(":generateContent");
        body = geminiBody(instructions, kept, question, image);
        break;
    case AIEngine::gpt:
        path = QStringLiteral("/v1/chat/completions");
        body = chatCompletionsBody(provider, model, instructions, kept, question, image);
        break;
    // isHosted() above leaves just DeepSeek for this branch; its path has no version prefix.
    default:
        path = QStringLiteral("/chat/completions");
        body = chatCompletionsBody(provider, model, instructions, kept, question, image);
        break;
    }
    Request result;
    result.request = QNetworkRequest(ProviderEndpoint::url(provider, path));
    authenticate(result.request, provider, key);
    result.request.setRawHeader("Content-Type", "application/json");
    result.method = "POST";
    result.body = QJsonDocument(body).toJson(QJsonDocument::Compact);
    return result;
}

Request checkRequest(AIEngine provider, const QString &key)
{
    QString path;
    switch (provider) {
    case AIEngine::claude:
        path = QStringLiteral("/v1/models");
        break;
    case AIEngine::gemini:
        path = QStringLiteral("/v1beta/models");
        break;
    case AIEngine::deepseek:
        path = QStringLiteral("/models");
        break;
    default:
        // Unlike request(), an engine without a case does not throw but is treated as OpenAI.
        // Reassigning `provider` keeps the address and the key header below on the same provider.
        provider = AIEngine::gpt;
        path = QStringLiteral("/v1/models");
        break;
    }
    Request result;
    result.request = QNetworkRequest(ProviderEndpoint::url(provider, path));
    authenticate(result.request, provider, key);
    result.method = "GET";
    return result;
}

// The key and token are taken by value because the coroutine outlives the call that started it and
// uses them after suspending. There is no result to read: finishing normally means success, and a
// bad status surfaces as the exception from validate().
QCoro::Task<void> check(AIEngine provider, QString key, Cancellation::Token token)
{
    // Every argument of a co_await is a named object: g++ 12 destroys
    // temporaries of an awaited call twice.
    Request checking = checkRequest(provider, key);
    const QByteArray noBody;
    const ProviderHttp::Options options{timeouts().check, token, provider.name()};
    const ProviderReply reply = co_await ProviderHttp::send(checking.request, checking.method, noBody, options);
    validate(reply, provider);
}

QString decode(const QByteArray &data, AIEngine provider)
{
    QJsonParseError error;
    const QJsonDocument document = QJsonDocument::fromJson(data, &error);
    if (error.error != QJsonParseError::NoError)
        throw BridgeError(L("La réponse de %@ est illisible.", provider.name()));
    // From here on a wrong shape is not an error by itself. A missing field, a different type or
    // an empty array yields an empty value at the next step, so at(0) on no candidates or choices
    // ends in an empty text and the exception at the bottom.
    const QJsonObject root = document.isObject() ? document.object() : QJsonObject();
    QString text;
    switch (provider) {
    case AIEngine::claude:
        text = joinedTexts(root.value(QStringLiteral("content")).toArray(), [](const QJsonObject &block) {
            return block.value(QStringLiteral("type")) == QLatin1String("text");
        });
        break;
    case AIEngine::gemini: {
        const QJsonObject candidate = root.value(QStringLiteral("candidates")).toArray().at(0).toObject();
        const QJsonArray parts =
            candidate.value(QStringLiteral("content")).toObject().value(QStringLiteral("parts")).toArray();
        // Leaves out the parts marked as the model's thoughts. A part without the field compares
        // unequal to true and is kept.
        text = joinedTexts(
            parts, [](const QJsonObject &part) { return part.value(QStringLiteral("thought")) != QJsonValue(true); });
        break;
    }
    default: {
        const QJsonObject choice = root.value(QStringLiteral("choices")).toArray().at(0).toObject();
        text = textOf(choice.value(QStringLiteral("message")).toObject().value(QStringLiteral("content")));
        break;
    }
    }
    if (text.isEmpty())
        throw BridgeError(L("Aucune réponse textuelle de %@.", provider.name()));
    return text;
}

namespace {

// From this many UTF-16 units of text, the request's JSON is written on a
// worker: a long earlier answer or a pasted document is megabytes, which the
// interface thread would copy and encode several times over.
constexpr qsizetype largeRequestText = 64 * 1024;

// An estimate used to pick the thread, not the exact body size. It looks at the same last 20
// messages as selectedHistory() but does not filter them, and counts an image by its raw bytes,
// before base64 adds a third. An image of 60,000 bytes with 6,000 units of text makes 66,000,
// above the limit of 65,536, so a worker writes it.
qsizetype requestText(const QString &instructions, const QList<ChatMessage> &history, const QString &question,
                      const std::optional<QByteArray> &image)
{
    qsizetype units = instructions.size() + question.size() + (image ? image->size() : 0);
    for (qsizetype i = qMax<qsizetype>(0, history.size() - historyLimit); i < history.size(); ++i)
        units += history.at(i).text.utf16Size();
    return units;
}

// The request, written where its size allows.
QCoro::Task<Request> written(AIEngine provider, QString key, QString model, QString instructions,
                             QList<ChatMessage> history, QString question, std::optional<QByteArray> image)
{
    if (requestText(instructions, history, question, image) < largeRequestText)
        co_return request(provider, key, model, instructions, history, question, image);
    // Named: g++ 12 destroys the temporaries of an awaited call twice.
    QCoro::Task<Request> writing = OffThread::run([=] {
        return request(provider, key, model, instructions, history, question, image);
    });
    co_return co_await std::move(writing);
}

} // namespace

// Arguments are taken by value since they are used after the first suspension, when the caller's
// objects may be gone. The engine and the Gemini terms are checked first, so a refusal costs
// neither a credential lookup nor a request.
QCoro::Task<QString> answer(AIEngine provider, QString model, QString instructions, QList<ChatMessage> history,
                            QString question, std::optional<QByteArray> image, Cancellation::Token token)
{
    if (!isHosted(provider))
        throw BridgeError(L("Opération inconnue."));
    const bool gemini = provider == AIEngine::gemini;
    if (gemini && !Preferences::standard().boolValue(QStringLiteral("geminiAPITermsAccepted")))
        throw BridgeError(L("Veuillez confirmer les conditions Gemini API dans Connexions."));

    Request outgoing;
    GoogleSignIn &google = GoogleSignIn::current();
    bool signedIn = false;
    // Other providers keep `signedIn` false and go straight to their stored key.
    if (gemini && google.configured())
        signedIn = co_await google.storedCredential(token);
    if (signedIn) {
        const GoogleAuthorization authorization = co_await google.credential(token);
        token.throwIfCancelled();
        // Built with an empty key, because the Google authorization is applied to the finished
        // request below. The cancellation checks around it stop a question that was withdrawn
        // while a step was being awaited.
        QCoro::Task<Request> writing = written(provider, QString(), model, instructions, history, question, image);
        outgoing = co_await std::move(writing);
        token.throwIfCancelled();
        GoogleSignIn::apply(authorization, outgoing.request);
    } else {
        // Off the interface thread: the keychain may wait on an unlock prompt.
        const std::optional<QString> key = co_await ProviderKeys::read(provider, token);
        if (!key)
            throw BridgeError(L("Connectez %@ dans Connexions.", provider.name()));
        QCoro::Task<Request> writing = written(provider, *key, model, instructions, history, question, image);
        outgoing = co_await std::move(writing);
        token.throwIfCancelled();
    }

    // Taken after the credential and the body are ready, so an unlock prompt or a slow token does
    // not count towards the recorded duration.
    const double started = RecordDate::now();
    const ProviderHttp::Options options{timeouts().answer, token, provider.name()};
    // Declared outside the try block because the reply is needed after it; it is set whenever
    // execution gets past the catch.
    std::optional<ProviderReply> received;
    try {
        received = co_await ProviderHttp::send(outgoing.request, outgoing.method, outgoing.body, options);
    } catch (const ProviderHttpError &error) {
        // The provider had begun to answer: the connection is there, the
        // answer is what broke off.
        if (error.reason() != ProviderHttpError::Reason::interrupted)
            throw;
        throw ProviderHttpError(error.reason(), L("La réponse de %@ a été interrompue.", provider.name()));
    }
    const ProviderReply &reply = *received;
    recordOnMainThread(provider, model, reply.body, reply, started);
    validate(reply, provider);
    co_return decode(reply.body, provider);
}

// Success is tested first, then the codes the user can act on: 401 and 403 point to the key, 429
// to the limit or credit. Anything else, such as 500 or an unfollowed 302, gets the general text
// with its number.
void validate(std::optional<int> status, AIEngine provider)
{
    if (!status)
        throw BridgeError(L("Connexion indisponible."));
    const int code = *status;
    if (code >= 200 && code <= 299)
        return;
    if (code == 401 || code == 403)
        throw BridgeError(L("La clé API ou ses droits ne sont pas valides."));
    if (code == 429)
        throw BridgeError(L("La limite ou le crédit API est atteint."));
    throw BridgeError(L("%@ n’a pas terminé la demande (%d).", provider.name(), code));
}

// Changes the request in place and sets headers only, so the key does not appear in the URL.
// setRawHeader replaces an earlier value of the same name.
void authenticate(QNetworkRequest &request, AIEngine provider, const QString &key)
{
    switch (provider) {
    case AIEngine::claude:
        request.setRawHeader("x-api-key", key.toUtf8());
        request.setRawHeader("anthropic-version", "2023-06-01");
        break;
    case AIEngine::gemini:
        request.setRawHeader("x-goog-api-key", key.toUtf8());
        break;
    default:
        request.setRawHeader("Authorization", "Bearer " + key.toUtf8());
        break;
    }
}

} // namespace CloudClient
