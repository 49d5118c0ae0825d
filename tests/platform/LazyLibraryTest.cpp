/*
 * Checks that shared libraries opened at run time are found and that their functions are resolved
 * into typed tables. System libraries are opened by soname; the program's own parts are located
 * relative to the executable. A table is handed out only when the library and each function asked
 * for are present, and otherwise the error names what is absent. The location rules are tried with
 * a probe program copied into a temporary folder tree, since they depend on where the running
 * executable lies.
 */
#include "Tavrel/platform/LazyLibrary.h"
#include "Tavrel/platform/ProgramParts.h"
#include "Tavrel/platform/Speaker.h"
#include "Tavrel/platform/SystemLibraries.h"

#include <QFile>
#include <QDir>
#include <QFileInfo>
#include <QProcess>
#include <QTemporaryDir>

#include <QTest>

#include <dlfcn.h>

#include <sodium.h>

namespace {

// The members take their types from sodium's own header through decltype, so a table entry cannot
// drift from the real signature. Nothing is called directly here; the addresses come from the
// opened library.
struct Verify {
    decltype(&::sodium_init) sodium_init;
    decltype(&::crypto_sign_verify_detached) crypto_sign_verify_detached;
};

// Pairs a function that exists with one that does not, to show that a partly resolved table is
// withheld as a whole.
struct WithAbsentFunction {
    decltype(&::sodium_init) sodium_init;
    void *absent;
};

} // namespace

class LazyLibraryTest : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void everyOpenedLibraryIsFound_data();
    void everyOpenedLibraryIsFound();
    void tableResolvesTheLibrarysFunctions();
    void absentLibraryLeavesTheTableEmptyAndSaysWhy();
    void absentFunctionLeavesTheTableEmpty();
    void everyProgramPartIsFound_data();
    void everyProgramPartIsFound();
    void absentPartSaysWhyInTheUsersWords();
    void systemSpeakerComesFromItsPart();
    void partsAreFoundRelativeToTheExecutable_data();
    void partsAreFoundRelativeToTheExecutable();
};

void LazyLibraryTest::everyOpenedLibraryIsFound_data()
{
    QTest::addColumn<QByteArray>("soname");
    // The names come from the constants in SystemLibraries, so a wrong soname there fails the row
    // for its feature.
    QTest::newRow("keychain") << QByteArray(SystemLibraries::secret);
    QTest::newRow("update signatures") << QByteArray(SystemLibraries::sodium);
    QTest::newRow("exports") << QByteArray(SystemLibraries::zip);
    QTest::newRow("Codex history") << QByteArray(SystemLibraries::sqlite);
    QTest::newRow("languages") << QByteArray(SystemLibraries::textcat);
    QTest::newRow("owner's password") << QByteArray(SystemLibraries::pam);
    QTest::newRow("synthetic input") << QByteArray(SystemLibraries::xtst);
}

void LazyLibraryTest::everyOpenedLibraryIsFound()
{
    QFETCH(QByteArray, soname);
    // A soname, found like a linked library, never a path.
    QVERIFY2(!soname.contains('/'), soname.constData());
    LazyLibrary library(soname.constData());
    QVERIFY2(library.complete(), qPrintable(library.error()));
}

void LazyLibraryTest::tableResolvesTheLibrarysFunctions()
{
    // The callback fills the table one function at a time, each looked up by name in the opened
    // library.
    const LazyLibrary::Functions<Verify> sodium(SystemLibraries::sodium, [](LazyLibrary &library, Verify &functions) {
        functions.sodium_init = TAVREL_LAZY_FUNCTION(library, sodium_init);
        functions.crypto_sign_verify_detached = TAVREL_LAZY_FUNCTION(library, crypto_sign_verify_detached);
    });
    const Verify *functions = sodium.get();
    QVERIFY2(functions, qPrintable(sodium.error()));
    // Sodium has to be initialised before its other functions are used. It returns 0 the first
    // time, 1 when already initialised and -1 on failure, so both 0 and 1 pass.
    QVERIFY(functions->sodium_init() >= 0);
    // A signature of zeros does not hold.
    const unsigned char signature[crypto_sign_BYTES] = {};
    const unsigned char key[crypto_sign_PUBLICKEYBYTES] = {1};
    const unsigned char message[] = "message";
    // Verification returns 0 for a valid signature and -1 otherwise. The size includes the closing
    // zero of the literal, so 8 bytes are checked for "message".
    QVERIFY(functions->crypto_sign_verify_detached(signature, message, sizeof message, key) != 0);
    // Resolved once: the same table every time.
    QCOMPARE(sodium.get(), functions);
}

void LazyLibraryTest::absentLibraryLeavesTheTableEmptyAndSaysWhy()
{
    // The functions named in the callback are real ones, so the missing library is the sole reason
    // for the empty table.
    const LazyLibrary::Functions<Verify> absent("libtavrel-absent.so.0", [](LazyLibrary &library, Verify &functions) {
        functions.sodium_init = TAVREL_LAZY_FUNCTION(library, sodium_init);
        functions.crypto_sign_verify_detached = TAVREL_LAZY_FUNCTION(library, crypto_sign_verify_detached);
    });
    QVERIFY(!absent.get());
    QVERIFY(absent.error().contains(QStringLiteral("libtavrel-absent.so.0")));
}

void LazyLibraryTest::absentFunctionLeavesTheTableEmpty()
{
    const LazyLibrary::Functions<WithAbsentFunction> partial(
        SystemLibraries::sodium, [](LazyLibrary &library, WithAbsentFunction &functions) {
            functions.sodium_init = TAVREL_LAZY_FUNCTION(library, sodium_init);
            functions.absent = library.symbol("tavrel_absent_function");
        });
    // The first function does resolve, yet get() gives null. A caller therefore needs one null
    // check on the table and none on its entries.
    QVERIFY(!partial.get());
    QVERIFY(partial.error().contains(QStringLiteral("tavrel_absent_function")));
}

void LazyLibraryTest::everyProgramPartIsFound_data()
{
    QTest::addColumn<QByteArray>("file");
    QTest::addColumn<QByteArray>("function");
    // Pairs a part's file with one function it must export, so a file that is present but lacks
    // its entry point also fails.
    QTest::newRow("PDF reading") << QByteArray(ProgramParts::pdf) << QByteArrayLiteral("tavrel_pdf_open");
    QTest::newRow("reading aloud") << QByteArray(ProgramParts::speech) << QByteArrayLiteral("tavrel_speech_speaker");
    QTest::newRow("charts") << QByteArray(ProgramParts::charts) << QByteArrayLiteral("tavrel_charts_bar_chart");
}

void LazyLibraryTest::everyProgramPartIsFound()
{
    QFETCH(QByteArray, file);
    QFETCH(QByteArray, function);
    // A file name, looked for where the program's parts are, never on the
    // system's library path.
    QVERIFY2(!file.contains('/'), file.constData());
    const QString path = ProgramParts::locate(file.constData());
    // The path must be absolute and end in a slash and the whole file name, so a longer name with
    // the same ending does not pass.
    QVERIFY2(QFileInfo(path).isAbsolute() && path.endsWith(QLatin1Char('/') + QString::fromUtf8(file)), qPrintable(path));
    LazyLibrary library(file.constData(), LazyLibrary::Origin::Program);
    // The symbol is asked for before complete(), because a failed look-up counts against the
    // library, as the absent-function test shows.
    QVERIFY(library.symbol(function.constData()));
    QVERIFY2(library.complete(), qPrintable(library.error()));
}

void LazyLibraryTest::absentPartSaysWhyInTheUsersWords()
{
    const LazyLibrary::Functions<Verify> absent(
        "tavrel-absent.so",
        [](LazyLibrary &library, Verify &functions) {
            functions.sodium_init = TAVREL_LAZY_FUNCTION(library, sodium_init);
            functions.crypto_sign_verify_detached = TAVREL_LAZY_FUNCTION(library, crypto_sign_verify_detached);
        },
        LazyLibrary::Origin::Program);
    QVERIFY(!absent.get());
    QCOMPARE(absent.error(),
             QStringLiteral("Une partie de Tavrel est introuvable (tavrel-absent.so) : réinstallez l’application."));
    // Not looked for on the system's path, where a library of that name
    // would be another program's.
    QVERIFY(ProgramParts::locate("libsodium.so").isEmpty());
}

void LazyLibraryTest::systemSpeakerComesFromItsPart()
{
    std::shared_ptr<Speaker> speaker = Speaker::system();
    QVERIFY(speaker);
    // Qt's speaker, an object of Qt's, not the silent stand-in for a
    // missing part; it opens no speech service before its first reading.
    QVERIFY(dynamic_cast<QObject *>(speaker.get()));
    // On Linux this lists the files mapped into the running process, which shows that Qt's speech
    // library was really loaded.
    QFile maps(QStringLiteral("/proc/self/maps"));
    QVERIFY(maps.open(QIODevice::ReadOnly));
    QVERIFY(maps.readAll().contains("/libQt6TextToSpeech.so"));
    // Stopping with nothing being read must be harmless and leave the speaker silent.
    speaker->stop();
    QVERIFY(!speaker->isSpeaking());
    speaker.reset();
}

void LazyLibraryTest::partsAreFoundRelativeToTheExecutable_data()
{
    // Where copies of the part are, under the folder that holds the program
    // in usr/bin; the part found, or none.
    QTest::addColumn<QStringList>("parts");
    QTest::addColumn<QString>("found");
    const QString installed = QStringLiteral("usr/lib/tavrel/tavrel-probe-part.so");
    const QString beside = QStringLiteral("usr/bin/tavrel-probe-part.so");
    QTest::newRow("installed") << QStringList{installed} << installed;
    QTest::newRow("beside the program") << QStringList{beside} << beside;
    // The copy beside the program is created first, so the expected result can come only from the
    // search order and not from the order of creation.
    QTest::newRow("installed first") << QStringList{beside, installed} << installed;
    // A part directly in usr/lib, outside the tavrel folder, must not be picked up.
    QTest::newRow("another program's folder") << QStringList{QStringLiteral("usr/lib/tavrel-probe-part.so")} << QString();
    QTest::newRow("none") << QStringList{} << QString();
}

void LazyLibraryTest::partsAreFoundRelativeToTheExecutable()
{
    QFETCH(QStringList, parts);
    QFETCH(QString, found);
    QTemporaryDir root;
    QVERIFY(root.isValid());
    // The probe is copied, not run where it was built, so that its own path lies in usr/bin under
    // the temporary root and the search starts from there.
    const QString copy = root.filePath(QStringLiteral("usr/bin/tavrel"));
    QVERIFY(QDir().mkpath(QFileInfo(copy).absolutePath()));
    QVERIFY(QFile::copy(QStringLiteral(PARTS_PROBE_PATH), copy));
    // Sets the owner's execute permission explicitly, since the copy has to be started as a
    // program.
    QVERIFY(QFile::setPermissions(copy, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner));
    for (const QString &part : parts) {
        QVERIFY(QDir().mkpath(QFileInfo(root.filePath(part)).absolutePath()));
        // Opening for writing creates an empty file, closed at the end of the loop's turn. The
        // part is found by its presence alone, as this one could not be loaded as a library.
        QFile file(root.filePath(part));
        QVERIFY(file.open(QIODevice::WriteOnly));
    }
    QProcess probe;
    probe.start(copy, {QStringLiteral("tavrel-probe-part.so")});
    QVERIFY(probe.waitForFinished(60000));
    // Finding nothing is a normal answer: the probe still exits with 0 and prints an empty string.
    QCOMPARE(probe.exitCode(), 0);
    const QString answer = QString::fromUtf8(probe.readAllStandardOutput());
    QCOMPARE(answer, found.isEmpty() ? QString() : QDir::cleanPath(root.filePath(found)));
}

QTEST_GUILESS_MAIN(LazyLibraryTest)
#include "LazyLibraryTest.moc"
