#include "CodexTestSupport.h"

#include "Tavrel/transfer/ExportReader.h"
#include "tests/support/TempXdg.h"

#include "Tavrel/library/AppLanguage.h"

#include <QTest>

#include <fcntl.h>
#include <unistd.h>
#include <zip.h>

namespace {

const QByteArray chatExport = R"([{"id":"c1","title":"Chat","current_node":"n2","mapping":{
  "n0":{"children":["n1"]},
  "n1":{"parent":"n0","message":{"author":{"role":"user"},"content":{"parts":["Bonjour"]}}},
  "n2":{"parent":"n1","message":{"author":{"role":"assistant"},"content":{"parts":["Salut",{"x":1},"!"]}}},
  "n3":{"parent":"n1","message":{"author":{"role":"assistant"},"content":{"parts":["autre branche"]}}}}}])";

// Writes a ZIP archive with libzip, entries in the order given.
void writeZip(const QString &path, const QList<std::pair<QByteArray, QByteArray>> &entries)
{
    int error = 0;
    zip_t *archive = zip_open(QFile::encodeName(path).constData(), ZIP_CREATE | ZIP_TRUNCATE, &error);
    QVERIFY(archive);
    for (const auto &[name, content] : entries) {
        // libzip frees the copy once written; an empty entry has none to free.
        void *copy = nullptr;
        if (!content.isEmpty()) {
            copy = ::malloc(size_t(content.size()));
            ::memcpy(copy, content.constData(), size_t(content.size()));
        }
        zip_source_t *source = zip_source_buffer(archive, copy, zip_uint64_t(content.size()), 1);
        QVERIFY(zip_file_add(archive, name.constData(), source, ZIP_FL_ENC_UTF_8) >= 0);
    }
    QCOMPARE(zip_close(archive), 0);
}

JobRun exportOf(const QString &path, BridgeOptions options = {})
{
    BridgeJob job(options);
    return runJob(job, {{QStringLiteral("op"), QStringLiteral("export")}, {QStringLiteral("path"), path}});
}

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

class ExportTest : public QObject {
    Q_OBJECT

private Q_SLOTS:
    // The messages compared are the French keys.
    void initTestCase() { AppLanguage::setPreferredLanguagesForTesting(QStringList{QStringLiteral("fr")}); }

    void chatGptBranchEndingAtTheCurrentNode()
    {
        const QJsonObject archive = ExportReader::decode(chatExport);
        QCOMPARE(archive.value(QStringLiteral("source")).toString(), QStringLiteral("ChatGPT"));
        const QJsonObject chat = archive.value(QStringLiteral("conversations")).toArray().first().toObject();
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
        QTest::newRow("newest leaf without current node")
            << QByteArray(
                   R"([{"mapping":{"a":{"message":{"author":{"role":"user"},"create_time":1,"content":{"parts":["old"]}}},
                                           "b":{"message":{"author":{"role":"user"},"create_time":5,"content":{"parts":["new"]}}}}}])")
            << R"([{"id":"export-0","messages":[{"role":"user","text":"new"}],"title":"Conversation importée"}])";
        QTest::newRow("cycle stops the walk") << QByteArray(R"([{"id":"x","title":"t","current_node":"a","mapping":{
                    "a":{"parent":"b","message":{"author":{"role":"user"},"content":{"parts":["A"]}}},
                    "b":{"parent":"a","message":{"author":{"role":"system"},"content":{"parts":["S"]}}}}}])")
                                              << R"([{"id":"x","messages":[{"role":"user","text":"A"}],"title":"t"}])";
        QTest::newRow("flat text and content")
            << QByteArray(R"({"conversations":[{"title":null,"messages":[{"role":"user","text":null,"content":"no"},
                    {"role":"user","content":"yes"},{"role":"tool","text":"t"}]},{"messages":[]},{"messages":[{"role":"assistant","text":"z"}],"projectID":3,"project_id":"p"}]})")
            << R"([{"id":"export-0","messages":[{"role":"user","text":"yes"}],"title":"Conversation importée"},{"id":"export-2","messages":[{"role":"assistant","text":"z"}],"title":"Conversation importée"}])";
        QTest::newRow("array with a number")
            << QByteArray("[1]") << QStringLiteral("Aucune conversation ou projet reconnu dans cet export.");
    }

    void decoding()
    {
        QFETCH(QByteArray, input);
        QFETCH(QString, expected);
        try {
            const QJsonObject archive = ExportReader::decode(input);
            QCOMPARE(QString::fromUtf8(QJsonDocument(archive.value(QStringLiteral("conversations")).toArray())
                                           .toJson(QJsonDocument::Compact)),
                     expected);
        } catch (const BridgeError &error) {
            QCOMPARE(error.message(), expected);
        }
    }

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

    void zipEntryIsChosenByExactName_data()
    {
        QTest::addColumn<QByteArray>("first");
        QTest::addColumn<QByteArray>("second");
        QTest::newRow("nested before top level")
            << QByteArray("export/conversations.json") << QByteArray("conversations.json");
        QTest::newRow("brackets") << QByteArray("a[1]/conversations.json") << QByteArray("b/conversations.json");
        QTest::newRow("star") << QByteArray("*/conversations.json") << QByteArray("x/conversations.json");
        QTest::newRow("question mark") << QByteArray("?/conversations.json") << QByteArray("z/conversations.json");
    }

    void zipEntryIsChosenByExactName()
    {
        QFETCH(QByteArray, first);
        QFETCH(QByteArray, second);
        TempXdg xdg;
        const QString path = xdg.root() + QStringLiteral("/Export.ZIP");
        QByteArray other = chatExport;
        other.replace("Bonjour", "Autre");
        writeZip(path, {{"conversations.json.bak", "[]"}, {first, chatExport}, {second, other}});
        const JobRun run = exportOf(path);
        QVERIFY2(!run.failed(), qPrintable(run.error()));
        QCOMPARE(firstText(run.object()), QStringLiteral("Bonjour"));
    }

    void zipRefusals()
    {
        TempXdg xdg;
        const QString missing = xdg.root() + QStringLiteral("/missing.zip");
        writeZip(missing, {{"chat.json", chatExport}, {"conversations.json/", ""}});
        QCOMPARE(exportOf(missing).error(), QStringLiteral("L’export ZIP ne contient pas conversations.json."));

        // Declared size at the cap: refused before anything is inflated.
        const QString large = xdg.root() + QStringLiteral("/large.zip");
        writeZip(large, {{"conversations.json", QByteArray(1000, ' ') + chatExport}});
        BridgeOptions options;
        options.exportCap = 1000;
        QCOMPARE(exportOf(large, options).error(), QStringLiteral("Le fichier est trop volumineux."));
        options.exportCap = 1000 + chatExport.size() + 1;
        QVERIFY(!exportOf(large, options).failed());

        const QString broken = xdg.root() + QStringLiteral("/broken.zip");
        QFile file(broken);
        QVERIFY(file.open(QIODevice::WriteOnly));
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
        QCOMPARE(::ftruncate(fd, 150'000'000), 0); // sparse: nothing is really there to read
        ::close(fd);
        QCOMPARE(exportOf(path).error(), QStringLiteral("Cet export dépasse 150 Mo."));
        QVERIFY(exportOf(xdg.root() + QStringLiteral("/absent.json")).failed());
    }
};

QTEST_GUILESS_MAIN(ExportTest)
#include "ExportTest.moc"
