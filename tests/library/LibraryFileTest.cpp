// The library file: the golden round trip, what a reader refuses as a whole,
// what it accepts, and the writer's form.

#include "Tavrel/library/JsonWriter.h"
#include "Tavrel/library/Library.h"
#include "Tavrel/library/LibraryReader.h"
#include "Tavrel/platform/AtomicFile.h"
#include "Tavrel/platform/BackgroundPool.h"
#include "tests/support/TempXdg.h"

#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QScopeGuard>
#include <QTemporaryDir>
#include <QTest>
#include <QThreadPool>
#include <QtConcurrent>

namespace {

// TAVREL_LIBRARY_FIXTURES has to be a string literal, since it is joined to the "/" at compile
// time. A missing file aborts the whole run, as a helper that returns a value can't use QVERIFY.
QByteArray fixture(const char *name)
{
    QFile file(QStringLiteral(TAVREL_LIBRARY_FIXTURES "/") + QLatin1String(name));
    if (!file.open(QIODevice::ReadOnly))
        qFatal("missing fixture %s", name);
    return file.readAll();
}

// A small valid library in which each strictness row changes one thing.
const QByteArray base = R"({"agents":[{"id":"a0000000-0000-4000-8000-000000000001","name":"Agent","engine":"apple",)"
                        R"("instructions":"","orchestrator":false,"workers":[]}],)"
                        R"("conversations":[{"id":"c0000000-0000-4000-8000-000000000001","title":"T","updated":1,)"
                        R"("archived":false,"duration":2,"memoryTitles":["x"],"apiModels":{"gpt":"m"},)"
                        R"("automaticModels":{"gpt":true},"codexSettings":{"model":"m"},)"
                        R"("documents":[{"id":"d0000000-0000-4000-8000-000000000001","name":"n","text":"t"}],)"
                        R"("messages":[{"id":"e0000000-0000-4000-8000-000000000001","role":"user","text":"Bonjour",)"
                        R"("createdAt":3}]}],)"
                        R"("projects":[{"id":"f0000000-0000-4000-8000-000000000001","name":"P","instructions":""}]})";

// Replaces the first occurrence only, so a row's needle must be long enough to hit the record it
// means. A needle that isn't found aborts the run: otherwise the row would test the unchanged
// base, and a later edit of base could empty rows of their meaning.
QByteArray changed(const char *from, const char *to)
{
    QByteArray bytes = base;
    const qsizetype at = bytes.indexOf(from);
    if (at < 0)
        qFatal("row does not apply: %s", from);
    return bytes.replace(at, qsizetype(qstrlen(from)), to);
}

// QJsonObject returns its keys sorted, so the lists compared with this are in alphabetical order
// and say nothing about the order in which keys are written.
QStringList keysOf(const QJsonObject &object)
{
    return object.keys();
}

} // namespace

// The tests hold the library's own reader and writer against Qt's JSON classes: bytes from
// encode() are compared with QJsonDocument's indented output, and records from decode() with those
// that fromJson() builds from a parsed document. A change to the file's form therefore has to keep
// both routes in step.
class LibraryFileTest : public QObject {
    Q_OBJECT

private:
    TempXdg m_xdg; // L() reads the preferences: keep them away from the user's

private Q_SLOTS:
    // The scheduler reads the library on a thread of the background pool, and
    // a large library's parts go to that same pool: on a pool of a single
    // thread (a machine of one core) they must still start.
    void largeLibraryOnThePoolsOnlyThread_data()
    {
        QTest::addColumn<bool>("decode");
        QTest::newRow("decode") << true;
        QTest::newRow("encode") << false;
    }

    void largeLibraryOnThePoolsOnlyThread()
    {
        QFETCH(bool, decode);
        Library library;
        // 600 conversations are past the 512 from which largeLibrariesWrittenInParts expects a
        // split, so the work really is shared out.
        for (int index = 0; index < 600; ++index) {
            Conversation conversation;
            conversation.title = QStringLiteral("Conversation %1").arg(index);
            library.conversations.append(conversation);
        }
        // Encoded on the test's thread while the pool still has its usual size; this is the result
        // the pool run must reproduce.
        const QByteArray bytes = library.encode();
        QThreadPool &pool = BackgroundPool::shared();
        const int threads = pool.maxThreadCount();
        // The pool is shared by the process, and QTRY_VERIFY leaves the function when it fails, so
        // the old limit is put back by a guard and not by a last statement.
        const auto restore = qScopeGuard([&pool, threads] { pool.setMaxThreadCount(threads); });
        pool.setMaxThreadCount(1);
        // The task takes the pool's single thread and then needs that pool for its parts. If it
        // merely waited for queued parts, none could start and it would hang. The captures are
        // copies, so a task still running after a failed check doesn't refer to locals that are
        // gone.
        const QFuture<QByteArray> written = QtConcurrent::run(
            &pool, [decode, bytes, library] { return decode ? Library::decode(bytes).encode() : library.encode(); });
        // Polls with a time limit, so a deadlock shows as a failed check; calling result() at once
        // would block for good.
        QTRY_VERIFY(written.isFinished());
        QCOMPARE(written.result(), bytes);
    }

    // The first comparison pins the written form byte for byte, so any deliberate change to the
    // writer's layout, key order or number format needs a new golden file. The later ones show
    // that writing loses nothing and that a second write changes nothing.
    void goldenRoundTrip()
    {
        const QByteArray input = fixture("library-input.json");
        const QByteArray golden = fixture("library-golden.json");
        const Library read = Library::decode(input);
        const QByteArray written = read.encode();
        QCOMPARE(written, golden);
        // The golden file reads back to the same records and is a fixed point.
        const Library again = Library::decode(golden);
        QVERIFY(again == read);
        QCOMPARE(again.encode(), golden);
        // Our writer and Qt's agree byte for byte on ordinary keys.
        QCOMPARE(written, QJsonDocument(read.toJson()).toJson(QJsonDocument::Indented));
    }

    void goldenDetails()
    {
        // Looks at single values, since a round trip alone would also pass if reader and writer
        // shared a mistake. Optional fields are compared as optionals to tell a stored false from
        // an absent key.
        const Library library = Library::decode(fixture("library-input.json"));
        QCOMPARE(library.conversations.size(), 3);
        const Conversation &full = library.conversations.at(0);
        QCOMPARE(full.archived, std::optional<bool>(false));
        QCOMPARE(full.automaticEngine, std::optional<bool>(false));
        QCOMPARE(full.updated, 700000000.0);
        // .125 is an exact binary fraction, so the expected value is free of rounding.
        QCOMPARE(full.messages.at(0).createdAt, std::optional<double>(700000000.125));
        QVERIFY(!full.messages.at(2).createdAt); // no date is invented on reading
        QCOMPARE(full.messages.at(2).role, QStringLiteral("system"));
        // QUuid compares the 128-bit value, so neither the braces nor the letter case here say
        // anything about the file's spelling.
        QCOMPARE(full.id, QUuid(QStringLiteral("{AAAAAAAA-BBBB-4CCC-8DDD-EEEEEEEEEEEE}")));
        const Conversation &minimal = library.conversations.at(1);
        QVERIFY(!minimal.source && !minimal.engine && !minimal.archived && !minimal.documents &&
                !minimal.codexSettings);
        QCOMPARE(minimal.updated, -3.5);
        // A projectID naming no project is kept.
        QCOMPARE(minimal.projectID,
                 std::optional<QUuid>(QUuid(QStringLiteral("{99999999-9999-4999-8999-999999999999}"))));
        const Conversation &empty = library.conversations.at(2);
        // An empty array or object in the file is a present, empty value, unlike the minimal
        // conversation above, where the same fields have no value at all. Merging the two would
        // drop keys on the next write.
        QCOMPARE(empty.documents, std::optional<QList<TavrelDocument>>(QList<TavrelDocument>{}));
        QCOMPARE(empty.codexSettings, std::optional<CodexRunSettings>(CodexRunSettings{}));
        QVERIFY(empty.apiModels && empty.apiModels->isEmpty());
        // Workers are held as ids of other agents, not as nested records; the first agent names
        // the second.
        QCOMPARE(library.agents->at(0).workers, QList<QUuid>{library.agents->at(1).id});
    }

    // One fault at any depth refuses the whole document; no record is skipped or repaired. Apart
    // from the rows on broken syntax, a row has to stay valid JSON, or it would be refused for its
    // syntax and prove nothing about the field it names.
    void refusedAsAWhole_data()
    {
        QTest::addColumn<QByteArray>("bytes");
        QTest::newRow("not JSON") << QByteArray("{conversations: []}");
        QTest::newRow("empty") << QByteArray();
        QTest::newRow("only blanks") << QByteArray(" \n\t ");
        // Only the closing brace is missing, so every record has already gone by when the fault
        // shows.
        QTest::newRow("truncated") << base.left(base.size() - 1);
        QTest::newRow("garbage after the object") << base + "x";
        // The replacement is an ordinary literal because a raw string would keep \xff as four
        // characters. The bytes FF and FE don't occur in UTF-8 at all.
        QTest::newRow("invalid UTF-8") << changed(R"("text":"Bonjour")", "\"text\":\"Bon\xff\xfejour\"");
        QTest::newRow("top level is an array") << QByteArray("[]");
        QTest::newRow("top level is a string") << QByteArray("\"library\"");
        QTest::newRow("text is a number") << changed(R"("text":"Bonjour")", R"("text":5)");
        QTest::newRow("archived is a string") << changed(R"("archived":false)", R"("archived":"true")");
        QTest::newRow("updated is a string") << changed(R"("updated":1)", R"("updated":"1")");
        QTest::newRow("createdAt is a string") << changed(R"("createdAt":3)", R"("createdAt":"2024-01-01")");
        QTest::newRow("duration is a string") << changed(R"("duration":2)", R"("duration":"2 s")");
        // The needle takes the comma before the key with it, so what is left still parses and only
        // the key is missing.
        QTest::newRow("agent without workers") << changed(R"(,"workers":[])", "");
        QTest::newRow("agent workers null") << changed(R"("workers":[])", R"("workers":null)");
        QTest::newRow("agent worker not a UUID") << changed(R"("workers":[])", R"("workers":["x"])");
        QTest::newRow("agent orchestrator is a string") << changed(R"("orchestrator":false)", R"("orchestrator":"no")");
        QTest::newRow("agent without engine") << changed(R"("engine":"apple",)", "");
        // The array is first renamed to an unknown key, then an object is put in under the real
        // one, giving {"agents":{},"agentsOld":[...]. "agents" may be absent or null, but not of
        // another type.
        QTest::newRow("agents is an object")
            << changed(R"("agents":[)", R"("agentsOld":[)").replace("{\"agentsOld", "{\"agents\":{},\"agentsOld");
        QTest::newRow("document without text") << changed(R"(,"text":"t")", "");
        QTest::newRow("document text null") << changed(R"("text":"t")", R"("text":null)");
        QTest::newRow("document name is a number") << changed(R"("name":"n")", R"("name":1)");
        QTest::newRow("conversation without title") << changed(R"("title":"T",)", "");
        QTest::newRow("conversation title null") << changed(R"("title":"T")", R"("title":null)");
        // Renaming the key leaves the messages under a name the reader doesn't know. Unknown keys
        // are accepted, so the refusal comes from the missing one.
        QTest::newRow("conversation without messages") << changed(R"("messages":[)", R"("oldMessages":[)");
        QTest::newRow("conversation updated null") << changed(R"("updated":1)", R"("updated":null)");
        QTest::newRow("message without role") << changed(R"("role":"user",)", "");
        QTest::newRow("message id null") << changed(R"("id":"e0000000-0000-4000-8000-000000000001")", R"("id":null)");
        // The bad element goes in front of a valid message: a reader that passed over elements it
        // can't use would accept this.
        QTest::newRow("message is a number") << changed(R"("messages":[)", R"("messages":[5,)");
        QTest::newRow("message is null") << changed(R"("messages":[)", R"("messages":[null,)");
        QTest::newRow("conversations missing") << changed(R"("conversations":)", R"("conversationsOld":)");
        QTest::newRow("conversations null") << QByteArray(R"({"conversations":null,"projects":[]})");
        QTest::newRow("projects missing") << QByteArray(R"({"conversations":[]})");
        QTest::newRow("projects is an object") << QByteArray(R"({"conversations":[],"projects":{}})");
        // The closing brace in the needle picks out the project; the agent's empty instructions
        // come first in base but are followed by a comma.
        QTest::newRow("project without instructions") << changed(R"(,"instructions":""})", "}");
        // QUuid's own parser takes a UUID in braces, so this row and those after it need a
        // stricter check of the form than a call to QUuid::fromString.
        QTest::newRow("UUID in braces") << changed(R"("c0000000-0000-4000-8000-000000000001")",
                                                   R"("{c0000000-0000-4000-8000-000000000001}")");
        QTest::newRow("UUID of 35 characters")
            << changed(R"("c0000000-0000-4000-8000-000000000001")", R"("c0000000-0000-4000-8000-00000000001")");
        QTest::newRow("UUID of 37 characters")
            << changed(R"("c0000000-0000-4000-8000-000000000001")", R"("c0000000-0000-4000-8000-0000000000011")");
        QTest::newRow("UUID without hyphens")
            << changed(R"("c0000000-0000-4000-8000-000000000001")", R"("c000000000004000800000000000000001xx")");
        QTest::newRow("UUID with a non-hex letter")
            << changed(R"("c0000000-0000-4000-8000-000000000001")", R"("g0000000-0000-4000-8000-000000000001")");
        // projectID is optional, but once present it must be well formed. Whether it names an
        // existing project is not checked, as goldenDetails shows.
        QTest::newRow("projectID not a UUID") << changed(R"("title":"T")", R"("title":"T","projectID":"none")");
        QTest::newRow("memoryTitles holds a number") << changed(R"("memoryTitles":["x"])", R"("memoryTitles":["x",1])");
        QTest::newRow("memoryTitles is a string") << changed(R"("memoryTitles":["x"])", R"("memoryTitles":"x")");
        QTest::newRow("apiModels value is a boolean")
            << changed(R"("apiModels":{"gpt":"m"})", R"("apiModels":{"gpt":true})");
        QTest::newRow("automaticModels value is a string")
            << changed(R"("automaticModels":{"gpt":true})", R"("automaticModels":{"gpt":"true"})");
        QTest::newRow("codexSettings model is a number")
            << changed(R"("codexSettings":{"model":"m"})", R"("codexSettings":{"model":5})");
        QTest::newRow("codexSettings is an array")
            << changed(R"("codexSettings":{"model":"m"})", R"("codexSettings":[])");
        // The first change opens an object around the array and the second closes it after the
        // document, so the brackets still balance and only the type is wrong.
        QTest::newRow("documents is an object")
            << changed(R"("documents":[)", R"("documents":{"x":[)").replace("\"text\":\"t\"}]", "\"text\":\"t\"}]}");
    }

    // QFAIL leaves the function, so a row passes only through the catch. Any other kind of
    // exception isn't caught here and fails the test, and the error must carry some description.
    void refusedAsAWhole()
    {
        QFETCH(QByteArray, bytes);
        try {
            const Library library = Library::decode(bytes);
            QFAIL("the document was read");
        } catch (const DecodingError &error) {
            QVERIFY(!error.description().isEmpty());
        }
    }

    // Every row built by changed() rests on this: were base itself refused, all those rows would
    // pass whatever they changed.
    void strictnessBaseIsValid()
    {
        const Library library = Library::decode(base);
        QCOMPARE(library.conversations.size(), 1);
        QCOMPARE(library.conversations.at(0).messages.at(0).text, QStringLiteral("Bonjour"));
    }

    void errorNamesThePlace()
    {
        // With the role cut out of the first message of the first conversation, the path reads
        // conversations[0].messages[0].role: indexes count from 0 and the missing key closes the
        // path. Only the start is compared, which leaves the wording after it free.
        try {
            const Library library = Library::decode(changed(R"("role":"user",)", ""));
            QFAIL("the document was read");
        } catch (const DecodingError &error) {
            QVERIFY2(error.description().startsWith(QStringLiteral("conversations[0].messages[0].role")),
                     qPrintable(error.description()));
        }
    }

    void accepted_data()
    {
        QTest::addColumn<QByteArray>("bytes");
        QTest::addColumn<bool>("hasAgents");
        // A missing key and a null both mean that the library has no agents, while the empty array
        // in the third row is a list that exists. hasAgents keeps the two apart.
        QTest::newRow("no agents key") << QByteArray(R"({"conversations":[],"projects":[]})") << false;
        QTest::newRow("agents null") << QByteArray(R"({"agents":null,"conversations":[],"projects":[]})") << false;
        QTest::newRow("keys in any order, blanks")
            << QByteArray(" {\n\"projects\" : [ ] ,\r\n\t\"conversations\":[],\"agents\":[]}\n ") << true;
        QTest::newRow("optional keys null")
            << changed(R"("title":"T")", R"("title":"T","source":null,"engine":null,)"
                                         R"("archived":null,"documents":null,"codexSettings":null,)"
                                         R"("apiModels":null,"trashedAt":null,"projectID":null)")
            << true;
        // Here the settings object is present and only its inner keys are null, which is not the
        // same as a null codexSettings.
        QTest::newRow("codexSettings key null")
            << changed(R"({"model":"m"})", R"({"model":null,"effort":null})") << true;
        // One unknown key sits in a message with a nested value, which the reader has to skip as a
        // whole; the other opens the top-level object, before any known key.
        QTest::newRow("unknown keys everywhere")
            << changed(R"("text":"Bonjour")", R"("text":"Bonjour","future":{"a":[1]})")
                   .replace("{\"agents\"", "{\"version\":2,\"agents\"")
            << true;
        QTest::newRow("upper-case UUID") << changed("c0000000-0000-4000-8000-000000000001",
                                                    "C0000000-0000-4000-8000-00000000000A")
                                         << true;
        // The exponent form 1.5e3 is read as the number 1500.
        QTest::newRow("integer and fractional dates") << changed(R"("updated":1)", R"("updated":1.5e3)") << true;
    }

    void accepted()
    {
        QFETCH(QByteArray, bytes);
        QFETCH(bool, hasAgents);
        const Library library = Library::decode(bytes);
        QCOMPARE(library.agents.has_value(), hasAgents);
        // Unknown keys are gone after the next write.
        const QByteArray written = library.encode();
        QVERIFY(!written.contains("future") && !written.contains("version"));
        QVERIFY(Library::decode(written) == library);
    }

    void recordsKeepExactlyTheirKeys()
    {
        // Only the required keys are given. Absent optional fields must stay absent when written,
        // not come back as null or as a default.
        const QJsonObject message =
            QJsonDocument::fromJson(R"({"id":"e0000000-0000-4000-8000-000000000001","role":"user","text":""})")
                .object();
        const ChatMessage read = ChatMessage::fromJson(message);
        QVERIFY(!read.createdAt && !read.engine && !read.model && !read.automaticModel && !read.reasoningEffort &&
                !read.routingReason);
        QCOMPARE(keysOf(read.toJson()), (QStringList{"id", "role", "text"}));

        // An empty title, an empty message list and a zero date are values, so all three keys are
        // written.
        const QJsonObject conversation =
            QJsonDocument::fromJson(
                R"({"id":"c0000000-0000-4000-8000-000000000001","title":"","messages":[],"updated":0})")
                .object();
        QCOMPARE(keysOf(Conversation::fromJson(conversation).toJson()),
                 (QStringList{"id", "messages", "title", "updated"}));

        // A new project writes its instructions even though they are empty: the reader refuses a
        // project without that key, so leaving it out would make the file unreadable. The same
        // goes for a new agent's empty workers below.
        Project project(QStringLiteral("P"));
        QCOMPARE(keysOf(project.toJson()), (QStringList{"id", "instructions", "name"}));
        QCOMPARE(project.toJson().value(QStringLiteral("instructions")), QJsonValue(QString()));

        AgentConfig agent(QStringLiteral("A"));
        QCOMPARE(keysOf(agent.toJson()),
                 (QStringList{"engine", "id", "instructions", "name", "orchestrator", "workers"}));
        QCOMPARE(agent.engine, QStringLiteral("apple"));
    }

    // Each optional field of a message, alone, all together, and with an empty
    // or false value (present, so kept), read by both readers and written back.
    void messageFieldsRoundTrip_data()
    {
        QTest::addColumn<QByteArray>("message");
        // Left open so that each row can add its fields and the closing brace. The id is in upper
        // case because the test compares the written object with this text: a lower-case id is
        // accepted on reading but would not come back the same.
        const QByteArray head = R"({"id":"E0000000-0000-4000-8000-000000000001","role":"assistant","text":"Bonjour")";
        QTest::newRow("none") << head + "}";
        QTest::newRow("createdAt") << head + R"(,"createdAt":3.25})";
        QTest::newRow("engine") << head + R"(,"engine":"claude"})";
        QTest::newRow("model") << head + R"(,"model":"opus"})";
        QTest::newRow("automaticModel true") << head + R"(,"automaticModel":true})";
        QTest::newRow("automaticModel false") << head + R"(,"automaticModel":false})";
        QTest::newRow("reasoningEffort") << head + R"(,"reasoningEffort":"high"})";
        QTest::newRow("routingReason") << head + R"(,"routingReason":"Une question de code."})";
        // An empty string is a value of its own; a writer that tested for isEmpty() instead of for
        // presence would lose these four keys.
        QTest::newRow("empty texts") << head + R"(,"engine":"","model":"","reasoningEffort":"","routingReason":""})";
        QTest::newRow("every field")
            << head + R"(,"createdAt":-1.5,"engine":"gpt","model":"gpt-5","automaticModel":false,)"
                      R"("reasoningEffort":"low","routingReason":"Court."})";
        QTest::newRow("empty role and text")
            << QByteArray(R"({"id":"E0000000-0000-4000-8000-000000000001","role":"","text":"","model":"m"})");
    }

    void messageFieldsRoundTrip()
    {
        QFETCH(QByteArray, message);
        const QJsonObject expected = QJsonDocument::fromJson(message).object();
        // fromJson gives an empty object when parsing fails, so this catches a row with a typo
        // before it is compared with anything.
        QVERIFY(!expected.isEmpty());
        const QByteArray bytes = R"({"conversations":[{"id":"C0000000-0000-4000-8000-000000000001","title":"T",)"
                                 R"("updated":1,"messages":[)" +
                                 message + R"(]}],"projects":[]})";
        // The same bytes go through both routes, decode() on the raw bytes and fromJson() on Qt's
        // parsed document. Library files may pass through either, so a field added to one must be
        // added to the other.
        const Library fast = Library::decode(bytes);
        const Library document = Library::fromJson(QJsonDocument::fromJson(bytes).object());
        QVERIFY(fast == document);
        const ChatMessage &read = fast.conversations.at(0).messages.at(0);
        QCOMPARE(read.toJson(), expected);
        QCOMPARE(ChatMessage::fromJson(expected).toJson(), expected);
        QVERIFY(ChatMessage::fromJson(expected) == read);
        // Written in the library's form, the message is the same object, and
        // the written bytes read back to the same records and bytes.
        const QByteArray written = fast.encode();
        QCOMPARE(written, document.encode());
        const QJsonObject writtenMessage = QJsonDocument::fromJson(written)
                                               .object()
                                               .value(QStringLiteral("conversations"))
                                               .toArray()
                                               .at(0)
                                               .toObject()
                                               .value(QStringLiteral("messages"))
                                               .toArray()
                                               .at(0)
                                               .toObject();
        // Compared as parsed objects, since the order of keys in a row need not be the writer's.
        QCOMPARE(writtenMessage, expected);
        QVERIFY(Library::decode(written) == fast);
        QCOMPARE(Library::decode(written).encode(), written);
        // A copy changed field by field keeps the original as it was.
        ChatMessage changed = read;
        // Assigning QString() makes the field present with an empty text, while std::nullopt
        // removes it: "engine" is then written as "" and "model" isn't written. The copy must not
        // share changes with the original, so read is checked again afterwards.
        changed.engine = QString();
        changed.model = std::nullopt;
        changed.routingReason = QStringLiteral("Autre.");
        QCOMPARE(read.toJson(), expected);
        QVERIFY(changed.engine && changed.engine->isEmpty() && !changed.model);
        QCOMPARE(changed.toJson().value(QStringLiteral("engine")), QJsonValue(QString()));
        QCOMPARE(changed.toJson().value(QStringLiteral("routingReason")), QJsonValue(QStringLiteral("Autre.")));
        QVERIFY(!changed.toJson().contains(QStringLiteral("model")));
        QCOMPARE(changed == read, false);
    }

    void emptyLibraryForm()
    {
        Library library;
        // An empty list set explicitly writes the key; the default-constructed library at the end
        // has none and leaves it out.
        library.agents = QList<AgentConfig>{};
        // An empty array still takes two lines, with its closing bracket indented like its key,
        // and the file ends with a line feed. That is the form Qt's indented output has.
        QCOMPARE(library.encode(), QByteArray("{\n    \"agents\": [\n    ],\n    \"conversations\": [\n    ],\n"
                                              "    \"projects\": [\n    ]\n}\n"));
        // Without agents (a file that had none), the key is left out.
        QCOMPARE(Library().encode(),
                 QByteArray("{\n    \"conversations\": [\n    ],\n    \"projects\": [\n    ]\n}\n"));
    }

    void mapKeysInCodePointOrder()
    {
        // QMap orders QString keys by UTF-16 unit. U+1F600 starts with the unit D83D, which is
        // below FFFD, so plain iteration would put the emoji first. In UTF-8 the order turns
        // round, as EF comes before F0, so the writer can't simply follow the map.
        Library library;
        Conversation conversation;
        // U+FFFD sorts before U+1F600 by code point but after it by UTF-16 unit.
        conversation.apiModels = QMap<QString, QString>{{QString::fromUtf16(u"\U0001F600"), QStringLiteral("a")},
                                                        {QString::fromUtf16(u"\uFFFD"), QStringLiteral("b")},
                                                        {QStringLiteral("gpt"), QStringLiteral("c")}};
        library.conversations.append(conversation);
        const QByteArray written = library.encode();
        const qsizetype gpt = written.indexOf("\"gpt\"");
        const qsizetype replacement = written.indexOf("\xef\xbf\xbd");
        const qsizetype emoji = written.indexOf("\xf0\x9f\x98\x80");
        // The first test shows that "gpt" was found; as a search that fails gives -1, the two
        // comparisons then show that the others were found too.
        QVERIFY(gpt >= 0 && gpt < replacement && replacement < emoji);
        QVERIFY(Library::decode(written) == library);
    }

    void textsSurviveTheWriter_data()
    {
        QTest::addColumn<QString>("text");
        QTest::newRow("quotes and backslashes") << QStringLiteral("\"a\\b\"/");
        QTest::newRow("control characters") << QString::fromUtf16(u"\u0000\u0001\b\f\n\r\t\u001f\u007f");
        QTest::newRow("accents and emoji") << QString::fromUtf16(u"Écoute 👨‍👩‍👧 🇫🇷 é");
        // Built from a QChar, as half a surrogate pair isn't valid text. UTF-8 has no bytes for it
        // either, so it has to travel as an escape and come back as the same single unit.
        QTest::newRow("lone high surrogate") << QStringLiteral("a") + QChar(0xD83D) + QStringLiteral("b");
        QTest::newRow("lone low surrogate at the end") << QStringLiteral("a") + QChar(0xDE00);
        // JSON allows both characters unescaped in a string, unlike older JavaScript.
        QTest::newRow("line and paragraph separators") << QString::fromUtf16(u"\u2028\u2029");
    }

    void textsSurviveTheWriter()
    {
        QFETCH(QString, text);
        Library library;
        library.agents = QList<AgentConfig>{};
        Conversation conversation;
        conversation.title = text;
        conversation.messages.append(ChatMessage(QStringLiteral("user"), text));
        // The text is also used as a map key, since keys need the same escaping as values.
        conversation.apiModels = QMap<QString, QString>{{text, text}};
        library.conversations.append(conversation);
        const QByteArray written = library.encode();
        // Comparing with Qt's bytes fixes which characters are escaped and how; the round trip
        // after it would accept any escape that reads back correctly.
        QCOMPARE(written, QJsonDocument(library.toJson()).toJson(QJsonDocument::Indented));
        QVERIFY(Library::decode(written) == library);
    }

    // U+FEFF is written escaped, so that a text opening with it keeps it
    // through both readers (the document reader drops a raw one there), in
    // the indented file and in the compact encoding of one record.
    void byteOrderMarkSurvivesTheWriter_data()
    {
        QTest::addColumn<QString>("text");
        // Built a character at a time: QString::fromUtf16 drops an opening U+FEFF.
        const QChar mark(0xFEFF);
        QTest::newRow("opening a text") << mark + QStringLiteral("Bonjour");
        QTest::newRow("two opening a text") << QString(2, mark) + QStringLiteral("B");
        QTest::newRow("alone") << QString(mark);
        QTest::newRow("inside and at the end") << QStringLiteral("a") + mark + QStringLiteral("b") + mark;
        // Two special cases meet: the surrogate is escaped because UTF-8 can't hold it, the mark
        // because of the readers. This is the one row whose text isn't valid UTF-16.
        QTest::newRow("after a lone surrogate") << QStringLiteral("a") + QChar(0xD83D) + QChar(0xFEFF);
    }

    void byteOrderMarkSurvivesTheWriter()
    {
        QFETCH(QString, text);
        Library library;
        // The text goes into an agent, the conversation's own fields, a list, a message, both
        // sides of a map entry, a document and a project, so that a place that writes strings
        // without the shared escaping would show.
        library.agents = QList<AgentConfig>{AgentConfig(text)};
        Conversation conversation;
        conversation.title = text;
        conversation.sourceID = text;
        conversation.memoryTitles = QStringList{text};
        conversation.messages.append(ChatMessage(QStringLiteral("user"), text));
        conversation.apiModels = QMap<QString, QString>{{text, text}};
        TavrelDocument document(text, text);
        conversation.documents = QList<TavrelDocument>{document};
        library.conversations.append(conversation);
        library.projects.append(Project(text));
        const QByteArray written = library.encode();
        // EF BB BF is U+FEFF in UTF-8, and none may remain in the file. The escape is expected in
        // lower-case hex. There is no comparison with QJsonDocument's bytes here, unlike in
        // textsSurviveTheWriter.
        QVERIFY(!written.contains("\xEF\xBB\xBF"));
        QVERIFY(written.contains("\\ufeff"));
        // Read straight into the records, but for a lone surrogate's escape,
        // which that reader leaves to the document reader.
        const std::optional<Library> direct = LibraryReader::library(written);
        // An empty result from LibraryReader means that it leaves the file to the other reader,
        // not that the file is bad. It must do so for the surrogate row and for no other; decode()
        // below has to succeed in both cases.
        QCOMPARE(direct.has_value(), text.isValidUtf16());
        QVERIFY(!direct || *direct == library);
        QVERIFY(Library::decode(written) == library);
        QVERIFY(Library::fromJson(QJsonDocument::fromJson(written).object()) == library);
        // A single record is written through a JsonWriter of its own, without the library around
        // it. The escaping must not depend on the layout.
        JsonWriter out(JsonWriter::Layout::Compact);
        Library::write(out, conversation);
        const QByteArray compact = out.finish();
        QVERIFY(!compact.contains("\xEF\xBB\xBF"));
        QVERIFY(Conversation::fromJson(QJsonDocument::fromJson(compact).object()) == conversation);
    }

    // Large libraries are written in parts on several threads: the bytes are
    // those of writing them in one go.
    void largeLibrariesWrittenInParts_data()
    {
        QTest::addColumn<int>("conversations");
        QTest::addColumn<bool>("agents");
        // 511 is the last count written in one piece and 512 the first that is split, so the rows
        // sit on both sides of the limit. The agents flag adds a key in front of the
        // conversations.
        QTest::newRow("below the parts") << 511 << false;
        QTest::newRow("two whole parts") << 512 << true;
        QTest::newRow("a short last part") << 700 << false;
    }

    void largeLibrariesWrittenInParts()
    {
        QFETCH(int, conversations);
        QFETCH(bool, agents);
        Library library;
        if (agents)
            library.agents = QList<AgentConfig>{};
        for (int index = 0; index < conversations; ++index) {
            Conversation conversation;
            // The title mixes accents, quotes that need a backslash and U+2028, so that the parts
            // hold more than plain ASCII.
            conversation.title = QStringLiteral("Conversation %1 « é » \"%2\"").arg(index).arg(QChar(0x2028));
            // index % 4 gives 0 to 3 messages: conversation 4 has none, conversation 7 has a user,
            // an assistant and a user message. Records of uneven length make a part that is lost,
            // doubled or out of order change the bytes.
            for (int m = 0; m < index % 4; ++m)
                conversation.messages.append(ChatMessage(m % 2 ? QStringLiteral("assistant") : QStringLiteral("user"),
                                                         QStringLiteral("texte %1\n%2").arg(index).arg(m)));
            if (index % 3 == 0)
                conversation.archived = true;
            library.conversations.append(conversation);
        }
        library.projects.append(Project(QStringLiteral("Projet")));
        // Qt writes the expected bytes in one go on this thread, so they owe nothing to the
        // splitting under test.
        const QByteArray expected = QJsonDocument(library.toJson()).toJson(QJsonDocument::Indented);
        QCOMPARE(library.encode(), expected);
        QVERIFY(Library::decode(expected) == library);
        // Saved as the store saves it: the parts written one after another.
        const QList<QByteArray> parts = library.encodeParts();
        // The parts are plain slices of one file: joined in list order, they must give exactly
        // encode()'s bytes, with the commas between conversations of neighbouring parts in place.
        QCOMPARE(parts.size() > 1, conversations >= 512);
        QTemporaryDir folder;
        const QString path = folder.filePath(QStringLiteral("library.json"));
        AtomicFile::write(path, parts);
        // The cap of 1 << 30 bytes is far above this file's size. A read without a result becomes
        // an empty array, which fails the comparison instead of throwing.
        QCOMPARE(AtomicFile::readCapped(path, 1 << 30).value_or(QByteArray()), expected);
    }

    void numbersSurviveTheWriter_data()
    {
        QTest::addColumn<double>("value");
        QTest::newRow("whole") << 700000000.0;
        QTest::newRow("fraction") << 700000000.123456;
        QTest::newRow("negative") << -12.75;
        QTest::newRow("tiny") << 1e-9;
        QTest::newRow("huge") << 1e300;
        // This is 2^54 + 4. Doubles are 4 apart in that range, so the value is held exactly, but a
        // neighbouring whole number may not be; the row after it is the end of the range in which
        // every whole number fits.
        QTest::newRow("beyond 2^53") << 18014398509481988.0;
        QTest::newRow("2^53") << 9007199254740992.0;
        QTest::newRow("negative zero") << -0.0;
    }

    void numbersSurviveTheWriter()
    {
        QFETCH(double, value);
        Library library;
        Conversation conversation;
        // The value goes into a required number and into an optional one, which is present here
        // even when it is zero.
        conversation.updated = value;
        conversation.duration = value;
        library.conversations.append(conversation);
        const QByteArray written = library.encode();
        // QCOMPARE on doubles allows a small relative difference, so the check after this one
        // would miss a wrong last digit. The comparison of bytes is the strict one: digits,
        // exponent and sign must be those Qt writes.
        QCOMPARE(written, QJsonDocument(library.toJson()).toJson(QJsonDocument::Indented));
        QCOMPARE(Library::decode(written).conversations.at(0).updated, value);
    }

    void nonFiniteNumbersAreNotWritten_data()
    {
        QTest::addColumn<QString>("field");
        QTest::newRow("duration") << QStringLiteral("duration");
        QTest::newRow("updated") << QStringLiteral("updated");
        QTest::newRow("trashedAt") << QStringLiteral("trashedAt");
        QTest::newRow("createdAt") << QStringLiteral("createdAt");
    }

    void nonFiniteNumbersAreNotWritten()
    {
        QFETCH(QString, field);
        Library library;
        Conversation conversation;
        // The createdAt row needs a message to put its date in.
        conversation.messages.append(ChatMessage(QStringLiteral("user"), QStringLiteral("x")));
        // Three rows use NaN and the duration row infinity, so both kinds of unwritable number are
        // covered.
        const double bad = std::numeric_limits<double>::quiet_NaN();
        if (field == QLatin1String("duration"))
            conversation.duration = std::numeric_limits<double>::infinity();
        else if (field == QLatin1String("updated"))
            conversation.updated = bad;
        else if (field == QLatin1String("trashedAt"))
            conversation.trashedAt = bad;
        else
            conversation.messages[0].createdAt = bad;
        library.conversations.append(conversation);
        // JSON has no form for NaN or infinity. A null in their place would make a file that the
        // reader refuses, at least for updated, so writing stops with an error before there are
        // any bytes to save. Both routes, encode() and toJson(), must do this.
        QVERIFY_THROWS_EXCEPTION(DecodingError, library.encode());
        QVERIFY_THROWS_EXCEPTION(DecodingError, library.toJson());
    }

    void bareConversationArray()
    {
        // The one entry point that takes an array at the top level, which Library::decode refuses.
        // In return it refuses a whole library such as base, and it is as strict about each
        // conversation: a numeric id is an error here too.
        const QByteArray array =
            R"([{"id":"c0000000-0000-4000-8000-000000000001","title":"T","messages":[],"updated":1}])";
        QCOMPARE(Library::decodeConversationArray(array).size(), 1);
        QVERIFY_THROWS_EXCEPTION(DecodingError, Library::decodeConversationArray(base));
        QVERIFY_THROWS_EXCEPTION(DecodingError, Library::decodeConversationArray("[{\"id\":1}]"));
    }
};

// Runs with a QCoreApplication, so no display is needed.
QTEST_GUILESS_MAIN(LibraryFileTest)
#include "LibraryFileTest.moc"
