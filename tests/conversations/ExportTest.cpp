/*
 * Checks the ways a conversation's text leaves the store: as an exported file, as speech and
 * through the clipboard. The plain text form is tested alone first, then as the content written to
 * the place chosen in a save panel. Preset panels and a recording speaker replace the real dialogs
 * and voice, and the tests read back what those were asked to do. As the store takes its
 * conversations from the library on disk, the library is written before the store is made.
 */
#include "tests/conversations/OperationsFixture.h"

#include "Tavrel/platform/PresetFilePanels.h"
#include "Tavrel/platform/RecordingSpeaker.h"
#include "Tavrel/platform/TextLanguage.h"

#include <QClipboard>
#include <QGuiApplication>

#include <sys/stat.h>

using namespace Operations;

class ExportTest : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void plainText_data();
    void plainText();
    void exportWritesThroughTheSavePanel();
    void exportFailureIsReported();
    void exportFollowsTheInterfaceLanguage();
    void speakStartsAndStops();
    void resetSilencesTheReading();
    void readingLanguage_data();
    void readingLanguage();
    void copyPutsTheTextOnTheClipboard();
};

// Each message is a speaker label, a newline and the text; messages are separated by one blank
// line and nothing is added after the last. The final row therefore ends in a newline only because
// its message does.
void ExportTest::plainText_data()
{
    QTest::addColumn<QList<ChatMessage>>("messages");
    QTest::addColumn<QString>("expected");
    QTest::newRow("worked example") << QList<ChatMessage>{message(QStringLiteral("user"), QStringLiteral("Bonjour")),
                                                          message(QStringLiteral("assistant"), QStringLiteral("Salut"))}
                                    << QStringLiteral("Vous\nBonjour\n\nTavrel\nSalut");
    QTest::newRow("no messages") << QList<ChatMessage>{} << QString();
    // Only the user role gets the user's label; any other role is shown under the assistant's.
    QTest::newRow("other roles are Tavrel")
        << QList<ChatMessage>{message(QStringLiteral("system"), QStringLiteral("x"))} << QStringLiteral("Tavrel\nx");
    QTest::newRow("empty lines kept") << QList<ChatMessage>{message(QStringLiteral("user"), QStringLiteral("a\n\nb\n"))}
                                      << QStringLiteral("Vous\na\n\nb\n");
}

void ExportTest::plainText()
{
    QFETCH(QList<ChatMessage>, messages);
    QFETCH(QString, expected);
    // The labels follow the interface language, and the rows expect the French ones.
    AppLanguage::setPreferredLanguagesForTesting(QStringList{QStringLiteral("fr")});
    QCOMPARE(AssistantStore::plainText(StoreFixture::conversation(QStringLiteral("t"), messages)), expected);
}

void ExportTest::exportWritesThroughTheSavePanel()
{
    StoreFixture world;
    world.markMigrated();
    PresetFilePanels panels;
    world.writeLibrary({StoreFixture::conversation(QStringLiteral("t"),
                                                   {message(QStringLiteral("user"), QStringLiteral("Bonjour")),
                                                    message(QStringLiteral("assistant"), QStringLiteral("Salut"))})});
    auto store = world.makeStore();
    const QString target = world.xdg.root() + QStringLiteral("/export.txt");
    // Much longer than the 26 bytes of the export. If the file were written over without being
    // shortened, the remaining z characters would show in the comparison.
    world.writeFile(target, QByteArray(5000, 'z'));

    store->exportConversation(); // cancelled panel: nothing
    QCOMPARE(world.readFile(target), QByteArray(5000, 'z'));
    // The name is proposed even though the panel is then cancelled, which shows that the panel was
    // really opened.
    QCOMPARE(panels.proposedNames, QStringList{QStringLiteral("Conversation.txt")});

    panels.saveLocation = target;
    store->exportConversation();
    QCOMPARE(world.readFile(target), QByteArray("Vous\nBonjour\n\nTavrel\nSalut"));
    QCOMPARE(store->errorMessage(), std::nullopt);

    // Private whatever the umask, like every user file.
    const mode_t previous = ::umask(022);
    panels.saveLocation = world.xdg.root() + QStringLiteral("/fresh.txt");
    store->exportConversation();
    ::umask(previous);
    struct stat info {};
    QCOMPARE(::stat(QFile::encodeName(*panels.saveLocation).constData(), &info), 0);
    // st_mode also holds the file type; the mask keeps the permission bits alone.
    QCOMPARE(info.st_mode & 0777, mode_t(0600));
}

void ExportTest::exportFailureIsReported()
{
    StoreFixture world;
    world.markMigrated();
    PresetFilePanels panels;
    world.writeLibrary({StoreFixture::conversation(QStringLiteral("t"))});
    auto store = world.makeStore();
    // The parent folder does not exist, so opening the target fails with ENOENT and the export
    // must not create the folder on its own.
    panels.saveLocation = world.xdg.root() + QStringLiteral("/absent/export.txt");
    store->exportConversation();
    QCOMPARE(store->errorMessage(),
             QStringLiteral("Export impossible : ") + QString::fromLocal8Bit(std::strerror(ENOENT)));
    store->setSelectedID(std::nullopt);
    // The first export has already left a name in this list. Clearing it makes the last check
    // prove that, with nothing selected, no panel is opened at all.
    panels.proposedNames.clear();
    store->exportConversation();
    QVERIFY(panels.proposedNames.isEmpty());
}

void ExportTest::exportFollowsTheInterfaceLanguage()
{
    StoreFixture world;
    world.markMigrated();
    PresetFilePanels panels;
    world.writeLibrary({StoreFixture::conversation(QStringLiteral("t"),
                                                   {message(QStringLiteral("user"), QStringLiteral("Hello")),
                                                    message(QStringLiteral("assistant"), QStringLiteral("Hi"))})});
    auto store = world.makeStore();
    store->setInterfaceLanguage(QStringLiteral("en"), false);
    panels.saveLocation = world.xdg.root() + QStringLiteral("/en.txt");
    store->exportConversation();
    QCOMPARE(panels.proposedNames, QStringList{QStringLiteral("Conversation.txt")});
    // Only the user's label is translated. The assistant's label and the proposed file name are
    // the same as in French.
    QCOMPARE(world.readFile(*panels.saveLocation), QByteArray("You\nHello\n\nTavrel\nHi"));
}

void ExportTest::speakStartsAndStops()
{
    StoreFixture world;
    world.markMigrated();
    world.writeLibrary({StoreFixture::conversation(QStringLiteral("t"))});
    auto store = world.makeStore();
    // Shared so that the test can still inspect the speaker after handing it to the store.
    auto speaker = std::make_shared<RecordingSpeaker>();
    store->setSpeaker(speaker);
    const QString french = QStringLiteral("Bonjour, je voudrais réserver une table pour deux personnes ce soir, "
                                          "près de la fenêtre si possible.");
    store->speak(french);
    // Called while the first text is being read, speak acts as a stop button: the new text is
    // neither read nor queued. That leaves one utterance and one stop, and the next call starts
    // reading again.
    store->speak(QStringLiteral("Un autre texte"));
    QCOMPARE(speaker->utterances().size(), 1);
    QCOMPARE(speaker->utterances().at(0).text, french);
    QCOMPARE(speaker->utterances().at(0).language, QStringLiteral("fr"));
    QVERIFY(speaker->utterances().at(0).rate < 0);
    QCOMPARE(speaker->stops(), 1);
    QVERIFY(!speaker->isSpeaking());
    store->speak(QStringLiteral("Encore"));
    QCOMPARE(speaker->utterances().size(), 2);
}

void ExportTest::resetSilencesTheReading()
{
    StoreFixture world;
    world.markMigrated();
    world.writeLibrary({StoreFixture::conversation(QStringLiteral("t"))});
    auto store = world.makeStore();
    auto speaker = std::make_shared<RecordingSpeaker>();
    store->setSpeaker(speaker);
    // Nothing else stops this reading: the recording speaker stays in the speaking state until
    // told otherwise, so the silence checked at the end comes from the reset.
    store->speak(QStringLiteral("Une longue lecture"));
    bool done = false;
    // The pointers are parameters because the coroutine keeps its own copies of them; captures
    // would die with the temporary lambda.
    [](AssistantStore *s, bool *flag) -> QCoro::Task<void> {
        co_await s->prepareForReset();
        *flag = true;
    }(store.get(), &done);
    QTRY_VERIFY(done);
    QVERIFY(!speaker->isSpeaking());
}

void ExportTest::readingLanguage_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<QStringList>("preferred");
    QTest::addColumn<QString>("expected");
    // The preference is French while the text is English, so the row passes only if detection wins
    // over the preference. The German row works the same way.
    QTest::newRow("english") << QStringLiteral("The weather is lovely today and we are "
                                               "going for a long walk in the park.")
                             << QStringList{QStringLiteral("fr")} << QStringLiteral("en");
    QTest::newRow("german") << QStringLiteral("Ich möchte heute Abend mit meinen Freunden "
                                              "in der Stadt essen gehen.")
                            << QStringList{QStringLiteral("fr")} << QStringLiteral("de");
    // Digits alone give no clue to the language, so the first preference is returned as it stands,
    // region included, whereas detected languages are bare codes.
    QTest::newRow("unclear: first preferred")
        << QStringLiteral("42") << QStringList{QStringLiteral("it-IT")} << QStringLiteral("it-IT");
    QTest::newRow("unclear, no preference: en") << QString() << QStringList{} << QStringLiteral("en");
}

void ExportTest::readingLanguage()
{
    QFETCH(QString, text);
    QFETCH(QStringList, preferred);
    QFETCH(QString, expected);
    // Detection needs these model files. Without them all rows are skipped, even those that expect
    // a fallback.
    if (!QFile::exists(QStringLiteral("/usr/share/libexttextcat/fpdb.conf")))
        QSKIP("the libexttextcat language models are not installed");
    QCOMPARE(TextLanguage::forReading(text, preferred), expected);
}

void ExportTest::copyPutsTheTextOnTheClipboard()
{
    StoreFixture world;
    world.markMigrated();
    world.writeLibrary({StoreFixture::conversation(QStringLiteral("t"))});
    auto store = world.makeStore();
    // The Markdown marks must arrive unchanged: copying hands over the source text, not its
    // rendered form.
    store->copy(QStringLiteral("**gras** et `code`"));
    QCOMPARE(QGuiApplication::clipboard()->text(), QStringLiteral("**gras** et `code`"));
}

// The clipboard needs a GUI application object, which this macro creates when the test is built
// with Qt GUI.
QTEST_MAIN(ExportTest)
#include "ExportTest.moc"
