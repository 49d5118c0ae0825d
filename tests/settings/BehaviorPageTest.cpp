/*
 * Checks how the behaviour page imports, exports, resets and saves the assistant's instructions
 * and global context. The file panels are replaced by PresetFilePanels: a test puts the user's
 * answer in files or saveLocation, calls the page's method and then looks at the store, the
 * editors, the error and the preferences. init builds a new fixture, panels and folder and gives
 * the store two known texts, so a field that must not change can be compared with its old value.
 * The panels have to be answered before the page's method is called.
 */
#include "Tavrel/library/BehaviorPreset.h"
#include "Tavrel/platform/PresetFilePanels.h"
#include "Tavrel/settings/ContextFile.h"
#include "Tavrel/settings/widgets/BehaviorPreferencesView.h"
#include "tests/windows/WindowsFixture.h"

#include <QFile>
#include <QJsonDocument>
#include <QLabel>
#include <QPlainTextEdit>
#include <QTemporaryDir>
#include <QTest>

#include <sys/stat.h>

namespace {

// init puts these two texts in the store. Finding one of them after an import means that the file
// left this field alone.
const QString oldInstructions = QStringLiteral("Réponds brièvement.");
const QString oldContext = QStringLiteral("Je m’appelle Ana.");

// Comparing the written count with the size catches a short write. The file is closed, and so
// flushed, when the helper returns, before the page reads it.
void writeFile(const QString &path, const QByteArray &bytes)
{
    QFile file(path);
    QVERIFY(file.open(QIODevice::WriteOnly));
    QCOMPARE(file.write(bytes), qint64(bytes.size()));
}

} // namespace

class BehaviorPageTest : public QObject {
    Q_OBJECT
    std::unique_ptr<WindowsFixture> m_world;
    // Answers the page's file dialogs and records what was asked. A panel whose answer is left
    // unset behaves as cancelled, which cancelledPanelsChangeNothing relies on.
    std::unique_ptr<PresetFilePanels> m_panels;
    std::unique_ptr<QTemporaryDir> m_folder;

    AssistantStore &store() { return *m_world->store; }

private Q_SLOTS:
    void init()
    {
        m_world = std::make_unique<WindowsFixture>();
        m_panels = std::make_unique<PresetFilePanels>();
        m_folder = std::make_unique<QTemporaryDir>();
        store().setInstructions(oldInstructions);
        store().setGlobalContext(oldContext);
    }
    void cleanup()
    {
        m_panels.reset();
        m_world.reset();
        m_folder.reset();
    }

    // The rows sort files into three kinds: a JSON object with usable members fills the matching
    // fields, other readable text becomes the context as a whole, and a refused file changes
    // nothing and sets the error.
    void import_data()
    {
        QTest::addColumn<QByteArray>("bytes");
        QTest::addColumn<QString>("instructions");
        QTest::addColumn<QString>("context");
        QTest::addColumn<bool>("error");
        const QByteArray markdown = "# Moi\n\nJe travaille *la nuit*.\n";
        QTest::newRow("markdown becomes the context")
            << markdown << oldInstructions << QString::fromUtf8(markdown) << false;
        QTest::newRow("both members") << QByteArray(R"({"context":"C","instructions":"I","version":1})") << "I"
                                      << "C" << false;
        // A member that is absent leaves its field as it was; it does not empty it.
        QTest::newRow("instructions only leave the context")
            << QByteArray(R"({"instructions":"Seulement"})") << "Seulement" << oldContext << false;
        QTest::newRow("globalContext stands in for context")
            << QByteArray(R"({"globalContext":"G"})") << oldInstructions << "G" << false;
        // globalContext replaces a missing context, not one of the wrong type. With the number 3
        // in context, "G" is ignored and the raw JSON text itself becomes the context.
        const QByteArray numeric = R"({"context":3,"globalContext":"G"})";
        QTest::newRow("a number context takes the whole text")
            << numeric << oldInstructions << QString::fromUtf8(numeric) << false;
        QTest::newRow("an array is text") << QByteArray("[1,2]") << oldInstructions << "[1,2]" << false;
        // Zero bytes are valid text, so the context is emptied without an error, unlike in the
        // refused rows.
        QTest::newRow("an empty file empties the context") << QByteArray() << oldInstructions << "" << false;
        // The limit counts bytes: 1,000,001 is refused, and both old texts stay.
        QTest::newRow("one byte over the limit") << QByteArray(1'000'001, 'a') << oldInstructions << oldContext << true;
        // The byte e9 announces a longer UTF-8 sequence but is followed by a space, so the text is
        // not valid UTF-8 and is refused rather than guessed at.
        QTest::newRow("Latin-1 text") << QByteArray("Caf\xe9 cr\xe8me") << oldInstructions << oldContext << true;
    }
    void import()
    {
        QFETCH(QByteArray, bytes);
        QFETCH(QString, instructions);
        QFETCH(QString, context);
        QFETCH(bool, error);
        // The name ends in .md for the JSON rows too, so it is the content that decides how a file
        // is read, not its extension.
        const QString path = m_folder->filePath(QStringLiteral("contexte.md"));
        writeFile(path, bytes);
        m_panels->files = QStringList{path};

        BehaviorPreferencesView page(&store());
        page.importContext();
        QCOMPARE(store().instructions(), instructions);
        QCOMPARE(store().globalContext(), context);
        QCOMPARE(page.contextEditor()->toPlainText(), context);
        QCOMPARE(page.contextError().has_value(), error);
        // The page is never shown, so isVisible() would be false in any case. isVisibleTo asks
        // whether the label would appear along with its page.
        QCOMPARE(page.findChild<QLabel *>(QStringLiteral("contextError"))->isVisibleTo(&page), error);
        // What was taken is saved at once; a refused file writes nothing.
        if (error)
            QVERIFY(!Preferences::standard().contains(QStringLiteral("globalContext")));
        else
            QCOMPARE(Preferences::standard().stringValue(QStringLiteral("globalContext")), context);
        QVERIFY(!m_panels->openRequests.first().nameFilters.isEmpty());
    }

    // Exports two awkward texts, replaces them in the store, then imports the same file and
    // expects them back unchanged.
    void exportRoundTrip()
    {
        const QString path = m_folder->filePath(QStringLiteral("sortie.json"));
        m_panels->saveLocation = path;
        // Line breaks, a tab, quotes, a backslash and an emoji beyond 16 bits all have to survive
        // the JSON escaping.
        store().setInstructions(QStringLiteral("Ligne 1\n« guillemets » \"et\" \\ barre"));
        store().setGlobalContext(QStringLiteral("Contexte 🙂\n\ttabulé"));
        BehaviorPreferencesView page(&store());
        page.exportContext();
        QVERIFY(!page.contextError());
        QCOMPARE(m_panels->proposedNames, QStringList{ContextFile::defaultFileName()});
        struct stat info {};
        QCOMPARE(::stat(QFile::encodeName(path).constData(), &info), 0);
        // Only the owner may read or write the exported file. The u suffix gives both sides of
        // QCOMPARE the same unsigned type.
        QCOMPARE(info.st_mode & 0777, 0600u);

        QFile file(path);
        QVERIFY(file.open(QIODevice::ReadOnly));
        const QByteArray bytes = file.readAll();
        // The order of the members is searched for in the raw bytes, because a parsed QJsonObject
        // sorts its keys and would hide it. A missing "instructions" gives -1 and fails the second
        // check.
        const qsizetype contextAt = bytes.indexOf("\"context\"");
        QVERIFY(contextAt >= 0);
        QVERIFY(contextAt < bytes.indexOf("\"instructions\""));
        QVERIFY(bytes.indexOf("\"instructions\"") < bytes.indexOf("\"version\": 1"));

        const QString instructions = store().instructions();
        const QString context = store().globalContext();
        // Overwritten so that the old texts can only come back from the file.
        store().setInstructions(QStringLiteral("autre"));
        store().setGlobalContext(QStringLiteral("autre"));
        m_panels->files = QStringList{path};
        page.importContext();
        QCOMPARE(store().instructions(), instructions);
        QCOMPARE(store().globalContext(), context);
    }

    // An export that fails shows why; a later success leaves it shown.
    void errorStaysUntilThePageIsRebuilt()
    {
        // The folder "absent" is never created, so the file cannot be opened for writing and the
        // export fails.
        m_panels->saveLocation = m_folder->filePath(QStringLiteral("absent/sortie.json"));
        BehaviorPreferencesView page(&store());
        page.exportContext();
        QVERIFY(page.contextError());
        const QString error = *page.contextError();
        QVERIFY(!error.isEmpty());

        const QString path = m_folder->filePath(QStringLiteral("bon.txt"));
        writeFile(path, "bon");
        m_panels->files = QStringList{path};
        page.importContext();
        QCOMPARE(store().globalContext(), QStringLiteral("bon"));
        QCOMPARE(page.contextError(), std::optional<QString>(error));

        // The error belongs to the page and not to the store: a second page on the same store
        // starts without it.
        BehaviorPreferencesView fresh(&store());
        QVERIFY(!fresh.contextError());
    }

    void cancelledPanelsChangeNothing()
    {
        BehaviorPreferencesView page(&store());
        page.importContext();
        page.exportContext();
        QCOMPARE(store().instructions(), oldInstructions);
        QCOMPARE(store().globalContext(), oldContext);
        QVERIFY(!page.contextError());
    }

    // "auto" takes the preset of the language it resolves to.
    void restoreDefaultWithAutomaticLanguage()
    {
        // Set before the store takes "auto", which then resolves "de-DE" to the preset for "de".
        AppLanguage::setPreferredLanguagesForTesting(QStringList{QStringLiteral("de-DE")});
        store().setInterfaceLanguage(QStringLiteral("auto"));
        // Known instructions are put back after the language change, so the German text checked
        // below has to come from restoreDefault.
        store().setInstructions(oldInstructions);
        BehaviorPreferencesView page(&store());
        page.restoreDefault();
        QCOMPARE(store().instructions(), BehaviorPreset::instructions(QStringLiteral("de")));
        // Guards against a fallback: had the German preset been the French text, the comparison
        // above would pass without proving anything.
        QVERIFY(store().instructions() != BehaviorPreset::french());
        QCOMPARE(page.instructionsEditor()->toPlainText(), store().instructions());
        QCOMPARE(Preferences::standard().stringValue(QStringLiteral("instructions")), store().instructions());
    }

    // Typing changes the store at once; the preferences follow when the
    // page goes, even before the pause is over.
    void typingIsSavedWhenThePageGoes()
    {
        auto page = std::make_unique<BehaviorPreferencesView>(&store());
        page->show();
        page->instructionsEditor()->setFocus();
        // The typed text has to go after the existing one, since the expected value is the old
        // text followed by " Merci.".
        page->instructionsEditor()->moveCursor(QTextCursor::End);
        QTest::keyClicks(page->instructionsEditor(), QStringLiteral(" Merci."));
        QCOMPARE(store().instructions(), oldInstructions + QStringLiteral(" Merci."));
        // Destroying the page is what forces the save. Nothing waits here, so a save that relied
        // on the typing pause alone would be lost.
        page.reset();
        QCOMPARE(Preferences::standard().stringValue(QStringLiteral("instructions")),
                 oldInstructions + QStringLiteral(" Merci."));
    }
};

QTEST_MAIN(BehaviorPageTest)
#include "BehaviorPageTest.moc"
