// The streaming library reader beside the document reader (QJsonDocument and
// the records' fromJson): the same records, the same error sentences, and the
// files it leaves to the document reader.

#include "Tavrel/library/Library.h"
#include "Tavrel/library/LibraryReader.h"
#include "Tavrel/library/UnansweredReplies.h"
#include "tests/support/TempXdg.h"

#include <QFile>
#include <QJsonDocument>
#include <QTemporaryDir>
#include <QTest>

namespace {

// The folder is a string literal joined to the name at compile time, so the build must define
// TAVREL_LIBRARY_FIXTURES as one. A missing fixture ends the whole run with qFatal: a helper that
// returns a value cannot use QVERIFY, and an empty array would make a row fail for the wrong
// reason.
QByteArray readFixture(const char *name)
{
    QFile file(QStringLiteral(TAVREL_LIBRARY_FIXTURES "/") + QLatin1String(name));
    if (!file.open(QIODevice::ReadOnly))
        qFatal("missing fixture %s", name);
    return file.readAll();
}

// The reference the other readers are compared with. The bytes must be JSON with an object at the
// top, or the run ends; a DecodingError thrown by fromJson passes through to the caller, which
// documentError relies on.
Library throughDocument(const QByteArray &bytes)
{
    QJsonParseError error{};
    const QJsonDocument document = QJsonDocument::fromJson(bytes, &error);
    if (error.error != QJsonParseError::NoError || !document.isObject())
        qFatal("not a library document");
    return Library::fromJson(document.object());
}

// The sentence the document reader refuses the bytes with. An array at the top is answered here,
// because throughDocument would end the run on it. The bytes must still be valid JSON: broken ones
// give a null document, which is no array, and so reach that qFatal.
QString documentError(const QByteArray &bytes)
{
    if (QJsonDocument::fromJson(bytes).isArray())
        return QStringLiteral("La bibliothèque n’est pas un objet JSON.");
    try {
        throughDocument(bytes);
    } catch (const DecodingError &error) {
        return error.description();
    }
    return QStringLiteral("(accepted)");
}

// Puts the reader's three outcomes into one string: an empty optional means the bytes are left to
// the document reader, an exception gives its sentence, and anything else was accepted. The
// parentheses keep the two made-up answers apart from real sentences, so one QCOMPARE can tell all
// three.
QString readerError(const QByteArray &bytes)
{
    try {
        if (!LibraryReader::library(bytes))
            return QStringLiteral("(left to the document reader)");
    } catch (const DecodingError &error) {
        return error.description();
    }
    return QStringLiteral("(accepted)");
}

// The same bytes read from the file, mapped; `atLaunch`, as the launch reads
// them (messages left to be built). Nothing where the reader leaves them to
// the document reader.
std::optional<Library> throughMappedFile(const QByteArray &bytes, bool atLaunch = false)
{
    // The folder and its file are deleted when this function returns, while a library read as at
    // launch may still have messages to build. Those come from the mapping, whose ownership goes
    // to the reader through the shared pointer below, and not from the path.
    const QTemporaryDir folder;
    const QString path = folder.filePath(QStringLiteral("library.json"));
    // A copy, because blanks may be added to it. The caller goes on comparing against its own
    // bytes, which stay as they were.
    QByteArray content = bytes;
    // A file whose last page leaves no room past its end is not mapped:
    // blanks after the value move its end, and change nothing else.
    for (int attempt = 0; attempt < 3; ++attempt) {
        // WriteOnly empties the file first, so each attempt writes the whole content again with
        // its new length.
        QFile file(path);
        if (!folder.isValid() || !file.open(QIODevice::WriteOnly) || file.write(content) != content.size())
            qFatal("cannot write the library file");
        // Closed before mapping: QFile buffers its writes, and the mapping must see the full
        // length and the last bytes.
        file.close();
        // An empty result from open means the file could not be mapped, and leads to another
        // attempt. An empty result from the reader is an answer in itself and is returned at once;
        // mixing up the two would turn a refusal to map into a row that seems left to the document
        // reader.
        if (std::optional<MappedFile> mapped = MappedFile::open(path, qint64(1) << 30, LibraryReader::padding))
            return atLaunch ? LibraryReader::libraryAtLaunch(std::make_shared<const MappedFile>(std::move(*mapped)))
                            : LibraryReader::library(*mapped);
        // The lengths tried are the original one, then one padding more, then two paddings more.
        content.append(QByteArray(qsizetype(LibraryReader::padding), ' '));
    }
    qFatal("the library file was not mapped");
}

// Bytes that open like a raw U+FEFF, and are not one: full-width marks and
// the character just below it.
QByteArray nearMarks(int count)
{
    // One repetition is six bytes: EF BC 81 is U+FF01 and EF BB BE is U+FEFE, while the mark
    // itself is EF BB BF. The first shares one leading byte with the mark and the second shares
    // two, so a search that goes by the first bytes alone stops at them wrongly. A count of 500
    // gives 3,000 such bytes.
    return QByteArray("\xEF\xBC\x81\xEF\xBB\xBE").repeated(count);
}

// Every field of every record, texts that need escapes, numbers of each form.
const QByteArray full =
    R"({"agents":[{"id":"a0000000-0000-4000-8000-000000000001","name":"Agent \"A\"","engine":"apple",)"
    R"("instructions":"l1\nl2","orchestrator":true,"workers":["A0000000-0000-4000-8000-000000000002"]}],)"
    R"("conversations":[{"id":"c0000000-0000-4000-8000-000000000001","title":"Caf\u00e9 \ud83d\ude00 é",)"
    R"("updated":1.5e3,"archived":false,"duration":2,"memoryTitles":["x","y"],"apiModels":{"gpt":"m","claude":"o"},)"
    R"("automaticModels":{"gpt":true,"b":false},"codexSettings":{"model":"m","effort":null,"serviceTier":""},)"
    R"("documents":[{"id":"d0000000-0000-4000-8000-000000000001","name":"n","text":"t\t\u0000"}],)"
    R"("projectID":"f0000000-0000-4000-8000-000000000001","source":"s","sourceID":"i","engine":"codex",)"
    R"("failure":null,"trashedAt":-12,"agentID":"a0000000-0000-4000-8000-000000000001",)"
    R"("scheduledTaskID":"b0000000-0000-4000-8000-000000000001","pendingMacApproval":true,"providerModel":"p",)"
    R"("automaticEngine":true,"unknown":{"deep":[1,2,{"x":null}]},)"
    R"("messages":[{"id":"e0000000-0000-4000-8000-000000000001","role":"user","text":"Bonjour \\ / \/",)"
    R"("createdAt":18014398509481988},{"id":"e0000000-0000-4000-8000-000000000002","role":"assistant",)"
    R"("text":"","engine":"codex","model":"gpt","automaticModel":true,"reasoningEffort":"high",)"
    R"("routingReason":"r","createdAt":-0.0}]}],)"
    R"("projects":[{"id":"f0000000-0000-4000-8000-000000000001","name":"P","instructions":"","sourceID":"x"}]})";

// `text` with its apostrophes made quotes, for rows that put raw bytes
// between quotes.
QByteArray quoted(QByteArray text)
{
    // Raw string literals do not translate \xEF, so rows with raw bytes use ordinary literals, and
    // apostrophes spare them the escaped quotes. Every apostrophe is changed, those inside a value
    // included.
    return text.replace('\'', '"');
}

// Builds a row from `full` by changing the first place where `from` occurs, so `from` must be long
// enough to pick the right record. A `from` that is absent ends the run, since the row would
// otherwise test the unchanged library. The .replace() calls that rows chain after this one are
// QByteArray's: they change every occurrence and say nothing when there is none.
QByteArray readerChanged(const char *from, const char *to)
{
    QByteArray bytes = full;
    const qsizetype at = bytes.indexOf(from);
    if (at < 0)
        qFatal("row does not apply: %s", from);
    return bytes.replace(at, qsizetype(qstrlen(from)), to);
}

// Takes the bytes that `quoted` and concatenations produce. They go on as a C string, so `to` is
// cut at its first zero byte; a NUL inside a row has to be written as an escape.
QByteArray readerChanged(const char *from, const QByteArray &to)
{
    return readerChanged(from, to.constData());
}

// About `megabytes` of library in the shape of a long-time user's, written
// one conversation at a time so that only the bytes are ever held whole;
// `pieces` gets where each conversation lies in them.
struct LargeLibrary {
    // The complete JSON text, from the opening brace to the closing one.
    QByteArray bytes;
    // In the order of the conversations, so that index i here is conversation i of the decoded
    // library. Offsets stay right when `bytes` grows and moves, which pointers would not.
    QList<std::pair<qsizetype, qsizetype>> pieces; // offset and length
    // The projects written at the end of the text, kept as records for the final comparison.
    QList<Project> projects;
};

// Encodes one small library per conversation and keeps the inside of its array, then closes the
// text with the end of another library that holds just the projects. The result is one JSON object
// with the layout the writer gives, without a whole list of conversations in memory.
LargeLibrary largeLibrary(int megabytes)
{
    // Between them these cover multi-byte letters, a character outside the basic plane, line
    // breaks, tabs, quotes and backslashes that need escapes, and plain ASCII.
    const QString texts[] = {
        QStringLiteral("Voici une réponse « détaillée » : d’abord\n\t1. ceci ; ensuite \"cela\" "),
        QStringLiteral("Question courte ? 😀 Ünïcödé \\ chemin/vers/fichier "),
        QStringLiteral("Plain ASCII text that goes on for a while, with numbers 12345 and more. ")};
    LargeLibrary large;
    large.projects.append(Project(QStringLiteral("Projet")));
    // The product's own writer for every piece: the one conversation of a
    // library without agents or projects, cut out of its array.
    large.bytes.reserve(qsizetype(megabytes) * 1024 * 1024 * 3 / 2);
    // The opening is written by hand, and the pieces bring their own line breaks and indentation
    // along from the writer.
    large.bytes.append("{\n    \"conversations\": [\n");
    // An estimate that decides when to stop, not the length of `bytes`: it counts UTF-16 units
    // plus a flat 120 for a message's other keys. Accented letters and escapes take more bytes
    // than units, hence the larger reservation above.
    qsizetype size = 0;
    // The cast comes first so that the product is computed as qsizetype: as an int it would
    // overflow from 2048 megabytes on. For 200 the loop goes on until the estimate reaches
    // 209,715,200.
    for (int c = 0; size < qsizetype(megabytes) * 1024 * 1024; ++c) {
        Conversation conversation;
        conversation.title = QStringLiteral("Conversation %1").arg(c);
        // .125 is an eighth, exact in binary, and whole seconds added to it stay exact at this
        // size. Times can therefore be compared for equality after the trip through text.
        conversation.updated = 700000000.125 + c;
        conversation.archived = c % 3 == 0;
        if (c % 4 == 0)
            conversation.apiModels = QMap<QString, QString>{{QStringLiteral("claude"), QStringLiteral("opus")}};
        // Users and assistants alternate, and only the assistant's messages get an engine, so
        // present and absent optional keys both occur throughout.
        for (int m = 0; m < 50; ++m) {
            // The text and its length vary with both indexes. For c = 1 and m = 2 it is texts[0],
            // repeated 1 + (7 + 2) % 6 = 4 times.
            ChatMessage message(m % 2 ? QStringLiteral("assistant") : QStringLiteral("user"),
                                texts[(c + m) % 3].repeated(1 + (c * 7 + m) % 6));
            message.createdAt = conversation.updated + m;
            if (m % 2)
                message.engine = QStringLiteral("claude");
            size += message.text.utf16Size() + 120;
            conversation.messages.append(message);
        }
        Library one;
        one.conversations.append(std::move(conversation));
        const QByteArray encoded = one.encode();
        // The first '[' opens the conversations because a library without agents writes no array
        // before them. indexOf gives -1 when there is none, so `from` is then 0, which the check
        // below refuses.
        const qsizetype from = encoded.indexOf('[') + 1;
        // Searches backwards from the last "projects" key for the bracket that closes the
        // conversations. Starting from the end of the text would find the bracket of the projects'
        // own array instead.
        const qsizetype to = encoded.lastIndexOf(']', encoded.lastIndexOf("\"projects\""));
        if (from <= 0 || to < from)
            qFatal("unexpected library layout");
        if (c > 0)
            large.bytes += ',';
        // Recorded after the comma and before the append: the current size is then exactly where
        // the piece starts, and the separator stays out of it. With the comma inside, the piece
        // would not parse on its own.
        large.pieces.append({large.bytes.size(), to - from});
        large.bytes.append(encoded.constData() + from, to - from);
    }
    Library rest;
    rest.projects = large.projects;
    const QByteArray restEncoded = rest.encode();
    // What follows this key includes the closing brace of the small library, which becomes the
    // closing brace of the large one.
    const qsizetype at = restEncoded.indexOf(R"("projects":)");
    if (at < 0)
        qFatal("unexpected library layout");
    large.bytes += "],\n    " + restEncoded.mid(at);
    return large;
}

// 1,000 conversations, decoded in parts on several threads; `replaced` puts
// other JSON at some places.
QByteArray manyConversations(const QMap<int, QByteArray> &replaced)
{
    // The conversations come last, so the text ends in "]}". manyConversationsOnSeveralThreads
    // counts on this when it cuts the array out.
    QByteArray bytes = R"({"projects":[],"conversations":[)";
    for (int index = 0; index < 1000; ++index) {
        // The index padded to twelve digits makes a well-formed and distinct identifier: 42 gives
        // c0000000-0000-4000-8000-000000000042.
        const QByteArray id = "c0000000-0000-4000-8000-" + QByteArray::number(index).rightJustified(12, '0');
        QByteArray conversation = replaced.value(index, R"({"id":"ID","title":"T","updated":1,)"
                                                        R"("messages":[{"id":"ID","role":"user","text":"x"}]})");
        if (index)
            bytes += ',';
        // ID becomes the identifier, for the conversation and its message alike, then every
        // capital T gets the index: conversation 42 is titled T42. This holds for replaced JSON
        // too, so a capital T or the letters ID must not appear there for another purpose.
        bytes += conversation.replace("ID", id).replace("T", "T" + QByteArray::number(index));
    }
    return bytes + "]}";
}

// 600 conversations whose texts fill several megabytes, every one distinct,
// the projects and agents before or after them in the file.
QByteArray longConversations(bool projectsFirst)
{
    // Projects and agents form one fragment without a comma at either end, so that it can stand on
    // either side of the conversations.
    const QByteArray projects =
        R"("projects":[{"id":"a0000000-0000-4000-8000-000000000001","name":"Projet après",)"
        R"("instructions":"Toujours là"}],"agents":[{"id":"b0000000-0000-4000-8000-000000000001",)"
        R"("name":"Agent","engine":"claude","instructions":"Lu après","orchestrator":false,"workers":[]}])";
    QByteArray bytes = "{";
    if (projectsFirst)
        bytes += projects + ',';
    bytes += R"("conversations":[)";
    for (int index = 0; index < 600; ++index) {
        const QByteArray number = QByteArray::number(index);
        if (index)
            bytes += ',';
        bytes += R"({"id":"c0000000-0000-4000-8000-)" + number.rightJustified(12, '0') + R"(","title":"Titre )" +
                 number + R"(","updated":1,"messages":[)";
        // index * 4 + message numbers the messages through the whole file: the last one of
        // conversation 2 is 11, and the last of all is 2399. No two share an identifier.
        for (int message = 0; message < 4; ++message) {
            if (message)
                bytes += ',';
            // The conversation's number is in the text, so a string taken from another
            // conversation shows up as a difference. One repetition is ten bytes plus the digits
            // of the number; over 600 conversations of four messages this comes to about 12.3
            // million bytes of text.
            bytes += R"({"id":"d0000000-0000-4000-8000-)" +
                     QByteArray::number(index * 4 + message).rightJustified(12, '0') + R"(","role":"user","text":")" +
                     ("texte " + number + " é ").repeated(400) + R"("})";
        }
        bytes += "]}";
    }
    bytes += ']';
    if (!projectsFirst)
        bytes += ',' + projects;
    return bytes + '}';
}

} // namespace

// Qt Test calls the private slots in turn, and fills a slot's rows first from the slot of the same
// name ending in _data. Most slots send the same bytes through the streaming reader and the
// document reader and compare the outcomes, so expected values are seldom written out by hand.
class LibraryReaderTest : public QObject {
    Q_OBJECT

private:
    // A member, so it is set up before the first slot runs and goes away after the last one.
    TempXdg m_xdg; // L() reads the preferences

private Q_SLOTS:
    // Rows both readers must accept. A row the records refuse does not belong here: its exception
    // would leave the slot before any comparison.
    void sameRecords_data()
    {
        QTest::addColumn<QByteArray>("bytes");
        QTest::newRow("every field") << full;
        QTest::newRow("golden input") << readFixture("library-input.json");
        QTest::newRow("empty lists, no agents") << QByteArray(R"({"projects":[],"conversations":[]})");
        // Agents may be absent, as in the row above, or null. An object in their place is refused,
        // as sameErrors_data checks, and so is a library without conversations or projects.
        QTest::newRow("agents null") << QByteArray(R"({"agents":null,"conversations":[],"projects":[]})");
        QTest::newRow("escaped key names") << readerChanged(R"("title":)", R"("\u0074itle":)");
        // A key no record uses may repeat without effect. Repeated keys that are used make the
        // reader leave the file, as leftToTheDocumentReader_data shows.
        QTest::newRow("a repeated unknown key") << readerChanged(R"("unknown":)", R"("unknown":1,"unknown":)");
        QTest::newRow("padding-free buffer") << QByteArray(full.constData(), full.size());
        QTest::newRow("a message undated, another dated null")
            << readerChanged(R"(,"createdAt":-0.0)", "")
                   .replace(R"("createdAt":18014398509481988)", R"("createdAt":null)");
        // Escaped, as the writer writes it: kept by both readers.
        QTest::newRow("escaped U+FEFF opening texts and a key")
            << readerChanged(R"("title":"Caf)", R"("title":"\ufeffCaf)")
                   .replace(R"("text":"Bonjour)", R"("text":"\uFEFF\ufeffBonjour)")
                   .replace(R"({"gpt":"m")", R"({"\ufeffgpt":"\ufeffm")")
                   .replace(R"(["x","y"])", R"(["\ufeffx","y\ufeff"])")
                   .replace(R"("sourceID":"i")", R"("sourceID":"\ufeffi")")
                   .replace(R"("name":"P")", R"("name":"\ufeffP")");
        // The whole file is looked through for a raw one, which would leave
        // the escaped one to the document reader.
        QTest::newRow("escaped U+FEFF opening a title, bytes like a raw one in a text")
            << readerChanged(R"("title":"Caf)", R"("title":"\ufeffCaf)")
                   .replace("Bonjour", "Bon" + nearMarks(500) + "jour");
        // The first conversation is built at launch; the second's messages
        // are built later, on whichever thread asks, its keys read again.
        QTest::newRow("escaped U+FEFF opening an unknown key of a conversation built later")
            << readerChanged(R"("conversations":[)",
                             R"("conversations":[{"id":"c0000000-0000-4000-8000-000000000009","title":"Premier",)"
                             R"("updated":1,"messages":[]},)")
                   .replace(R"("unknown":)", R"("\ufeffunknown":)");
    }

    // Takes each row by four ways in: the bytes in memory, Library::decode, the mapped file, and
    // the mapped file as at launch.
    void sameRecords()
    {
        QFETCH(QByteArray, bytes);
        const std::optional<Library> read = LibraryReader::library(bytes);
        // Must come before the dereference below. QVERIFY leaves the slot when it fails, whereas
        // reading an empty optional is undefined behaviour.
        QVERIFY(read);
        QVERIFY(*read == throughDocument(bytes));
        QVERIFY(Library::decode(bytes) == throughDocument(bytes));
        const std::optional<Library> mapped = throughMappedFile(bytes);
        QVERIFY(mapped);
        QVERIFY(*mapped == throughDocument(bytes));
        // At launch, with the unanswered replies dropped as the launch drops them.
        const std::optional<Library> atLaunch = throughMappedFile(bytes, true);
        QVERIFY(atLaunch);
        // The launch changes the conversations it reads, so the same change is made to the
        // expected side first. The three ways in above are compared with the records as they stand
        // in the file.
        Library dropped = throughDocument(bytes);
        for (Conversation &conversation : dropped.conversations)
            UnansweredReplies::dropFrom(conversation);
        QVERIFY(*atLaunch == dropped);
        // Equality depends on how the records define it; the encoded text also shows that what
        // would be written back is identical, messages built late included.
        QCOMPARE(atLaunch->encode(), dropped.encode());
    }

    // Rows the records refuse. Each must stay valid JSON with an object or an array at the top,
    // because documentError ends the run on anything else.
    void sameErrors_data()
    {
        QTest::addColumn<QByteArray>("bytes");
        QTest::newRow("top level is an array") << QByteArray("[]");
        QTest::newRow("top level is an array of libraries") << QByteArray(R"([{"conversations":[],"projects":[]}])");
        QTest::newRow("conversations missing") << QByteArray(R"({"projects":[]})");
        QTest::newRow("conversations an object") << QByteArray(R"({"conversations":{},"projects":[]})");
        QTest::newRow("projects missing") << readerChanged(R"("projects":[)", R"("projectsOld":[)");
        // Renaming the key lets the original array continue as an unknown one, so the brackets
        // stay balanced and the one fault is the type. Several rows below use the same trick.
        QTest::newRow("agents an object") << readerChanged(R"("agents":[)", R"("agents":{},"agentsOld":[)");
        QTest::newRow("conversation is null") << readerChanged(R"("conversations":[)", R"("conversations":[null,)");
        QTest::newRow("conversation is a number") << readerChanged(R"("conversations":[)", R"("conversations":[1,)");
        QTest::newRow("id missing") << readerChanged(R"({"id":"c0000000-0000-4000-8000-000000000001",)", "{");
        // QUuid itself reads identifiers in braces, so a plain QUuid conversion would let this one
        // through; both readers must refuse it. The title in the search text picks the
        // conversation's own identifier.
        QTest::newRow("id in braces") << readerChanged("c0000000-0000-4000-8000-000000000001\",\"title",
                                                       "{c0000000-0000-4000-8000-000000000001}\",\"title");
        // The last digit becomes é, which is one character but two bytes in UTF-8: the identifier
        // still has 36 characters, but 37 bytes. Neither count may let it through.
        QTest::newRow("id not ASCII") << readerChanged("c0000000-0000-4000-8000-000000000001\",\"title",
                                                       "c0000000-0000-4000-8000-00000000000é\",\"title");
        QTest::newRow("title null") << readerChanged(R"("title":"Caf)", R"("title":null,"x":"Caf)");
        QTest::newRow("messages null") << readerChanged(R"("messages":[)", R"("messages":null,"m":[)");
        // Just the second message says assistant, so the first stays whole and the fault comes
        // after a message that was read correctly.
        QTest::newRow("second message without role") << readerChanged(R"("role":"assistant",)", "");
        QTest::newRow("createdAt a string") << readerChanged(R"("createdAt":-0.0)", R"("createdAt":"0")");
        QTest::newRow("a message id not a UUID") << readerChanged("e0000000-0000-4000-8000-000000000002", "e0");
        QTest::newRow("a message text a number") << readerChanged(R"("text":"",)", R"("text":0,)");
        QTest::newRow("a message engine a number")
            << readerChanged(R"("engine":"codex","model")", R"("engine":1,"model")");
        QTest::newRow("a message automaticModel a string")
            << readerChanged(R"("automaticModel":true)", R"("automaticModel":"true")");
        QTest::newRow("a message routingReason an array")
            << readerChanged(R"("routingReason":"r")", R"("routingReason":[])");
        QTest::newRow("a message is null") << readerChanged(R"("messages":[)", R"("messages":[null,)");
        QTest::newRow("updated a boolean") << readerChanged(R"("updated":1.5e3)", R"("updated":true)");
        QTest::newRow("updated missing") << readerChanged(R"("updated":1.5e3,)", "");
        QTest::newRow("updated null") << readerChanged(R"("updated":1.5e3)", R"("updated":null)");
        QTest::newRow("createdAt an object") << readerChanged(R"("createdAt":-0.0)", R"("createdAt":{})");
        QTest::newRow("duration an array") << readerChanged(R"("duration":2)", R"("duration":[2])");
        // With two faults in one record, both readers must name the same one, whatever order the
        // keys have in the file.
        QTest::newRow("updated and title both bad") << readerChanged(R"("updated":1.5e3)", R"("updated":true)")
                                                           .replace(R"("title":"Caf)", R"("title":1,"y":"Caf)");
        QTest::newRow("memoryTitles holds null") << readerChanged(R"(["x","y"])", R"(["x",null])");
        // QJsonObject goes through its keys sorted, so it meets `claude` before `gpt`, while a
        // reader that streams meets `gpt` first. The sentence must be the same all the same.
        QTest::newRow("apiModels two bad values")
            << readerChanged(R"({"gpt":"m","claude":"o"})", R"({"gpt":1,"claude":2})");
        QTest::newRow("automaticModels a bad value") << readerChanged(R"("b":false)", R"("b":"false")");
        QTest::newRow("codexSettings an array")
            << readerChanged(R"({"model":"m","effort":null,"serviceTier":""})", "[]");
        QTest::newRow("codexSettings model a number")
            << readerChanged(R"("model":"m","effort")", R"("model":3,"effort")");
        QTest::newRow("document without text") << readerChanged(R"(,"text":"t\t\u0000")", "");
        QTest::newRow("documents an object") << readerChanged(R"("documents":[)", R"("documents":{},"documentsOld":[)");
        QTest::newRow("worker null") << readerChanged(R"(["A0000000-0000-4000-8000-000000000002"])", "[null]");
        QTest::newRow("worker a number") << readerChanged(R"(["A0000000-0000-4000-8000-000000000002"])", "[5]");
        QTest::newRow("workers missing") << readerChanged(R"(,"workers":["A0000000-0000-4000-8000-000000000002"])", "");
        QTest::newRow("orchestrator null") << readerChanged(R"("orchestrator":true)", R"("orchestrator":null)");
        QTest::newRow("project without name") << readerChanged(R"("name":"P",)", "");
        QTest::newRow("trashedAt a string") << readerChanged(R"("trashedAt":-12)", R"("trashedAt":"-12")");
        QTest::newRow("automaticEngine a number")
            << readerChanged(R"("automaticEngine":true)", R"("automaticEngine":1)");
    }

    // Gets the sentence from the document reader first, then asks the same of the reader on the
    // bytes in memory and on the mapped file as at launch.
    void sameErrors()
    {
        QFETCH(QByteArray, bytes);
        const QString expected = documentError(bytes);
        // Without this, a row that both readers accept would pass as two equal answers and test
        // nothing.
        QVERIFY2(expected != QStringLiteral("(accepted)"), "the row must be refused");
        QCOMPARE(readerError(bytes), expected);
        // The launch checks the messages it leaves to be built.
        QString atLaunch = QStringLiteral("(accepted)");
        // The fault must show in this call. One put off until the messages are built would leave
        // "(accepted)" here and fail the comparison.
        try {
            if (!throughMappedFile(bytes, true))
                atLaunch = QStringLiteral("(left to the document reader)");
        } catch (const DecodingError &error) {
            atLaunch = error.description();
        }
        QCOMPARE(atLaunch, expected);
    }

    // Rows the reader must answer with an empty optional, neither records nor an error: broken
    // JSON, a top level that is neither object nor array, repeated keys, and raw U+FEFF marks.
    void leftToTheDocumentReader_data()
    {
        QTest::addColumn<QByteArray>("bytes");
        QTest::newRow("not JSON") << QByteArray("{conversations: []}");
        QTest::newRow("truncated") << full.left(full.size() - 1);
        // The bytes FF and FE never occur in UTF-8, so the text cannot be decoded even though the
        // quotes and brackets around it are in order.
        QTest::newRow("invalid UTF-8") << readerChanged("Bonjour", "Bon\xff\xfejour");
        QTest::newRow("top level is a string") << QByteArray("\"library\"");
        QTest::newRow("a second value after the library") << full + " {}";
        QTest::newRow("a closing brace too many") << full + "}";
        QTest::newRow("a conversation not closed") << readerChanged(R"(}]}],)", R"(}]],)");
        QTest::newRow("a record key given twice") << readerChanged(R"("title":)", R"("title":"A","title":)");
        // QJsonDocument keeps the last value of a repeated key, so it sees "m" and accepts the
        // map. A reader that judged the first value, the number 1, would report an error for a
        // library that is valid.
        QTest::newRow("a map key given twice") << readerChanged(R"({"gpt":"m",)", R"({"gpt":1,"gpt":"m",)");
        QTest::newRow("a library key given twice") << readerChanged(R"("projects":[)", R"("projects":5,"projects":[)");
        // A raw U+FEFF opening a text is dropped by the document reader, an
        // escaped one kept; the direct reader sees both as the same bytes.
        const QByteArray mark = "\xEF\xBB\xBF";
        QTest::newRow("raw U+FEFF opening a title")
            << readerChanged(R"("title":"Caf)", quoted("'title':'" + mark + "Caf"));
        QTest::newRow("raw U+FEFF opening a text")
            << readerChanged(R"("text":"Bonjour)", quoted("'text':'" + mark + "Bonjour"));
        QTest::newRow("raw U+FEFF opening an identifier")
            << readerChanged(R"("id":"c0000000)", quoted("'id':'" + mark + "c0000000"));
        // With the mark dropped, this key is a second `title`, so the document reader sees a
        // repeated key where the bytes show two different ones.
        QTest::newRow("raw U+FEFF opening a key")
            << readerChanged(R"("title":)", quoted("'" + mark + "title':'A','title':"));
        // The raw mark opens nothing here. Together with an escaped one that opens a title, its
        // presence anywhere in the file is enough for the reader to leave it.
        QTest::newRow("raw U+FEFF inside a text, an escaped one opening a title")
            << readerChanged(R"("title":"Caf)", R"("title":"\ufeffCaf)").replace("Bonjour", "Bon" + mark + "jour");
        // The real mark follows 3,000 bytes that resemble it, so the search must go on past near
        // matches and still find it. The row without the mark, in sameRecords_data, must be read
        // directly.
        QTest::newRow("raw U+FEFF after bytes like it, an escaped one opening a title")
            << readerChanged(R"("title":"Caf)", R"("title":"\ufeffCaf)")
                   .replace("Bonjour", "Bon" + nearMarks(500) + mark + "jour");
    }

    // Checks two things: that the reader declines the bytes, and that Library::decode nevertheless
    // ends as the document reader does, with records or with an error.
    void leftToTheDocumentReader()
    {
        QFETCH(QByteArray, bytes);
        QCOMPARE(readerError(bytes), QStringLiteral("(left to the document reader)"));
        QVERIFY(!throughMappedFile(bytes, true));
        if (QJsonDocument::fromJson(bytes).isObject())
            QVERIFY(!throughMappedFile(bytes));
        // The whole decode still answers, as the document reader does.
        QString viaDecode;
        // Each string holds either the library encoded again or the error sentence, so one
        // comparison covers success and failure.
        QString viaDocument;
        try {
            viaDecode = QString::fromUtf8(Library::decode(bytes).encode());
        } catch (const DecodingError &error) {
            viaDecode = error.description();
        }
        QJsonParseError parseError{};
        const QJsonDocument document = QJsonDocument::fromJson(bytes, &parseError);
        // With no object to hand to Library::fromJson there is no reference outcome, so only the
        // opening words of the message are checked.
        if (parseError.error != QJsonParseError::NoError || !document.isObject()) {
            QVERIFY(viaDecode.startsWith(QStringLiteral("Le fichier n’est pas un JSON valide")) ||
                    viaDecode.startsWith(QStringLiteral("La bibliothèque")));
        } else {
            try {
                viaDocument = QString::fromUtf8(Library::fromJson(document.object()).encode());
            } catch (const DecodingError &error) {
                viaDocument = error.description();
            }
            QCOMPARE(viaDecode, viaDocument);
        }
    }

    // A number too small for a double is valid JSON: both readers read it
    // as zero. The document reader is made to read the bytes by a key given
    // twice, which the direct reader leaves to it.
    void underflowingNumbersReadAsZero_data()
    {
        // `from` in the full library is replaced by `to`, the tiny number. `readAs` is the same
        // place with the value a double takes, written in a form that does not underflow.
        QTest::addColumn<QByteArray>("from");
        QTest::addColumn<QByteArray>("to");
        QTest::addColumn<QByteArray>("readAs");
        QTest::newRow("1e-400") << QByteArray(R"("updated":1.5e3)") << QByteArray(R"("updated":1e-400)")
                                << QByteArray(R"("updated":0)");
        // The sign is lost in the expected value, which is plain 0; as doubles, -0.0 and 0 compare
        // equal.
        QTest::newRow("-1e-400") << QByteArray(R"("createdAt":-0.0)") << QByteArray(R"("createdAt":-1E-400)")
                                 << QByteArray(R"("createdAt":0)");
        // The smallest double is about 4.94e-324 and half of it about 2.47e-324. 2e-324 lies below
        // that half and rounds to zero; 3e-324, in the last row, lies above it and rounds up to
        // the smallest double.
        QTest::newRow("2e-324, half the smallest double")
            << QByteArray(R"("duration":2)") << QByteArray(R"("duration":2e-324)") << QByteArray(R"("duration":0)");
        // No exponent at all: the 1 stands in the 401st decimal place, so the size of the number
        // comes from counting digits.
        QTest::newRow("400 zeros") << QByteArray(R"("trashedAt":-12)")
                                   << "\"trashedAt\":0." + QByteArray(400, '0') + "1" << QByteArray(R"("trashedAt":0)");
        // The exponent does not fit a 64-bit integer, so one that wrapped round while being read
        // could make the number large or invalid. No record keeps the value; the file just has to
        // be accepted.
        QTest::newRow("exponent past 64 bits, in an unknown key")
            << QByteArray("[1,2,{") << QByteArray("[10.5e-99999999999999999999999,2,{") << QByteArray("[0,2,{");
        QTest::newRow("3e-324, the smallest double")
            << QByteArray(R"("duration":2)") << QByteArray(R"("duration":3e-324)")
            << QByteArray(R"("duration":4.9406564584124654e-324)");
    }

    // The expected library is made from `readAs`, so the reference never depends on how the
    // document reader treats an underflow; that treatment is checked separately, through `twice`.
    void underflowingNumbersReadAsZero()
    {
        QFETCH(QByteArray, from);
        QFETCH(QByteArray, to);
        QFETCH(QByteArray, readAs);
        const QByteArray bytes = readerChanged(from.constData(), to.constData());
        const Library expected = throughDocument(readerChanged(from.constData(), readAs.constData()));
        const std::optional<Library> direct = LibraryReader::library(bytes);
        QVERIFY(direct);
        QVERIFY(*direct == expected);
        QVERIFY(Library::decode(bytes) == expected);
        // Puts a second title before the real one. The last value counts, so the records stay the
        // same while the direct reader declines the file.
        const auto twice = [](QByteArray text) { return text.replace(R"("title":)", R"("title":"A","title":)"); };
        QVERIFY(!LibraryReader::library(twice(bytes)));
        QVERIFY(Library::decode(twice(bytes)) ==
                throughDocument(twice(readerChanged(from.constData(), readAs.constData()))));
        // A bare array of conversations is read the same way.
        const QByteArray array = "[" + bytes.mid(bytes.indexOf("[{\"id\":\"c0") + 1);
        // Cuts just before the bracket that closes the conversations and puts the bracket back.
        // The sizes below show that both forms are accepted, the one with the repeated key by way
        // of the document reader.
        const QByteArray conversations = array.left(array.indexOf(R"(],"projects")")) + "]";
        QCOMPARE(Library::decodeConversationArray(conversations).size(), 1);
        QCOMPARE(Library::decodeConversationArray(twice(conversations)).size(), 1);
    }

    // The launch leaves messages to be built from the file it read. A save
    // replaces the file whole meanwhile: they are built as they were read.
    void launchMessagesBuiltAfterTheFileIsReplaced()
    {
        const QTemporaryDir folder;
        const QString path = folder.filePath(QStringLiteral("library.json"));
        // Not const: blanks may be added until the file can be mapped. At the end of the loop it
        // equals the file's content, which the last comparison needs.
        QByteArray bytes = manyConversations({});
        std::shared_ptr<const MappedFile> file;
        // One blank more on each turn moves the end of the file along until the last page leaves
        // enough room.
        while (!file) {
            QFile written(path);
            QVERIFY(written.open(QIODevice::WriteOnly) && written.write(bytes) == bytes.size());
            written.close();
            if (std::optional<MappedFile> opened = MappedFile::open(path, qint64(1) << 30, LibraryReader::padding))
                file = std::make_shared<const MappedFile>(std::move(*opened));
            else
                bytes.append(' ');
        }
        std::optional<Library> read = LibraryReader::libraryAtLaunch(file);
        // Gives up the test's own hold on the mapping. From here on only the library can keep it
        // alive, which is the thing under test.
        file.reset();
        QVERIFY(read);
        // Makes sure there is something left to build. If the last messages were already there,
        // replacing the file could not affect them.
        QVERIFY(read->conversations.last().messages.isPending());

        // Written under another name and moved into place, so the file that was mapped is never
        // written to. Writing into it would change the bytes under the mapping.
        QFile replacement(path + QStringLiteral(".new"));
        QVERIFY(replacement.open(QIODevice::WriteOnly));
        // Differs from the first file in two ways: the last conversation has no messages, and
        // every text x elsewhere becomes another word. Anything built from the new file therefore
        // shows.
        replacement.write(manyConversations({{999, QByteArray(R"({"id":"ID","title":"Autre","updated":2,"messages":[]})")}})
                              .replace("\"x\"", "\"remplacé\""));
        replacement.close();
        // QFile::rename does not overwrite an existing file, so the old one has to be removed
        // first.
        QVERIFY(QFile::remove(path) && QFile::rename(replacement.fileName(), path));

        // The messages are asked for only now, after the replacement. Built from the new file
        // there would be none.
        QCOMPARE(read->conversations.last().messages.size(), 1);
        QCOMPARE(read->conversations.last().messages.first().text.toString(), QStringLiteral("x"));
        // Builds what is still pending and compares the whole library. Blanks at the end of
        // `bytes` do not disturb the document reader.
        QVERIFY(*read == throughDocument(bytes));
    }

    void manyConversationsOnSeveralThreads_data()
    {
        // The replaced conversations have different kinds of fault, hence different sentences, so
        // the comparison tells which one was reported.
        const QByteArray noId = R"({"title":"T","updated":1,"messages":[]})";
        const QByteArray nullTitle = R"({"id":"ID","title":null,"updated":1,"messages":[]})";
        const QByteArray twice = R"({"id":"ID","title":"A","title":"B","updated":1,"messages":[]})";
        QTest::addColumn<QByteArray>("bytes");
        QTest::addColumn<QString>("expected"); // "records", "error" or "left"
        QTest::newRow("no fault") << manyConversations({}) << "records";
        QTest::newRow("a fault at the end") << manyConversations({{999, noId}}) << "error";
        // QMap sorts by index, so the order written here does not matter: conversation 100,
        // without an identifier, comes first in the file, and its error must win over the null
        // title at 700.
        QTest::newRow("faults in two parts, the later first")
            << manyConversations({{700, nullTitle}, {100, noId}}) << "error";
        // 130 and 131 are neighbours; the null title at 130 must be reported and not the null
        // conversation after it.
        QTest::newRow("two faults in one part")
            << manyConversations({{131, QByteArray("null")}, {130, nullTitle}}) << "error";
        QTest::newRow("a fault in the first part") << manyConversations({{0, QByteArray("5")}, {900, noId}}) << "error";
        // The first trouble in file order decides. The repeated key at 300 leaves the file to the
        // document reader before the missing identifier at 900 counts; in the next row the fault
        // at 200 comes before the repeated key at 600 and is reported.
        QTest::newRow("a key given twice before a fault") << manyConversations({{300, twice}, {900, noId}}) << "left";
        QTest::newRow("a fault before a key given twice")
            << manyConversations({{200, nullTitle}, {600, twice}}) << "error";
        // Bytes that are not JSON leave the whole file to the document
        // reader, which words the syntax error, whatever lies before them.
        QTest::newRow("a fault before a conversation that is not JSON")
            << manyConversations({{100, nullTitle}, {800, QByteArray(R"({"id":"ID","updated":1e})")}}) << "left";
        // The missing brace is in the very last conversation, so the parts before it may already
        // have been read in full when it is met.
        QTest::newRow("an unclosed conversation in the last part")
            << manyConversations({{999, QByteArray(R"({"id":"ID","title":"T","updated":1,"messages":[])")}})
            << "left";
    }

    // The first fault in file order is the one reported, whichever part
    // ends first.
    void manyConversationsOnSeveralThreads()
    {
        // `expected` names the kind of outcome only; the records and the sentences themselves come
        // from the document reader.
        QFETCH(QByteArray, bytes);
        QFETCH(QString, expected);
        if (expected == QLatin1String("records")) {
            const std::optional<Library> read = LibraryReader::library(bytes);
            QVERIFY(read);
            QCOMPARE(read->conversations.size(), 1000);
            QVERIFY(*read == throughDocument(bytes));
        } else if (expected == QLatin1String("error")) {
            QCOMPARE(readerError(bytes), documentError(bytes));
            // Guards against a row marked "error" that both readers accept, which the comparison
            // above would let pass.
            QVERIFY(documentError(bytes) != QStringLiteral("(accepted)"));
        } else {
            QCOMPARE(readerError(bytes), QStringLiteral("(left to the document reader)"));
        }
        // The launch's read meets the same fault, or the same records with
        // their messages left to be built.
        QString atLaunch = QStringLiteral("(left to the document reader)");
        try {
            if (const std::optional<Library> read = throughMappedFile(bytes, true)) {
                QCOMPARE(read->conversations.size(), 1000);
                QVERIFY(*read == throughDocument(bytes));
                atLaunch = QStringLiteral("records");
            }
        } catch (const DecodingError &error) {
            atLaunch = error.description();
        }
        if (expected == QLatin1String("records"))
            QCOMPARE(atLaunch, QStringLiteral("records"));
        else if (expected == QLatin1String("error"))
            QCOMPARE(atLaunch, documentError(bytes));
        else
            QCOMPARE(atLaunch, QStringLiteral("(left to the document reader)"));
        // Broken JSON stops here, since an array cut out of it would be broken too. The row with a
        // repeated key is valid JSON and goes on.
        if (expected == QLatin1String("left") && !QJsonDocument::fromJson(bytes).isObject())
            return;
        QByteArray array = bytes.mid(bytes.indexOf('[', bytes.indexOf("conversations")));
        // Takes off the library's closing brace, which leaves the array alone because the
        // conversations are the last key.
        array.chop(1);
        QString viaArray;
        try {
            viaArray = QString::number(Library::decodeConversationArray(array).size());
        } catch (const DecodingError &error) {
            viaArray = error.description();
        }
        QString viaLibrary;
        try {
            viaLibrary = QString::number(Library::decode(bytes).conversations.size());
        } catch (const DecodingError &error) {
            viaLibrary = error.description();
        }
        // Both strings hold a count or an error sentence. A bare array must give the same one as
        // the library around it, with faults worded alike.
        QCOMPARE(viaArray, viaLibrary);
    }

    // The strings of the projects and agents lie after or before those of the conversations.
    // Giving back the memory of built conversations must leave them intact in both orders.
    void firstDecodeGivesBackItsBuiltStrings_data()
    {
        QTest::addColumn<bool>("projectsFirst");
        QTest::newRow("projects after the conversations") << false;
        QTest::newRow("projects before the conversations") << true;
    }

    // A first decode gives the parser's pages back as the conversations are
    // built; the records are the same, and so are those of a second decode
    // with the same parser.
    void firstDecodeGivesBackItsBuiltStrings()
    {
        QFETCH(bool, projectsFirst);
        const QByteArray bytes = longConversations(projectsFirst);
        // Checks that the file is large enough for memory to be given back along the way; the
        // texts alone come to about 12.3 million bytes.
        QVERIFY(bytes.size() > 10 * 1000 * 1000);
        const Library expected = throughDocument(bytes);
        QCOMPARE(expected.conversations.size(), 600);
        QCOMPARE(expected.projects.size(), 1);
        // Makes the first turn of the loop a first decode even when earlier slots have used the
        // reader. Nothing is released between the turns, so the second one finds the parser
        // already there.
        LibraryReader::releaseMemory();
        for (int decode = 0; decode < 2; ++decode) {
            const std::optional<Library> read = LibraryReader::library(bytes);
            QVERIFY(read);
            QVERIFY(*read == expected);
        }
        QByteArray array = bytes.mid(bytes.indexOf('[', bytes.indexOf("conversations")));
        // Between conversations the text reads "]},{", so the first "]}]" is the end of the last
        // conversation followed by the end of the array. Projects and agents that come after are
        // cut off with the rest.
        array.truncate(array.indexOf("]}]") + 3);
        // The array has its own way into the reader, so it too is tried as a first decode.
        LibraryReader::releaseMemory();
        const std::optional<QList<Conversation>> conversations = LibraryReader::conversations(array);
        QVERIFY(conversations);
        QVERIFY(*conversations == expected.conversations);
        LibraryReader::releaseMemory();
    }

    // The bare array as the input. An object at the top is an error of its own and throws, while a
    // lone number is left to the document reader with an empty optional.
    void conversationArray()
    {
        const QByteArray array =
            R"([{"id":"c0000000-0000-4000-8000-000000000001","title":"T","updated":1,"messages":[]}])";
        const std::optional<QList<Conversation>> read = LibraryReader::conversations(array);
        QVERIFY(read);
        QCOMPARE(read->size(), 1);
        QCOMPARE(read->first().title, QStringLiteral("T"));
        QVERIFY_THROWS_EXCEPTION(DecodingError, LibraryReader::conversations(QByteArray(R"({"a":1})")));
        QVERIFY(!LibraryReader::conversations(QByteArray("5")));
    }

    // About 200 MB: run with the "large" label, skipped with -LE large. The
    // whole file goes through the streaming reader; each conversation is
    // then checked against the document reader's decode of its own bytes, so
    // the test never holds two whole libraries of records (a small CI
    // machine runs it under the sanitizers).
    void largeLibraryMatchesTheDocumentReader()
    {
        // A variable that is set but empty counts as not set, so the slot is skipped then as well.
        if (qEnvironmentVariableIsEmpty("TAVREL_LARGE_TESTS"))
            QSKIP("set TAVREL_LARGE_TESTS=1 (ctest -L large does)");
        const LargeLibrary large = largeLibrary(200);
        // largeLibrary stops on an estimate, so the real size is checked here.
        QVERIFY(large.bytes.size() > 200 * 1000 * 1000);
        const Library read = Library::decode(large.bytes);
        // Gives back the parser's memory before the pieces are parsed one by one, to keep the peak
        // low.
        LibraryReader::releaseMemory();
        // Must hold before the loop, which uses one index for both lists.
        QCOMPARE(read.conversations.size(), large.pieces.size());
        for (qsizetype i = 0; i < read.conversations.size(); ++i) {
            // The piece is parsed without being copied: fromRawData points into large.bytes, which
            // must stay alive and unchanged while the document is read.
            const auto [offset, length] = large.pieces.at(i);
            QJsonParseError error{};
            const QJsonDocument piece =
                QJsonDocument::fromJson(QByteArray::fromRawData(large.bytes.constData() + offset, length), &error);
            QCOMPARE(error.error, QJsonParseError::NoError);
            if (!(read.conversations.at(i) == Conversation::fromJson(piece.object())))
                QFAIL(qPrintable(QStringLiteral("conversation %1 differs").arg(i)));
        }
        QCOMPARE(read.projects, large.projects);
        // The text has no agents key, and the decoded library must keep that as absent and not as
        // an empty list.
        QVERIFY(!read.agents);
    }
};

// Runs on QCoreApplication, so no display is needed. The class is declared in a source file, which
// is why the moc output has to be included after it.
QTEST_GUILESS_MAIN(LibraryReaderTest)
#include "LibraryReaderTest.moc"
