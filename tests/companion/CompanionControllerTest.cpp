/*
 * Checks a TavrelCompanion through its public state, the stored preferences and the memory file on
 * disk. For each test, init() builds a new temporary directory with its own preferences, and
 * make() then builds a companion on top of them. Preferences and memory files that the
 * construction has to see are written before make(), because the constructor reads them. Later
 * steps either call the companion directly or wait on its delayed save, and the results are read
 * back from disk independently of the companion.
 */
#include "Tavrel/companion/CompanionMemoryFile.h"
#include "Tavrel/companion/widgets/TavrelCompanion.h"
#include "Tavrel/store/AssistantStore.h"
#include "Tavrel/platform/Async.h"
#include "Tavrel/platform/Preferences.h"
#include "Tavrel/services/TavrelPrivacy.h"

#include <QDir>
#include <QFile>
#include <QJsonObject>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

#include <sys/stat.h>

namespace {

// A file that cannot be opened gives the same empty array as an empty file. Comparing the result
// with non-empty bytes therefore catches a missing file as well as a changed one.
QByteArray readAll(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// A failing QVERIFY here records the failure but returns from this helper alone, so the calling
// test carries on. The file is flushed and closed when the local QFile is destroyed, before a
// companion can read it.
void writeFile(const QString &path, const QByteArray &bytes)
{
    // The memory path lies in a Companion subdirectory that a new temporary directory does not
    // have, and QFile::open does not create parents.
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile file(path);
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.write(bytes);
}

// Returns bare file names, not paths, so callers must join them with the directory again. The
// wildcard matches whatever follows ".unreadable-", and a missing directory simply gives an empty
// list.
QStringList asideCopies(const QString &path)
{
    const QFileInfo info(path);
    return info.absoluteDir().entryList({info.fileName() + QStringLiteral(".unreadable-*")},
                                        QDir::Files | QDir::System);
}

} // namespace

// QtTest runs each private slot as a test, apart from init() and the _data() slots, which supply
// the rows for the test of the same name.
class CompanionControllerTest : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void init();
    void construction_data();
    void construction();
    void unreadableMemoryIsKeptAsideThroughEverything();
    void lifecycle();
    void showWhenDisabledEnables();
    void prepareForResetWithoutWork();
    void prepareForResetAbandonsAPendingWrite();
    void notesTypedJustBeforeAreKept_data();
    void notesTypedJustBeforeAreKept();
    void emptyMemoryDeletesTheFile();
    void offThenOnReloadsTheSameFile();
    void eraseWhileOffDeletesFileAndCopies();
    void burstOfEditsWritesOnce();
    void suspensionSourcesHoldTogether();

private:
    std::unique_ptr<TavrelCompanion> make(bool monitor = false);

    // Holds both preferences.json and the memory file, so replacing it removes what the previous
    // test wrote.
    std::unique_ptr<QTemporaryDir> m_dir;
    std::unique_ptr<Preferences> m_preferences;
    // Built once for the whole test object and shared by the companions, unlike the members that
    // init() recreates.
    TavrelPrivacy m_privacy{TavrelPrivacy::Options{.monitor = false}};
    // A path, not a promise that the file exists: each test decides whether to write it.
    QString m_memory;
};

// Runs before each test function and before each data row, so a preference stored by one row
// cannot reach the next.
void CompanionControllerTest::init()
{
    m_dir = std::make_unique<QTemporaryDir>();
    m_preferences = std::make_unique<Preferences>(m_dir->filePath(QStringLiteral("preferences.json")));
    m_memory = m_dir->filePath(QStringLiteral("Companion/memory.json"));
    // m_privacy outlives a single test, so its lock state has to be put back by hand.
    m_privacy.setLocked(false);
}

// The options carry plain pointers to the preferences and the privacy object, so the companion
// must go before init() replaces them. Tests keep it in a local variable for that reason.
// Monitoring stays off unless asked for.
std::unique_ptr<TavrelCompanion> CompanionControllerTest::make(bool monitor)
{
    TavrelCompanion::Options options;
    options.preferences = m_preferences.get();
    options.memoryPath = m_memory;
    options.monitor = monitor;
    options.privacy = &m_privacy;
    return std::make_unique<TavrelCompanion>(options);
}

// Each row pairs stored preferences and an optional memory file with the state expected right
// after construction. Sizes are held between 96 and 200, so 500 gives 200 and 10 gives 96. A value
// of the wrong type falls back to the default: 148 for the size, true for the two switches.
void CompanionControllerTest::construction_data()
{
    QTest::addColumn<QJsonObject>("stored");
    QTest::addColumn<QByteArray>("memoryFile"); // empty: none
    QTest::addColumn<double>("size");
    QTest::addColumn<bool>("launchAtOpen");
    QTest::addColumn<bool>("automatic");
    QTest::addColumn<QString>("notes");
    QTest::addColumn<bool>("error");
    // The accented letter and the curly apostrophe make the good file check the decoding of UTF-8
    // text too.
    const QByteArray good = R"({"notes":"Je m’appelle Léa.","messages":[]})";
    QTest::newRow("nothing stored") << QJsonObject{} << QByteArray() << 148.0 << true << true << QString() << false;
    QTest::newRow("size 500") << QJsonObject{{"companionSize", 500}} << QByteArray() << 200.0 << true << true
                              << QString() << false;
    QTest::newRow("size 10") << QJsonObject{{"companionSize", 10}} << QByteArray() << 96.0 << true << true << QString()
                             << false;
    QTest::newRow("size \"abc\"") << QJsonObject{{"companionSize", "abc"}} << QByteArray() << 148.0 << true << true
                                  << QString() << false;
    QTest::newRow("launch at open a string")
        << QJsonObject{{"companionLaunchAtOpen", "no"}} << QByteArray() << 148.0 << true << true << QString() << false;
    QTest::newRow("launch at open false") << QJsonObject{{"companionLaunchAtOpen", false}} << QByteArray() << 148.0
                                          << false << true << QString() << false;
    // The number 0 is not read as false. It takes a JSON boolean to switch the setting off, as the
    // next row shows.
    QTest::newRow("automatic a number") << QJsonObject{{"companionAutomatic", 0}} << QByteArray() << 148.0 << true
                                        << true << QString() << false;
    QTest::newRow("automatic false") << QJsonObject{{"companionAutomatic", false}} << QByteArray() << 148.0 << true
                                     << false << QString() << false;
    QTest::newRow("memory on, good file") << QJsonObject{{"companionMemoryEnabled", true}} << good << 148.0 << true
                                          << true << QStringLiteral("Je m’appelle Léa.") << false;
    // Without the preference memory is off, and a perfectly good file must leave the notes empty.
    QTest::newRow("memory off, good file not read")
        << QJsonObject{} << good << 148.0 << true << true << QString() << false;
    // A failed load leaves the notes empty and is reported through error(); it does not stop the
    // construction.
    QTest::newRow("memory on, unreadable file") << QJsonObject{{"companionMemoryEnabled", true}}
                                                << QByteArray("not json") << 148.0 << true << true << QString() << true;
}

void CompanionControllerTest::construction()
{
    QFETCH(QJsonObject, stored);
    QFETCH(QByteArray, memoryFile);
    QFETCH(double, size);
    QFETCH(bool, launchAtOpen);
    QFETCH(bool, automatic);
    QFETCH(QString, notes);
    QFETCH(bool, error);
    m_preferences->update(stored);
    // An empty array stands for no file at all, which is a different case from an empty file on
    // disk.
    if (!memoryFile.isEmpty())
        writeFile(m_memory, memoryFile);
    const auto companion = make();
    QCOMPARE(companion->size(), size);
    QCOMPARE(companion->launchAtOpen(), launchAtOpen);
    QCOMPARE(companion->automaticInteractions(), automatic);
    QCOMPARE(companion->notes(), notes);
    QVERIFY(companion->messages().isEmpty());
    QCOMPARE(companion->error().has_value(), error);
    // A missing key converts to false, so rows that do not mention memory also check that it is
    // off by default.
    QCOMPARE(companion->memoryEnabled(), stored.value(QStringLiteral("companionMemoryEnabled")).toBool());
    QVERIFY(!companion->visible());
    QCOMPARE(companion->dialogueEngine(), QStringLiteral("apple"));
}

// A file that cannot be parsed is renamed during construction, so its bytes survive for the user.
// The rest of the test takes the companion through steps that must neither touch that copy nor put
// a new memory.json in its place.
void CompanionControllerTest::unreadableMemoryIsKeptAsideThroughEverything()
{
    // The JSON stops in the middle of a string, as after an interrupted write, so parsing must
    // fail.
    const QByteArray damaged("{\"notes\": \"only half");
    writeFile(m_memory, damaged);
    m_preferences->set(QStringLiteral("companionMemoryEnabled"), true);
    m_preferences->set(QStringLiteral("companionEnabled"), true);
    const auto companion = make();
    QVERIFY(companion->memoryEnabled());
    QVERIFY(companion->notes().isEmpty());
    const QStringList copies = asideCopies(m_memory);
    QCOMPARE(copies.size(), 1);
    const QString aside = QFileInfo(m_memory).absoluteDir().filePath(copies.first());
    // The message names the copy by its file name alone, without the directory.
    QCOMPARE(*companion->error(), QStringLiteral("La mémoire du compagnon n’a pas pu être lue. Le fichier a été "
                                                 "conservé sous le nom « %1 ».")
                                      .arg(copies.first()));
    // The anchors at both ends refuse anything before the name or after the six final digits.
    QVERIFY(copies.first().contains(
        QRegularExpression(QStringLiteral("^memory\\.json\\.unreadable-\\d{4}-\\d{2}-\\d{2}-\\d{6}$"))));
    // The raw mode also holds the file type; masking with 0777 turns 0100600 into 0600. The copy
    // has to be readable and writable by its owner alone, although writeFile() sets no
    // permissions.
    struct stat info {};
    ::stat(QFile::encodeName(aside).constData(), &info);
    QCOMPARE(info.st_mode & 0777, mode_t(0600));

    // Notes and messages are empty here, so a save at any of these steps would have nothing worth
    // writing.
    companion->show();
    companion->hide();
    companion->suspend(TavrelCompanion::Suspension::sleep, true);
    companion->suspend(TavrelCompanion::Suspension::sleep, false);
    companion->setMemoryEnabled(false);
    companion->stop();
    QCOMPARE(readAll(aside), damaged);
    QVERIFY(!QFileInfo::exists(m_memory));
}

// attach() may be called again with another store, which replaces the first, and stop() is not
// final: the same companion can be attached and shown afterwards.
void CompanionControllerTest::lifecycle()
{
    m_preferences->set(QStringLiteral("companionEnabled"), true);
    const auto companion = make();
    // Locals are destroyed in reverse order, so both stores go before the companion. The closing
    // stop() detaches it while they still exist.
    AssistantStore first, second;
    companion->attach(&first);
    QVERIFY(companion->attached());
    QCOMPARE(companion->store(), &first);
    // With monitoring off attach only records the store: nothing is shown.
    QVERIFY(!companion->visible());
    companion->attach(&second);
    QCOMPARE(companion->store(), &second);
    QVERIFY(!companion->visible());
    companion->stop();
    QVERIFY(!companion->attached());
    companion->attach(&first);
    QVERIFY(companion->attached());
    QCOMPARE(companion->store(), &first);
    companion->show();
    QVERIFY(companion->visible());
    // Being visible is not enough to start the heartbeat when monitoring is off.
    QVERIFY(!companion->heartbeatRunning());
    companion->stop();
}

// An explicit show() wins over the disabled setting: it turns the companion on and stores that
// choice. setEnabled(false) does the reverse, hiding it and storing false.
void CompanionControllerTest::showWhenDisabledEnables()
{
    const auto companion = make();
    QVERIFY(!companion->enabled());
    companion->show();
    QVERIFY(companion->enabled());
    QVERIFY(companion->visible());
    // Comparing with an optional tells a stored true apart from a key that was never written.
    QCOMPARE(m_preferences->boolean(QStringLiteral("companionEnabled")), std::optional<bool>(true));
    companion->setEnabled(false);
    QVERIFY(!companion->visible());
    QCOMPARE(m_preferences->boolean(QStringLiteral("companionEnabled")), std::optional<bool>(false));
}

// The reset must finish with no store and no save pending, and must leave the companion detached
// and hidden.
void CompanionControllerTest::prepareForResetWithoutWork()
{
    const auto companion = make();
    companion->attach(nullptr);
    companion->show();
    Async::waitFor(companion->prepareForReset());
    QVERIFY(!companion->attached());
    QVERIFY(!companion->visible());
}

// A reset drops the save that is still waiting, whereas stop() writes it, as
// notesTypedJustBeforeAreKept() shows. A late write would bring the memory back after the reset.
void CompanionControllerTest::prepareForResetAbandonsAPendingWrite()
{
    m_preferences->set(QStringLiteral("companionMemoryEnabled"), true);
    const auto companion = make();
    // The spy is in place before the first edit, so no save can go uncounted.
    QSignalSpy saved(companion.get(), &TavrelCompanion::memorySaved);
    companion->setNotes(QStringLiteral("à écrire plus tard"));
    companion->scheduleMemorySave();
    Async::waitFor(companion->prepareForReset());
    // Well past the 700 ms the write was waiting for.
    QTest::qWait(1'200);
    QCOMPARE(saved.count(), 0);
    QVERIFY(!QFileInfo::exists(m_memory));
}

void CompanionControllerTest::notesTypedJustBeforeAreKept_data()
{
    QTest::addColumn<QString>("then");
    QTest::newRow("quit") << QStringLiteral("quit");
    QTest::newRow("memory switched off") << QStringLiteral("off");
    QTest::newRow("memory switched off and on") << QStringLiteral("off and on");
}

// Leaving or switching memory off within the pause must write the waiting notes at once instead of
// losing them.
void CompanionControllerTest::notesTypedJustBeforeAreKept()
{
    QFETCH(QString, then);
    m_preferences->set(QStringLiteral("companionMemoryEnabled"), true);
    const auto companion = make();
    companion->setNotes(QStringLiteral("à garder"));
    // Still inside the pause that gathers a burst of edits into one write.
    companion->scheduleMemorySave();
    if (then == QLatin1String("quit")) {
        companion->stop();
    } else {
        // The order inside this call matters: the notes go to disk before they are cleared, or the
        // file would end up without them.
        companion->setMemoryEnabled(false);
        QVERIFY(companion->notes().isEmpty());
        if (then == QLatin1String("off and on")) {
            companion->setMemoryEnabled(true);
            QCOMPARE(companion->notes(), QStringLiteral("à garder"));
        }
    }
    QVERIFY(QFileInfo::exists(m_memory));
    // Loading the file directly shows what is on disk, whatever the companion still holds.
    QCOMPARE(CompanionMemoryFile::load(m_memory).notes, QStringLiteral("à garder"));
}

// With neither notes nor messages left, saving removes the file instead of writing an empty one.
// persistMemory() acts immediately, so no wait is needed before looking at the disk.
void CompanionControllerTest::emptyMemoryDeletesTheFile()
{
    writeFile(m_memory, R"({"notes":"a","messages":[]})");
    m_preferences->set(QStringLiteral("companionMemoryEnabled"), true);
    const auto companion = make();
    QCOMPARE(companion->notes(), QStringLiteral("a"));
    companion->setNotes(QStringLiteral(" "));
    companion->persistMemory(); // blanks are text
    QCOMPARE(CompanionMemoryFile::load(m_memory).notes, QStringLiteral(" "));
    companion->setNotes(QString());
    companion->persistMemory();
    QVERIFY(!QFileInfo::exists(m_memory));
    QVERIFY(!companion->error());
}

// Switching memory off clears what is held in the companion but leaves the file, so switching it
// on again finds the same content.
void CompanionControllerTest::offThenOnReloadsTheSameFile()
{
    writeFile(
        m_memory,
        R"({"notes":"n","messages":[{"id":"6F9619FF-8B86-D011-B42D-00CF4FC964FF","role":"user","text":"t","engine":"gpt"}]})");
    // Built with memory off, so the existing file is not loaded until setMemoryEnabled(true).
    const auto companion = make();
    QVERIFY(companion->notes().isEmpty());
    companion->setMemoryEnabled(true);
    QCOMPARE(m_preferences->boolean(QStringLiteral("companionMemoryEnabled")), std::optional<bool>(true));
    QCOMPARE(companion->notes(), QStringLiteral("n"));
    QCOMPARE(companion->messages().size(), 1);
    companion->setMemoryEnabled(false);
    QVERIFY(companion->notes().isEmpty());
    QVERIFY(companion->messages().isEmpty());
    QVERIFY(QFileInfo::exists(m_memory));
    companion->setMemoryEnabled(true);
    // The messages were cleared just before, so this engine name can only have come from a second
    // read of the file.
    QCOMPARE(companion->messages().first().engine, QStringLiteral("gpt"));
}

// Erasing works even while memory is off. It removes the current file and the copies set aside
// earlier, clears the draft and leaves memory switched off.
void CompanionControllerTest::eraseWhileOffDeletesFileAndCopies()
{
    writeFile(m_memory, "garbage");
    m_preferences->set(QStringLiteral("companionMemoryEnabled"), true);
    {
        const auto first = make(); // moves the unreadable file aside
    }
    QCOMPARE(asideCopies(m_memory).size(), 1);
    // The first companion moved the damaged file away, so this writes a new one beside the copy
    // and gives the erasure both kinds to delete.
    writeFile(m_memory, R"({"notes":"n","messages":[]})");
    m_preferences->set(QStringLiteral("companionMemoryEnabled"), false);
    const auto companion = make();
    companion->setDraft(QStringLiteral("brouillon"));
    companion->eraseMemory();
    QVERIFY(!QFileInfo::exists(m_memory));
    QVERIFY(asideCopies(m_memory).isEmpty());
    QVERIFY(companion->draft().isEmpty());
    QVERIFY(!companion->memoryEnabled());
    QVERIFY(!companion->error());
}

// Edits come 100 ms apart, so the fifth lands about 400 ms after the first, well inside the 700 ms
// pause. One write must cover them and hold the last text, "note 5".
void CompanionControllerTest::burstOfEditsWritesOnce()
{
    m_preferences->set(QStringLiteral("companionMemoryEnabled"), true);
    const auto companion = make();
    QSignalSpy saved(companion.get(), &TavrelCompanion::memorySaved);
    for (int edit = 1; edit <= 5; ++edit) {
        companion->setNotes(QStringLiteral("note ") + QString::number(edit));
        companion->scheduleMemorySave();
        QTest::qWait(100);
    }
    QTRY_COMPARE_WITH_TIMEOUT(saved.count(), 1, 10'000);
    // One more second is longer than the pause, so a second write left waiting would show up in
    // the count.
    QTest::qWait(1'000);
    QCOMPARE(saved.count(), 1);
    QCOMPARE(CompanionMemoryFile::load(m_memory).notes, QStringLiteral("note 5"));
    struct stat info {};
    ::stat(QFile::encodeName(m_memory).constData(), &info);
    QCOMPARE(info.st_mode & 0777, mode_t(0600));
}

// Each source of suspension is tracked separately, and the companion stays suspended while one of
// them still holds. A single shared flag would fail here, because waking from sleep would also
// cancel the screen lock.
void CompanionControllerTest::suspensionSourcesHoldTogether()
{
    const auto companion = make();
    using S = TavrelCompanion::Suspension;
    companion->suspend(S::screenLock, true);
    companion->suspend(S::sleep, true);
    companion->suspend(S::sleep, false);
    QVERIFY(companion->systemSuspended()); // woken, still locked
    companion->suspend(S::screenLock, false);
    QVERIFY(!companion->systemSuspended());
    companion->suspend(S::userSwitch, true);
    QVERIFY(companion->systemSuspended());
    companion->suspend(S::userSwitch, false);
    QVERIFY(!companion->systemSuspended());
}

// The companion owns widgets, so the tests need a full application object. The moc file is
// included because the Q_OBJECT class is declared in this source file.
QTEST_MAIN(CompanionControllerTest)
#include "CompanionControllerTest.moc"
