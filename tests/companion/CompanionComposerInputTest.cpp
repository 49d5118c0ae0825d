// The composer of the dialogue balloon, driven with QTest offscreen.
#include "Tavrel/companion/widgets/CompanionComposerInput.h"
#include "Tavrel/companion/widgets/CompanionTextInput.h"
#include "Tavrel/platform/Preferences.h"
#include "tests/support/TempXdg.h"

#include <QApplication>
#include <QInputMethodEvent>
#include <QLineEdit>
#include <QTest>
#include <QVBoxLayout>

class CompanionComposerInputTest : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void keys_data();
    void keys();
    void tabMovesTheFocus_data();
    void tabMovesTheFocus();
    void aLongPasteIsCut();
    void theBindingReachesTheField();
    void heights_data();
    void heights();
    void widthAtLeast80();
    void placeholderInTheInterfaceLanguage_data();
    void placeholderInTheInterfaceLanguage();
    void focusTakenOnce();

private:
    // Plays the owner of the composer: it holds the draft behind the binding and counts how often
    // the submit and close actions fire.
    struct Probe {
        QString draft;
        int submits = 0;
        int closes = 0;
    };
    std::unique_ptr<CompanionComposerInput> make(Probe &probe, bool withSubmit = true);

    // One temporary home for the whole class, in place before the first test. Preferences written
    // by one test are therefore still there for the next.
    TempXdg m_xdg;
};

// The binding and both actions keep references to the probe, so the probe must outlive the
// composer. The tests declare it first, which makes it the last to be destroyed.
std::unique_ptr<CompanionComposerInput> CompanionComposerInputTest::make(Probe &probe, bool withSubmit)
{
    // Stays empty when withSubmit is false, which gives a composer that has nothing to call on
    // Return.
    CompanionComposerInput::Action submit;
    if (withSubmit)
        submit = [&probe] { ++probe.submits; };
    return std::make_unique<CompanionComposerInput>(
        CompanionComposerInput::Binding{[&probe] { return probe.draft; },
                                        [&probe](const QString &text) { probe.draft = text; }},
        submit, [&probe] { ++probe.closes; });
}

// Return and keypad Enter send, also with Ctrl, while Shift or Alt turns Return into a line break.
// During an input method composition Return belongs to that composition and must not send.
void CompanionComposerInputTest::keys_data()
{
    QTest::addColumn<int>("key");
    QTest::addColumn<Qt::KeyboardModifiers>("modifiers");
    QTest::addColumn<bool>("composing");
    QTest::addColumn<bool>("withSubmit");
    QTest::addColumn<int>("submits");
    QTest::addColumn<int>("closes");
    QTest::addColumn<QString>("text");
    const Qt::KeyboardModifiers none;
    QTest::newRow("Return sends") << int(Qt::Key_Return) << none << false << true << 1 << 0 << "Salut";
    QTest::newRow("keypad Enter sends") << int(Qt::Key_Enter) << Qt::KeyboardModifiers(Qt::KeypadModifier) << false
                                        << true << 1 << 0 << "Salut";
    QTest::newRow("Shift+Return breaks the line")
        << int(Qt::Key_Return) << Qt::KeyboardModifiers(Qt::ShiftModifier) << false << true << 0 << 0 << "Salut\n";
    QTest::newRow("Alt+Return breaks the line")
        << int(Qt::Key_Return) << Qt::KeyboardModifiers(Qt::AltModifier) << false << true << 0 << 0 << "Salut\n";
    QTest::newRow("Ctrl+Return sends") << int(Qt::Key_Return) << Qt::KeyboardModifiers(Qt::ControlModifier) << false
                                       << true << 1 << 0 << "Salut";
    QTest::newRow("Return during a composition") << int(Qt::Key_Return) << none << true << true << 0 << 0 << "Salut";
    QTest::newRow("no submit action: nothing") << int(Qt::Key_Return) << none << false << false << 0 << 0 << "Salut";
    QTest::newRow("Escape closes, text kept") << int(Qt::Key_Escape) << none << false << true << 0 << 1 << "Salut";
}

void CompanionComposerInputTest::keys()
{
    QFETCH(int, key);
    QFETCH(Qt::KeyboardModifiers, modifiers);
    QFETCH(bool, composing);
    QFETCH(bool, withSubmit);
    QFETCH(int, submits);
    QFETCH(int, closes);
    QFETCH(QString, text);
    Probe probe;
    probe.draft = QStringLiteral("Salut");
    const auto composer = make(probe, withSubmit);
    CompanionTextInput *input = composer->textInput();
    // The cursor is moved to the end so that a line break typed by the test lands after "Salut",
    // as the expected text requires.
    input->moveCursor(QTextCursor::End);
    if (composing) {
        // The event carries "ka" as preedit text with nothing committed, which is the state of an
        // input method in the middle of a word.
        QInputMethodEvent event(QStringLiteral("ka"), {});
        QCoreApplication::sendEvent(input, &event);
        QVERIFY(input->composing());
    }
    QTest::keyClick(input, Qt::Key(key), modifiers);
    QCOMPARE(probe.submits, submits);
    QCOMPARE(probe.closes, closes);
    // For the row with a composition only the two counters matter. In the others the field and the
    // draft must agree after the key.
    if (!composing) {
        QCOMPARE(input->toPlainText(), text);
        QCOMPARE(probe.draft, text);
    }
}

void CompanionComposerInputTest::tabMovesTheFocus_data()
{
    QTest::addColumn<bool>("backwards");
    QTest::newRow("Tab") << false;
    QTest::newRow("Shift+Tab") << true;
}

void CompanionComposerInputTest::tabMovesTheFocus()
{
    QFETCH(bool, backwards);
    Probe probe;
    QWidget window;
    auto *layout = new QVBoxLayout(&window);
    auto *before = new QLineEdit(&window);
    auto composer = make(probe);
    layout->addWidget(before);
    layout->addWidget(composer.get());
    // Created after the composer has joined the window, because Qt's default tab order follows the
    // order in which widgets are added to it: before, composer, after.
    auto *after = new QLineEdit(&window);
    layout->addWidget(after);
    window.show();
    QVERIFY(QTest::qWaitForWindowExposed(&window, TAVREL_TEST_WAIT_MS));
    // Keyboard focus is given only within an active window, so the window is exposed and activated
    // before setFocus() is relied on.
    QApplication::setActiveWindow(&window);
    composer->textInput()->setFocus();
    QTRY_VERIFY(composer->textInput()->hasFocus());
    if (backwards)
        QTest::keyClick(composer->textInput(), Qt::Key_Backtab, Qt::ShiftModifier);
    else
        QTest::keyClick(composer->textInput(), Qt::Key_Tab);
    QTRY_VERIFY((backwards ? before : after)->hasFocus());
    // The key moved the focus and left no tab character in the text.
    QCOMPARE(composer->textInput()->toPlainText(), QString());
    // The layout made the composer a child of the window. Detaching it leaves the unique_ptr as
    // its only owner.
    layout->removeWidget(composer.get());
    composer->setParent(nullptr);
}

// The limit of 4,000 characters reaches the draft at once, while the field keeps all 4,100 until
// update() aligns it with the draft. The cursor, at 4,100 after the paste, is then brought back to
// the new end at 4,000.
void CompanionComposerInputTest::aLongPasteIsCut()
{
    Probe probe;
    const auto composer = make(probe);
    CompanionTextInput *input = composer->textInput();
    input->insertPlainText(QString(4100, QLatin1Char('p')));
    QCOMPARE(probe.draft, QString(4000, QLatin1Char('p')));
    QCOMPARE(input->toPlainText().size(), 4100); // until the next update
    QCOMPARE(input->textCursor().position(), 4100);
    composer->update();
    QCOMPARE(input->toPlainText(), QString(4000, QLatin1Char('p')));
    QCOMPARE(input->textCursor().position(), 4000);
}

// The binding is a pair of functions without any change signal, so a draft changed from outside
// shows in the field only after update().
void CompanionComposerInputTest::theBindingReachesTheField()
{
    Probe probe;
    probe.draft = QStringLiteral("Bonjour");
    const auto composer = make(probe);
    QCOMPARE(composer->textInput()->toPlainText(), QStringLiteral("Bonjour"));
    // The controller clears the draft after a send, and gives it back after a failure.
    probe.draft.clear();
    composer->update();
    QCOMPARE(composer->textInput()->toPlainText(), QString());
    probe.draft = QStringLiteral("Bonjour");
    composer->update();
    QCOMPARE(composer->textInput()->toPlainText(), QStringLiteral("Bonjour"));
    // Text put back by update() leaves the cursor at the start, not at the end.
    QCOMPARE(composer->textInput()->textCursor().position(), 0);
}

// The height stays between 32 and 80: an empty field takes as much room as one line, and twenty
// lines stop at the upper bound.
void CompanionComposerInputTest::heights_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<int>("expected");
    QTest::newRow("empty") << QString() << 32;
    QTest::newRow("one line") << QStringLiteral("Salut") << 32;
    QTest::newRow("twenty lines") << QStringLiteral("ligne\n").repeated(20) << 80;
}

void CompanionComposerInputTest::heights()
{
    QFETCH(QString, text);
    QFETCH(int, expected);
    Probe probe;
    probe.draft = text;
    const auto composer = make(probe);
    QCOMPARE(composer->heightFor(240), expected);
    // Three lines grow the field between the bounds.
    probe.draft = QStringLiteral("a\nb\nc\nd");
    composer->update();
    QVERIFY(composer->heightFor(240) > 32);
    QVERIFY(composer->heightFor(240) < 80);
}

// Even when resized to 60, the composer asks for a width of at least 80, and its minimum is
// exactly 80.
void CompanionComposerInputTest::widthAtLeast80()
{
    Probe probe;
    const auto composer = make(probe);
    composer->resize(60, 40);
    QVERIFY(composer->sizeHint().width() >= 80);
    QCOMPARE(composer->minimumSizeHint().width(), 80);
}

void CompanionComposerInputTest::placeholderInTheInterfaceLanguage_data()
{
    QTest::addColumn<QString>("language");
    QTest::addColumn<QString>("expected");
    QTest::newRow("fr") << "fr"
                        << "Écrire au compagnon…";
    QTest::newRow("en") << "en"
                        << "Write to the companion…";
}

void CompanionComposerInputTest::placeholderInTheInterfaceLanguage()
{
    QFETCH(QString, language);
    QFETCH(QString, expected);
    // The language is set before the composer is made, so that the placeholder and the accessible
    // name are in that language from the start.
    Preferences::standard().set(QStringLiteral("interfaceLanguage"), language);
    Probe probe;
    const auto composer = make(probe);
    QCOMPARE(composer->textInput()->placeholderText(), expected);
    QCOMPARE(composer->textInput()->accessibleName(), expected);
    // The preference outlives this test in the shared temporary home, so it is set to French again
    // for the tests that follow.
    Preferences::standard().set(QStringLiteral("interfaceLanguage"), QStringLiteral("fr"));
}

// The composer takes the focus the first time it is shown. Hiding and showing it again must not
// pull the focus away from a field the user has moved to.
void CompanionComposerInputTest::focusTakenOnce()
{
    Probe probe;
    QWidget window;
    auto *layout = new QVBoxLayout(&window);
    auto *other = new QLineEdit(&window);
    layout->addWidget(other);
    auto composer = make(probe);
    // Hidden before it joins the layout, so that showing the window does not show it too and the
    // first appearance is the explicit show() below.
    composer->hide();
    layout->addWidget(composer.get());
    window.show();
    QVERIFY(QTest::qWaitForWindowExposed(&window, TAVREL_TEST_WAIT_MS));
    QApplication::setActiveWindow(&window);
    composer->show();
    QTRY_VERIFY(composer->textInput()->hasFocus());
    other->setFocus();
    QTRY_VERIFY(other->hasFocus());
    composer->hide();
    composer->show();
    // Gives the event loop time to deliver a focus change that might have been queued. An
    // immediate check would pass even if the composer took the focus a moment later.
    QTest::qWait(50);
    QVERIFY(other->hasFocus());
    layout->removeWidget(composer.get());
    composer->setParent(nullptr);
}

QTEST_MAIN(CompanionComposerInputTest)
#include "CompanionComposerInputTest.moc"
