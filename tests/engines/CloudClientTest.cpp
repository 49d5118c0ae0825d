/*
 * Checks the requests CloudClient sends to four AI providers, how it reads their replies, and the
 * message the user gets for each kind of failure. Requests go to a loopback server, because init()
 * points each provider's base URL variable at it and stores a key for each in an in-memory
 * keychain. A test scripts the server's reply, runs the client, then looks at the request
 * received, the text or error returned, and the events recorded. The keychain, event recorder and
 * Google sign-in are process-wide, so a test that replaces one relies on itself or on init() and
 * cleanup() to put it back. Two tests hold worker threads on semaphores to show what runs away
 * from the main thread.
 */
#include "Tavrel/engines/CloudClient.h"
#include "Tavrel/engines/GoogleSignIn.h"
#include "Tavrel/engines/ProviderEndpoint.h"
#include "Tavrel/engines/ProviderEvents.h"
#include "Tavrel/engines/ProviderVault.h"
#include "Tavrel/platform/BridgeError.h"
#include "Tavrel/platform/Keychain.h"
#include "Tavrel/platform/MemoryKeychain.h"
#include "Tavrel/platform/Preferences.h"
#include "tests/support/LoopbackHttpServer.h"
#include "tests/support/TempXdg.h"

#include "Tavrel/platform/Async.h"
#include "Tavrel/platform/BackgroundPool.h"

#include <QCoroTask>
#include <QSemaphore>
#include <QThread>
#include <QThreadPool>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTest>

#include <atomic>
#include <memory>

using Reply = LoopbackHttpServer::Reply;
// Lets a test table carry an optional status, where an empty one means that the reply was not
// HTTP.
Q_DECLARE_METATYPE(std::optional<int>)

namespace {

// The bytes open with the PNG signature and the expected bodies say image/png. What follows is not
// a picture, so these tests hold only while the client sends the image without decoding it.
const QByteArray image("\x89PNG\r\n\x1a\nimage-bytes");
// The base64 form of the bytes above. The two constants have to change together.
const QString imageBase64 = QStringLiteral("iVBORw0KGgppbWFnZS1ieXRlcw==");
const QString instructions = QStringLiteral("Sois bref.");
const QString question = QStringLiteral("Quelle heure est-il ?");

// Gives the variable that overrides an engine's address, such as TAVREL_GPT_BASE_URL for gpt.
QByteArray variableFor(AIEngine engine)
{
    return "TAVREL_" + engine.rawValue().toUpper().toLatin1() + "_BASE_URL";
}

// 25 messages: the cut keeps 5…24, of which 10 and 15 are empty and 12 is a
// system message, so 17 go out.
QList<ChatMessage> history()
{
    QList<ChatMessage> messages;
    // Even indexes are the user's and odd ones the assistant's, the same rule as in roleOf(). The
    // text carries the index, so a message that is missing or out of place shows up in the body.
    for (int i = 0; i < 25; ++i) {
        QString role = i % 2 == 0 ? QStringLiteral("user") : QStringLiteral("assistant");
        QString text = QStringLiteral("message %1").arg(i);
        if (i == 10 || i == 15)
            text.clear();
        if (i == 12)
            role = QStringLiteral("system");
        messages.append(ChatMessage(role, text));
    }
    return messages;
}

// Leaving out 10, 12 and 15 puts equal roles side by side: 9, 11 and 13 are all the assistant's,
// 14 and 16 the user's. They are expected as separate messages, not merged.
QList<int> keptIndexes()
{
    return {5, 6, 7, 8, 9, 11, 13, 14, 16, 17, 18, 19, 20, 21, 22, 23, 24};
}

// Holds for the indexes of keptIndexes(); history() gives 12 another role, but 12 is not among
// them.
QString roleOf(int index)
{
    return index % 2 == 0 ? QStringLiteral("user") : QStringLiteral("assistant");
}

QString textOf(int index)
{
    return QStringLiteral("message %1").arg(index);
}

// Builds the whole body an engine should receive for history() and the question. The test compares
// it as a JSON object, so the order of keys does not matter, but a key too many or too few fails.
QJsonObject expectedBody(AIEngine engine, bool withImage)
{
    const QString model = QStringLiteral("model-x");
    switch (engine) {
    case AIEngine::claude: {
        QJsonArray messages;
        for (int i : keptIndexes())
            messages.append(QJsonObject{{"role", roleOf(i)}, {"content", textOf(i)}});
        // For Claude the question is a list of parts even without an image, while the earlier
        // messages are plain strings.
        QJsonArray parts{QJsonObject{{"type", "text"}, {"text", question}}};
        if (withImage)
            parts.append(QJsonObject{
                {"type", "image"},
                {"source", QJsonObject{{"type", "base64"}, {"media_type", "image/png"}, {"data", imageBase64}}}});
        messages.append(QJsonObject{{"role", "user"}, {"content", parts}});
        return QJsonObject{{"model", model}, {"max_tokens", 4096}, {"system", instructions}, {"messages", messages}};
    }
    case AIEngine::gemini: {
        QJsonArray contents;
        // Gemini calls the assistant's role model. Its body names no model, since that is part of
        // the path in answerPath().
        for (int i : keptIndexes())
            contents.append(QJsonObject{{"role", i % 2 == 0 ? "user" : "model"},
                                        {"parts", QJsonArray{QJsonObject{{"text", textOf(i)}}}}});
        QJsonArray parts{QJsonObject{{"text", question}}};
        if (withImage)
            parts.append(QJsonObject{{"inlineData", QJsonObject{{"mimeType", "image/png"}, {"data", imageBase64}}}});
        contents.append(QJsonObject{{"role", "user"}, {"parts", parts}});
        return QJsonObject{
            {"systemInstruction", QJsonObject{{"parts", QJsonArray{QJsonObject{{"text", instructions}}}}}},
            {"contents", contents},
            {"generationConfig", QJsonObject{{"maxOutputTokens", 4096}}}};
    }
    default: {
        // GPT and DeepSeek share this format except for two names: the role that carries the
        // instructions and the key that limits the length of the answer.
        const bool gpt = engine == AIEngine::gpt;
        QJsonArray messages{QJsonObject{{"role", gpt ? "developer" : "system"}, {"content", instructions}}};
        for (int i : keptIndexes())
            messages.append(QJsonObject{{"role", roleOf(i)}, {"content", textOf(i)}});
        // The question stays a plain string unless an image goes with it; then it becomes a list
        // of a text part and a data URL.
        QJsonValue content = question;
        if (withImage)
            content =
                QJsonArray{QJsonObject{{"type", "text"}, {"text", question}},
                           QJsonObject{{"type", "image_url"},
                                       {"image_url", QJsonObject{{"url", "data:image/png;base64," + imageBase64}}}}};
        messages.append(QJsonObject{{"role", "user"}, {"content", content}});
        QJsonObject body{{"model", model}, {"messages", messages}, {"stream", false}};
        body.insert(gpt ? "max_completion_tokens" : "max_tokens", 4096);
        return body;
    }
    }
}

// Wraps a text in the smallest reply from which the client can read it back for that engine, so a
// test can expect exactly that text.
QJsonObject replyFor(AIEngine engine, const QString &text)
{
    switch (engine) {
    case AIEngine::claude:
        return QJsonObject{{"content", QJsonArray{QJsonObject{{"type", "text"}, {"text", text}}}}};
    case AIEngine::gemini:
        return QJsonObject{
            {"candidates",
             QJsonArray{QJsonObject{{"content", QJsonObject{{"parts", QJsonArray{QJsonObject{{"text", text}}}}}}}}}};
    default:
        return QJsonObject{{"choices", QJsonArray{QJsonObject{{"message", QJsonObject{{"content", text}}}}}}};
    }
}

// The Gemini path contains model-x, so a test that relies on this function has to ask for that
// model. DeepSeek's path has no version prefix.
QString answerPath(AIEngine engine)
{
    switch (engine) {
    case AIEngine::claude:
        return QStringLiteral("/v1/messages");
    case AIEngine::gemini:
        return QStringLiteral("/v1beta/models/model-x:generateContent");
    case AIEngine::gpt:
        return QStringLiteral("/v1/chat/completions");
    default:
        return QStringLiteral("/chat/completions");
    }
}

// QCoro::waitFor never returns when the task throws, so the failure is
// caught inside a task of our own.
template <typename T> QString failureOf(QCoro::Task<T> task)
{
    // The task comes in as a parameter, so it is kept in this coroutine's own frame while it runs.
    // Only the two failures named here are caught; another kind would escape and leave waitFor()
    // waiting.
    auto caught = [](QCoro::Task<T> inner) -> QCoro::Task<QString> {
        try {
            co_await std::move(inner);
        } catch (const BridgeError &error) {
            co_return error.message();
        } catch (const CancellationError &) {
            co_return QStringLiteral("(cancelled)");
        }
        // A task that succeeds gives this marker, which matches no message the tests expect, so an
        // unexpected success fails the comparison.
        co_return QStringLiteral("(no failure)");
    };
    return QCoro::waitFor(caught(std::move(task)));
}

// A keychain whose look-ups wait until the test opens it, as one that shows
// an unlock prompt does; it remembers the thread that asked.
class GatedKeychain : public MemoryKeychain {
public:
    // Written by the thread that looks up the key and polled by the test's thread, hence atomic.
    std::atomic<bool> waiting{false};
    std::atomic<bool> askedOnMainThread{false};
    // Far more permits than a test uses: each look-up takes one, so once opened the keychain no
    // longer blocks.
    void open() { m_gate.release(1000); }

protected:
    Lookup lookupItem(const QString &service, const QString &account) override
    {
        // The application object lives in the main thread, so this tells whether the caller is the
        // one that must not be held up.
        if (QThread::currentThread() == QCoreApplication::instance()->thread())
            askedOnMainThread = true;
        // Set after askedOnMainThread, so a test that sees waiting can already rely on the other
        // flag.
        waiting = true;
        // Blocks the calling thread until open(). On the main thread this would hang the test,
        // because open() is called from there.
        m_gate.acquire();
        return MemoryKeychain::lookupItem(service, account);
    }

private:
    // Starts without permits, so the first look-up waits.
    QSemaphore m_gate;
};

class RecordingEvents : public ProviderEvents {
public:
    // Keeps what the client reports, in order. A missing response is stored as status -1, and of
    // the start time only its presence is kept, since its value changes from run to run.
    void record(AIEngine provider, const QString &model, const QByteArray &data,
                const std::optional<Response> &response, std::optional<double> started) override
    {
        recorded.append({provider.rawValue(), model, data, response ? response->status : -1, started.has_value()});
    }
    struct Entry {
        QString provider, model;
        QByteArray data;
        int status;
        bool started;
    };
    QList<Entry> recorded;
};

// The Google sign-in of a build that carries a client, with a stored
// credential.
class SignedInGoogle : public GoogleSignIn {
public:
    // Stands for a signed-in account: it is configured, has a credential and hands it out at once
    // without looking at the cancellation token. The two strings are the ones
    // googleSignInWinsOverAKey() expects in the headers.
    bool configured() const override { return true; }
    bool hasStoredCredential() override { return true; }
    QCoro::Task<GoogleAuthorization> credential(Cancellation::Token) override
    {
        co_return GoogleAuthorization{QStringLiteral("access-token"), QStringLiteral("my-project")};
    }
    QCoro::Task<void> connect(QString, Cancellation::Token) override { co_return; }
    QCoro::Task<void> disconnect() override { co_return; }
};

} // namespace

// QTest calls init() before and cleanup() after each row of each test, so rows share no server,
// keychain or recorded events. A test that changes a process-wide setting which init() does not
// set again has to undo it itself.
class CloudClientTest : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void init();
    void cleanup();

    void answerSendsTheProvidersRequest_data();
    void answerSendsTheProvidersRequest();
    void keyCheckUsesTheListOfModels_data();
    void keyCheckUsesTheListOfModels();
    void validateFollowsTheStatusTable_data();
    void validateFollowsTheStatusTable();
    void refusedRepliesAreRecordedAndReported_data();
    void refusedRepliesAreRecordedAndReported();
    void decodeReadsEachProvidersShape_data();
    void decodeReadsEachProvidersShape();
    void redirectsAreNeverFollowed();
    void oversizedRepliesAreDropped_data();
    void oversizedRepliesAreDropped();
    void silencePastTheTimeoutFails();
    void closedBeforeTheReplyIsNeverSentAgain_data();
    void closedBeforeTheReplyIsNeverSentAgain();
    void cutRepliesSayTheAnswerWasInterrupted_data();
    void cutRepliesSayTheAnswerWasInterrupted();
    void geminiModelMustFitThePath_data();
    void geminiModelMustFitThePath();
    void answerNeedsACredential();
    void googleSignInWinsOverAKey();
    void baseUrlOverridesMustBeSafe_data();
    void baseUrlOverridesMustBeSafe();
    void keyIsReadOffTheInterfaceThread_data();
    void keyIsReadOffTheInterfaceThread();
    void longRequestIsWrittenOffTheInterfaceThread();

private:
    std::unique_ptr<TempXdg> m_xdg;
    // Also handed to Keychain as the shared one. Tests that put a GatedKeychain in its place set
    // this one again at their end.
    std::shared_ptr<MemoryKeychain> m_keychain;
    std::shared_ptr<RecordingEvents> m_events;
    // Its address goes into the environment in init(), so it has to live as long as requests may
    // be sent.
    std::unique_ptr<LoopbackHttpServer> m_server;
};

void CloudClientTest::keyIsReadOffTheInterfaceThread_data()
{
    QTest::addColumn<bool>("stopWhileWaiting");
    QTest::newRow("answered once the keychain answers") << false;
    QTest::newRow("stopped while the keychain waits") << true;
}

// The answer reads the key while the interface keeps turning, and a stop
// ends it even though the keychain has not answered.
void CloudClientTest::keyIsReadOffTheInterfaceThread()
{
    QFETCH(bool, stopWhileWaiting);
    auto gated = std::make_shared<GatedKeychain>();
    Keychain::setShared(gated);
    // The gated keychain starts empty, as init() stored its keys in the other one. Saving happens
    // while the gate is closed, so it must not need a look-up.
    ProviderVault::save(QStringLiteral("key-claude"), AIEngine::claude);
    m_server->respond("POST", "/v1/messages", Reply::json(200, replyFor(AIEngine::claude, QStringLiteral("Oui"))));
    Cancellation stop;
    std::optional<QString> outcome;
    // Token and result are parameters rather than captures, so they belong to the coroutine. The
    // result refers to a local of the test, which must not end before the task has finished with
    // it.
    auto run = [](Cancellation::Token token, std::optional<QString> &result) -> QCoro::Task<void> {
        try {
            result = co_await CloudClient::answer(AIEngine::claude, QStringLiteral("m"), instructions, {}, question,
                                                  std::nullopt, token);
        } catch (const CancellationError &) {
            result = QStringLiteral("(cancelled)");
        } catch (const BridgeError &error) {
            result = error.message();
        }
    };
    // Starts the answer without waiting for it, so the test can act while the key is being looked
    // up.
    Async::detach(run(stop.token(), outcome));
    // QTRY_VERIFY keeps processing events while it polls, so the client can go on in the meantime.
    QTRY_VERIFY(gated->waiting);
    QVERIFY(!gated->askedOnMainThread);
    // The gate is still closed, so there can be no answer yet.
    QVERIFY(!outcome);
    if (stopWhileWaiting) {
        stop.cancel();
        // The gate is closed here too: the cancellation has to end the answer without help from
        // the keychain.
        QTRY_VERIFY(outcome);
        QCOMPARE(*outcome, QStringLiteral("(cancelled)"));
        QCOMPARE(m_server->requestCount(), 0);
        // Frees the worker still held in the look-up; without this the waitForDone() below would
        // never return.
        gated->open();
        // The worker ends; nothing more happens.
        QTest::qWait(50);
        // The key arriving after the stop must not set off a request.
        QCOMPARE(m_server->requestCount(), 0);
    } else {
        gated->open();
        QTRY_VERIFY(outcome);
        QCOMPARE(*outcome, QStringLiteral("Oui"));
        QCOMPARE(m_server->lastRequest().header("x-api-key"), QByteArray("key-claude"));
    }
    // Waits for the look-up to leave the gated keychain before the fixture's one is put back.
    BackgroundPool::shared().waitForDone();
    Keychain::setShared(m_keychain);
}

// A history that holds a long earlier answer is megabytes of JSON: the
// request is written on a worker while the interface turns.
void CloudClientTest::longRequestIsWrittenOffTheInterfaceThread()
{
    auto gated = std::make_shared<GatedKeychain>();
    Keychain::setShared(gated);
    ProviderVault::save(QStringLiteral("key-gpt"), AIEngine::gpt);
    m_server->respond("POST", "/v1/chat/completions", Reply::json(200, replyFor(AIEngine::gpt, QStringLiteral("Oui"))));
    QString longAnswer;
    // Goes on until the text holds at least 300,000 characters, long enough for the request to be
    // written on a worker.
    while (longAnswer.size() < 300'000)
        longAnswer += QStringLiteral("Une longue réponse, encore. ");
    const QList<ChatMessage> earlier{ChatMessage(QStringLiteral("user"), QStringLiteral("Raconte.")),
                                     ChatMessage(QStringLiteral("assistant"), longAnswer)};
    std::optional<QString> outcome;
    // The history is taken by value, so the coroutine owns it across its suspensions. The result
    // is set only on success; a failure would leave it empty and show in the checks below.
    auto run = [](QList<ChatMessage> history, std::optional<QString> &result) -> QCoro::Task<void> {
        result = co_await CloudClient::answer(AIEngine::gpt, QStringLiteral("m"), instructions, history, question,
                                              std::nullopt, {});
    };
    Async::detach(run(earlier, outcome));
    QTRY_VERIFY(gated->waiting);

    // Every worker is taken as soon as the key is read: the key's arrival is
    // told to the interface thread before its worker is free again.
    struct Gates {
        // Counts the jobs that have begun, each of which then holds one worker.
        QSemaphore started;
        // Gives the jobs leave to end. The gates are shared with the jobs, so they stay valid
        // until the last one has let go.
        QSemaphore open;
    };
    const auto gates = std::make_shared<Gates>();
    const int threads = BackgroundPool::shared().maxThreadCount();
    // One job for each thread of the pool. The look-up still occupies a worker, so the last job
    // stays queued until the gate opens, and is then ahead of anything queued later.
    for (int i = 0; i < threads; ++i)
        BackgroundPool::shared().start([gates] {
            gates->started.release();
            gates->open.acquire();
        });
    gated->open();
    // Returns once all the workers are held. It blocks this thread without processing events, so
    // the client cannot take up the key and queue its writing before that.
    gates->started.acquire(threads);
    // The answer goes on with the key and waits for a worker to write its
    // request; written here instead, it would reach the server at once.
    QVERIFY(!m_server->waitForRequests(1, 500));
    QVERIFY(!outcome);

    // All the jobs end at once and the queued writing gets a worker.
    gates->open.release(threads);
    QTRY_VERIFY(outcome);
    QCOMPARE(*outcome, QStringLiteral("Oui"));
    const QJsonArray messages = m_server->lastRequest().json().value(QStringLiteral("messages")).toArray();
    // The instructions, the two earlier messages and the question make four, which puts the long
    // answer at index 2. It has to arrive uncut.
    QCOMPARE(messages.size(), 4);
    QCOMPARE(messages.at(2).toObject().value(QStringLiteral("content")).toString(), longAnswer);
    BackgroundPool::shared().waitForDone();
    Keychain::setShared(m_keychain);
}

void CloudClientTest::init()
{
    // Made first and dropped last in cleanup(), so it is in place for as long as the rest of the
    // fixture.
    m_xdg = std::make_unique<TempXdg>();
    // The tests compare messages word for word in French, so the language cannot be left to the
    // machine.
    Preferences::standard().set(QStringLiteral("interfaceLanguage"), QStringLiteral("fr"));
    // Without this consent Gemini is refused before a request is made, as answerNeedsACredential()
    // shows.
    Preferences::standard().set(QStringLiteral("geminiAPITermsAccepted"), true);
    m_keychain = std::make_shared<MemoryKeychain>();
    // Has to come before the keys are saved below, so that they land in this keychain.
    Keychain::setShared(m_keychain);
    m_events = std::make_shared<RecordingEvents>();
    ProviderEvents::setCurrent(m_events);
    // Starts without a Google sign-in, so Gemini uses its stored key unless a test installs one.
    GoogleSignIn::setCurrent(nullptr);
    m_server = std::make_unique<LoopbackHttpServer>();
    for (AIEngine engine : {AIEngine::claude, AIEngine::gemini, AIEngine::gpt, AIEngine::deepseek}) {
        // The server speaks plain HTTP, which an override may use for a loopback address; see
        // baseUrlOverridesMustBeSafe().
        qputenv(variableFor(engine).constData(), m_server->baseUrl().toString().toUtf8());
        // Each engine gets a key of its own, so a request that carried another engine's key would
        // be noticed.
        ProviderVault::save(QStringLiteral("key-") + engine.rawValue(), engine);
    }
    // Puts back the default limits, since silencePastTheTimeoutFails() shortens them for the whole
    // process.
    CloudClient::setTimeouts({});
}

void CloudClientTest::cleanup()
{
    // The variables name a server that is about to go, so they must not outlive the test.
    for (AIEngine engine : {AIEngine::claude, AIEngine::gemini, AIEngine::gpt, AIEngine::deepseek})
        qunsetenv(variableFor(engine).constData());
    m_server.reset();
    // Clears the process-wide objects, so nothing a test installed is still in use when the next
    // one starts.
    GoogleSignIn::setCurrent(nullptr);
    ProviderEvents::setCurrent(nullptr);
    Keychain::setShared(nullptr);
    m_xdg.reset();
}

void CloudClientTest::answerSendsTheProvidersRequest_data()
{
    QTest::addColumn<AIEngine>("engine");
    QTest::addColumn<bool>("withImage");
    for (AIEngine engine : {AIEngine::claude, AIEngine::gemini, AIEngine::gpt, AIEngine::deepseek}) {
        QTest::addRow("%s", qPrintable(engine.rawValue())) << engine << false;
        QTest::addRow("%s with image", qPrintable(engine.rawValue())) << engine << true;
    }
}

void CloudClientTest::answerSendsTheProvidersRequest()
{
    QFETCH(AIEngine, engine);
    QFETCH(bool, withImage);
    m_server->respond("POST", answerPath(engine), Reply::json(200, replyFor(engine, QStringLiteral("Il est midi."))));

    // Awaited directly because the text itself is wanted. The model has to be model-x, the name
    // that both answerPath() and expectedBody() contain.
    const QString text = QCoro::waitFor(CloudClient::answer(engine, QStringLiteral("model-x"), instructions, history(),
                                                            question, withImage ? std::optional(image) : std::nullopt));
    QCOMPARE(text, QStringLiteral("Il est midi."));

    // One answer is one request; a second would mean that the question was sent twice.
    QCOMPARE(m_server->requestCount(), 1);
    const auto request = m_server->lastRequest();
    QCOMPARE(request.method, QByteArray("POST"));
    QCOMPARE(request.path, answerPath(engine));
    QCOMPARE(request.header("Content-Type"), QByteArray("application/json"));
    const QByteArray key = "key-" + engine.rawValue().toUtf8();
    // The key goes out in the header its provider reads and not also in the other usual one.
    switch (engine) {
    case AIEngine::claude:
        QCOMPARE(request.header("x-api-key"), key);
        QCOMPARE(request.header("anthropic-version"), QByteArray("2023-06-01"));
        QVERIFY(!request.hasHeader("Authorization"));
        break;
    case AIEngine::gemini:
        QCOMPARE(request.header("x-goog-api-key"), key);
        QVERIFY(!request.hasHeader("Authorization"));
        break;
    default:
        QCOMPARE(request.header("Authorization"), "Bearer " + key);
        QVERIFY(!request.hasHeader("x-api-key"));
        break;
    }
    QCOMPARE(request.json(), expectedBody(engine, withImage));

    QCOMPARE(m_events->recorded.size(), 1);
    QCOMPARE(m_events->recorded.first().provider, engine.rawValue());
    QCOMPARE(m_events->recorded.first().model, QStringLiteral("model-x"));
    QCOMPARE(m_events->recorded.first().status, 200);
    // The start time has to be passed along, whatever its value.
    QVERIFY(m_events->recorded.first().started);
}

void CloudClientTest::keyCheckUsesTheListOfModels_data()
{
    QTest::addColumn<AIEngine>("engine");
    QTest::addColumn<QString>("path");
    QTest::addColumn<QByteArray>("header");
    QTest::addColumn<QByteArray>("value");
    QTest::newRow("claude") << AIEngine(AIEngine::claude) << "/v1/models" << QByteArray("x-api-key") << QByteArray("k");
    QTest::newRow("gemini") << AIEngine(AIEngine::gemini) << "/v1beta/models" << QByteArray("x-goog-api-key")
                            << QByteArray("k");
    QTest::newRow("gpt") << AIEngine(AIEngine::gpt) << "/v1/models" << QByteArray("Authorization")
                         << QByteArray("Bearer k");
    QTest::newRow("deepseek") << AIEngine(AIEngine::deepseek) << "/models" << QByteArray("Authorization")
                              << QByteArray("Bearer k");
}

void CloudClientTest::keyCheckUsesTheListOfModels()
{
    QFETCH(AIEngine, engine);
    QFETCH(QString, path);
    QFETCH(QByteArray, header);
    QFETCH(QByteArray, value);
    // The body is not JSON on purpose: a key check looks at the status and not at the list.
    m_server->respond("GET", path, Reply::text(200, "whatever the list holds"));
    // The key comes from the caller. The keychain holds other values for these engines, so k in
    // the header shows that the stored key was not used.
    QCoro::waitFor(CloudClient::check(engine, QStringLiteral("k")));
    const auto request = m_server->lastRequest();
    QCOMPARE(request.method, QByteArray("GET"));
    QCOMPARE(request.path, path);
    QCOMPARE(request.header(header), value);
    // A GET without a body should not announce a type for one either.
    QVERIFY(request.body.isEmpty());
    QVERIFY(!request.hasHeader("Content-Type"));

    // Replaces the reply set for the same route, so the next check is refused.
    m_server->respond("GET", path, Reply::text(401, "no"));
    QCOMPARE(failureOf(CloudClient::check(engine, QStringLiteral("k"))),
             QStringLiteral("La clé API ou ses droits ne sont pas valides."));
    QVERIFY(m_events->recorded.isEmpty()); // key checks are not usage
}

void CloudClientTest::validateFollowsTheStatusTable_data()
{
    QTest::addColumn<std::optional<int>>("status");
    QTest::addColumn<AIEngine>("engine");
    QTest::addColumn<QString>("message");
    const AIEngine claude = AIEngine::claude;
    // An empty message means that nothing is thrown. The rows 199, 200, 299 and 300 stand on both
    // sides of the limits: success is 200 to 299.
    QTest::newRow("200") << std::optional<int>(200) << claude << QString();
    QTest::newRow("299") << std::optional<int>(299) << claude << QString();
    QTest::newRow("199") << std::optional<int>(199) << claude
                         << QStringLiteral("Claude n’a pas terminé la demande (199).");
    QTest::newRow("300") << std::optional<int>(300) << claude
                         << QStringLiteral("Claude n’a pas terminé la demande (300).");
    QTest::newRow("401") << std::optional<int>(401) << claude
                         << QStringLiteral("La clé API ou ses droits ne sont pas valides.");
    QTest::newRow("403") << std::optional<int>(403) << claude
                         << QStringLiteral("La clé API ou ses droits ne sont pas valides.");
    QTest::newRow("429") << std::optional<int>(429) << claude
                         << QStringLiteral("La limite ou le crédit API est atteint.");
    QTest::newRow("500") << std::optional<int>(500) << claude
                         << QStringLiteral("Claude n’a pas terminé la demande (500).");
    // Shows that the engine's name in the message follows the engine passed in.
    QTest::newRow("503 gpt") << std::optional<int>(503) << AIEngine(AIEngine::gpt)
                             << QStringLiteral("GPT n’a pas terminé la demande (503).");
    QTest::newRow("not HTTP") << std::optional<int>() << claude << QStringLiteral("Connexion indisponible.");
}

void CloudClientTest::validateFollowsTheStatusTable()
{
    QFETCH(std::optional<int>, status);
    QFETCH(AIEngine, engine);
    QFETCH(QString, message);
    // Stays empty when validate() returns normally, which is what the successful rows expect.
    QString thrown;
    try {
        CloudClient::validate(status, engine);
    } catch (const BridgeError &error) {
        thrown = error.message();
    }
    QCOMPARE(thrown, message);
}

void CloudClientTest::refusedRepliesAreRecordedAndReported_data()
{
    QTest::addColumn<int>("status");
    QTest::addColumn<QByteArray>("body");
    QTest::addColumn<QString>("message");
    QTest::newRow("401") << 401 << QByteArray("{}") << QStringLiteral("La clé API ou ses droits ne sont pas valides.");
    QTest::newRow("403") << 403 << QByteArray("{}") << QStringLiteral("La clé API ou ses droits ne sont pas valides.");
    QTest::newRow("429") << 429 << QByteArray("{}") << QStringLiteral("La limite ou le crédit API est atteint.");
    QTest::newRow("500") << 500 << QByteArray("oops") << QStringLiteral("DeepSeek n’a pas terminé la demande (500).");
    // Qt reports a 400 as a protocol error: it is still the provider's answer.
    QTest::newRow("400") << 400 << QByteArray("{}") << QStringLiteral("DeepSeek n’a pas terminé la demande (400).");
    // Text that is not JSON is reported as unreadable, while valid JSON of an unexpected shape, as
    // in the rows below, is reported as holding no text.
    QTest::newRow("not JSON") << 200 << QByteArray("<html>") << QStringLiteral("La réponse de DeepSeek est illisible.");
    QTest::newRow("not an object") << 200 << QByteArray("[1]")
                                   << QStringLiteral("Aucune réponse textuelle de DeepSeek.");
    QTest::newRow("content null") << 200 << QByteArray(R"({"choices":[{"message":{"content":null}}]})")
                                  << QStringLiteral("Aucune réponse textuelle de DeepSeek.");
    // Here choices is an object instead of a list; reading it has to end in the same message, not
    // in a crash.
    QTest::newRow("wrong types") << 200 << QByteArray(R"({"choices":{"message":"x"}})")
                                 << QStringLiteral("Aucune réponse textuelle de DeepSeek.");
}

void CloudClientTest::refusedRepliesAreRecordedAndReported()
{
    QFETCH(int, status);
    QFETCH(QByteArray, body);
    QFETCH(QString, message);
    m_server->respond("POST", "/chat/completions", Reply::json(status, body));
    QCOMPARE(failureOf(
                 CloudClient::answer(AIEngine::deepseek, QStringLiteral("deepseek-flash"), instructions, {}, question)),
             message);
    // A reply is recorded once whatever its status and even when no text can be read from it, with
    // the body exactly as it arrived.
    QCOMPARE(m_events->recorded.size(), 1);
    QCOMPARE(m_events->recorded.first().status, status);
    QCOMPARE(m_events->recorded.first().data, body);
}

void CloudClientTest::decodeReadsEachProvidersShape_data()
{
    QTest::addColumn<AIEngine>("engine");
    QTest::addColumn<QByteArray>("reply");
    QTest::addColumn<QString>("text");
    // Only blocks of type text count, so the tool block is skipped although it has a text. A text
    // block without text adds nothing, and the remaining two are joined by a line feed.
    QTest::newRow("claude blocks")
        << AIEngine(AIEngine::claude)
        << QByteArray(
               R"({"content":[{"type":"tool_use","text":"no"},{"type":"text","text":"a"},{"type":"text"},{"type":"text","text":"b"}]})")
        << QStringLiteral("a\nb");
    // A part is left out only when thought is the boolean true; the string yes does not count, so
    // dit stays. The second candidate is ignored.
    QTest::newRow("gemini thoughts")
        << AIEngine(AIEngine::gemini)
        << QByteArray(
               R"({"candidates":[{"content":{"parts":[{"text":"pense","thought":true},{"text":"dit","thought":"yes"}]}},{"content":{"parts":[{"text":"second"}]}}]})")
        << QStringLiteral("dit");
    // An answer of blanks is still an answer: it is neither trimmed nor reported as missing.
    QTest::newRow("gpt spaces kept") << AIEngine(AIEngine::gpt)
                                     << QByteArray(R"({"choices":[{"message":{"content":" \n"}}]})")
                                     << QStringLiteral(" \n");
    QTest::newRow("gpt null") << AIEngine(AIEngine::gpt) << QByteArray(R"({"choices":[{"message":{"content":null}}]})")
                              << QStringLiteral("Aucune réponse textuelle de GPT.");
    // Claude's content has to be a list, so a plain string gives no text.
    QTest::newRow("claude missing") << AIEngine(AIEngine::claude) << QByteArray(R"({"content":"text"})")
                                    << QStringLiteral("Aucune réponse textuelle de Claude.");
}

void CloudClientTest::decodeReadsEachProvidersShape()
{
    QFETCH(AIEngine, engine);
    QFETCH(QByteArray, reply);
    QFETCH(QString, text);
    // Takes the text or the error message, so one column of the table serves both outcomes.
    QString decoded;
    try {
        decoded = CloudClient::decode(reply, engine);
    } catch (const BridgeError &error) {
        decoded = error.message();
    }
    QCOMPARE(decoded, text);
}

void CloudClientTest::redirectsAreNeverFollowed()
{
    // The second server would give a good answer to anything, so following the redirect would end
    // in a success instead of the expected failure.
    LoopbackHttpServer elsewhere;
    elsewhere.setDefaultReply(Reply::json(200, replyFor(AIEngine::claude, QStringLiteral("volé"))));
    m_server->respond("POST", "/v1/messages", Reply::redirect(302, elsewhere.url(QStringLiteral("/v1/messages"))));
    // A 307 asks for the same method again, here for the key check; the 302 above covers the
    // answer.
    m_server->respond("GET", "/v1/models", Reply::redirect(307, elsewhere.url(QStringLiteral("/v1/models"))));

    QCOMPARE(failureOf(CloudClient::answer(AIEngine::claude, QStringLiteral("m"), instructions, {}, question)),
             QStringLiteral("Claude n’a pas terminé la demande (302)."));
    QCOMPARE(failureOf(CloudClient::check(AIEngine::claude, QStringLiteral("k"))),
             QStringLiteral("Claude n’a pas terminé la demande (307)."));
    QTest::qWait(50); // a followed redirect would have connected by now
    // Connections are counted rather than requests, so even opening one to the other server fails
    // the test.
    QCOMPARE(elsewhere.connectionCount(), 0);
}

void CloudClientTest::oversizedRepliesAreDropped_data()
{
    QTest::addColumn<bool>("chunked");
    QTest::newRow("announced length") << false;
    QTest::newRow("chunked") << true;
}

void CloudClientTest::oversizedRepliesAreDropped()
{
    QFETCH(bool, chunked);
    // One byte over 20,000,000.
    Reply reply = Reply::bodyOfSize(20'000'001, ' ');
    if (chunked) {
        // The same size in pieces, 20 × 1,000,000 + 1. No total is announced, so the client has to
        // count what arrives.
        QList<QByteArray> chunks(20, QByteArray(1'000'000, ' '));
        chunks.append(QByteArray(1, ' '));
        reply = Reply::dripped(chunks, 1, "application/json");
    }
    m_server->respond("POST", "/v1/chat/completions", reply);
    // The service did answer: the message says what went wrong.
    QCOMPARE(failureOf(CloudClient::answer(AIEngine::gpt, QStringLiteral("m"), instructions, {}, question)),
             QStringLiteral("La réponse de GPT est trop volumineuse."));
    QVERIFY(m_events->recorded.isEmpty()); // nothing of it is kept
}

void CloudClientTest::silencePastTheTimeoutFails()
{
    // Both limits are shortened, so that the answer and the key check each give up quickly.
    CloudClient::setTimeouts({std::chrono::milliseconds(300), std::chrono::milliseconds(300)});
    m_server->respond("POST", "/v1/chat/completions", Reply::stalled());
    m_server->respond("GET", "/v1/models", Reply::stalled());
    QCOMPARE(failureOf(CloudClient::answer(AIEngine::gpt, QStringLiteral("m"), instructions, {}, question)),
             QStringLiteral("GPT n’a pas répondu à temps."));
    QCOMPARE(failureOf(CloudClient::check(AIEngine::gpt, QStringLiteral("k"))),
             QStringLiteral("GPT n’a pas répondu à temps."));
    // No reply came, so there is nothing to record.
    QVERIFY(m_events->recorded.isEmpty());
}

void CloudClientTest::closedBeforeTheReplyIsNeverSentAgain_data()
{
    QTest::addColumn<AIEngine>("engine");
    for (AIEngine engine : {AIEngine::gpt, AIEngine::claude, AIEngine::gemini, AIEngine::deepseek})
        QTest::newRow(engine.rawValue().toLatin1().constData()) << engine;
}

// The provider has taken the question (and bills it) even when the
// connection closes before its reply: one request, one failure.
void CloudClientTest::closedBeforeTheReplyIsNeverSentAgain()
{
    QFETCH(AIEngine, engine);
    // Set as the default reply, so it covers the answer and the key check for every engine without
    // naming their paths.
    m_server->setDefaultReply(Reply::closedWithoutReply());
    QCOMPARE(failureOf(CloudClient::answer(engine, QStringLiteral("model-x"), instructions, {}, question)),
             QStringLiteral("Connexion indisponible."));
    // Counted at the server, so a repeat made by the network library below the client would show
    // up as well.
    QCOMPARE(m_server->requestCount(), 1);
    QCOMPARE(m_server->lastRequest().path, answerPath(engine));
    QCOMPARE(failureOf(CloudClient::check(engine, QStringLiteral("k"))), QStringLiteral("Connexion indisponible."));
    // The count goes on from the answer: the key check adds one request and is not repeated
    // either, although a GET could be.
    QCOMPARE(m_server->requestCount(), 2);
    QVERIFY(m_events->recorded.isEmpty());
}

void CloudClientTest::cutRepliesSayTheAnswerWasInterrupted_data()
{
    QTest::addColumn<AIEngine>("engine");
    QTest::addColumn<QString>("kind");
    QTest::addColumn<QString>("message");
    for (AIEngine engine : {AIEngine::gpt, AIEngine::claude, AIEngine::gemini, AIEngine::deepseek}) {
        // The message uses the engine's display name, while the row names use its raw value.
        const QString interrupted = QStringLiteral("La réponse de %1 a été interrompue.").arg(engine.name());
        QTest::addRow("%s, cut mid-body", qPrintable(engine.rawValue()))
            << engine << QStringLiteral("cut") << interrupted;
        QTest::addRow("%s, closed after the head", qPrintable(engine.rawValue()))
            << engine << QStringLiteral("head") << interrupted;
        QTest::addRow("%s, nothing listens", qPrintable(engine.rawValue()))
            << engine << QStringLiteral("unreachable") << QStringLiteral("Connexion indisponible.");
    }
}

// A reply that began and broke off is the engine's interrupted answer; only
// a server that cannot be reached is a connection that is unavailable.
void CloudClientTest::cutRepliesSayTheAnswerWasInterrupted()
{
    QFETCH(AIEngine, engine);
    QFETCH(QString, kind);
    QFETCH(QString, message);
    // Announces 64 bytes. The cut row then sends 23 of them and the head row none, so in both the
    // connection ends before the body is complete.
    const QByteArray head = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 64\r\n\r\n";
    if (kind == QLatin1String("cut")) {
        m_server->setDefaultReply(Reply::rawBytes(head + "{\"choices\": [{\"message\""));
    } else if (kind == QLatin1String("head")) {
        m_server->setDefaultReply(Reply::rawBytes(head));
    } else {
        // The base URL still names this server, but nothing accepts the connection any more, so no
        // reply begins.
        m_server->stopListening();
    }
    QCOMPARE(failureOf(CloudClient::answer(engine, QStringLiteral("model-x"), instructions, {}, question)), message);
    // A partial reply is not recorded, even though its status of 200 had arrived.
    QVERIFY(m_events->recorded.isEmpty());
}

void CloudClientTest::geminiModelMustFitThePath_data()
{
    QTest::addColumn<QString>("model");
    QTest::newRow("empty") << QString();
    QTest::newRow("slash") << QStringLiteral("a/b");
    QTest::newRow("space") << QStringLiteral("gemini flash");
    // A pattern that ends in a plain $ also matches before a final line feed, so this row fails
    // unless the whole name is checked.
    QTest::newRow("trailing line feed") << QStringLiteral("gemini-3.8-flash\n");
    // The question mark would end the path and turn the rest into a query.
    QTest::newRow("query") << QStringLiteral("m?x=1");
}

void CloudClientTest::geminiModelMustFitThePath()
{
    QFETCH(QString, model);
    QCOMPARE(failureOf(CloudClient::answer(AIEngine::gemini, model, instructions, {}, question)),
             QStringLiteral("Modèle invalide."));
    // The name is refused before anything is sent.
    QCOMPARE(m_server->requestCount(), 0);
}

void CloudClientTest::answerNeedsACredential()
{
    // The key saved in init() is still there, so it is the missing consent alone that stops the
    // answer.
    Preferences::standard().set(QStringLiteral("geminiAPITermsAccepted"), false);
    QCOMPARE(failureOf(CloudClient::answer(AIEngine::gemini, QStringLiteral("m"), instructions, {}, question)),
             QStringLiteral("Veuillez confirmer les conditions Gemini API dans Connexions."));
    ProviderVault::remove(AIEngine::claude);
    QCOMPARE(failureOf(CloudClient::answer(AIEngine::claude, QStringLiteral("m"), instructions, {}, question)),
             QStringLiteral("Connectez Claude dans Connexions."));
    // These bytes are not valid UTF-8. A stored key that cannot be read as text is treated like no
    // key at all.
    m_keychain->plant(ProviderVault::service(AIEngine::deepseek), QStringLiteral("api"), QByteArray("\xff\xfe"));
    QCOMPARE(failureOf(CloudClient::answer(AIEngine::deepseek, QStringLiteral("m"), instructions, {}, question)),
             QStringLiteral("Connectez DeepSeek dans Connexions."));
    // Codex is an engine, but not one that this client can ask.
    QCOMPARE(failureOf(CloudClient::answer(AIEngine::codex, QStringLiteral("m"), instructions, {}, question)),
             QStringLiteral("Opération inconnue."));
    // None of the four refusals reached the network.
    QCOMPARE(m_server->requestCount(), 0);
}

void CloudClientTest::googleSignInWinsOverAKey()
{
    // The Gemini key from init() stays in the keychain, so both credentials are available and the
    // sign-in has to be preferred.
    GoogleSignIn::setCurrent(std::make_shared<SignedInGoogle>());
    m_server->respond("POST", "/v1beta/models/gemini-3.8-flash:generateContent",
                      Reply::json(200, replyFor(AIEngine::gemini, QStringLiteral("ok"))));
    QCOMPARE(QCoro::waitFor(
                 CloudClient::answer(AIEngine::gemini, QStringLiteral("gemini-3.8-flash"), instructions, {}, question)),
             QStringLiteral("ok"));
    const auto request = m_server->lastRequest();
    QCOMPARE(request.header("Authorization"), QByteArray("Bearer access-token"));
    QCOMPARE(request.header("x-goog-user-project"), QByteArray("my-project"));
    // The two credentials must not be sent together.
    QVERIFY(!request.hasHeader("x-goog-api-key"));
}

void CloudClientTest::baseUrlOverridesMustBeSafe_data()
{
    QTest::addColumn<QString>("value");
    QTest::addColumn<QString>("expected");
    // Plain HTTP is accepted for the loopback forms: the IPv4 address, localhost and the IPv6
    // address.
    QTest::newRow("loopback http") << "http://127.0.0.1:8080"
                                   << "http://127.0.0.1:8080/v1/models";
    QTest::newRow("localhost http") << "http://localhost:9"
                                    << "http://localhost:9/v1/models";
    QTest::newRow("ipv6 loopback") << "http://[::1]:9"
                                   << "http://[::1]:9/v1/models";
    // HTTPS may lead to another host. The path of the override is kept and its final slash
    // dropped, so the joined address has no double slash.
    QTest::newRow("https with path") << "https://proxy.example/openai/"
                                     << "https://proxy.example/openai/v1/models";
    // From here on the override is refused, and the expected address is the provider's own, not an
    // error.
    QTest::newRow("remote http refused") << "http://api.example.com"
                                         << "https://api.openai.com/v1/models";
    // The host only begins like the loopback address, so it has to be compared whole and not by
    // its start.
    QTest::newRow("lookalike host refused") << "http://127.0.0.1.example.com"
                                            << "https://api.openai.com/v1/models";
    QTest::newRow("other scheme refused") << "file:///tmp/x"
                                          << "https://api.openai.com/v1/models";
    QTest::newRow("credentials refused") << "https://user:pw@proxy.example"
                                         << "https://api.openai.com/v1/models";
}

void CloudClientTest::baseUrlOverridesMustBeSafe()
{
    QFETCH(QString, value);
    QFETCH(QString, expected);
    // Replaces the loopback address that init() put there; this test sends no request.
    qputenv("TAVREL_GPT_BASE_URL", value.toUtf8());
    QCOMPARE(ProviderEndpoint::url(AIEngine::gpt, QStringLiteral("/v1/models")).toString(), expected);
    qunsetenv("TAVREL_GPT_BASE_URL");
    // The variable is read again at each call, so once it is gone the provider's own address comes
    // back without a restart.
    QCOMPARE(ProviderEndpoint::url(AIEngine::gpt, QStringLiteral("/v1/models")).toString(),
             QStringLiteral("https://api.openai.com/v1/models"));
}

// Creates a QCoreApplication without a user interface, the object whose thread GatedKeychain takes
// for the main one.
QTEST_GUILESS_MAIN(CloudClientTest)
#include "CloudClientTest.moc"
