/*
 * Feeds tables of JSON text to the fromJson decoders of CodexList, CodexProjects and ExportArchive
 * and checks which records decode and which end in a DecodingError. Each slot with the _data
 * suffix fills the rows, and Qt Test runs the slot of the same name once per row. The decodes flag
 * is tested on both sides of the try block, so a row fails when a bad record is accepted as well
 * as when a good one is refused.
 */
#include "Tavrel/codex/CodexList.h"
#include "Tavrel/codex/CodexProjects.h"
#include "Tavrel/library/RecordJson.h"
#include "Tavrel/transfer/ExportArchive.h"

#include <QJsonDocument>
#include <QTest>

namespace {

// QJsonDocument::fromJson does not throw on a syntax error; it gives a null document whose
// object() is empty. A typo in a row therefore reaches the decoder as {}, so keep the JSON of
// refused rows well formed or they stop testing the field they name.
QJsonObject object(const char *json)
{
    return QJsonDocument::fromJson(QByteArray(json)).object();
}

// Upper case on purpose: exportArchive() raises the decoded id to upper case before comparing it
// with this text.
const char *documentId = "0F8FAD5B-D9CB-469F-A165-70867728950E";

} // namespace

class TransferRecordsTest : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void codexList_data()
    {
        QTest::addColumn<QString>("json");
        QTest::addColumn<bool>("decodes");
        QTest::addColumn<int>("threads");
        QTest::addColumn<QString>("cursor"); // "-" for none
        QTest::newRow("cursor null") << R"({"threads":[{"id":"a","title":"t","preview":"p"}],"cursor":null})" << true
                                     << 1 << "-";
        QTest::newRow("cursor absent") << R"({"threads":[{"id":"a","title":"t","preview":"p"}]})" << true << 1 << "-";
        QTest::newRow("next page") << R"({"threads":[{"id":"a","title":"t","preview":""}],"cursor":"100"})" << true << 1
                                   << "100";
        QTest::newRow("empty page") << R"({"threads":[],"cursor":null})" << true << 0 << "-";
        // An empty preview is accepted in "next page", so the key is required but its text may be
        // empty. Refused rows carry 0 and "-" as fillers, which are not compared once fromJson
        // throws.
        QTest::newRow("thread without preview")
            << R"({"threads":[{"id":"a","title":"t"}],"cursor":null})" << false << 0 << "-";
        QTest::newRow("null title") << R"({"threads":[{"id":"a","title":null,"preview":""}]})" << false << 0 << "-";
        QTest::newRow("no threads") << R"({"cursor":"5"})" << false << 0 << "-";
        // The empty list is fine by itself, as "empty page" shows, so the refusal comes from the
        // cursor: a number is not turned into text.
        QTest::newRow("cursor a number") << R"({"threads":[],"cursor":5})" << false << 0 << "-";
    }

    void codexList()
    {
        QFETCH(QString, json);
        QFETCH(bool, decodes);
        QFETCH(int, threads);
        QFETCH(QString, cursor);
        try {
            const CodexList list = CodexList::fromJson(object(json.toUtf8().constData()));
            QVERIFY(decodes);
            QCOMPARE(list.threads.size(), threads);
            // A null and an absent cursor both decode to an empty optional, which "-" makes
            // comparable with the QString column.
            QCOMPARE(list.cursor.value_or(QStringLiteral("-")), cursor);
        } catch (const DecodingError &) {
            QVERIFY(!decodes);
        }
    }

    void codexProjects_data()
    {
        QTest::addColumn<QString>("json");
        QTest::addColumn<bool>("decodes");
        QTest::addColumn<int>("projects");
        QTest::newRow("empty") << R"({"projects":[]})" << true << 0;
        // Projects are not merged by name: two ids sharing "A" stay two entries.
        QTest::newRow("two with one name")
            << R"({"projects":[{"id":"1","name":"A"},{"id":"2","name":"A"}]})" << true << 2;
        QTest::newRow("null name") << R"({"projects":[{"id":"1","name":null}]})" << false << 0;
        QTest::newRow("missing id") << R"({"projects":[{"name":"A"}]})" << false << 0;
        QTest::newRow("not a list") << R"({"projects":{}})" << false << 0;
    }

    void codexProjects()
    {
        QFETCH(QString, json);
        QFETCH(bool, decodes);
        QFETCH(int, projects);
        try {
            const CodexProjects list = CodexProjects::fromJson(object(json.toUtf8().constData()));
            QVERIFY(decodes);
            QCOMPARE(list.projects.size(), projects);
        } catch (const DecodingError &) {
            QVERIFY(!decodes);
        }
    }

    void exportArchive_data()
    {
        QTest::addColumn<QString>("json");
        QTest::addColumn<bool>("decodes");
        const QString document = QStringLiteral(R"({"id":"%1","name":"n.txt","text":"texte"})").arg(documentId);
        QTest::newRow("ours") << QStringLiteral(R"({"conversations":[{"id":"c1","title":"T","messages":)"
                                                R"([{"role":"user","text":"q"}],"projectID":"p1","documents":[%1]}],)"
                                                R"("projects":[{"id":"p1","name":"P","instructions":""}],)"
                                                R"("source":"Tavrel"})")
                                     .arg(document)
                              << true;
        QTest::newRow("projects and source absent") << R"({"conversations":[]})" << true;
        // The role is not checked against a fixed set, so "tool" decodes as well as "user".
        QTest::newRow("any role")
            << R"({"conversations":[{"id":"c","title":"T","messages":[{"role":"tool","text":"x"}]}]})" << true;
        QTest::newRow("document id not a UUID")
            << R"({"conversations":[{"id":"c","title":"T","messages":[],"documents":[{"id":"x","name":"n","text":"t"}]}]})"
            << false;
        QTest::newRow("title missing") << R"({"conversations":[{"id":"c","messages":[]}]})" << false;
        // The projects key may be left out, but an entry that is there needs instructions, even if
        // empty as in "ours".
        QTest::newRow("project without instructions")
            << R"({"conversations":[],"projects":[{"id":"p","name":"P"}]})" << false;
        QTest::newRow("no conversations") << R"({"projects":[]})" << false;
    }

    void exportArchive()
    {
        QFETCH(QString, json);
        QFETCH(bool, decodes);
        try {
            const ExportArchive archive = ExportArchive::fromJson(object(json.toUtf8().constData()));
            QVERIFY(decodes);
            // Other accepted rows have no conversations or no documents, so first() and the
            // optional fields are read for this row alone. Comparing through QByteArray compares
            // the tag's characters, not two pointers.
            if (QTest::currentDataTag() == QByteArray("ours")) {
                QCOMPARE(archive.conversations.size(), 1);
                const ExportArchive::Chat &chat = archive.conversations.first();
                QCOMPARE(chat.projectID, std::optional<QString>(QStringLiteral("p1")));
                QCOMPARE(chat.messages.first().text, QStringLiteral("q"));
                // QUuid prints lower-case hex, hence toUpper() before the comparison.
                QCOMPARE(chat.documents->first().id.toString(QUuid::WithoutBraces).toUpper(),
                         QString::fromLatin1(documentId));
                QCOMPARE(archive.projects->first().name, QStringLiteral("P"));
                QCOMPARE(archive.source, std::optional<QString>(QStringLiteral("Tavrel")));
            }
        } catch (const DecodingError &) {
            QVERIFY(!decodes);
        }
    }
};

// No widgets are used, so a main without a GUI application is enough. The .moc include below is
// needed because the Q_OBJECT class is declared in this .cpp.
QTEST_GUILESS_MAIN(TransferRecordsTest)
#include "TransferRecordsTest.moc"
