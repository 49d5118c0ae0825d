/*
 * Replaces the outside world of the agent tests: a loopback HTTP server stands in for the hosted
 * and local engines, a shell wrapper leads to a fake Codex, and a temporary folder supplies the
 * installed applications. Engines and DesktopFixtures install process-wide overrides when built
 * and remove them when destroyed, so keep one of each alive at a time. A test scripts the replies
 * first, lets the task run, and then reads what was recorded through chatRequests and ChatPrompt,
 * codexRecords or probeOutput.
 */
#pragma once

#include "tests/computer/ComputerTestSupport.h"
#include "Tavrel/codex/BridgeJob.h"
#include "Tavrel/codex/BridgeJobs.h"
#include "tests/support/ChatStream.h"
#include "tests/support/LoopbackHttpServer.h"

#include "Tavrel/codex/ZefraCodexSession.h"
#include "Tavrel/engines/CloudClient.h"
#include "Tavrel/engines/ProviderVault.h"
#include "Tavrel/library/AIEngine.h"
#include "Tavrel/platform/BridgeError.h"
#include "Tavrel/library/RecordJson.h"
#include "Tavrel/computer/InstalledApplications.h"
#include "Tavrel/platform/Keychain.h"
#include "Tavrel/platform/MemoryKeychain.h"
#include "Tavrel/platform/ModelAvailability.h"
#include "Tavrel/platform/OnDeviceModel.h"
#include "Tavrel/platform/ScriptedModelAvailability.h"

#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QTemporaryDir>

#include <memory>

// How a task ended: its BridgeError message, "(cancelled)", the text of
// another error, or "(no failure)".
template <typename T> QString failureOf(QCoro::Task<T> task)
{
    auto running = start(std::move(task));
    // Waiting keeps the event loop turning, so the task can progress. A task still running after
    // 60 seconds gets its own text and cannot be mistaken for one that succeeded.
    if (!QTest::qWaitFor([&] { return running->done; }, 60000))
        return QStringLiteral("(did not finish)");
    if (!running->error)
        return QStringLiteral("(no failure)");
    try {
        // Rethrowing is how the stored exception's type is recovered. The specific types are
        // caught before std::exception, because a handler for a base class placed first would take
        // them too.
        std::rethrow_exception(running->error);
    } catch (const BridgeError &error) {
        return error.message();
    } catch (const CancellationError &) {
        return QStringLiteral("(cancelled)");
    } catch (const DecodingError &error) {
        return QStringLiteral("(decoding) ") + error.description();
    } catch (const std::exception &error) {
        return QString::fromUtf8(error.what());
    }
    return QStringLiteral("(unknown)");
}

inline QByteArray baseUrlVariable(const QString &engine)
{
    // For example, "gpt" gives TAVREL_GPT_BASE_URL. connect and the destructor both build the name
    // here, so what one sets the other clears.
    return "TAVREL_" + engine.toUpper().toLatin1() + "_BASE_URL";
}

// The engines of a test: hosted engines and the local model server on one
// loopback server, the keys in a memory keychain, and the fake Codex.
class Engines {
public:
    // The members are built before this body runs, so the server can already give its address.
    Engines()
    {
        keychain = std::make_shared<MemoryKeychain>();
        Keychain::setShared(keychain);
        availability = std::make_unique<ScriptedModelAvailability>(ModelAvailability::Status::available);
        ModelAvailability::setSystemForTesting(availability.get());
        qputenv("TAVREL_LOCAL_MODEL_BASE_URL", server.baseUrl().toString().toUtf8());
        // Both limits are 20 seconds, well under the 60 that failureOf waits, which leaves room
        // for a timeout to surface as the task's own error.
        CloudClient::setTimeouts({std::chrono::milliseconds(20'000), std::chrono::milliseconds(20'000)});
    }
    ~Engines()
    {
        // All four are cleared whether or not the test connected them, since unsetting an absent
        // variable does no harm. An engine newly used with connect must be added here, or its
        // variable outlives the server it points to.
        for (const QString &engine :
             {QStringLiteral("gpt"), QStringLiteral("claude"), QStringLiteral("gemini"), QStringLiteral("deepseek")})
            qunsetenv(baseUrlVariable(engine).constData());
        qunsetenv("TAVREL_LOCAL_MODEL_BASE_URL");
        BridgeJobs::setExecutableForTesting(std::nullopt);
        qunsetenv("FAKE_CODEX_LOG");
        qunsetenv("FAKE_CODEX_SCENARIO");
        qunsetenv("SCHEMA_COPY");
        // The override is a plain pointer into the availability member, so it has to be withdrawn
        // before that member is destroyed, which happens after this body.
        ModelAvailability::setSystemForTesting(nullptr);
        Keychain::setShared(nullptr);
        CloudClient::setTimeouts({});
    }

    // A hosted engine answering from the loopback server.
    void connect(const QString &engine)
    {
        // Being connected takes three things: an address, a stored key such as "key-gpt" and a
        // preference such as "gptConnected". The name must be one that AIEngine::fromRawValue
        // knows, because its result is dereferenced without a check.
        qputenv(baseUrlVariable(engine).constData(), server.baseUrl().toString().toUtf8());
        ProviderVault::save(QStringLiteral("key-") + engine, *AIEngine::fromRawValue(engine));
        Preferences::standard().set(engine + QStringLiteral("Connected"), true);
    }

    // Codex through the fake program, behind a wrapper that keeps a copy of
    // the schema file the bridge hands it (the bridge removes its run folder).
    void connectCodex()
    {
        ZefraCodexSession::prepare();
        QFile auth(ZefraCodexSession::credentialFile());
        // A failed QVERIFY in a helper leaves only the helper: the failure is recorded, but the
        // calling test goes on.
        QVERIFY(auth.open(QIODevice::WriteOnly));
        auth.write("{}");
        auth.close();
        Preferences::standard().set(QStringLiteral("codexConnected"), true);
        const QString wrapper = codexFolder.path() + QStringLiteral("/codex");
        QFile script(wrapper);
        QVERIFY(script.open(QIODevice::WriteOnly));
        // The loop remembers the previous argument, so with "--output-schema /run/s.json" it
        // copies /run/s.json when it reaches the path. The final exec replaces the shell with the
        // fake program and passes on the same arguments, so its output and exit status reach the
        // caller directly.
        script.write("#!/bin/sh\nprevious=\"\"\nfor argument in \"$@\"; do\n"
                     "  if [ \"$previous\" = \"--output-schema\" ]; then cp "
                     "\"$argument\" \"$SCHEMA_COPY\"; fi\n"
                     "  previous=\"$argument\"\ndone\nexec \"" FAKE_CODEX_PATH "\" \"$@\"\n");
        script.close();
        // A newly written file is not executable, and the wrapper is started as a program.
        script.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
        BridgeJobs::setExecutableForTesting(wrapper);
        qputenv("FAKE_CODEX_LOG", QFile::encodeName(codexLog()));
        // This names a file that does not exist yet; codexAnswers writes it, so call that before
        // the run that needs an answer.
        qputenv("FAKE_CODEX_SCENARIO", QFile::encodeName(codexFolder.path() + QStringLiteral("/scenario.json")));
        qputenv("SCHEMA_COPY", QFile::encodeName(schemaCopy()));
    }
    QString codexLog() const { return codexFolder.path() + QStringLiteral("/log.jsonl"); }
    QString schemaCopy() const { return codexFolder.path() + QStringLiteral("/schema.json"); }
    // The Codex run answers with one agent message.
    void codexAnswers(const QString &text) const
    {
        const QJsonObject message{
            {QStringLiteral("type"), QStringLiteral("item.completed")},
            {QStringLiteral("item"),
             QJsonObject{{QStringLiteral("type"), QStringLiteral("agent_message")}, {QStringLiteral("text"), text}}}};
        // The message is first turned into compact JSON, which stays on one line, and that text
        // becomes the single entry of the fake program's scripted output.
        const QJsonObject scenario{
            {QStringLiteral("exec"),
             QJsonObject{{QStringLiteral("stdout"),
                          QJsonArray{QString::fromUtf8(QJsonDocument(message).toJson(QJsonDocument::Compact))}}}}};
        QFile file(codexFolder.path() + QStringLiteral("/scenario.json"));
        // Truncating makes a second call replace the earlier answer; answers do not queue up as
        // they do on the server.
        QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
        file.write(QJsonDocument(scenario).toJson(QJsonDocument::Compact));
    }
    // The records the fake Codex logged for one event ("start", "input").
    QList<QJsonObject> codexRecords(const QString &event) const
    {
        QList<QJsonObject> records;
        QFile file(codexLog());
        // Without a log the list is empty, so a test can check for an empty list when Codex should
        // not have been started.
        if (!file.open(QIODevice::ReadOnly))
            return records;
        // The piece after the last newline is empty and parses to an object without an event, so
        // it matches no named event.
        for (const QByteArray &line : file.readAll().split('\n')) {
            const QJsonObject record = QJsonDocument::fromJson(line).object();
            if (record.value(QStringLiteral("event")).toString() == event)
                records.append(record);
        }
        return records;
    }

    // The loopback server plays a llama.cpp server: a context of
    // `contextSize` tokens, one token per UTF-16 unit, and chat replies
    // taken from `replies` in order.
    void scriptLocalModel(qint64 contextSize)
    {
        server.respond(
            "GET", QStringLiteral("/props"),
            LoopbackHttpServer::Reply::json(200, QJsonObject{{QStringLiteral("default_generation_settings"),
                                                              QJsonObject{{QStringLiteral("n_ctx"), contextSize}}}}));
        // Only the length of the array carries meaning: "abc" gives three tokens, each with the
        // same value 1. A character outside the basic plane, such as an emoji, counts as two.
        server.on("POST", QStringLiteral("/tokenize"), [](const LoopbackHttpServer::RecordedRequest &request) {
            const QString content = request.json().value(QStringLiteral("content")).toString();
            QJsonArray tokens;
            for (qsizetype i = 0; i < content.size(); ++i)
                tokens.append(1);
            return LoopbackHttpServer::Reply::json(200, QJsonObject{{QStringLiteral("tokens"), tokens}});
        });
    }
    void localModelAnswers(const QString &text)
    {
        const QByteArray piece = ChatStream::piece(text);
        const QByteArray end = ChatStream::ending(12, 5);
        // The local model's answer is streamed: the text, an ending and the "[DONE]" mark arrive
        // as separate events, where chatReply sends a single JSON body. Each call queues one
        // answer, so call it once for each expected request.
        server.enqueue("POST", QStringLiteral("/v1/chat/completions"),
                       LoopbackHttpServer::Reply::serverSentEvents(QList<QByteArray>{piece, end, "[DONE]"}, 1));
    }
    // A hosted answer in the shape of the OpenAI chat API (gpt, deepseek).
    static LoopbackHttpServer::Reply chatReply(const QString &text, int delayMs = 0)
    {
        return LoopbackHttpServer::Reply::json(
                   200, QJsonObject{{QStringLiteral("choices"),
                                     QJsonArray{QJsonObject{{QStringLiteral("message"),
                                                             QJsonObject{{QStringLiteral("content"), text}}}}}}})
            .withDelay(delayMs);
    }
    QList<LoopbackHttpServer::RecordedRequest> chatRequests() const
    {
        // Selecting by path leaves out the local model's /props and /tokenize traffic. Hosted and
        // local chat requests both appear, because they share this server.
        return server.requestsTo(QStringLiteral("/v1/chat/completions"));
    }

    LoopbackHttpServer server;
    // Shared with Keychain, so tests can look into the same store that the code under test uses.
    std::shared_ptr<MemoryKeychain> keychain;
    std::unique_ptr<ScriptedModelAvailability> availability;
    // Deleted from disk together with this object, so read the log and the schema copy while it is
    // alive.
    QTemporaryDir codexFolder;
};

// The system and user texts of an OpenAI-shaped chat request, and whether
// the question carried an image.
struct ChatPrompt {
    QString system;
    QString user;
    bool image = false;

    static ChatPrompt of(const LoopbackHttpServer::RecordedRequest &request)
    {
        const QJsonArray messages = request.json().value(QStringLiteral("messages")).toArray();
        ChatPrompt prompt;
        // The first message is taken as the system text and the last as the question; messages in
        // between are ignored.
        prompt.system = messages.first().toObject().value(QStringLiteral("content")).toString();
        const QJsonValue last = messages.last().toObject().value(QStringLiteral("content"));
        // The content is a plain string for text alone and an array of parts when an image comes
        // with it, so both forms are read. If there were several text parts, the last would win.
        if (last.isString()) {
            prompt.user = last.toString();
        } else {
            for (const QJsonValue &part : last.toArray()) {
                const QJsonObject object = part.toObject();
                if (object.value(QStringLiteral("type")).toString() == QLatin1String("text"))
                    prompt.user = object.value(QStringLiteral("text")).toString();
                if (object.value(QStringLiteral("type")).toString() == QLatin1String("image_url"))
                    prompt.image = true;
            }
        }
        return prompt;
    }
};

// A folder of fixture desktop entries that the application scan reads
// instead of the system's.
class DesktopFixtures {
public:
    DesktopFixtures()
    {
        QDir().mkpath(applications());
        // Only the first folder is created up front; add creates the second when a file is placed
        // there.
        InstalledApplications::setFoldersForTesting(QStringList{applications(), secondApplications()});
    }
    // The override goes before m_dir deletes the folders it names.
    ~DesktopFixtures() { InstalledApplications::setFoldersForTesting(std::nullopt); }

    QString applications() const { return m_dir.path() + QStringLiteral("/first/applications"); }
    QString secondApplications() const { return m_dir.path() + QStringLiteral("/second/applications"); }
    // Where the launch probe writes what it was started with.
    QString probeRecord() const { return m_dir.path() + QStringLiteral("/probe-record.txt"); }
    // An Exec line that starts the launch probe.
    QString probeExec(const QString &extra = QStringLiteral("%U")) const
    {
        // The quotes keep a path with spaces in one argument, while the extra part stays unquoted
        // so that a field code such as %U stands alone. Passing the three values in one arg call
        // fills the places in a single pass, so a "%2" inside a path is not replaced.
        return QStringLiteral("\"%1\" \"%2\" %3").arg(QStringLiteral(LAUNCH_PROBE_PATH), probeRecord(), extra);
    }
    QString probeOutput() const
    {
        QFile file(probeRecord());
        // A missing record reads as an empty string, the same as a probe that has not written yet,
        // so poll when a launch is expected.
        return file.open(QIODevice::ReadOnly) ? QString::fromUtf8(file.readAll()) : QString();
    }

    // Writes "<folder>/<fileName>" holding a [Desktop Entry] group of `lines`.
    QString add(const QString &fileName, const QStringList &lines, const QString &folder = {}) const
    {
        const QString base = folder.isEmpty() ? applications() : folder;
        // The directory is derived from the full path, so a file name with a subfolder, such as
        // "sub/app.desktop", works too.
        QDir().mkpath(QFileInfo(base + QLatin1Char('/') + fileName).absolutePath());
        QFile file(base + QLatin1Char('/') + fileName);
        // A failed write shows only as an empty return value; otherwise the caller gets the path,
        // which can be compared with the one the probe reports.
        if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate))
            return {};
        file.write(("[Desktop Entry]\n" + lines.join(QLatin1Char('\n')) + QLatin1Char('\n')).toUtf8());
        return file.fileName();
    }
    // An application that starts the probe.
    QString addApp(const QString &identifier, const QString &name, const QStringList &more = {},
                   const QString &folder = {}) const
    {
        QStringList lines{QStringLiteral("Type=Application"), QStringLiteral("Name=") + name,
                          QStringLiteral("Exec=") + probeExec()};
        // The extra lines land in the same group as the basic ones, which is how tests add
        // translated names and categories. The identifier becomes the file name:
        // "org.example.Probe" is written as org.example.Probe.desktop.
        lines += more;
        return add(identifier + QStringLiteral(".desktop"), lines, folder);
    }

private:
    // Holds the entries and the probe record together, so new fixtures start without a record from
    // an earlier launch.
    QTemporaryDir m_dir;
};
