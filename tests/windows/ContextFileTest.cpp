/*
 * Checks how a context file's bytes become instructions and context, and how the two are written
 * back. The parsing rules are tested on bytes in memory, while size limits, file errors and
 * permissions go through real files in temporary folders. An absent text and an empty one are
 * different results throughout, which is why expectations are optionals. Content that is not a
 * recognised JSON object is not an error: its whole text becomes the context, provided it is valid
 * UTF-8 and within the size limit.
 */
#include "Tavrel/settings/ContextFile.h"
#include "Tavrel/platform/AppLanguage.h"
#include "Tavrel/platform/BridgeError.h"
#include "Tavrel/platform/FileError.h"
#include "Tavrel/platform/Preferences.h"
#include "tests/support/TempXdg.h"

#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTemporaryDir>
#include <QTest>

using Contents = ContextFile::Contents;
// Lets addColumn and QFETCH carry this type through Qt's meta-type system. The macro has to stand
// outside any namespace.
Q_DECLARE_METATYPE(std::optional<QString>)

namespace {

// Makes a text that is present: some("") is an empty text, whereas std::optional<QString>() means
// there is none.
std::optional<QString> some(const char *text)
{
    return QString::fromUtf8(text);
}

// Replaces whatever the file held. The file closes when the helper returns, so the bytes are on
// disk before the caller reads them.
void writeBytes(const QString &path, const QByteArray &bytes)
{
    QFile file(path);
    QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    file.write(bytes);
}

} // namespace

class ContextFileTest : public QObject {
    Q_OBJECT

private Q_SLOTS:
    // Runs once before the tests; the refusal messages below are compared in French.
    void initTestCase() { AppLanguage::setPreferredLanguagesForTesting(QStringList{QStringLiteral("fr")}); }

    // An object counts as a context file when it has at least one of the keys context,
    // instructions or globalContext. Each row gives the bytes, then the expected instructions and
    // context.
    void readingRules_data()
    {
        QTest::addColumn<QByteArray>("bytes");
        QTest::addColumn<std::optional<QString>>("instructions");
        QTest::addColumn<std::optional<QString>>("context");

        const QByteArray both = R"({"version": 1, "instructions": "Sois bref.", "context": "Je code en C++."})";
        QTest::newRow("context file") << both << some("Sois bref.") << some("Je code en C++.");
        // Empty strings are kept as present texts, not turned into absent ones.
        QTest::newRow("empty texts") << QByteArray(R"({"context": "", "instructions": "", "version": 1})") << some("")
                                     << some("");
        // Mended: the JSON text itself is never taken as the context here.
        QTest::newRow("instructions without context key") << QByteArray(R"({"instructions": "Seulement ceci"})")
                                                          << some("Seulement ceci") << std::optional<QString>();
        QTest::newRow("instructions of another type without context key")
            << QByteArray(R"({"instructions": 3})") << std::optional<QString>() << std::optional<QString>();
        // The globalContext key serves as the context when there is no context key.
        QTest::newRow("globalContext only")
            << QByteArray(R"({"globalContext": "Ancien format"})") << std::optional<QString>() << some("Ancien format");
        // A context key that is present but not a string makes the whole file the context. It also
        // keeps globalContext from being used, while the instructions are still taken.
        const QByteArray nullContext = R"({"context": null, "globalContext": "ignoré", "instructions": "I"})";
        QTest::newRow("null context takes the whole text")
            << nullContext << some("I") << std::optional<QString>(QString::fromUtf8(nullContext));
        const QByteArray numberContext = R"({"context": 4})";
        QTest::newRow("number context takes the whole text")
            << numberContext << std::optional<QString>() << std::optional<QString>(QString::fromUtf8(numberContext));
        const QByteArray otherKeys = R"({"note": "rien"})";
        QTest::newRow("object without known keys is text")
            << otherKeys << std::optional<QString>() << std::optional<QString>(QString::fromUtf8(otherKeys));
        // The version number is not used to refuse a file.
        QTest::newRow("version 2 read like 1")
            << QByteArray(R"({"version": 2, "context": "C"})") << std::optional<QString>() << some("C");
        // Instructions of the wrong type are dropped without affecting the context.
        QTest::newRow("instructions not a string")
            << QByteArray(R"({"instructions": ["a"], "context": "C"})") << std::optional<QString>() << some("C");
        const QByteArray markdown = "# Moi\n\n- Développeur\n- J’aime le thé\n";
        QTest::newRow("markdown") << markdown << std::optional<QString>()
                                  << std::optional<QString>(QString::fromUtf8(markdown));
        // The known names appear here as array elements, not as keys, so the text is kept whole.
        const QByteArray array = R"(["context", "instructions"])";
        QTest::newRow("array") << array << std::optional<QString>() << std::optional<QString>(QString::fromUtf8(array));
        // The quotation marks stay: the text is not unwrapped as a JSON string.
        QTest::newRow("bare string") << QByteArray("\"texte\"") << std::optional<QString>() << some("\"texte\"");
        QTest::newRow("broken json") << QByteArray("{\"context\": ") << std::optional<QString>()
                                     << some("{\"context\": ");
        // An empty file gives an empty context, not a missing one.
        QTest::newRow("empty file") << QByteArray() << std::optional<QString>() << some("");
    }

    void readingRules()
    {
        QFETCH(QByteArray, bytes);
        QFETCH(std::optional<QString>, instructions);
        QFETCH(std::optional<QString>, context);
        const Contents contents = ContextFile::parse(bytes);
        QCOMPARE(contents.instructions, instructions);
        QCOMPARE(contents.context, context);
    }

    void refusedFilesChangeNothing_data()
    {
        QTest::addColumn<QByteArray>("bytes");
        QTest::addColumn<QString>("message");
        // The bytes FF and FE never occur in UTF-8.
        QTest::newRow("not UTF-8") << QByteArray("contexte \xff\xfe fin")
                                   << QStringLiteral("Le fichier de contexte n’est pas un texte UTF-8.");
        // C3 announces a second byte, but a quotation mark follows. The file is refused instead of
        // falling back to plain text as other broken JSON does.
        QTest::newRow("JSON with a bad byte") << QByteArray("{\"context\": \"\xc3\"}")
                                              << QStringLiteral("Le fichier de contexte n’est pas un texte UTF-8.");
        // Plain ASCII, so the length alone can cause the refusal. The limit itself is still
        // accepted, as largestAcceptedFileIsRead shows.
        QTest::newRow("one byte too many")
            << QByteArray(ContextFile::maximumSize + 1, 'a')
            << QStringLiteral("Le fichier de contexte dépasse la taille maximale de 1 Mo.");
    }

    void refusedFilesChangeNothing()
    {
        QFETCH(QByteArray, bytes);
        QFETCH(QString, message);
        QTemporaryDir folder;
        const QString path = folder.filePath(QStringLiteral("contexte.txt"));
        writeBytes(path, bytes);
        // Caught by hand because the message is compared, not only the exception's type.
        try {
            ContextFile::read(path);
            QFAIL("the file was accepted");
        } catch (const BridgeError &error) {
            QCOMPARE(error.message(), message);
        }
    }

    void largestAcceptedFileIsRead()
    {
        QTemporaryDir folder;
        const QString path = folder.filePath(QStringLiteral("grand.md"));
        writeBytes(path, QByteArray(ContextFile::maximumSize, 'b'));
        const Contents contents = ContextFile::read(path);
        // Each 'b' is one byte and one character, so the text's length must equal the file's size.
        QCOMPARE(contents.context->size(), qsizetype(ContextFile::maximumSize));
    }

    void missingOrUnreadableFilesFail()
    {
        QTemporaryDir folder;
        QVERIFY_THROWS_EXCEPTION(BridgeError, ContextFile::read(folder.filePath(QStringLiteral("absent.json"))));
        // The path of a folder: it exists but cannot be read as a file.
        QVERIFY_THROWS_EXCEPTION(FileError, ContextFile::read(folder.path()));
    }

    void roundTrip_data()
    {
        QTest::addColumn<QString>("instructions");
        QTest::addColumn<QString>("context");
        // Mixes a line break, a tab, quotation marks, accents and a flag made of two code points
        // beyond 16 bits, to test the escaping and the encoding together.
        QTest::newRow("texts") << QStringLiteral("Réponds en français.\n\tAvec « guillemets » et \"citations\".")
                               << QStringLiteral("Je vis à Genève 🇨🇭\n");
        QTest::newRow("empty") << QString() << QString();
        // Texts that look like JSON must come back as the same texts, not as parsed values.
        QTest::newRow("json-looking") << QStringLiteral("{\"context\": 1}") << QStringLiteral("[1, 2]");
    }

    void roundTrip()
    {
        QFETCH(QString, instructions);
        QFETCH(QString, context);
        QTemporaryDir folder;
        const QString path = folder.filePath(ContextFile::defaultFileName());
        ContextFile::write(path, instructions, context);
        const Contents contents = ContextFile::read(path);
        // The "empty" row passes null strings; Qt treats a null and an empty QString as equal, so
        // reading back "" satisfies it.
        QCOMPARE(contents.instructions, std::optional<QString>(instructions));
        QCOMPARE(contents.context, std::optional<QString>(context));
        // Masks out two bits and expects both clear: neither the group nor other users may read
        // the file.
        QCOMPARE(QFile::permissions(path) & (QFile::ReadOther | QFile::ReadGroup), QFile::Permissions());
    }

    void writerEmitsThreeSortedMembers()
    {
        const QByteArray bytes = ContextFile::encode(QStringLiteral("I"), QStringLiteral("C"));
        // Compares byte for byte: keys in alphabetical order, four spaces of indentation and a
        // final line break.
        QCOMPARE(bytes, QByteArray("{\n    \"context\": \"C\",\n    \"instructions\": "
                                   "\"I\",\n    \"version\": 1\n}\n"));
        QCOMPARE(QJsonDocument::fromJson(bytes).object().size(), 3);
    }

    void failedWriteKeepsTheEarlierFile()
    {
        QTemporaryDir folder;
        // The folder "absent" does not exist, and write() is expected to fail instead of creating
        // it.
        const QString path = folder.filePath(QStringLiteral("absent/contexte.json"));
        QVERIFY_THROWS_EXCEPTION(FileError, ContextFile::write(path, QStringLiteral("I"), QStringLiteral("C")));
        QVERIFY(!QFile::exists(path));
    }

    void defaultFileNameFollowsTheLanguage()
    {
        TempXdg xdg;
        Preferences::standard().set(QStringLiteral("interfaceLanguage"), QStringLiteral("fr"));
        QCOMPARE(ContextFile::defaultFileName(), QStringLiteral("Tavrel - Contexte.json"));
        // The stored preference wins over the French list set in initTestCase, so the name changes
        // to English.
        Preferences::standard().set(QStringLiteral("interfaceLanguage"), QStringLiteral("en"));
        QCOMPARE(ContextFile::defaultFileName(), QStringLiteral("Tavrel - Context.json"));
    }
};

// No widgets are involved, so a QCoreApplication without a display is enough.
QTEST_GUILESS_MAIN(ContextFileTest)
#include "ContextFileTest.moc"
