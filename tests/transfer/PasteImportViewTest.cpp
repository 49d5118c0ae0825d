/*
 * Checks how pasted or typed text becomes a conversation: when the import is allowed, what is
 * stored and what is shown. The views are built directly on the stack, without ZefraWindows, and
 * are driven through their fields and buttons. Results are read from the store right after the
 * import, with no wait, the latest one as conversations().first(). In each case the fixture comes
 * first, then the store, then the view, so they are destroyed in the reverse order and the view
 * never outlives its store.
 */
#include "Tavrel/app/widgets/ConversationListModel.h"
#include "Tavrel/platform/AppLanguage.h"
#include "Tavrel/platform/Localization.h"
#include "Tavrel/platform/TextUnits.h"
#include "Tavrel/transfer/widgets/PasteImportView.h"
#include "tests/store/StoreFixture.h"

#include <QApplication>
#include <QClipboard>
#include <QComboBox>
#include <QImage>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTest>

class PasteImportViewTest : public QObject {
    Q_OBJECT

private Q_SLOTS:
    // Text counts only if something other than white space is in it; the last row has a word with
    // spaces and line breaks on both sides.
    void importNeedsText_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<bool>("enabled");
        QTest::newRow("empty") << "" << false;
        QTest::newRow("spaces and line breaks") << " \n\t \n " << false;
        QTest::newRow("a word among spaces") << "\n  mot \n" << true;
    }

    // The button is clicked in every row. Where it is disabled the click does nothing, so the
    // number of conversations must stay the same; otherwise it grows by exactly one.
    void importNeedsText()
    {
        QFETCH(QString, text);
        QFETCH(bool, enabled);
        StoreFixture world;
        world.markMigrated();
        auto store = world.makeStore();
        const qsizetype before = store->conversations().size();
        PasteImportView view(store.get());
        view.textEditor()->setPlainText(text);
        QCOMPARE(view.importButton()->isEnabled(), enabled);
        QTest::mouseClick(view.importButton(), Qt::LeftButton);
        QCOMPARE(store->conversations().size(), before + (enabled ? 1 : 0));
        if (enabled) {
            // The text exactly as typed, from the user, with the chosen source.
            const Conversation &imported = store->conversations().first();
            QCOMPARE(imported.messages.size(), 1);
            QCOMPARE(imported.messages.first().role, QStringLiteral("user"));
            // White space matters only for enabling the button: "\n  mot \n" is stored with its
            // spaces and line breaks, not trimmed.
            QCOMPARE(imported.messages.first().text, text);
            // Neither the picker nor the title field was touched, so this source and the title
            // below are the view's presets.
            QCOMPARE(imported.source, QStringLiteral("Siri"));
            QCOMPARE(imported.title, QStringLiteral("Conversation importée"));
        }
    }

    // Stored as "Siri", the pasted source is shown as a voice assistant.
    void aPastedSourceIsShownByWhatItIs()
    {
        StoreFixture world;
        world.markMigrated();
        auto store = world.makeStore();
        PasteImportView view(store.get());
        view.textEditor()->setPlainText(QStringLiteral("Bonjour"));
        QTest::mouseClick(view.importButton(), Qt::LeftButton);
        const Conversation &imported = store->conversations().first();
        QCOMPARE(imported.source, std::optional<QString>(QStringLiteral("Siri")));
        ConversationListModel model(*store);
        // Fills the model from the store, which already holds the import.
        model.reload();
        // The row is looked up by id, since its place in the model isn't assumed. Without this
        // flag the case would pass even if no row matched.
        bool found = false;
        for (int row = 0; row < model.rowCount(); ++row) {
            const QModelIndex index = model.index(row);
            if (index.data(ConversationListModel::IdRole).value<QUuid>() != imported.id)
                continue;
            found = true;
            QCOMPARE(index.data(ConversationListModel::SourceRole).toString(), QStringLiteral("Assistant vocal"));
        }
        QVERIFY(found);
    }

    // "Coller" replaces, never appends, and empties on a clipboard without
    // text; the title and the source stay.
    void pasteReplaces()
    {
        StoreFixture world;
        world.markMigrated();
        auto store = world.makeStore();
        PasteImportView view(store.get());
        view.titleField()->setText(QStringLiteral("Mon titre"));
        // Entry 1 is "Codex", not the preset entry 0, so a paste that reset the picker would show
        // in the last check.
        view.sourcePicker()->setCurrentIndex(1);
        view.textEditor()->setPlainText(QStringLiteral("ancien"));
        QGuiApplication::clipboard()->setText(QStringLiteral("collé"));
        QTest::mouseClick(view.pasteButton(), Qt::LeftButton);
        QCOMPARE(view.textEditor()->toPlainText(), QStringLiteral("collé"));
        // An image takes the place of the clipboard's text, which leaves nothing to paste as text.
        QImage image(4, 4, QImage::Format_RGB32);
        image.fill(Qt::red);
        QGuiApplication::clipboard()->setImage(image);
        QTest::mouseClick(view.pasteButton(), Qt::LeftButton);
        QCOMPARE(view.textEditor()->toPlainText(), QString());
        // The emptied editor also disables the import, as if the text had been deleted by hand.
        QVERIFY(!view.importButton()->isEnabled());
        QCOMPARE(view.titleField()->text(), QStringLiteral("Mon titre"));
        QCOMPARE(view.sourcePicker()->currentData().toString(), QStringLiteral("Codex"));
    }

    // A long title is cut to 100 characters; the same text twice makes two
    // conversations (no source identifier).
    void titleCutAndNoDuplicateCheck()
    {
        StoreFixture world;
        world.markMigrated();
        auto store = world.makeStore();
        const qsizetype before = store->conversations().size();
        // 100 letters and then "e" with a combining acute accent: 102 UTF-16 units, but 101
        // characters as a reader counts them. The cut drops the accented letter whole and leaves
        // the 100 "a".
        const QString title = QString(100, QLatin1Char('a')) + QStringLiteral("e\u0301");
        // Each round uses a new view, as a user would who opens the window twice.
        for (int round = 0; round < 2; ++round) {
            PasteImportView view(store.get());
            view.titleField()->setText(title);
            view.sourcePicker()->setCurrentIndex(2);
            view.textEditor()->setPlainText(QStringLiteral("Le même texte"));
            view.import();
        }
        // Both rounds add a conversation although title, source and text are the same.
        QCOMPARE(store->conversations().size(), before + 2);
        const Conversation &imported = store->conversations().first();
        QCOMPARE(TextUnits::graphemeCount(imported.title), 100);
        QCOMPARE(imported.title, QString(100, QLatin1Char('a')));
        // Entry 2 of the picker, stored under its French name.
        QCOMPARE(imported.source, QStringLiteral("Autre"));
    }

    // The interface language changes what the view shows, not what it stores: the first source
    // reads "Voice assistant" while its data stays "Siri".
    void englishTexts()
    {
        StoreFixture world;
        world.markMigrated();
        // Set before the view is built, so the preset title and the picker's entries are made in
        // English.
        world.preferences().set(QStringLiteral("interfaceLanguage"), QStringLiteral("en"));
        auto store = world.makeStore();
        PasteImportView view(store.get());
        QCOMPARE(view.titleField()->text(), QStringLiteral("Imported conversation"));
        QCOMPARE(view.sourcePicker()->itemText(2), L("Autre"));
        // Needed beside the line above: if L() returned its key unchanged, that comparison would
        // pass with no translation at all.
        QVERIFY(view.sourcePicker()->itemText(2) != QStringLiteral("Autre"));
        // Stored as "Siri", shown by what it is here.
        QCOMPARE(view.sourcePicker()->itemText(0), QStringLiteral("Voice assistant"));
        QCOMPARE(view.sourcePicker()->itemData(0).toString(), QStringLiteral("Siri"));
        // The other cases compare with French texts, so the language is set back.
        world.preferences().set(QStringLiteral("interfaceLanguage"), QStringLiteral("fr"));
    }
};

QTEST_MAIN(PasteImportViewTest)
#include "PasteImportViewTest.moc"
