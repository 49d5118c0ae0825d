/*
 * Drives the customization form through its real window and checks what reaches the store and the
 * preferences. openView puts the view in a managed window, part finds its controls by object name,
 * and PresetPanels answers in place of the two file dialogs. Edits stay in the view until the save
 * button is clicked, so the tests compare view and store separately. The fixture comes first in
 * each test because the view works on the store it holds.
 */
#include "Tavrel/pane/widgets/CustomizationView.h"
#include "Tavrel/library/BehaviorPreset.h"
#include "Tavrel/settings/ContextFile.h"
#include "Tavrel/shell/widgets/ZefraWindowController.h"
#include "Tavrel/shell/widgets/ZefraWindows.h"
#include "WindowsFixture.h"

#include <QApplication>
#include <QComboBox>
#include <QFile>
#include <QLabel>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QSignalSpy>
#include <QSlider>
#include <QTemporaryDir>
#include <QTest>

namespace {

// The view in its own managed window, as a test opens it.
CustomizationView *openView(AssistantStore *store)
{
    // The lambda holds a plain pointer to the store and does not keep it alive, so the fixture
    // must stay in scope for as long as the window is used.
    ZefraWindows::open(QStringLiteral("customization"), QStringLiteral("Personnaliser"), QSize(700, 640), {},
                       [store] { return new CustomizationView(store); });
    return ZefraWindows::controller(QStringLiteral("customization"))->window()->findChild<CustomizationView *>();
}

// Stops the whole run when the control is missing. QVERIFY cannot be used here, since it leaves
// with a bare return and this function must give back a pointer.
template <typename T> T *part(QWidget *view, const char *name)
{
    T *found = view->findChild<T *>(QString::fromLatin1(name));
    if (!found)
        qFatal("no %s", name);
    return found;
}

// Answers for the open and save panels, read when a panel is asked for and not when this object is
// built. An empty optional stands for a cancelled panel. The panel functions are shared by all
// views and point back at this object, so it must stay alive and in place while they are
// installed.
struct PresetPanels {
    std::optional<QString> open;
    std::optional<QString> save;
    // Last file name the view proposed for an export; empty until the save panel has been asked
    // for.
    QString suggested;
    PresetPanels()
    {
        CustomizationView::panels().openContextFile = [this](QWidget *) { return open; };
        CustomizationView::panels().saveContextFile = [this](QWidget *, const QString &name) {
            suggested = name;
            return save;
        };
    }
    // Puts the default panels back even when a failed check ends the test early; otherwise the
    // installed lambdas would keep pointing at a destroyed object.
    ~PresetPanels() { CustomizationView::panels() = CustomizationView::defaultPanels(); }
};

} // namespace

class CustomizationViewTest : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void loadsTheStoreAndSavesAllFourTogether()
    {
        WindowsFixture world;
        world.store->setInstructions(QStringLiteral("Mes instructions"));
        world.store->setGlobalContext(QStringLiteral("Mon contexte"));
        world.store->setTemperature(0.3);
        CustomizationView *view = openView(world.store.get());
        QVERIFY(view);
        QCOMPARE(view->prompt(), QStringLiteral("Mes instructions"));
        QCOMPARE(view->context(), QStringLiteral("Mon contexte"));
        QCOMPARE(part<QLabel>(view, "temperatureValue")->text(), QStringLiteral("0.3"));

        part<QPlainTextEdit>(view, "promptEditor")->setPlainText(QStringLiteral("Nouvelles instructions"));
        part<QPlainTextEdit>(view, "contextEditor")->setPlainText(QStringLiteral("Nouveau contexte"));
        // The slider counts in thousandths: 900 has to arrive in the store as 0.9.
        part<QSlider>(view, "temperatureSlider")->setValue(900);
        QCOMPARE(world.store->instructions(),
                 QStringLiteral("Mes instructions")); // nothing before saving

        QTest::mouseClick(part<QPushButton>(view, "saveButton"), Qt::LeftButton);
        QCOMPARE(world.store->instructions(), QStringLiteral("Nouvelles instructions"));
        QCOMPARE(world.store->globalContext(), QStringLiteral("Nouveau contexte"));
        // QCOMPARE on doubles allows a tiny relative error, so the conversion from the slider
        // position need not be exact to the last bit.
        QCOMPARE(world.store->temperature(), 0.9);
        // Saving must also write the preferences, and within the click itself, as nothing waits
        // between the click and this check.
        QCOMPARE(Preferences::standard().string(QStringLiteral("instructions")),
                 std::optional<QString>(QStringLiteral("Nouvelles instructions")));
        QCOMPARE(Preferences::standard().string(QStringLiteral("globalContext")),
                 std::optional<QString>(QStringLiteral("Nouveau contexte")));
        // Closing may need a turn of the event loop, so this polls instead of checking once.
        QTRY_VERIFY(!ZefraWindows::isOpen(QStringLiteral("customization")));
    }

    void cancelAndEscapeLeaveTheStoreUnchanged()
    {
        WindowsFixture world;
        world.store->setInstructions(QStringLiteral("Avant"));
        CustomizationView *view = openView(world.store.get());
        part<QPlainTextEdit>(view, "promptEditor")->setPlainText(QStringLiteral("Après"));
        QTest::mouseClick(part<QPushButton>(view, "cancelButton"), Qt::LeftButton);
        QTRY_VERIFY(!ZefraWindows::isOpen(QStringLiteral("customization")));
        QCOMPARE(world.store->instructions(), QStringLiteral("Avant"));

        // The first window is gone, so the old pointer must not be used again; a second form is
        // opened for Escape.
        view = openView(world.store.get());
        part<QPlainTextEdit>(view, "promptEditor")->setPlainText(QStringLiteral("Après"));
        QTest::keyClick(view, Qt::Key_Escape);
        QTRY_VERIFY(!ZefraWindows::isOpen(QStringLiteral("customization")));
        QCOMPARE(world.store->instructions(), QStringLiteral("Avant"));
    }

    void returnInAnEditorIsALineBreak()
    {
        WindowsFixture world;
        CustomizationView *view = openView(world.store.get());
        auto *editor = part<QPlainTextEdit>(view, "promptEditor");
        // Empties the editor first so that the expected text is exactly what the two keys produce.
        editor->setPlainText(QString());
        editor->setFocus();
        QTest::keyClick(editor, Qt::Key_A);
        QTest::keyClick(editor, Qt::Key_Return);
        // A default button reacting to Return would have closed the window here.
        QVERIFY(ZefraWindows::isOpen(QStringLiteral("customization")));
        QCOMPARE(view->prompt(), QStringLiteral("a\n"));
    }

    void defaultInstructionsFollowTheLanguage()
    {
        WindowsFixture world;
        // Starts from the exact French preset, because only a text equal to a preset is replaced
        // when the language changes.
        world.store->setInstructions(BehaviorPreset::instructions(QStringLiteral("fr")));
        CustomizationView *view = openView(world.store.get());
        view->setLanguage(QStringLiteral("fr"));
        QCOMPARE(view->prompt(), BehaviorPreset::instructions(QStringLiteral("fr")));
        view->setLanguage(QStringLiteral("en"));
        QCOMPARE(view->prompt(), BehaviorPreset::instructions(QStringLiteral("en")));

        // One character off: left alone.
        part<QPlainTextEdit>(view, "promptEditor")
            ->setPlainText(BehaviorPreset::instructions(QStringLiteral("en")) + u'!');
        view->setLanguage(QStringLiteral("de"));
        QCOMPARE(view->prompt(), BehaviorPreset::instructions(QStringLiteral("en")) + u'!');

        // The reset takes the picked language, saved or not.
        view->resetInstructions();
        QCOMPARE(view->prompt(), BehaviorPreset::instructions(QStringLiteral("de")));
        // setLanguage changed the view alone: it now works in German while the store still says
        // French.
        QCOMPARE(world.store->interfaceLanguage(), QStringLiteral("fr"));
    }

    void sliderEndsShowOneDecimal()
    {
        WindowsFixture world;
        CustomizationView *view = openView(world.store.get());
        auto *slider = part<QSlider>(view, "temperatureSlider");
        slider->setValue(slider->minimum());
        QCOMPARE(part<QLabel>(view, "temperatureValue")->text(), QStringLiteral("0.1"));
        QCOMPARE(view->temperature(), 0.1);
        slider->setValue(slider->maximum());
        // Expects "1.0" and not "1", so the label has to be formatted with a fixed decimal.
        QCOMPARE(part<QLabel>(view, "temperatureValue")->text(), QStringLiteral("1.0"));
        QCOMPARE(view->temperature(), 1.0);
    }

    void exportThenImportGivesBothTextsBack()
    {
        WindowsFixture world;
        PresetPanels panels;
        QTemporaryDir folder;
        CustomizationView *view = openView(world.store.get());
        // A trailing line break and an empty context are the values that trimming, or skipping
        // empty fields, would lose on the way through the file.
        part<QPlainTextEdit>(view, "promptEditor")->setPlainText(QStringLiteral("Instr\n"));
        part<QPlainTextEdit>(view, "contextEditor")->setPlainText(QString());
        panels.save = folder.filePath(QStringLiteral("export.json"));
        QTest::mouseClick(part<QPushButton>(view, "exportButton"), Qt::LeftButton);
        QCOMPARE(panels.suggested, QStringLiteral("Tavrel - Contexte.json"));
        QVERIFY(QFile::exists(*panels.save));

        part<QPlainTextEdit>(view, "promptEditor")->setPlainText(QStringLiteral("autre"));
        // Filled on purpose: an import that ignored the empty context would leave "autre" here and
        // fail the check below.
        part<QPlainTextEdit>(view, "contextEditor")->setPlainText(QStringLiteral("autre"));
        panels.open = panels.save;
        QTest::mouseClick(part<QPushButton>(view, "importButton"), Qt::LeftButton);
        QCOMPARE(view->prompt(), QStringLiteral("Instr\n"));
        QCOMPARE(view->context(), QString());
        QCOMPARE(view->error(), std::nullopt);
        // Imported texts reach the store only through "Enregistrer".
        QCOMPARE(world.store->globalContext(), QString());
    }

    void refusedImportShowsTheReasonAndKeepsTheTexts()
    {
        WindowsFixture world;
        PresetPanels panels;
        QTemporaryDir folder;
        const QString path = folder.filePath(QStringLiteral("binaire.txt"));
        QFile file(path);
        QVERIFY(file.open(QIODevice::WriteOnly));
        // The byte 0xFF occurs in no valid UTF-8 text, so the first byte is already reason enough
        // to refuse the file.
        file.write("\xff\xfe\x00\x01");
        file.close();
        CustomizationView *view = openView(world.store.get());
        part<QPlainTextEdit>(view, "contextEditor")->setPlainText(QStringLiteral("Gardé"));
        panels.open = path;
        QTest::mouseClick(part<QPushButton>(view, "importButton"), Qt::LeftButton);
        QCOMPARE(view->context(), QStringLiteral("Gardé"));
        QCOMPARE(view->error(),
                 std::optional<QString>(QStringLiteral("Le fichier de contexte n’est pas un texte UTF-8.")));
        // isVisible is true only when every ancestor is shown too, so this also relies on openView
        // having shown the window.
        QVERIFY(part<QLabel>(view, "errorText")->isVisible());

        // A cancelled panel changes nothing, not even the message.
        panels.open.reset();
        QTest::mouseClick(part<QPushButton>(view, "importButton"), Qt::LeftButton);
        QVERIFY(view->error().has_value());
    }
};

// The Q_OBJECT class is defined in a .cpp, so its moc output has to be included after the class.
QTEST_MAIN(CustomizationViewTest)
#include "CustomizationViewTest.moc"
