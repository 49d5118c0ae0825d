/*
 * Feeds chat exports to the importer as JSON bytes, plain files and ZIP archives, and compares the
 * conversations, projects and documents that come out, or the error text, with what is expected.
 * Two readings are held to the same answer: ExportReader::decode followed by
 * ExportArchive::fromJson, and ExportReader::archive, which goes from bytes to archive in one
 * call. Helpers flatten an outcome, success or failure, into one string that a table row can
 * state. Tests that need a file write and close it first, then pass its path to a BridgeJob,
 * through runJob for the encoded reply or readExport for the archive. The language is shared
 * state, set to French before the first test, so a test that changes it has to put it back.
 */
#include "CodexTestSupport.h"

#include "Tavrel/transfer/ExportReader.h"
#include "tests/support/TempXdg.h"

#include "Tavrel/platform/AppLanguage.h"
#include "Tavrel/library/DecodingError.h"
#include "Tavrel/platform/Async.h"

#include <QTest>

#include <variant>

#include <fcntl.h>
#include <unistd.h>
#include <zip.h>

namespace {

// A small conversation tree with a fork: n2 and n3 both hang from n1, and current_node picks n2.
// The branch read is therefore n0, n1, n2, where n0 has no message, and n3 must not show up. The
// object among the parts of n2 stands for content that is not text.
const QByteArray chatExport = R"([{"id":"c1","title":"Chat","current_node":"n2","mapping":{
  "n0":{"children":["n1"]},
  "n1":{"parent":"n0","message":{"author":{"role":"user"},"content":{"parts":["Bonjour"]}}},
  "n2":{"parent":"n1","message":{"author":{"role":"assistant"},"content":{"parts":["Salut",{"x":1},"!"]}}},
  "n3":{"parent":"n1","message":{"author":{"role":"assistant"},"content":{"parts":["autre branche"]}}}}}])";

// Writes a ZIP archive with libzip, entries in the order given.
void writeZip(const QString &path, const QList<std::pair<QByteArray, QByteArray>> &entries)
{
    // The QtTest macros below leave the function with a bare return, so a helper that uses them
    // has to return void.
    int error = 0;
    // ZIP_TRUNCATE drops whatever an archive at this path already held, so the result has just the
    // entries given.
    zip_t *archive = zip_open(QFile::encodeName(path).constData(), ZIP_CREATE | ZIP_TRUNCATE, &error);
    QVERIFY(archive);
    for (const auto &[name, content] : entries) {
        // libzip frees the copy once written; an empty entry has none to free.
        void *copy = nullptr;
        if (!content.isEmpty()) {
            // libzip releases this buffer with free(), so it has to come from malloc and not from
            // new or a QByteArray.
            copy = ::malloc(size_t(content.size()));
            ::memcpy(copy, content.constData(), size_t(content.size()));
        }
        // The final 1 hands the buffer over to libzip. With 0 the caller would keep it and would
        // have to free it after zip_close.
        zip_source_t *source = zip_source_buffer(archive, copy, zip_uint64_t(content.size()), 1);
        // Once added, the source belongs to the archive and must not be freed here. The call
        // returns the index of the new entry, so 0 is a success and a negative value a failure.
        QVERIFY(zip_file_add(archive, name.constData(), source, ZIP_FL_ENC_UTF_8) >= 0);
    }
    // libzip reads the sources and writes the file at this point, not when entries are added, so
    // the archive can't be opened by a test before this returns 0.
    QCOMPARE(zip_close(archive), 0);
}

// Runs the "export" operation on a path with a job of its own, so that no state such as a
// cancellation passes from one call to the next. Tests that need a job in a given state call
// runJob themselves.
JobRun exportOf(const QString &path, BridgeOptions options = {})
{
    BridgeJob job(options);
    return runJob(job, {{QStringLiteral("op"), QStringLiteral("export")}, {QStringLiteral("path"), path}});
}

// An archive, or the kind and text of the failure.
using ArchiveOutcome = std::variant<ExportArchive, QString>;

// Runs a reading and turns its two known exceptions into text. The prefix keeps the kind of
// exception in the comparison: the same sentence thrown as the other type gives a different
// outcome. An exception of another type is not caught and reaches the test.
template <typename Read> ArchiveOutcome outcomeOf(Read read)
{
    try {
        return read();
    } catch (const BridgeError &error) {
        return QStringLiteral("BridgeError: ") + error.message();
    } catch (const DecodingError &error) {
        return QStringLiteral("DecodingError: ") + error.description();
    }
}

// Flattens an outcome into one line: source, then id/title/project/messages/document count for
// each chat, then the project count. One chat "f" titled "t" with a single user message "x" gives
// "Tavrel f/t/-/user:x/-1 projects 0". A dash marks an absent source or project, and a failure is
// returned as it stands.
QString describedOutcome(const ArchiveOutcome &outcome)
{
    if (const QString *failure = std::get_if<QString>(&outcome))
        return *failure;
    const ExportArchive &archive = std::get<ExportArchive>(outcome);
    QStringList chats;
    for (const ExportArchive::Chat &chat : archive.conversations) {
        QStringList messages;
        for (const CodexRead::Message &message : chat.messages)
            messages << message.role + QLatin1Char(':') + message.text;
        // The document count is -1 when the chat has no list at all and 0 when the list is empty,
        // so a reading that mixes up the two is noticed.
        chats << chat.id + QLatin1Char('/') + chat.title + QLatin1Char('/') +
                     chat.projectID.value_or(QStringLiteral("-")) + QLatin1Char('/') + messages.join(QLatin1Char('|')) +
                     QLatin1Char('/') + QString::number(chat.documents ? chat.documents->size() : -1);
    }
    return archive.source.value_or(QStringLiteral("-")) + QLatin1Char(' ') + chats.join(QStringLiteral(" ; ")) +
           QStringLiteral(" projects ") + QString::number(archive.projects ? archive.projects->size() : -1);
}

// The outcome with the names of the documents, and the texts' code units
// where they are not printable.
QString withDocuments(const ArchiveOutcome &outcome)
{
    QString described = describedOutcome(outcome);
    if (const ExportArchive *archive = std::get_if<ExportArchive>(&outcome)) {
        for (const ExportArchive::Chat &chat : archive->conversations) {
            // A chat without a list adds nothing here. value_or returns a temporary list, which
            // the range-based for keeps alive until the loop ends.
            for (const TavrelDocument &document : chat.documents.value_or(QList<TavrelDocument>()))
                described += QStringLiteral(" document ") + document.name;
        }
    }
    QString shown;
    // The loop goes over UTF-16 code units, not characters, so U+1F600 is shown as the two halves
    // <d83d><de00> and a lone surrogate stays visible.
    for (const QChar c : described) {
        // Codes 0x20 to 0x7E are kept and the rest become four hexadecimal digits, zero-padded: a
        // tab gives <0009> and é gives <00e9>.
        if (c.unicode() < 0x20 || c.unicode() >= 0x7F)
            shown += QStringLiteral("<%1>").arg(c.unicode(), 4, 16, QLatin1Char('0'));
        else
            shown += c;
    }
    return shown;
}

// A conversation holding a value nested `depth` arrays deep.
QByteArray nested(int depth)
{
    // The enclosing array and object add two levels, so nested(1010) is 1012 levels deep at its
    // innermost point. The message comes after the deep value, so finding "deep" shows that the
    // reader got past it.
    return "[{\"x\":" + QByteArray(depth, '[') + QByteArray(depth, ']') +
           ",\"messages\":[{\"role\":\"user\",\"text\":\"deep\"}]}]";
}

// Fetches the text of the first message of the first conversation. In Qt, first() on an empty
// array gives an undefined value and the conversions after it give empty ones, so a missing piece
// ends as an empty string, which then fails the comparison.
QString firstText(const QJsonObject &archive)
{
    return archive.value(QStringLiteral("conversations"))
        .toArray()
        .first()
        .toObject()
        .value(QStringLiteral("messages"))
        .toArray()
        .first()
        .toObject()
        .value(QStringLiteral("text"))
        .toString();
}

} // namespace

// Qt Test runs the private slots in the order of declaration. A slot whose name ends in _data
// fills a table, and the slot of the same name without that ending runs once for each row.
class ExportTest : public QObject {
    Q_OBJECT

private Q_SLOTS:
    // The messages compared are the French keys.
    void initTestCase() { AppLanguage::setPreferredLanguagesForTesting(QStringList{QStringLiteral("fr")}); }

    // Checks that the walk from current_node up through the parents comes out oldest message
    // first, and that the sibling branch is left out.
    void chatGptBranchEndingAtTheCurrentNode()
    {
        const QJsonObject archive = ExportReader::decode(chatExport);
        QCOMPARE(archive.value(QStringLiteral("source")).toString(), QStringLiteral("ChatGPT"));
        const QJsonObject chat = archive.value(QStringLiteral("conversations")).toArray().first().toObject();
        // The assistant's parts are "Salut", an object and "!". The object is dropped and the two
        // texts left are joined by a line break, hence "Salut\n!".
        QCOMPARE(chat.value(QStringLiteral("messages")).toArray(),
                 (QJsonArray{QJsonObject{{QStringLiteral("role"), QStringLiteral("user")},
                                         {QStringLiteral("text"), QStringLiteral("Bonjour")}},
                             QJsonObject{{QStringLiteral("role"), QStringLiteral("assistant")},
                                         {QStringLiteral("text"), QStringLiteral("Salut\n!")}}}));
    }

    void decoding_data()
    {
        QTest::addColumn<QByteArray>("input");
        QTest::addColumn<QString>("expected"); // compact JSON of the conversations, or the error
        // With no current_node the branch ends at the leaf with the latest create_time, here 5
        // against 1. The conversation also lacks an id and a title, so it gets its position in the
        // input, export-0, and the French default title.
        QTest::newRow("newest leaf without current node")
            << QByteArray(
                   R"([{"mapping":{"a":{"message":{"author":{"role":"user"},"create_time":1,"content":{"parts":["old"]}}},
                                           "b":{"message":{"author":{"role":"user"},"create_time":5,"content":{"parts":["new"]}}}}}])")
            << R"([{"id":"export-0","messages":[{"role":"user","text":"new"}],"title":"Conversation importée"}])";
        // a and b name each other as parent. The walk goes from a to b and must stop there instead
        // of returning to a, or it would not end. The system message of b is left out of the
        // result.
        QTest::newRow("cycle stops the walk") << QByteArray(R"([{"id":"x","title":"t","current_node":"a","mapping":{
                    "a":{"parent":"b","message":{"author":{"role":"user"},"content":{"parts":["A"]}}},
                    "b":{"parent":"a","message":{"author":{"role":"system"},"content":{"parts":["S"]}}}}}])")
                                              << R"([{"id":"x","messages":[{"role":"user","text":"A"}],"title":"t"}])";
        // A "text" that is present but null is not replaced by "content": the first message is
        // dropped while the second, which has no "text", uses its "content". The tool message is
        // dropped too. The empty conversation is skipped but keeps its number, so the next one is
        // export-2. A projectID of the wrong type does not give way to project_id, so no project
        // is set.
        QTest::newRow("flat text and content")
            << QByteArray(R"({"conversations":[{"title":null,"messages":[{"role":"user","text":null,"content":"no"},
                    {"role":"user","content":"yes"},{"role":"tool","text":"t"}]},{"messages":[]},{"messages":[{"role":"assistant","text":"z"}],"projectID":3,"project_id":"p"}]})")
            << R"([{"id":"export-0","messages":[{"role":"user","text":"yes"}],"title":"Conversation importée"},{"id":"export-2","messages":[{"role":"assistant","text":"z"}],"title":"Conversation importée"}])";
        // The JSON itself is sound, but an array element that is not an object gives nothing to
        // import, and that is told as an error instead of an empty result.
        QTest::newRow("array with a number")
            << QByteArray("[1]") << QStringLiteral("Aucune conversation ou projet reconnu dans cet export.");
        // A node identifier that starts with a raw U+FEFF is still that
        // node's identifier, whether named by the current node or found as
        // the newest leaf.
        QTest::newRow("byte-order mark opening the current node")
            << QByteArray("[{\"id\":\"b\",\"title\":\"t\",\"current_node\":\"\xEF\xBB\xBFn\",\"mapping\":{"
                          "\"\xEF\xBB\xBFn\":{\"message\":{\"author\":{\"role\":\"user\"},"
                          "\"content\":{\"parts\":[\"marque\"]}}}}}]")
            << R"([{"id":"b","messages":[{"role":"user","text":"marque"}],"title":"t"}])";
        // r lists the marked node as its child, so it is no leaf and the marked node is the one to
        // start from. Both texts are expected, which shows that the parent link is followed from
        // there as well.
        QTest::newRow("byte-order mark opening the newest leaf")
            << QByteArray("[{\"id\":\"b\",\"title\":\"t\",\"mapping\":{"
                          "\"\xEF\xBB\xBFn\":{\"parent\":\"r\",\"message\":{\"author\":{\"role\":\"user\"},"
                          "\"create_time\":2,\"content\":{\"parts\":[\"marque\"]}}},"
                          "\"r\":{\"children\":[\"\xEF\xBB\xBFn\"],\"message\":{\"author\":{\"role\":\"assistant\"},"
                          "\"create_time\":1,\"content\":{\"parts\":[\"racine\"]}}}}}]")
            << R"([{"id":"b","messages":[{"role":"assistant","text":"racine"},{"role":"user","text":"marque"}],"title":"t"}])";
    }

    void decoding()
    {
        QFETCH(QByteArray, input);
        QFETCH(QString, expected);
        // One column serves both kinds of row. If a row that expects an error decodes after all,
        // its JSON is compared with the error text and the test fails.
        try {
            const QJsonObject archive = ExportReader::decode(input);
            // QJsonObject keeps its keys sorted, so the expected strings list id, messages and
            // title in that order whatever the order in the input.
            QCOMPARE(QString::fromUtf8(QJsonDocument(archive.value(QStringLiteral("conversations")).toArray())
                                           .toJson(QJsonDocument::Compact)),
                     expected);
        } catch (const BridgeError &error) {
            QCOMPARE(error.message(), expected);
        }
    }

    // A conversation with an empty message list is kept here because it has a document, whereas
    // one with nothing in it is skipped. The project without an id is dropped, and the one kept
    // gets an empty "instructions" although the input has none.
    void ownExportKeepsProjectsAndDocuments()
    {
        const QByteArray own = R"({"conversations":[{"id":"c","title":"T","projectID":"P","messages":[],
            "documents":[{"id":"5E2D7A52-3C3B-4E1E-9F0E-0B8E2F7D1A11","name":"n","text":"x"}]}],
            "projects":[{"id":"P","name":"Projet"},{"name":"sans id"}],"agents":[]})";
        const QJsonObject archive = ExportReader::decode(own);
        QCOMPARE(archive.value(QStringLiteral("source")).toString(), QStringLiteral("Tavrel"));
        QCOMPARE(archive.value(QStringLiteral("projects")).toArray(),
                 (QJsonArray{QJsonObject{{QStringLiteral("id"), QStringLiteral("P")},
                                         {QStringLiteral("name"), QStringLiteral("Projet")},
                                         {QStringLiteral("instructions"), QString()}}}));
        const QJsonObject chat = archive.value(QStringLiteral("conversations")).toArray().first().toObject();
        QCOMPARE(chat.value(QStringLiteral("projectID")).toString(), QStringLiteral("P"));
        QCOMPARE(chat.value(QStringLiteral("documents")).toArray().size(), 1);
    }

    // The direct reading gives what the document reading gives, failures
    // included, from a padded buffer (read in place) or not (a copy); what it
    // cannot vouch for is left to the document reading.
    void directReadingMatchesTheDocumentReading_data()
    {
        const QByteArray uuid = "5E2D7A52-3C3B-4E1E-9F0E-0B8E2F7D1A11";
        // There is no column for the expected result: the document reading supplies it when the
        // test runs.
        QTest::addColumn<QByteArray>("input");
        QTest::newRow("tree with a current node") << chatExport;
        QTest::newRow("byte-order mark") << QByteArray("\xEF\xBB\xBF") + chatExport;
        // Node a has the latest time but names b as its child, so it is not a leaf. The three
        // leaves tie at 5 and the keys decide. The é is written as an escape: its raw spelling,
        // which starts with a backslash, sorts before "b", while the decoded key sorts after "z".
        QTest::newRow("newest leaves tied: key order") << QByteArray(
            R"([{"mapping":{"z":{"message":{"author":{"role":"user"},"create_time":5,"content":{"parts":["z"]}}},
                 "\u00e9":{"message":{"author":{"role":"user"},"create_time":5,"content":{"parts":["e"]}}},
                 "b":{"message":{"author":{"role":"user"},"create_time":5,"content":{"parts":["b"]}}},
                 "a":{"children":["b"],"message":{"author":{"role":"user"},"create_time":9,"content":{"parts":["a"]}}}}}])");
        // These keys rank differently by code units and by code points. U+1F600 and U+1F601 start
        // with the unit D83D, below FF01, yet as code points both lie above U+FF01. One of the
        // emoji is escaped and the other raw, so both spellings take part in the tie.
        QTest::newRow("newest leaves tied: keys beyond the first plane")
            << QByteArray("[{\"mapping\":{\"\xF0\x9F\x98\x80\":{\"message\":{\"author\":{\"role\":\"user\"},"
                          "\"create_time\":5,\"content\":{\"parts\":[\"emoji\"]}}},"
                          "\"\xEF\xBC\x81\":{\"message\":{\"author\":{\"role\":\"user\"},\"create_time\":5,"
                          "\"content\":{\"parts\":[\"fullwidth\"]}}},"
                          "\"\\ud83d\\ude01\":{\"message\":{\"author\":{\"role\":\"user\"},\"create_time\":5,"
                          "\"content\":{\"parts\":[\"escaped\"]}}}}}]");
        // Sets a time below zero against a message with no time at all. Node b also carries its
        // content as a single "text" instead of "parts".
        QTest::newRow("negative times, no create time") << QByteArray(
            R"([{"mapping":{"a":{"message":{"author":{"role":"user"},"create_time":-3,"content":{"parts":["a"]}}},
                 "b":{"children":[],"message":{"author":{"role":"assistant"},"content":{"text":"b"}}}}}])");
        // Node a has parts that are all empty beside a "text", and node b mixes a number and a
        // null with a text whose escapes give an accented letter, a surrogate pair and a NUL.
        QTest::newRow("cycle, parts of every kind")
            << QByteArray(R"([{"id":"x","title":"t","current_node":"a","mapping":{
                 "a":{"parent":"b","message":{"author":{"role":"user"},"content":{"parts":["",""],"text":"ignored"}}},
                 "b":{"parent":"a","message":{"author":{"role":"assistant"},"content":{"parts":[1,null,"\u00e9\ud83d\ude00\u0000"]}}}}}])");
        QTest::newRow("node not an object: flat messages")
            << QByteArray(R"([{"id":"x","mapping":{"a":1},"messages":[{"role":"user","text":"flat"}]}])");
        QTest::newRow("empty mapping") << QByteArray(R"([{"mapping":{},"messages":[{"role":"user","text":"no"}]}])");
        // Adds to the row of the same name in decoding_data a project_id alone, a null projectID
        // beside a project_id, and a message list with a number in it.
        QTest::newRow("flat text and content")
            << QByteArray(R"({"conversations":[{"title":null,"messages":[{"role":"user","text":null,"content":"no"},
                    {"role":"user","content":"yes"},{"role":"tool","text":"t"}]},{"messages":[]},{"messages":[{"role":"assistant","text":"z"}],"projectID":3,"project_id":"p"},
                    {"messages":[{"role":"user","text":"p"}],"project_id":"p"},{"messages":[{"role":"user","text":"q"}],"projectID":null,"project_id":"p"},
                    {"messages":[{"role":"user","text":"r"},2]}]})");
        // "conversations" is there but is not an array, so it can't supply the list and the top
        // object is itself the candidate.
        QTest::newRow("top object as the one conversation") << QByteArray(
            R"({"conversations":5,"title":"seul","current_node":"a","mapping":{"a":{"message":{"author":{"role":"user"},"content":{"parts":["A"]}}}}})");
        // Mixes known keys with unknown ones, such as "extra" with nested values, which have to be
        // stepped over whole. Conversation d has an empty document list, to be kept apart from
        // having none.
        QTest::newRow("own export") << QByteArray(
            R"({"conversations":[{"id":"c","title":"T","projectID":"P","messages":[],"documents":[{"id":")" + uuid +
            R"(","name":"n","text":"x","extra":[1,{"k":true}]}]},{"id":"d","title":"U","messages":[{"role":"user","text":"u"}],"documents":[]}],
                 "projects":[{"id":"P","name":"Projet"},{"name":"sans id"},{"id":"Q","name":"Deux","instructions":"i"}],"agents":[]})");
        // Two conversations have documents at fault: c, whose second document has an id that is no
        // UUID, and e, whose document has no id. The failure text is compared, so both readings
        // have to report the same one.
        QTest::newRow("document refused, after a skipped conversation") << QByteArray(
            R"({"conversations":[{"messages":[]},{"id":"c","title":"T","messages":[],"documents":[{"id":")" + uuid +
            R"(","name":"n","text":"x"},{"id":"pas un uuid","name":"n","text":"x"}]},
                 {"id":"e","documents":[{"name":"n"}]}]})");
        QTest::newRow("projects only") << QByteArray(R"({"projects":[{"id":"p","name":"n","instructions":3}]})");
        QTest::newRow("key given twice") << QByteArray(
            R"([{"title":"a","title":"b","messages":[{"role":"user","text":"x"}]}])");
        QTest::newRow("node given twice") << QByteArray(
            R"([{"current_node":"a","mapping":{"a":{"message":{"author":{"role":"user"},"content":{"parts":["1"]}}},
                 "a":{"message":{"author":{"role":"user"},"content":{"parts":["2"]}}}}}])");
        QTest::newRow("document key given twice")
            << QByteArray(R"([{"id":"c","documents":[{"id":")" + uuid + R"(","name":"a","name":"b","text":"x"}]}])");
        QTest::newRow("lone surrogate") << QByteArray(R"([{"messages":[{"role":"user","text":"\ud800"}]}])");
        QTest::newRow("number out of range") << QByteArray(
            R"([{"mapping":{"a":{"message":{"author":{"role":"user"},"create_time":1e400,"content":{"parts":["a"]}}}}}])");
        QTest::newRow("deep nesting") << QByteArray("[{\"x\":") + QByteArray(1100, '[') + QByteArray(1100, ']') +
                                             R"(,"messages":[{"role":"user","text":"deep"}]}])";
        QTest::newRow("number too small for a double")
            << QByteArray(R"([{"id":"x","title":"t","messages":[{"role":"user","text":"a"}],"z":1e-400}])");
        // Both times round to zero, one of them from below, so neither node is later than the
        // other and the choice falls to the tie rule.
        QTest::newRow("time too small for a double") << QByteArray(
            R"([{"mapping":{"a":{"message":{"author":{"role":"user"},"create_time":2e-324,"content":{"parts":["a"]}}},
                 "b":{"message":{"author":{"role":"user"},"create_time":-1E-400,"content":{"parts":["b"]}}}}}])");
        // The first number is 1e-401 written out without an exponent, so its size can't be told
        // from an exponent. The second such number sits under an unknown key of a project, away
        // from the conversations.
        QTest::newRow("400 zeros in the own export")
            << "{\"conversations\":[{\"id\":\"c\",\"updated\":0." + QByteArray(400, '0') +
                   "1,\"messages\":[{\"role\":\"user\",\"text\":\"u\"}]}],\"projects\":[{\"id\":\"P\",\"name\":\"n\","
                   "\"x\":-1e-999}]}";
        QTest::newRow("too small for a double, a key given twice") << QByteArray(
            R"([{"title":"a","title":"b","messages":[{"role":"user","text":"x"}],"z":[1e-400,-2e-324]}])");
        // The first number rounds to zero and the second has no finite double, so getting past the
        // first must not hide the second.
        QTest::newRow("too small and too large for a double")
            << QByteArray(R"([{"messages":[{"role":"user","text":"x"}],"z":[1e-400,1e400]}])");
        // Braces, brackets and escaped quotes inside texts must not count as structure. The first
        // message's text ends in an escaped backslash, so the quote after it does close the text.
        QTest::newRow("quotes and brackets in texts")
            << QByteArray(" [ {\"title\":\"a } ] \\\" {\",\"messages\":[{\"role\":\"user\",\"text\":\"x\\\\\"}]} ,\n"
                          "{\"messages\":[]},{\"messages\":[{\"role\":\"user\",\"text\":\"[{\"}]}\t] \n");
        // This row and the next two are broken around the conversations or between them, not
        // inside a text. A reading that takes the conversations one at a time has to notice this
        // as well.
        QTest::newRow("brackets crossed") << QByteArray(R"([{"messages":[{"role":"user","text":"x"}}]])");
        QTest::newRow("comma missing") << QByteArray(R"([{"messages":[]} {"messages":[]}])");
        QTest::newRow("comma after the last") << QByteArray(R"([{"messages":[{"role":"user","text":"x"}]},])");
        QTest::newRow("object then a text") << QByteArray(R"([{"messages":[{"role":"user","text":"x"}]},"x"])");
        QTest::newRow("broken UTF-8 in a text")
            << QByteArray("[{\"messages\":[{\"role\":\"user\",\"text\":\"\xC3\x28\"}]}]");
        QTest::newRow("not JSON") << QByteArray("{");
        QTest::newRow("empty") << QByteArray();
        QTest::newRow("garbage after") << QByteArray("[] x");
        // The length is given because the constructor would otherwise stop at the first NUL and
        // leave just "[]".
        QTest::newRow("NUL after") << QByteArray("[]\0", 3);
        QTest::newRow("bare value") << QByteArray("\"x\"");
        QTest::newRow("array with a number") << QByteArray("[1]");
        QTest::newRow("nothing recognised") << QByteArray(R"([{"messages":[{"role":"system","text":"s"}]}])");
        // A raw U+FEFF opening a key or a text, which the document reading
        // treats its own way, or an escaped one, which it keeps.
        const QByteArray mark = "\xEF\xBB\xBF";
        // The message shared by the rows below, so that what differs between nodes is their key
        // and their links.
        const QByteArray said = R"({"author":{"role":"user"},"content":{"parts":["dit"]}})";
        QTest::newRow("byte-order mark opening a node, named by the current node")
            << "[{\"current_node\":\"" + mark + "n\",\"mapping\":{\"" + mark + "n\":{\"message\":" + said + "}}}]";
        QTest::newRow("byte-order mark opening the newest leaf")
            << "[{\"mapping\":{\"" + mark + "n\":{\"message\":" + said + "}}}]";
        QTest::newRow("byte-order mark opening a parent")
            << "[{\"current_node\":\"c\",\"mapping\":{\"c\":{\"parent\":\"" + mark + "p\",\"message\":" + said +
                   "},\"p\":{\"message\":" + said + "}}}]";
        // If the marks were dropped the two keys would be one, and n would be its own parent. Kept
        // apart, they form a branch of two nodes.
        QTest::newRow("same node with and without a byte-order mark")
            << "[{\"current_node\":\"n\",\"mapping\":{\"" + mark + "n\":{\"message\":" + said +
                   "},\"n\":{\"parent\":\"" + mark + "n\",\"message\":" + said + "}}}]";
        QTest::newRow("byte-order mark opening a key")
            << "[{\"" + mark + "title\":\"t\",\"messages\":[{\"role\":\"user\",\"text\":\"x\"}]}]";
        QTest::newRow("byte-order mark opening a title and a text")
            << "[{\"title\":\"" + mark + "t\",\"messages\":[{\"role\":\"user\",\"text\":\"" + mark + "x\"}]}]";
        QTest::newRow("escaped byte-order mark opening a title and a text")
            << QByteArray(R"([{"id":"\ufeffi","title":"\ufefft","messages":[{"role":"user","text":"\ufeffx"}]}])");
        // The document has "id" twice, once behind a mark. Dropping the mark from the key would
        // turn this into a key given twice.
        QTest::newRow("byte-order mark opening a document key")
            << "{\"conversations\":[{\"id\":\"c\",\"messages\":[],\"documents\":[{\"" + mark + "id\":\"" + uuid +
                   "\",\"id\":\"" + uuid + "\",\"name\":\"n\",\"text\":\"x\"}]}]}";
    }

    // This shows that the two readings agree, not that the answer is the wanted one. Answers are
    // written out in the table of inputsParsersReadTheirOwnWay.
    void directReadingMatchesTheDocumentReading()
    {
        QFETCH(QByteArray, input);
        const ArchiveOutcome expected = outcomeOf([&] { return ExportArchive::fromJson(ExportReader::decode(input)); });
        QByteArray padded = input;
        // Until this call the copy shares its buffer with input. reserve() gives it one of its
        // own, with at least 64 spare bytes behind the text.
        padded.reserve(input.size() + 64);
        // Copying a QByteArray into the list shares its buffer, so the spare room of padded is
        // still there when the loop reaches it. A deep copy of the bytes could lose it.
        for (const QByteArray &bytes : {input, padded}) {
            const ArchiveOutcome actual = outcomeOf([&] { return ExportReader::archive(bytes); });
            // The strings come first because a mismatch between them can be read in the test log.
            // The equality after it covers what the description leaves out, such as the content of
            // documents.
            QCOMPARE(describedOutcome(actual), describedOutcome(expected));
            QVERIFY(actual == expected);
        }
    }

    // Inputs that JSON parsers are known to read their own ways (a key
    // given twice, numbers past a double, escapes, deep nesting, broken
    // UTF-8, byte-order marks, ties on keys ordered differently by code
    // units and code points): what an export gives from each, by every reading.
    void inputsParsersReadTheirOwnWay_data()
    {
        const QByteArray uuid = "5E2D7A52-3C3B-4E1E-9F0E-0B8E2F7D1A11";
        const QByteArray mark = "\xEF\xBB\xBF";
        // Puts the bytes between the quotes as they are, so a row can pass escapes, raw control
        // characters or broken UTF-8 that a JSON writer would change or refuse.
        const auto flat = [](const QByteArray &text) {
            return "[{\"id\":\"f\",\"title\":\"t\",\"messages\":[{\"role\":\"user\",\"text\":\"" + text + "\"}]}]";
        };
        // Builds two leaves with no current node, alike but for their time, so the letter in the
        // result tells which was taken as the newest. Times are pasted as text to keep spellings
        // that no double can hold.
        const auto leaves = [](const QByteArray &first, const QByteArray &second) {
            const QByteArray said = "{\"author\":{\"role\":\"user\"},\"create_time\":";
            return "[{\"id\":\"l\",\"mapping\":{\"a\":{\"message\":" + said + first +
                   ",\"content\":{\"parts\":[\"a\"]}}},\"b\":{\"message\":" + said + second +
                   ",\"content\":{\"parts\":[\"b\"]}}}}}]";
        };
        QTest::addColumn<QByteArray>("input");
        // Holds what withDocuments() prints, so é appears as <00e9> and the typographic apostrophe
        // as <2019>.
        QTest::addColumn<QString>("expected");
        // The last value given for a key wins, here the title "b". The two rows after this one
        // show the same for a node and for the name of a document.
        QTest::newRow("key given twice")
            << QByteArray(R"([{"title":"a","title":"b","messages":[{"role":"user","text":"x"}]}])")
            << QStringLiteral("Tavrel export-0/b/-/user:x/-1 projects 0");
        QTest::newRow("node given twice")
            << QByteArray(
                   R"([{"current_node":"a","mapping":{"a":{"message":{"author":{"role":"user"},"content":{"parts":["1"]}}},
                 "a":{"message":{"author":{"role":"user"},"content":{"parts":["2"]}}}}}])")
            << QStringLiteral("ChatGPT export-0/Conversation import<00e9>e/-/user:2/-1 projects 0");
        QTest::newRow("document key given twice")
            << QByteArray(R"([{"id":"c","documents":[{"id":")" + uuid + R"(","name":"a","name":"b","text":"x"}]}])")
            << QStringLiteral("Tavrel c/Conversation import<00e9>e/-//1 projects 0 document b");
        // A number too large for a double makes the whole export unreadable. Were it taken as
        // infinity, node a would win instead.
        QTest::newRow("time past a double")
            << leaves("1e400", "5")
            << QStringLiteral("BridgeError: Export illisible : un nombre n<2019>est pas valide.");
        // 1e-400 counts as zero and is no error, so 5 is later and b wins. In the next row -2e-324
        // also counts as zero, which is later than -5, so a wins.
        QTest::newRow("time too small for a double, before a later one")
            << leaves("1e-400", "5") << QStringLiteral("ChatGPT l/Conversation import<00e9>e/-/user:b/-1 projects 0");
        QTest::newRow("time too small for a double, after an earlier one")
            << leaves("-2e-324", "-5") << QStringLiteral("ChatGPT l/Conversation import<00e9>e/-/user:a/-1 projects 0");
        QTest::newRow("number too small for a double")
            << QByteArray(R"([{"id":"x","title":"t","messages":[{"role":"user","text":"a"}],"z":1e-400}])")
            << QStringLiteral("Tavrel x/t/-/user:a/-1 projects 0");
        // This is 2^64, one more than an unsigned 64-bit integer can hold. It still has to count
        // as a very large time: wrapped round to 0 it would lose to 5.
        QTest::newRow("time past 64 bits")
            << leaves("18446744073709551616", "5")
            << QStringLiteral("ChatGPT l/Conversation import<00e9>e/-/user:a/-1 projects 0");
        // Both times fit in an unsigned 64-bit integer and differ by one, but as doubles both
        // round to 2^64.
        QTest::newRow("time at the top of 64 bits")
            << leaves("18446744073709551615", "18446744073709551614")
            << QStringLiteral("ChatGPT l/Conversation import<00e9>e/-/user:a/-1 projects 0");
        // One below the smallest signed 64-bit integer. It must stay far below -5, so b wins;
        // wrapped round it would turn into a large positive time and a would win.
        QTest::newRow("negative time past 64 bits")
            << leaves("-9223372036854775809", "-5")
            << QStringLiteral("ChatGPT l/Conversation import<00e9>e/-/user:b/-1 projects 0");
        // The NUL is part of the text and does not end it: the "b" after it must survive.
        QTest::newRow("NUL escaped in a text")
            << flat(R"(a\u0000b)") << QStringLiteral("Tavrel f/t/-/user:a<0000>b/-1 projects 0");
        QTest::newRow("pair escaped in a text")
            << flat(R"(\ud83d\ude00)") << QStringLiteral("Tavrel f/t/-/user:<d83d><de00>/-1 projects 0");
        // Half a pair written as an escape is kept as it is, neither refused nor replaced. The
        // same code point encoded directly in UTF-8 is refused, as a later row shows.
        QTest::newRow("lone surrogate escaped")
            << flat(R"(\ud800)") << QStringLiteral("Tavrel f/t/-/user:<d800>/-1 projects 0");
        QTest::newRow("low surrogate first")
            << flat(R"(\udc00\ud800)") << QStringLiteral("Tavrel f/t/-/user:<dc00><d800>/-1 projects 0");
        QTest::newRow("slash escaped") << flat(R"(a\/b)") << QStringLiteral("Tavrel f/t/-/user:a/b/-1 projects 0");
        // The backslash is dropped and the letter after it kept, where a strict JSON parser would
        // refuse the text.
        QTest::newRow("unknown escape") << flat(R"(a\qb)") << QStringLiteral("Tavrel f/t/-/user:aqb/-1 projects 0");
        // The C++ literal puts a real tab byte inside the text. JSON asks for an escape there, but
        // the reading accepts the byte and keeps it.
        QTest::newRow("control character raw")
            << flat("a\tb") << QStringLiteral("Tavrel f/t/-/user:a<0009>b/-1 projects 0");
        // The limit on nesting lies between this row and the two after it: 1001 and 1012 levels
        // are read, 1102 are refused. A change of parser that moves the limit across one of these
        // depths shows up here.
        QTest::newRow("nested 999 deep") << nested(999)
                                         << QStringLiteral(
                                                "Tavrel export-0/Conversation import<00e9>e/-/user:deep/-1 projects 0");
        QTest::newRow("nested 1010 deep")
            << nested(1010) << QStringLiteral("Tavrel export-0/Conversation import<00e9>e/-/user:deep/-1 projects 0");
        QTest::newRow("nested 1100 deep")
            << nested(1100)
            << QStringLiteral("BridgeError: Export illisible : le document est imbriqu<00e9> trop profond<00e9>ment.");
        // C3 announces a two-byte character, but 28 is a plain "(" and can't continue it.
        QTest::newRow("broken UTF-8 in a text")
            << flat("\xC3\x28")
            << QStringLiteral("BridgeError: Export illisible : un texte n<2019>est pas en UTF-8 valide.");
        // The key means nothing to the importer, yet its bytes are checked all the same.
        QTest::newRow("broken UTF-8 in a key")
            << QByteArray("[{\"\xFF\":1,\"messages\":[{\"role\":\"user\",\"text\":\"x\"}]}]")
            << QStringLiteral("BridgeError: Export illisible : un texte n<2019>est pas en UTF-8 valide.");
        // C0 AF spells "/" in two bytes where one is enough, a form that UTF-8 forbids.
        QTest::newRow("overlong UTF-8")
            << flat("\xC0\xAF")
            << QStringLiteral("BridgeError: Export illisible : un texte n<2019>est pas en UTF-8 valide.");
        QTest::newRow("surrogate as UTF-8")
            << flat("\xED\xA0\x80")
            << QStringLiteral("BridgeError: Export illisible : un texte n<2019>est pas en UTF-8 valide.");
        // E2 82 is the start of a three-byte character, and the closing quote comes where the
        // third byte should be.
        QTest::newRow("UTF-8 cut at the end of a text")
            << flat("a\xE2\x82")
            << QStringLiteral("BridgeError: Export illisible : un texte n<2019>est pas en UTF-8 valide.");
        QTest::newRow("byte-order mark opening the document")
            << mark + flat("x") << QStringLiteral("Tavrel f/t/-/user:x/-1 projects 0");
        // A raw mark that opens a text is dropped, while the escaped one in the next row stays as
        // <feff>.
        QTest::newRow("byte-order mark opening a text")
            << flat(mark + "x") << QStringLiteral("Tavrel f/t/-/user:x/-1 projects 0");
        QTest::newRow("escaped byte-order mark opening a text")
            << flat(R"(\ufeffx)") << QStringLiteral("Tavrel f/t/-/user:<feff>x/-1 projects 0");
        // In a key the mark is not dropped: the marked "title" is not the title, so the
        // conversation gets the default one.
        QTest::newRow("byte-order mark opening a key")
            << "[{\"" + mark + "title\":\"t\",\"messages\":[{\"role\":\"user\",\"text\":\"x\"}]}]"
            << QStringLiteral("Tavrel export-0/Conversation import<00e9>e/-/user:x/-1 projects 0");
        // U+E000 wins the tie against U+1F600. The first unit of the latter is D83D, below E000,
        // but its code point is above, so the two ways of ordering keys disagree and this row pins
        // down the outcome.
        QTest::newRow("leaves tied beyond the first plane")
            << QByteArray("[{\"mapping\":{\"\xF0\x9F\x98\x80\":{\"message\":{\"author\":{\"role\":\"user\"},"
                          "\"create_time\":5,\"content\":{\"parts\":[\"emoji\"]}}},"
                          "\"\xEE\x80\x80\":{\"message\":{\"author\":{\"role\":\"user\"},\"create_time\":5,"
                          "\"content\":{\"parts\":[\"private\"]}}}}}]")
            << QStringLiteral("ChatGPT export-0/Conversation import<00e9>e/-/user:private/-1 projects 0");
    }

    void inputsParsersReadTheirOwnWay()
    {
        QFETCH(QByteArray, input);
        QFETCH(QString, expected);
        QByteArray padded = input;
        padded.reserve(input.size() + 64);
        // All three calls have to match the written answer: the document reading, then the direct
        // one without and with spare room behind the bytes.
        QCOMPARE(withDocuments(outcomeOf([&] { return ExportArchive::fromJson(ExportReader::decode(input)); })),
                 expected);
        QCOMPARE(withDocuments(outcomeOf([&] { return ExportReader::archive(input); })), expected);
        QCOMPARE(withDocuments(outcomeOf([&] { return ExportReader::archive(padded); })), expected);
    }

    // Bytes that are not JSON are told in French, in every way an export is
    // read: the reply of the bridge, the archive the window gets, and both
    // readings behind it.
    void unreadableExportIsToldInFrench_data()
    {
        QTest::addColumn<QByteArray>("input");
        // Just the part after "Export illisible : ", which the test puts in front.
        QTest::addColumn<QString>("reason");
        QTest::newRow("object not closed") << QByteArray("{") << "un objet est mal formé ou n’est pas fermé.";
        QTest::newRow("no colon") << QByteArray(R"({"a" 1})") << "il manque « : » après un nom.";
        QTest::newRow("no comma") << QByteArray("[1 2]") << "il manque une virgule entre deux valeurs.";
        QTest::newRow("empty") << QByteArray() << "une valeur manque ou n’est pas valide.";
        // A lone text is valid JSON, but an export has to be an object or an array, so it is told
        // in the same words as an empty input.
        QTest::newRow("bare value") << QByteArray("\"x\"") << "une valeur manque ou n’est pas valide.";
        // The input ends right after a digit, where more digits could follow, so the reason speaks
        // of the number and not of the array left open.
        QTest::newRow("cut in a number") << QByteArray("[12") << "le fichier s’arrête au milieu d’un nombre.";
        QTest::newRow("bad number") << QByteArray("[-]") << "un nombre n’est pas valide.";
        QTest::newRow("broken UTF-8") << QByteArray("[\"\xC3\x28\"]") << "un texte n’est pas en UTF-8 valide.";
        QTest::newRow("text not closed") << QByteArray("[\"abc") << "un texte n’est pas fermé.";
        QTest::newRow("comma before the end") << QByteArray(R"({"a":1,})") << "un objet manque après une virgule.";
        QTest::newRow("deep nesting") << QByteArray(1100, '[') + QByteArray(1100, ']')
                                      << "le document est imbriqué trop profondément.";
        QTest::newRow("garbage after") << QByteArray("[] x") << "des données suivent la fin du document.";
    }

    void unreadableExportIsToldInFrench()
    {
        QFETCH(QByteArray, input);
        QFETCH(QString, reason);
        const QString expected = QStringLiteral("Export illisible : ") + reason;
        const auto failure = [](auto read) {
            try {
                read();
            } catch (const BridgeError &error) {
                return error.message();
            }
            // Matches none of the expected sentences, so a reading that accepts the bytes fails
            // the comparison. The lambda drops what the reading returns, since the message alone
            // matters here.
            return QStringLiteral("no failure");
        };
        QCOMPARE(failure([&] { ExportReader::decode(input); }), expected);
        QCOMPARE(failure([&] { ExportReader::archive(input); }), expected);

        TempXdg xdg;
        const QString path = xdg.root() + QStringLiteral("/export.json");
        QFile file(path);
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write(input);
        // QFile buffers what is written, so the file has to be closed before a job opens it by its
        // path.
        file.close();
        QCOMPARE(exportOf(path).error(), expected);
        BridgeJob job;
        // Here the failure comes out of the wait as an exception, where runJob above gives it as
        // the error of the run.
        QCOMPARE(failure([&] { Async::waitFor(job.readExport(path)); }), expected);

        // In another language, the whole sentence follows it.
        AppLanguage::setPreferredLanguagesForTesting(QStringList{QStringLiteral("en")});
        const QString english = failure([&] { ExportReader::decode(input); });
        // French is put back before the checks below because a failed QVERIFY2 leaves the function
        // at once, and the rows and tests that follow would then run in English.
        AppLanguage::setPreferredLanguagesForTesting(QStringList{QStringLiteral("fr")});
        QVERIFY2(english.startsWith(QStringLiteral("Unreadable export: ")), qPrintable(english));
        // The prefix alone could be translated while the reason stayed French; this catches such a
        // mixed sentence.
        QVERIFY2(english != QStringLiteral("Unreadable export: ") + reason, qPrintable(english));
    }

    // The window takes the archive read on the job's thread: it must be what
    // the encoded reply says, conversations in input order (they are read on
    // several threads), skipped ones leaving their numbers unused.
    void replyObjectIsTheEncodedReply()
    {
        QJsonArray input;
        QStringList expectedIds;
        // Builds a tree node's message with a single text part.
        const auto said = [](const char *role, const QString &text) {
            return QJsonObject{{QStringLiteral("author"), QJsonObject{{QStringLiteral("role"), QLatin1String(role)}}},
                               {QStringLiteral("content"), QJsonObject{{QStringLiteral("parts"), QJsonArray{text}}}}};
        };
        // The shape depends on n % 3: a tree for 0, a flat conversation for 1, an empty one for 2.
        // Of the 300, 200 are therefore expected in the result, with the two kinds alternating and
        // a gap after each pair.
        for (int n = 0; n < 300; ++n) {
            const QString text = QStringLiteral("texte %1").arg(n);
            if (n % 3 == 2) {
                input.append(QJsonObject{{QStringLiteral("title"), QStringLiteral("vide")},
                                         {QStringLiteral("messages"), QJsonArray()}});
                // Nothing is added to expectedIds, yet the position is used up: after the empty
                // conversation 2 comes export-3, not export-2.
                continue;
            }
            if (n % 3 == 0) {
                const QJsonObject mapping{
                    {QStringLiteral("a"), QJsonObject{{QStringLiteral("children"), QJsonArray{QStringLiteral("b")}},
                                                      {QStringLiteral("message"), said("user", text)}}},
                    {QStringLiteral("b"),
                     QJsonObject{{QStringLiteral("parent"), QStringLiteral("a")},
                                 {QStringLiteral("message"), said("assistant", QStringLiteral("ok"))}}}};
                // No id is given, so the expected one comes from the position in the input. This
                // would show a numbering that restarts or counts only the conversations kept.
                input.append(QJsonObject{{QStringLiteral("title"), QStringLiteral("arbre %1").arg(n)},
                                         {QStringLiteral("current_node"), QStringLiteral("b")},
                                         {QStringLiteral("mapping"), mapping}});
                expectedIds << QStringLiteral("export-%1").arg(n);
            } else {
                input.append(QJsonObject{{QStringLiteral("id"), QStringLiteral("plat-%1").arg(n)},
                                         {QStringLiteral("title"), QStringLiteral("plat")},
                                         {QStringLiteral("messages"),
                                          QJsonArray{QJsonObject{{QStringLiteral("role"), QStringLiteral("user")},
                                                                 {QStringLiteral("text"), text}}}}});
                expectedIds << QStringLiteral("plat-%1").arg(n);
            }
        }
        // The folder and its content are deleted when this object goes out of scope, so it has to
        // outlive both readings of the file.
        QTemporaryDir folder;
        const QString path = folder.filePath(QStringLiteral("conversations.json"));
        QFile file(path);
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write(QJsonDocument(input).toJson());
        file.close();

        // The same file is read twice: once as the encoded reply, parsed back below, and once as
        // the archive object.
        const JobRun encoded = exportOf(path);
        QVERIFY(!encoded.failed());
        const QJsonObject fromBytes = QJsonDocument::fromJson(encoded.reply()).object();
        BridgeJob job;
        const ExportArchive archive = Async::waitFor(job.readExport(path));
        QVERIFY(archive == ExportArchive::fromJson(fromBytes));
        QStringList ids;
        for (const ExportArchive::Chat &chat : archive.conversations)
            ids << chat.id;
        // The equality above would hold if both ways shared one wrong order, so the ids are also
        // compared with a list made apart from the importer.
        QCOMPARE(ids, expectedIds);
        // Trees and flat conversations are mixed here, and the presence of trees makes the whole
        // archive a ChatGPT one.
        QCOMPARE(archive.source, QStringLiteral("ChatGPT"));
    }

    void zipEntryIsChosenByExactName_data()
    {
        QTest::addColumn<QByteArray>("first");
        QTest::addColumn<QByteArray>("second");
        // The first matching entry in archive order wins, even when it sits in a folder and a
        // later one is at the top level.
        QTest::newRow("nested before top level")
            << QByteArray("export/conversations.json") << QByteArray("conversations.json");
        // The names in these rows contain wildcard characters. Taken as a pattern, a[1] matches
        // "a1" and not itself, while * and ? in the next rows would also match the folder of the
        // second entry. The name found has to be used literally.
        QTest::newRow("brackets") << QByteArray("a[1]/conversations.json") << QByteArray("b/conversations.json");
        QTest::newRow("star") << QByteArray("*/conversations.json") << QByteArray("x/conversations.json");
        QTest::newRow("question mark") << QByteArray("?/conversations.json") << QByteArray("z/conversations.json");
    }

    void zipEntryIsChosenByExactName()
    {
        QFETCH(QByteArray, first);
        QFETCH(QByteArray, second);
        TempXdg xdg;
        // The extension is in capitals, so this also checks that a ZIP is recognised whatever the
        // case.
        const QString path = xdg.root() + QStringLiteral("/Export.ZIP");
        QByteArray other = chatExport;
        other.replace("Bonjour", "Autre");
        // The .bak entry comes first and its name starts with the wanted one, so a search by
        // prefix would pick it and find an empty array.
        writeZip(path, {{"conversations.json.bak", "[]"}, {first, chatExport}, {second, other}});
        const JobRun run = exportOf(path);
        QVERIFY2(!run.failed(), qPrintable(run.error()));
        QCOMPARE(firstText(run.object()), QStringLiteral("Bonjour"));
    }

    void zipRefusals()
    {
        TempXdg xdg;
        const QString missing = xdg.root() + QStringLiteral("/missing.zip");
        // Neither entry will do: the first has another name, and the trailing slash makes the
        // second a folder. Its empty content also takes the null buffer path of writeZip.
        writeZip(missing, {{"chat.json", chatExport}, {"conversations.json/", ""}});
        QCOMPARE(exportOf(missing).error(), QStringLiteral("L’export ZIP ne contient pas conversations.json."));

        // Declared size at the cap: refused before anything is inflated.
        const QString large = xdg.root() + QStringLiteral("/large.zip");
        // Spaces before the value are allowed in JSON, so the entry grows by 1000 bytes and
        // remains a readable export.
        writeZip(large, {{"conversations.json", QByteArray(1000, ' ') + chatExport}});
        BridgeOptions options;
        options.exportCap = 1000;
        QCOMPARE(exportOf(large, options).error(), QStringLiteral("Le fichier est trop volumineux."));
        // The entry holds 1000 + chatExport.size() bytes, so this cap leaves one byte to spare and
        // the same archive is accepted.
        options.exportCap = 1000 + chatExport.size() + 1;
        QVERIFY(!exportOf(large, options).failed());

        const QString broken = xdg.root() + QStringLiteral("/broken.zip");
        QFile file(broken);
        QVERIFY(file.open(QIODevice::WriteOnly));
        // Starts with the two letters that open a ZIP file but has none of the structure that
        // follows, so it is the opening of the archive that fails.
        file.write("PK not really");
        file.close();
        QCOMPARE(exportOf(broken).error(), QStringLiteral("Impossible de lire l’export."));
    }

    void cancelledJobStopsAnArchiveButNotAJsonFile()
    {
        TempXdg xdg;
        const QString zip = xdg.root() + QStringLiteral("/a.zip");
        writeZip(zip, {{"conversations.json", chatExport}});
        const QString json = xdg.root() + QStringLiteral("/a.json");
        QFile file(json);
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write(chatExport);
        file.close();
        BridgeJob job;
        // Cancelled before it is given any work. The same job then serves for both files, so the
        // difference in outcome comes from the kind of file.
        job.cancel();
        QVERIFY(
            runJob(job, {{QStringLiteral("op"), QStringLiteral("export")}, {QStringLiteral("path"), zip}}).cancelled());
        QVERIFY(
            !runJob(job, {{QStringLiteral("op"), QStringLiteral("export")}, {QStringLiteral("path"), json}}).failed());
    }

    void oversizedJsonIsRefusedBeforeReading()
    {
        TempXdg xdg;
        const QString path = xdg.root() + QStringLiteral("/huge.json");
        const int fd = ::open(QFile::encodeName(path).constData(), O_CREAT | O_WRONLY, 0600);
        QVERIFY(fd >= 0);
        // The size is exactly 150,000,000 bytes and already refused, so the limit itself is
        // outside the accepted range. ftruncate sets the length without writing the data, which
        // keeps the test quick.
        QCOMPARE(::ftruncate(fd, 150'000'000), 0); // sparse: nothing is really there to read
        ::close(fd);
        QCOMPARE(exportOf(path).error(), QStringLiteral("Cet export dépasse 150 Mo."));
        // A missing file has to fail too, instead of giving an empty export. Its message is not
        // checked.
        QVERIFY(exportOf(xdg.root() + QStringLiteral("/absent.json")).failed());
    }
};

// Runs the tests with a QCoreApplication, so no display is needed. The moc file is included below
// because the Q_OBJECT class is declared in this source file and not in a header.
QTEST_GUILESS_MAIN(ExportTest)
#include "ExportTest.moc"
