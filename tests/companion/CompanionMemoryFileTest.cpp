/*
 * Checks how the companion's memory is read from, written to and erased from disk, with real files
 * in a temporary folder that init() renews for each test. Reading tests put raw JSON in place
 * through writeFile(), then see what load() accepts, shortens or refuses with an exception.
 * Writing tests go through save() and read the result back. The two directions have their own
 * limits: load() keeps 8,000 characters of a message and refuses files above 150,000 bytes, while
 * save() keeps 4,000 and drops old messages to reach 128,000 bytes.
 */
#include "Tavrel/companion/CompanionMemoryFile.h"

#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTemporaryDir>
#include <QTest>

#include <sys/stat.h>

namespace {

// Each text ends in its index ("t0", "t1"), so a test can tell which messages were kept. The JSON
// is built here rather than by save(), whose limits would shorten it.
QByteArray memoryBytes(const QString &notes, qsizetype messages = 0, const QString &text = QStringLiteral("t"))
{
    QJsonArray list;
    for (qsizetype index = 0; index < messages; ++index)
        list.append(
            QJsonObject{{QStringLiteral("id"), QUuid::createUuid().toString(QUuid::WithoutBraces)},
                        {QStringLiteral("role"), index % 2 ? QStringLiteral("assistant") : QStringLiteral("user")},
                        {QStringLiteral("text"), text + QString::number(index)},
                        {QStringLiteral("engine"), QStringLiteral("apple")}});
    return QJsonDocument(QJsonObject{{QStringLiteral("notes"), notes}, {QStringLiteral("messages"), list}})
        .toJson(QJsonDocument::Compact);
}

// A valid memory of exactly `size` bytes (the notes pad it).
QByteArray memoryOfSize(qsizetype size)
{
    // With empty notes the JSON is 26 bytes long. Each 'n' adds exactly one byte, as it needs no
    // escape, so 150,000 bytes take 149,974 of them.
    const qsizetype overhead = memoryBytes(QString()).size();
    return memoryBytes(QString(size - overhead, QLatin1Char('n')));
}

void writeFile(const QString &path, const QByteArray &bytes)
{
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile file(path);
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.write(bytes);
}

mode_t modeOf(const QString &path)
{
    // Zeroed so that a failed stat yields mode 0, which matches none of the modes the tests
    // expect.
    struct stat info {};
    ::stat(QFile::encodeName(path).constData(), &info);
    return info.st_mode & 07777;
}

// The index comes last, so cutting a long text loses it; tests with long texts therefore recognise
// messages by their id.
QList<CompanionMessage> messages(qsizetype count, const QString &text)
{
    QList<CompanionMessage> list;
    for (qsizetype index = 0; index < count; ++index)
        list.append(
            {QUuid::createUuid(), QStringLiteral("user"), text + QString::number(index), QStringLiteral("gpt")});
    return list;
}

} // namespace

class CompanionMemoryFileTest : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void init();
    void missingFileIsEmptyMemory();
    void refusedAsAWhole_data();
    void refusedAsAWhole();
    void aFifoIsRefusedWithoutBlocking();
    void readingLimits();
    void writingLimits();
    void oversizedMemoryDropsOldestMessages();
    void notesAloneAreWrittenWhateverTheirSize();
    void modesAndRoundTrip();
    void eraseOfAMissingFileIsNoError();

private:
    std::unique_ptr<QTemporaryDir> m_dir;
    QString m_path;
};

void CompanionMemoryFileTest::init()
{
    m_dir = std::make_unique<QTemporaryDir>();
    m_path = m_dir->filePath(QStringLiteral("Zefra/Companion/memory.json"));
}

void CompanionMemoryFileTest::missingFileIsEmptyMemory()
{
    QCOMPARE(CompanionMemoryFile::load(m_path), CompanionMemory{});
    QVERIFY(CompanionMemoryFile::location().endsWith(QStringLiteral("/Zefra/Companion/memory.json")));
}

void CompanionMemoryFileTest::refusedAsAWhole_data()
{
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<bool>("readable");
    // This row and the next are both valid JSON and differ by one byte of notes, so only the size
    // can decide between them.
    QTest::newRow("exactly 150,000 bytes is read") << memoryOfSize(150'000) << true;
    QTest::newRow("150,001 bytes") << memoryOfSize(150'001) << false;
    QTest::newRow("empty file") << QByteArray() << false;
    QTest::newRow("not JSON") << QByteArray("{notes:") << false;
    QTest::newRow("an array") << QByteArray("[]") << false;
    QTest::newRow("no notes") << QByteArray(R"({"messages":[]})") << false;
    QTest::newRow("notes a number") << QByteArray(R"({"notes":3,"messages":[]})") << false;
    // One incomplete message is enough to refuse the file; it is not skipped while the rest is
    // kept.
    QTest::newRow("message without engine")
        << QByteArray(
               R"({"notes":"","messages":[{"id":"6F9619FF-8B86-D011-B42D-00CF4FC964FF","role":"user","text":"a"}]})")
        << false;
    QTest::newRow("message id not a UUID")
        << QByteArray(R"({"notes":"","messages":[{"id":"x","role":"user","text":"a","engine":"apple"}]})") << false;
    QTest::newRow("keys in any order")
        << QByteArray(
               R"({"messages":[{"engine":"apple","text":"a","role":"user","id":"6f9619ff-8b86-d011-b42d-00cf4fc964ff"}],"notes":"n"})")
        << true;
}

void CompanionMemoryFileTest::refusedAsAWhole()
{
    QFETCH(QByteArray, bytes);
    QFETCH(bool, readable);
    writeFile(m_path, bytes);
    bool loaded = false;
    try {
        // A refusal is an exception, which jumps over the next line and leaves the flag false. One
        // test body can thus serve accepted and refused rows.
        CompanionMemoryFile::load(m_path);
        loaded = true;
    } catch (const std::exception &) {
    }
    QCOMPARE(loaded, readable);
}

void CompanionMemoryFileTest::aFifoIsRefusedWithoutBlocking()
{
    QDir().mkpath(QFileInfo(m_path).absolutePath());
    // Opening a FIFO for reading normally waits for a writer, and none comes here. A load() that
    // opened it that way would hang the test, not fail it.
    QCOMPARE(::mkfifo(QFile::encodeName(m_path).constData(), 0600), 0);
    QVERIFY_THROWS_EXCEPTION(std::exception, CompanionMemoryFile::load(m_path));
}

void CompanionMemoryFileTest::readingLimits()
{
    // 30 messages, the last of 9,000 characters, and notes of 2,500.
    QJsonObject object = QJsonDocument::fromJson(memoryBytes(QString(2'500, QLatin1Char('a')), 30)).object();
    // Qt's JSON containers have value semantics: editing the message does not change the array,
    // nor the array the object, so each is put back into its parent.
    QJsonArray list = object.value(QStringLiteral("messages")).toArray();
    QJsonObject last = list.last().toObject();
    last.insert(QStringLiteral("text"), QString(9'000, QLatin1Char('x')));
    list.replace(list.size() - 1, last);
    object.insert(QStringLiteral("messages"), list);
    // The file stays below 20,000 bytes, far from the size limit, so its contents are shortened
    // and not refused.
    writeFile(m_path, QJsonDocument(object).toJson(QJsonDocument::Compact));
    const CompanionMemory memory = CompanionMemoryFile::load(m_path);
    QCOMPARE(memory.notes.size(), 2'000);
    QCOMPARE(memory.messages.size(), 24);
    QCOMPARE(memory.messages.first().text, QStringLiteral("t6"));
    QCOMPARE(memory.messages.last().text, QString(8'000, QLatin1Char('x')));
    QCOMPARE(memory.messages.first().engine, QStringLiteral("apple"));
    // The next save cuts it to 4,000.
    CompanionMemoryFile::save(memory, m_path);
    QCOMPARE(CompanionMemoryFile::load(m_path).messages.last().text.size(), 4'000);
}

void CompanionMemoryFileTest::writingLimits()
{
    // Characters are grapheme clusters: an accented letter written as two
    // code points counts once.
    const QString accented = QStringLiteral("e\u0301");
    CompanionMemory memory;
    memory.notes = accented.repeated(2'500);
    memory.messages = messages(30, QString(9'000, QLatin1Char('y')));
    CompanionMemoryFile::save(memory, m_path);
    QCOMPARE(memory.notes.size(), 5'000); // the caller's copy is not cut
    const CompanionMemory written = CompanionMemoryFile::load(m_path);
    // The kept notes are 4,000 UTF-16 units long. A cut counted in units would have left only
    // 1,000 accented letters.
    QCOMPARE(written.notes, accented.repeated(2'000));
    // 24 texts of 4,000 bytes plus 6,000 bytes of notes stay under 128,000, so it is the message
    // count that drops the first six here, not the size.
    QCOMPARE(written.messages.size(), 24);
    QCOMPARE(written.messages.first().id, memory.messages.at(6).id);
    QCOMPARE(written.messages.first().text.size(), 4'000);
}

void CompanionMemoryFileTest::oversizedMemoryDropsOldestMessages()
{
    // 24 messages of 4,000 characters of a two-byte letter: about 192,000
    // bytes, so the oldest go one at a time until the JSON fits.
    CompanionMemory memory;
    memory.messages = messages(24, QString(4'000, QChar(0x00E9)));
    CompanionMemoryFile::save(memory, m_path);
    QFile file(m_path);
    QVERIFY(file.open(QIODevice::ReadOnly));
    const QByteArray bytes = file.readAll();
    QVERIFY(bytes.size() <= 128'000);
    const CompanionMemory written = CompanionMemoryFile::load(m_path);
    // A cut message takes about 8,080 bytes: 8,000 of text, the rest keys, id and punctuation.
    // Fifteen need about 121,000 bytes, sixteen about 129,000.
    QVERIFY(written.messages.size() >= 15);
    // One more message would not have fitted.
    CompanionMemory oneMore;
    // With 15 written, this starts at index 24 - 15 - 1 = 8 and takes 16 messages: the written
    // ones and the next older.
    oneMore.messages = memory.messages.mid(24 - written.messages.size() - 1);
    // These texts still end in their index and are 4,001 or 4,002 characters long, so they are cut
    // as save() cuts them before the size is measured.
    for (CompanionMessage &message : oneMore.messages)
        message.text = message.text.left(4'000);
    QVERIFY(QJsonDocument(oneMore.toJson()).toJson(QJsonDocument::Compact).size() > 128'000);
    QCOMPARE(written.messages.last().id, memory.messages.last().id);
}

void CompanionMemoryFileTest::notesAloneAreWrittenWhateverTheirSize()
{
    // 2,000 characters that are each a long cluster (a letter and 40
    // combining marks) are far beyond 128,000 bytes; notes are never dropped.
    const QString cluster = QStringLiteral("a") + QString(40, QChar(0x0301));
    CompanionMemory memory;
    // One cluster is 1 + 40 × 2 = 81 bytes in UTF-8, so these notes take 162,000 bytes.
    memory.notes = cluster.repeated(2'000);
    memory.messages = messages(2, QStringLiteral("m"));
    CompanionMemoryFile::save(memory, m_path);
    QFile file(m_path);
    QVERIFY(file.open(QIODevice::ReadOnly));
    const QByteArray bytes = file.readAll();
    QVERIFY(bytes.size() > 128'000);
    // Parsed directly, since load() accepts no file of this size.
    const QJsonObject object = QJsonDocument::fromJson(bytes).object();
    QCOMPARE(object.value(QStringLiteral("notes")).toString(), memory.notes);
    QVERIFY(object.value(QStringLiteral("messages")).toArray().isEmpty());
}

void CompanionMemoryFileTest::modesAndRoundTrip()
{
    CompanionMemory memory;
    memory.notes = QStringLiteral("J’aime le thé.");
    memory.messages = messages(3, QStringLiteral("bonjour"));
    CompanionMemoryFile::save(memory, m_path);
    QCOMPARE(modeOf(m_path), mode_t(0600));
    // init() only composes the path, so save() created both folders, and each must be closed to
    // other users.
    QCOMPARE(modeOf(QFileInfo(m_path).absolutePath()), mode_t(0700));
    QCOMPARE(modeOf(QFileInfo(QFileInfo(m_path).absolutePath()).absolutePath()), mode_t(0700));
    QCOMPARE(CompanionMemoryFile::load(m_path), memory);
    CompanionMemoryFile::erase(m_path);
    QVERIFY(!QFileInfo::exists(m_path));
    QVERIFY(QFileInfo::exists(QFileInfo(m_path).absolutePath()));
}

void CompanionMemoryFileTest::eraseOfAMissingFileIsNoError()
{
    // The parent folders are missing as well. An exception from erase() would fail the test, so no
    // separate check is needed.
    CompanionMemoryFile::erase(m_path);
    QVERIFY(!QFileInfo::exists(m_path));
}

QTEST_GUILESS_MAIN(CompanionMemoryFileTest)
#include "CompanionMemoryFileTest.moc"
