/*
 * Follows the quick access key from the stored preference to the open panel: a key is judged,
 * grabbed through a scripted global hot key, explained in the settings row and the menu, then used
 * to bring up a small conversation window. init builds a fresh fixture and a TavrelQuickAccess
 * that is not yet attached; a test first sets preferences, the desktop or the scripted outcome,
 * and then calls attach, which tries the grab. Refusals and failed grabs come back as sentences
 * that must read the same in the error and in the row. The later tests work inside the panel,
 * sending questions, streaming answers and comparing the painted message rows with those of a
 * plain delegate.
 */
#include "Tavrel/app/widgets/MainMenuCommands.h"
#include "Tavrel/host/PrivacyLockService.h"
#include "Tavrel/library/RecordDate.h"
#include "Tavrel/platform/DesktopKeyBindings.h"
#include "Tavrel/platform/Async.h"
#include "Tavrel/platform/ScriptedGlobalHotKey.h"
#include "Tavrel/platform/ScriptedOwnerAuthenticator.h"
#include "Tavrel/services/QuickAccessLink.h"
#include "Tavrel/services/TavrelPrivacy.h"
#include "Tavrel/services/widgets/TavrelPrivacyShield.h"
#include "Tavrel/usage/ZefraWidgetRoute.h"
#include "Tavrel/services/widgets/TavrelQuickAccess.h"
#include "Tavrel/services/widgets/QuickMessageDelegate.h"
#include "Tavrel/services/widgets/TavrelQuickAccessPreference.h"
#include "Tavrel/services/widgets/TavrelQuickConversation.h"
#include "tests/windows/WindowsFixture.h"

#include <QAction>
#include <QCheckBox>
#include <QLineEdit>
#include <QKeySequenceEdit>
#include <QLabel>
#include <QListView>
#include <QSignalSpy>
#include <QStyledItemDelegate>
#include <QPlainTextEdit>
#include <QProxyStyle>
#include <QPushButton>
#include <QTest>

// Qt Test runs init before and cleanup after each test function, and again around each row of a
// data table, so no two rows share a store or a hot key. A slot whose name ends in _data fills the
// table for the slot of the same name without that ending.
class QuickAccessTest : public QObject {
    Q_OBJECT
    std::unique_ptr<WindowsFixture> m_world;
    // Not owned here: init moves the object into m_quick, so this pointer may be used only while
    // m_quick lives. Tests set its scripted fields through it and read back what was grabbed.
    ScriptedGlobalHotKey *m_key = nullptr;
    // Declared after m_world so that it is also destroyed before it, the same order that cleanup
    // follows.
    std::unique_ptr<TavrelQuickAccess> m_quick;

    AssistantStore *store() { return m_world->store.get(); }
    // Looks the view up on each call instead of keeping a pointer, because the panel is made on
    // the first successful show and dropped by stop. The result is null while there is no panel,
    // so a test has to show the panel before it uses this.
    TavrelQuickConversation *conversationView()
    {
        return m_quick->panel() ? m_quick->panel()->findChild<TavrelQuickConversation *>() : nullptr;
    }

private Q_SLOTS:
    // Leaves the attach call to each test, since the preferences, the desktop and the scripted
    // outcome have to be in place before the first grab is tried.
    void init()
    {
        m_world = std::make_unique<WindowsFixture>();
        auto key = std::make_unique<ScriptedGlobalHotKey>();
        // The raw pointer has to be taken before the move on the next line, which leaves key
        // empty.
        m_key = key.get();
        m_quick = std::make_unique<TavrelQuickAccess>(std::move(key));
    }
    void cleanup()
    {
        // Quick access goes first because it may still be attached to the store that the fixture
        // owns.
        m_quick.reset();
        m_world.reset();
        // The privacy object is shared by the whole process and outlives the fixture. A failed
        // check returns from its test at once, skipping any unlock at its end, so the lock is
        // cleared here for the next test.
        TavrelPrivacy::shared().setLocked(false);
    }

    // Walks the grab through its whole life: attach takes it with nothing stored, configure(false)
    // and configure(true) release and retake it, and stop releases it whatever the preference
    // says.
    void attachGrabsByDefault()
    {
        m_quick->attach(store());
        QVERIFY(m_key->isGrabbed());
        QCOMPARE(m_key->key, QKeySequence(Qt::CTRL | Qt::ALT | Qt::Key_Space));
        QVERIFY(!m_quick->error());
        m_quick->configure(false);
        QVERIFY(!m_key->isGrabbed());
        // The second argument is the value returned when nothing is stored. Passing true and
        // expecting false therefore proves that configure(false) really wrote the preference.
        QCOMPARE(Preferences::standard().boolValue(QStringLiteral("quickAccessEnabled"), true), false);
        m_quick->configure(true);
        // Repeated on purpose: enabling twice must leave the key held, not toggle it or fail on a
        // key that is already ours.
        m_quick->configure(true);
        QVERIFY(m_key->isGrabbed());
        m_quick->stop();
        QVERIFY(!m_key->isGrabbed());
    }

    void failures_data()
    {
        // The outcome travels through the table as an int and is cast back to
        // GlobalHotKey::Outcome in failures().
        QTest::addColumn<int>("outcome");
        QTest::addColumn<QString>("error");
        QTest::newRow("no global keys here")
            << int(GlobalHotKey::Outcome::unavailable) << "Le raccourci global n’a pas pu être activé.";
        QTest::newRow("another client holds it")
            << int(GlobalHotKey::Outcome::taken)
            << "Le raccourci Ctrl+Alt+Espace est déjà utilisé par une autre application.";
    }
    void failures()
    {
        QFETCH(int, outcome);
        QFETCH(QString, error);
        // Scripted before attach, because attach is what makes the grab attempt that this outcome
        // answers.
        m_key->next = GlobalHotKey::Outcome(outcome);
        m_quick->attach(store());
        // Comparing with a filled optional checks two things at once: that there is an error, and
        // that it is this sentence.
        QCOMPARE(m_quick->error(), std::optional<QString>(error));
        // The preference stays on; the row shows why it does not work.
        QVERIFY(TavrelQuickAccess::enabled());
        TavrelQuickAccessPreference row(m_quick.get());
        QVERIFY(row.toggle()->isChecked());
        QCOMPARE(row.errorLabel()->text(), error);
        // Switching off clears the error.
        row.toggle()->click();
        QVERIFY(!m_quick->error());
        // isVisibleTo answers whether the label would show if the row were shown. The row is never
        // shown in this test, so plain isVisible would be false in either case and prove nothing.
        QVERIFY(!row.errorLabel()->isVisibleTo(&row));
    }

    // The reason is kept as a state: a row built after a language change
    // says it in the new language.
    void failureFollowsTheLanguage()
    {
        m_key->next = GlobalHotKey::Outcome::taken;
        m_quick->attach(store());
        // Nothing is attached or grabbed again after the switch, so the English sentence below can
        // only come from error() building its text at the time it is asked.
        store()->setInterfaceLanguage(QStringLiteral("en"));
        QCOMPARE(m_quick->error(), std::optional<QString>(QStringLiteral(
                                       "The shortcut Ctrl+Alt+Space is already used by another application.")));
        TavrelQuickAccessPreference row(m_quick.get());
        QCOMPARE(row.errorLabel()->text(),
                 QStringLiteral("The shortcut Ctrl+Alt+Space is already used by another application."));
        // Puts back French, the language in which most of the sentences expected in this class are
        // written.
        store()->setInterfaceLanguage(QStringLiteral("fr"));
    }

    // A stored key that every application needs for typing is never taken
    // for the whole desktop; the row says why.
    void storedKeyMustHaveAModifier_data()
    {
        QTest::addColumn<QString>("stored");
        QTest::addColumn<bool>("grabbed");
        QTest::addColumn<int>("reason");
        // Marks rows whose key is accepted. It is no Refusal value and is never cast to one,
        // because the branch for grabbed keys does not read the reason.
        const int none = -1;
        const int modifier = int(TavrelQuickAccess::Refusal::needsModifier);
        const int standard = int(TavrelQuickAccess::Refusal::standardKey);
        QTest::newRow("a bare letter") << "A" << false << modifier;
        // Shift does not count as a modifier here: Shift with a letter is still ordinary typing,
        // so it is refused for the same reason as the bare letter.
        QTest::newRow("Shift and a letter") << "Shift+A" << false << modifier;
        QTest::newRow("a bare Return") << "Return" << false << modifier;
        QTest::newRow("Ctrl, Alt and a letter") << "Ctrl+Alt+K" << true << none;
        // A function key types no character and may stand alone, but that is not enough by itself:
        // F5, in the last row, is refused as a standard key.
        QTest::newRow("a function key") << "F9" << true << none;
        QTest::newRow("Super and Space") << "Meta+Space" << true << none;
        // Taken from every other application: copy, paste, select all...
        QTest::newRow("copy") << "Ctrl+C" << false << standard;
        QTest::newRow("paste") << "Ctrl+V" << false << standard;
        QTest::newRow("select all") << "Ctrl+A" << false << standard;
        QTest::newRow("undo") << "Ctrl+Z" << false << standard;
        QTest::newRow("redo") << "Ctrl+Shift+Z" << false << standard;
        QTest::newRow("save") << "Ctrl+S" << false << standard;
        QTest::newRow("find") << "Ctrl+F" << false << standard;
        QTest::newRow("refresh") << "F5" << false << standard;
    }

    void storedKeyMustHaveAModifier()
    {
        QFETCH(QString, stored);
        QFETCH(bool, grabbed);
        QFETCH(int, reason);
        // Written straight to the preferences, past the checks that setKey and the field apply, so
        // that attach meets a stored key nobody has judged yet.
        Preferences::standard().set(QStringLiteral("quickAccessShortcut"), stored);
        m_quick->attach(store());
        // The count tells a refused key from a failed grab. With Ctrl+C it must stay 0, meaning
        // that no attempt was made; isGrabbed alone would also be false after an attempt that was
        // turned down.
        QCOMPARE(m_key->grabs, grabbed ? 1 : 0);
        QCOMPARE(m_key->isGrabbed(), grabbed);
        TavrelQuickAccessPreference row(m_quick.get());
        if (grabbed) {
            QVERIFY(!m_quick->error());
            QCOMPARE(m_key->key, QKeySequence(stored, QKeySequence::PortableText));
        } else {
            // Stored keys use Qt's portable names, such as Ctrl and Meta, which do not change with
            // the language. They are parsed in that format here, whereas the sentences shown to
            // the user carry translated names.
            const QKeySequence key(stored, QKeySequence::PortableText);
            QCOMPARE(m_quick->refusal(key), std::optional(TavrelQuickAccess::Refusal(reason)));
            QVERIFY(row.errorLabel()->isVisibleTo(&row));
            QCOMPARE(row.errorLabel()->text(), m_quick->refusalText(key, TavrelQuickAccess::Refusal(reason)));
        }
    }

    // The field records one chord: the Return that confirms it is not part
    // of the key, and what is shown is what is stored and grabbed.
    void keyFieldRecordsOneChord_data()
    {
        QTest::addColumn<int>("key");
        QTest::addColumn<int>("modifiers");
        // An empty value marks a chord that must be refused and leave nothing stored; the test
        // then expects the default key everywhere.
        QTest::addColumn<QString>("stored");
        QTest::addColumn<int>("reason");
        QTest::newRow("Ctrl+Alt+K then Return")
            << int(Qt::Key_K) << int(Qt::ControlModifier | Qt::AltModifier) << "Ctrl+Alt+K" << -1;
        QTest::newRow("F9 then Return") << int(Qt::Key_F9) << int(Qt::NoModifier) << "F9" << -1;
        QTest::newRow("a bare A is refused")
            << int(Qt::Key_A) << int(Qt::NoModifier) << "" << int(TavrelQuickAccess::Refusal::needsModifier);
        QTest::newRow("copy is refused") << int(Qt::Key_C) << int(Qt::ControlModifier) << ""
                                         << int(TavrelQuickAccess::Refusal::standardKey);
        QTest::newRow("refresh is refused")
            << int(Qt::Key_F5) << int(Qt::NoModifier) << "" << int(TavrelQuickAccess::Refusal::standardKey);
    }

    void keyFieldRecordsOneChord()
    {
        QFETCH(int, key);
        QFETCH(int, modifiers);
        QFETCH(QString, stored);
        QFETCH(int, reason);
        m_quick->attach(store());
        TavrelQuickAccessPreference row(m_quick.get());
        row.show();
        QKeySequenceEdit *edit = row.keyEdit();
        edit->setFocus();
        QTest::keyClick(edit, Qt::Key(key), Qt::KeyboardModifiers(modifiers));
        // A QKeySequenceEdit normally collects several chords, so without special handling Return
        // would be appended as a second one. The count of 1 checked below rules that out.
        QTest::keyClick(edit, Qt::Key_Return);
        // For the row with Ctrl+C, stored is empty, so the field, the preference and the grabbed
        // key must all still be Ctrl+Alt+Space. For F9, all three must have moved to F9.
        const QKeySequence expected = stored.isEmpty() ? QKeySequence(Qt::CTRL | Qt::ALT | Qt::Key_Space)
                                                       : QKeySequence(stored, QKeySequence::PortableText);
        QCOMPARE(edit->keySequence(), expected);
        QCOMPARE(edit->keySequence().count(), 1);
        QCOMPARE(TavrelQuickAccess::key(), expected);
        QCOMPARE(m_key->key, expected);
        QVERIFY(m_key->isGrabbed());
        QCOMPARE(row.errorLabel()->isVisibleTo(&row), stored.isEmpty());
        if (stored.isEmpty()) {
            // Rebuilds the refused chord from the row's own numbers, since the error has to name
            // the key that was pressed and not the default that stays in force.
            const QKeySequence chosen{QKeyCombination(Qt::KeyboardModifiers(modifiers), Qt::Key(key))};
            QCOMPARE(row.errorLabel()->text(), m_quick->refusalText(chosen, TavrelQuickAccess::Refusal(reason)));
            // Falling back to the default must not write it: the preference stays absent after a
            // refusal.
            QVERIFY(!Preferences::standard().string(QStringLiteral("quickAccessShortcut")));
        }
    }

    void keyTextFollowsTheInterfaceLanguage_data()
    {
        QTest::addColumn<QString>("language");
        QTest::addColumn<QString>("key");
        QTest::addColumn<QString>("expected");
        QTest::newRow("French Space") << "fr"
                                      << "Alt+Space"
                                      << "Alt+Espace";
        QTest::newRow("English Space") << "en"
                                       << "Alt+Space"
                                       << "Alt+Space";
        QTest::newRow("German Ctrl and Shift") << "de"
                                               << "Ctrl+Shift+K"
                                               << "Strg+Umschalt+K";
        QTest::newRow("Italian Return") << "it"
                                        << "Ctrl+Return"
                                        << "Ctrl+Invio";
        QTest::newRow("Spanish Super") << "es"
                                       << "Meta+Space"
                                       << "Super+Espacio";
    }

    // There is no attach here. keyText is static and takes both the language and the key from the
    // preferences, so the name shown does not depend on a store or on a grab.
    void keyTextFollowsTheInterfaceLanguage()
    {
        QFETCH(QString, language);
        QFETCH(QString, key);
        QFETCH(QString, expected);
        Preferences::standard().set(QStringLiteral("interfaceLanguage"), language);
        Preferences::standard().set(QStringLiteral("quickAccessShortcut"), key);
        QCOMPARE(TavrelQuickAccess::keyText(), expected);
        TavrelQuickAccessPreference row(m_quick.get());
        QVERIFY(row.toggle()->text().contains(expected));
    }

    // One sentence says why a key is refused, whatever the reason: a key
    // alone, a key every application uses, or a key the desktop keeps.
    void refusalSaysWhy_data()
    {
        using Desktop = DesktopKeyBindings::Desktop;
        QTest::addColumn<int>("desktop");
        QTest::addColumn<QString>("key");
        // An empty sentence means that the desktop leaves the key free, so it is grabbed and the
        // row shows no error.
        QTest::addColumn<QString>("sentence");
        QTest::newRow("a letter alone")
            << int(Desktop::other) << "A"
            << "Le raccourci A n’est pas activé : une touche seule ne pourrait plus être tapée dans les autres "
               "applications. Choisissez un raccourci avec Ctrl, Alt ou Super, ou une touche de fonction.";
        QTest::newRow("copy")
            << int(Desktop::other) << "Ctrl+C"
            << "Le raccourci Ctrl+C n’est pas activé : c’est une touche standard d’édition ou d’application, dont "
               "les autres applications ont besoin. Choisissez-en un autre.";
        QTest::newRow("refresh")
            << int(Desktop::other) << "F5"
            << "Le raccourci F5 n’est pas activé : c’est une touche standard d’édition ou d’application, dont les "
               "autres applications ont besoin. Choisissez-en un autre.";
        QTest::newRow("GNOME's window menu")
            << int(Desktop::gnome) << "Alt+Space"
            << "Le raccourci Alt+Espace n’est pas activé : c’est un raccourci du bureau GNOME, qui le garde pour "
               "lui. Choisissez-en un autre.";
        QTest::newRow("GNOME's message list")
            << int(Desktop::gnome) << "Meta+V"
            << "Le raccourci Super+V n’est pas activé : c’est un raccourci du bureau GNOME, qui le garde pour lui. "
               "Choisissez-en un autre.";
        QTest::newRow("KRunner")
            << int(Desktop::kde) << "Alt+Space"
            << "Le raccourci Alt+Espace n’est pas activé : c’est un raccourci du bureau KDE Plasma, qui le garde "
               "pour lui. Choisissez-en un autre.";
        QTest::newRow("Xfce's terminal")
            << int(Desktop::xfce) << "Ctrl+Alt+T"
            << "Le raccourci Ctrl+Alt+T n’est pas activé : c’est un raccourci du bureau Xfce, qui le garde pour "
               "lui. Choisissez-en un autre.";
        // Alt+Space appears in three rows: GNOME and KDE Plasma refuse it, each under its own
        // name, and here it is accepted. The verdict thus depends on the desktop as well as on the
        // key.
        QTest::newRow("a window manager that keeps none") << int(Desktop::other) << "Alt+Space"
                                                          << "";
    }
    void refusalSaysWhy()
    {
        QFETCH(int, desktop);
        QFETCH(QString, key);
        QFETCH(QString, sentence);
        // Has to come before attach, which judges the stored key against the current desktop.
        m_quick->setDesktop(DesktopKeyBindings::Desktop(desktop));
        const QKeySequence sequence(key, QKeySequence::PortableText);

        // Stored by an earlier build: never grabbed, the page says why.
        Preferences::standard().set(QStringLiteral("quickAccessShortcut"), key);
        m_quick->attach(store());
        TavrelQuickAccessPreference row(m_quick.get());
        QCOMPARE(m_key->isGrabbed(), sentence.isEmpty());
        QCOMPARE(row.errorLabel()->text(), sentence);
        QCOMPARE(row.errorLabel()->isVisibleTo(&row), !sentence.isEmpty());
        if (sentence.isEmpty())
            return;

        // Chosen in the field: not stored, the same sentence.
        Preferences::standard().set(QStringLiteral("quickAccessShortcut"), QStringLiteral("Ctrl+Alt+K"));
        // Applies a key that is accepted on each desktop in the table. From this known state, the
        // checks after the key press can show that a refused chord leaves the previous key both
        // stored and held.
        m_quick->configure(true);
        QVERIFY(m_key->isGrabbed());
        row.show();
        row.keyEdit()->setFocus();
        // Each key in the table is a single chord, so element 0 is the whole of it. keyClick needs
        // its key and its modifiers apart.
        const QKeyCombination chord = sequence[0];
        QTest::keyClick(row.keyEdit(), chord.key(), chord.keyboardModifiers());
        QCOMPARE(TavrelQuickAccess::key(), QKeySequence(Qt::CTRL | Qt::ALT | Qt::Key_K));
        QCOMPARE(m_key->key, QKeySequence(Qt::CTRL | Qt::ALT | Qt::Key_K));
        QCOMPARE(row.errorLabel()->text(), sentence);
        QVERIFY(row.errorLabel()->isVisibleTo(&row));
    }

    // The default key is none that GNOME, KDE Plasma or Xfce keep, nor a
    // standard key of any application.
    void defaultKeyIsFreeOnEveryDesktop()
    {
        using Desktop = DesktopKeyBindings::Desktop;
        QCOMPARE(TavrelQuickAccess::key(), QKeySequence(Qt::CTRL | Qt::ALT | Qt::Key_Space));
        for (Desktop desktop : {Desktop::gnome, Desktop::kde, Desktop::xfce, Desktop::other}) {
            m_quick->setDesktop(desktop);
            // refusal only judges the key and grabs nothing, so the whole list can be checked
            // before attach. The grab itself is then tried under GNOME alone.
            QCOMPARE(m_quick->refusal(TavrelQuickAccess::key()), std::nullopt);
        }
        m_quick->setDesktop(Desktop::gnome);
        m_quick->attach(store());
        QVERIFY(m_key->isGrabbed());
        QVERIFY(!m_quick->error());
    }

    // The field names the key as the row's label does ("Super", in the
    // interface language), not with Qt's own names.
    void keyFieldNamesTheKeyAsTheLabel()
    {
        Preferences::standard().set(QStringLiteral("quickAccessShortcut"), QStringLiteral("Meta+V"));
        m_quick->attach(store());
        TavrelQuickAccessPreference row(m_quick.get());
        // QKeySequenceEdit shows its text in an inner line edit, which is where the translated
        // name has to appear. The sequence held by the widget itself would not reveal how it is
        // spelt.
        auto *field = row.keyEdit()->findChild<QLineEdit *>();
        QVERIFY(field);
        QCOMPARE(field->text(), QStringLiteral("Super+V"));
        QCOMPARE(row.toggle()->text(), QStringLiteral("Accès rapide avec Super+V"));
        row.show();
        row.keyEdit()->setFocus();
        QTest::keyClick(row.keyEdit(), Qt::Key_K, Qt::MetaModifier | Qt::ShiftModifier);
        // The modifiers are named in a fixed order, Shift before Super, whatever the order of the
        // flags passed above, and the field and the label must agree on it.
        QCOMPARE(field->text(), QStringLiteral("Maj+Super+K"));
        QCOMPARE(row.toggle()->text(), QStringLiteral("Accès rapide avec Maj+Super+K"));
        store()->setInterfaceLanguage(QStringLiteral("de"));
        // A second row is built because the texts are checked as they are made for the new
        // language; the first row is not expected to follow the switch.
        TavrelQuickAccessPreference german(m_quick.get());
        QCOMPARE(german.keyEdit()->findChild<QLineEdit *>()->text(), QStringLiteral("Umschalt+Super+K"));
        store()->setInterfaceLanguage(QStringLiteral("fr"));
    }

    // The menu entry opens the panel with the same key and names it as the
    // settings do.
    void menuEntryShowsTheKey()
    {
        m_quick->attach(store());
        PrivacyLockService privacy;
        MainMenuCommands commands(*store(), privacy);
        QAction *entry = commands.action(MainMenuCommands::Command::quickAccess);
        QCOMPARE(entry->shortcut(), QKeySequence(Qt::CTRL | Qt::ALT | Qt::Key_Space));
        // Qt menus draw the text after the tab in the shortcut column. The entry carries its own
        // translated name there, so this text has to be kept in step with the shortcut checked
        // above.
        QCOMPARE(entry->text(), QStringLiteral("Accès rapide\tCtrl+Alt+Espace"));
        // setKey returns true when it accepts the key. The same action object is read again
        // afterwards, so the menu entry has to follow the change without being rebuilt.
        QVERIFY(m_quick->setKey(QKeySequence(Qt::META | Qt::Key_K)));
        QCOMPARE(entry->shortcut(), QKeySequence(Qt::META | Qt::Key_K));
        QCOMPARE(entry->text(), QStringLiteral("Accès rapide\tSuper+K"));
    }

    // Where the desktop takes every key for itself, the page offers to add a
    // desktop shortcut and adds it only when asked; the shortcut follows the
    // key, and goes when quick access is turned off.
    void desktopShortcutOnlyWhenAsked()
    {
        // These two switches script a desktop that refuses all grabs but accepts a shortcut of its
        // own. With desktopKeeps alone, as in desktopShortcutExplainedElsewhere, the row explains
        // what to do and shows no button.
        m_key->desktopKeeps = true;
        m_key->adds = true;
        m_quick->setDesktop(DesktopKeyBindings::Desktop::gnome);
        m_quick->attach(store());
        // Attaching must neither hold the key nor touch the desktop's settings. The offer is the
        // only result, and it is carried by error() like any other reason why the key does not
        // work.
        QVERIFY(!m_key->isGrabbed());
        QVERIFY(m_key->desktopShortcut.isEmpty());
        const QString offer = QStringLiteral(
            "Sous Wayland, GNOME ne laisse aucune application prendre un raccourci global : Tavrel peut ajouter "
            "Ctrl+Alt+Espace à ses raccourcis personnalisés, qui ouvrira l’accès rapide.");
        QCOMPARE(m_quick->error(), std::optional(offer));
        TavrelQuickAccessPreference row(m_quick.get());
        QCOMPARE(row.errorLabel()->text(), offer);
        QVERIFY(row.addShortcutButton()->isVisibleTo(&row));
        QCOMPARE(row.addShortcutButton()->text(), QStringLiteral("Ajouter le raccourci à GNOME"));

        row.addShortcutButton()->click();
        QCOMPARE(m_key->desktopShortcut, QKeySequence(Qt::CTRL | Qt::ALT | Qt::Key_Space));
        // Once the desktop has the shortcut, the key counts as held, so the error and the button
        // both go.
        QVERIFY(m_key->isGrabbed());
        QVERIFY(!m_quick->error());
        QVERIFY(!row.errorLabel()->isVisibleTo(&row));
        QVERIFY(!row.addShortcutButton()->isVisibleTo(&row));

        // Changing the key moves the shortcut already added, from Ctrl+Alt+Space to Ctrl+Alt+K,
        // with no second request: the consent covers the shortcut and not one particular key.
        QVERIFY(m_quick->setKey(QKeySequence(Qt::CTRL | Qt::ALT | Qt::Key_K)));
        QCOMPARE(m_key->desktopShortcut, QKeySequence(Qt::CTRL | Qt::ALT | Qt::Key_K));

        row.toggle()->click();
        QVERIFY(!TavrelQuickAccess::enabled());
        QVERIFY(m_key->desktopShortcut.isEmpty());
        QVERIFY(!row.addShortcutButton()->isVisibleTo(&row));
        // Back on: offered again, not added.
        row.toggle()->click();
        // Turning quick access off also withdraws the consent. The shortcut stays empty after
        // switching back on, until the button is clicked again.
        QVERIFY(m_key->desktopShortcut.isEmpty());
        QVERIFY(row.addShortcutButton()->isVisibleTo(&row));
    }

    // A desktop whose settings Tavrel does not write: the page says how.
    void desktopShortcutExplainedElsewhere()
    {
        m_key->desktopKeeps = true;
        m_quick->attach(store());
        // The command depends on where the test program was built, so the expected sentence gets
        // it from the same function. Its exact form and quoting are checked by
        // quickAccessCommandNamesTheProgram.
        const QString how =
            QStringLiteral("Sous Wayland, ce bureau ne laisse aucune application prendre un raccourci global : "
                           "associez Ctrl+Alt+Espace à la commande « %1 » dans ses réglages de clavier.")
                .arg(QuickAccessLink::command(QCoreApplication::applicationFilePath()));
        QCOMPARE(m_quick->error(), std::optional(how));
        TavrelQuickAccessPreference row(m_quick.get());
        QCOMPARE(row.errorLabel()->text(), how);
        QVERIFY(!row.addShortcutButton()->isVisibleTo(&row));
    }

    // The link a desktop shortcut's command hands to the running Tavrel: its
    // own, beside the widgets' routes, which never read it.
    void quickAccessLinkIsItsOwn_data()
    {
        QTest::addColumn<QString>("link");
        QTest::addColumn<bool>("matches");
        QTest::newRow("the link") << "tavrel://quick-access" << true;
        QTest::newRow("old scheme") << "zefra://quick-access" << true;
        QTest::newRow("a slash at the end") << "tavrel://quick-access/" << true;
        // The match is case-sensitive. QUrl lower-cases host names, so comparing only a parsed
        // host would wrongly accept this row.
        QTest::newRow("upper case host") << "tavrel://Quick-Access" << false;
        // In this row and the next three, the host is exactly quick-access and something else is
        // added: a path, a query, a fragment or a user. Each addition must make the link a
        // different one, while the single slash accepted above must not.
        QTest::newRow("a path") << "tavrel://quick-access/new" << false;
        QTest::newRow("a query") << "tavrel://quick-access?x=1" << false;
        QTest::newRow("a fragment") << "tavrel://quick-access#x" << false;
        QTest::newRow("a user") << "tavrel://me@quick-access" << false;
        QTest::newRow("a longer host") << "tavrel://quick-accessory" << false;
        QTest::newRow("a widget route") << "tavrel://widget/new" << false;
        QTest::newRow("another scheme") << "https://quick-access" << false;
    }
    void quickAccessLinkIsItsOwn()
    {
        QFETCH(QString, link);
        QFETCH(bool, matches);
        QCOMPARE(QuickAccessLink::matches(link), matches);
        if (matches)
            QCOMPARE(ZefraWidgetRoutes::parse(link), std::nullopt);
        // The link produced by link() is checked from both sides: it is recognised as one of the
        // application's links, and its own matcher accepts it. Otherwise a desktop shortcut could
        // run a command that opens nothing.
        QVERIFY(ZefraWidgetRoutes::isApplicationLink(QuickAccessLink::link()));
        QVERIFY(QuickAccessLink::matches(QuickAccessLink::link()));
    }

    // The command a desktop shortcut runs: this program, quoted as a shell
    // would read it, with the link.
    void quickAccessCommandNamesTheProgram_data()
    {
        QTest::addColumn<QString>("program");
        QTest::addColumn<QString>("command");
        // A path without special characters is left bare; the quotes appear only when the shell
        // would need them.
        QTest::newRow("installed") << "/usr/bin/tavrel"
                                   << "/usr/bin/tavrel tavrel://quick-access";
        QTest::newRow("a space in the path") << "/home/ana/Mes programmes/tavrel"
                                             << "'/home/ana/Mes programmes/tavrel' tavrel://quick-access";
        // Nothing can be escaped inside single quotes, so the quoting is closed, an escaped quote
        // is added and the quoting is opened again: a'b becomes 'a'\''b'. The second backslash in
        // the literal belongs to C++.
        QTest::newRow("a quote in the path") << "/home/o'neil/tavrel"
                                             << "'/home/o'\\''neil/tavrel' tavrel://quick-access";
    }
    void quickAccessCommandNamesTheProgram()
    {
        QFETCH(QString, program);
        QFETCH(QString, command);
        QCOMPARE(QuickAccessLink::command(program), command);
    }

    // The link obeys the key's rules: nothing while quick access is off; the
    // panel with its own lock page while Tavrel is locked.
    void linkOpensThePanelAsTheKeyDoes()
    {
        TavrelPrivacyShield::install();
        m_quick->attach(store());
        // The link is delivered through the service interface, so the test calls it by that type
        // and not through the concrete class.
        QuickAccessService &service = *m_quick;
        m_quick->configure(false);
        service.showFromLink(QString());
        QVERIFY(!m_quick->panel());

        m_quick->configure(true);
        service.showFromLink(QString());
        QVERIFY(m_quick->panel());
        QVERIFY(m_quick->panel()->isVisible());
        // Hidden again so that the visibility check under the lock shows what the second link did,
        // and not a panel left over from the first.
        m_quick->panel()->hide();

        auto owner = std::make_shared<ScriptedOwnerAuthenticator>();
        // Two results are scripted for the two setEnabled calls of this test, one turning the lock
        // on and one turning it off.
        owner->results = {OwnerAuthenticator::Result::authenticated, OwnerAuthenticator::Result::authenticated};
        TavrelPrivacy::setSharedAuthenticator(owner);
        TavrelPrivacy &privacy = TavrelPrivacy::shared();
        // setEnabled finishes asynchronously, so the test waits for its success before locking;
        // the lock would otherwise be set on a feature that is not yet on.
        QVERIFY(Async::waitFor(privacy.setEnabled(true)));
        privacy.setLocked(true);
        service.showFromLink(QString());
        QVERIFY(m_quick->panel()->isVisible());
        TavrelPrivacyShield *shield = TavrelPrivacyShield::of(conversationView());
        QVERIFY(shield);
        // While locked, the window itself still opens, but the shield takes the place of the
        // conversation, which must not be visible inside it.
        QVERIFY(shield->isVisibleTo(m_quick->panel()));
        QVERIFY(!conversationView()->isVisibleTo(m_quick->panel()));
        // Undone in this order: unlock, turn the feature off while the scripted owner can still
        // answer, and only then remove that authenticator from the shared object.
        privacy.setLocked(false);
        QVERIFY(Async::waitFor(privacy.setEnabled(false)));
        TavrelPrivacy::setSharedAuthenticator(nullptr);
    }

    void showNeedsAStoreThatIsNotResetting()
    {
        // Before attach there is no store to show, so the call must return without making a panel.
        m_quick->show();
        QVERIFY(!m_quick->panel());
        m_quick->attach(store());
        Async::waitFor(store()->prepareForReset());
        m_key->press();
        // Lets queued work from the key press run first. Without this, a missing panel could
        // simply mean that the press had not been handled yet.
        QCoreApplication::processEvents();
        QVERIFY(!m_quick->panel());
    }

    // An expired leave delay locks before the panel appears.
    void showReportsTheReturnFirst()
    {
        auto owner = std::make_shared<ScriptedOwnerAuthenticator>();
        owner->results = {OwnerAuthenticator::Result::authenticated, OwnerAuthenticator::Result::authenticated};
        TavrelPrivacy::setSharedAuthenticator(owner);
        TavrelPrivacy &privacy = TavrelPrivacy::shared();
        QVERIFY(Async::waitFor(privacy.setEnabled(true)));
        privacy.setDelay(60);
        // The leave is set 120 back against a delay of 60, so it has long expired. The next check
        // still finds the application unlocked, because the delay is only judged on return, and
        // show() has to report that return before the panel appears.
        privacy.didLeave(RecordDate::now() - 120);
        QVERIFY(!privacy.locked());
        m_quick->attach(store());
        m_quick->show();
        QVERIFY(privacy.locked());
        QVERIFY(m_quick->panel()->isVisible());
        // While locked nothing is sent.
        conversationView()->questionField()->setPlainText(QStringLiteral("Bonjour"));
        // Calls send() directly, past the button, to show that the lock is checked in the sending
        // itself. The missing conversation ID proves that none was made for the question.
        conversationView()->send();
        QVERIFY(!conversationView()->conversationID());
        privacy.setLocked(false);
        QVERIFY(Async::waitFor(privacy.setEnabled(false)));
        TavrelPrivacy::setSharedAuthenticator(nullptr);
    }

    void blankQuestionDoesNothing()
    {
        m_quick->attach(store());
        m_quick->show();
        TavrelQuickConversation *view = conversationView();
        // Spaces and a line break only: the text is not empty, but nothing remains once it is
        // trimmed. The button and send() must each refuse it, since send() can be reached without
        // the button.
        view->questionField()->setPlainText(QStringLiteral("  \n "));
        QVERIFY(!view->sendButton()->isEnabled());
        const qsizetype before = store()->conversations().size();
        view->send();
        QCOMPARE(store()->conversations().size(), before);
        QVERIFY(!view->conversationID());
    }

    // Without an engine that can answer: the conversation is made and
    // selected, the draft set, nothing sent, the question kept.
    void noEngineKeepsTheQuestion()
    {
        m_world->availability.setStatus(ModelAvailability::Status::unavailable);
        // The change of status reaches the store through later events, so the list of engines is
        // polled until it is empty.
        QTRY_VERIFY(store()->availableEngines().isEmpty());
        // Nothing visible: opening all projects has to make a conversation.
        const QList<Conversation> existing = store()->conversations();
        // Loops over a copy of the list, because trashing changes the store's own conversations
        // meanwhile.
        for (const Conversation &conversation : existing)
            store()->trashConversation(conversation.id);
        // Counted after the trashing, so the +1 below holds whether or not trashed conversations
        // are still listed.
        const qsizetype before = store()->conversations().size();
        m_quick->attach(store());
        m_quick->show();
        TavrelQuickConversation *view = conversationView();
        QVERIFY(view->engineName()->isVisibleTo(view));
        view->questionField()->setPlainText(QStringLiteral("Quelle heure est-il ?"));
        QVERIFY(!view->sendButton()->isEnabled());
        // The button is disabled, yet Return still acts: it makes the conversation and hands the
        // question over as the store's draft, for the main window to show.
        QTest::keyClick(view->questionField(), Qt::Key_Return);
        QVERIFY(view->conversationID());
        QCOMPARE(store()->selectedID(), view->conversationID());
        QCOMPARE(store()->draft(), QStringLiteral("Quelle heure est-il ?"));
        QCOMPARE(view->questionField()->toPlainText(), QStringLiteral("Quelle heure est-il ?"));
        // Exactly one conversation was made for it.
        QCOMPARE(store()->conversations().size(), before + 1);
        const QUuid bound = *view->conversationID();
        // A second Return must find the conversation already bound to the view and reuse it. The
        // count and the ID therefore stay as they were.
        QTest::keyClick(view->questionField(), Qt::Key_Return);
        QCOMPARE(store()->conversations().size(), before + 1);
        QCOMPARE(*view->conversationID(), bound);

        // Trashed in the main window: the panel asks again.
        store()->trashConversation(bound);
        QVERIFY(view->emptyPrompt()->isVisibleTo(view));
    }

    // Each streamed piece of an answer redraws its own row: the panel never
    // resets its list or measures the other rows again; a new exchange adds
    // its rows.
    void streamedAnswerUpdatesOneRow()
    {
        m_quick->attach(store());
        m_quick->show();
        TavrelQuickConversation *view = conversationView();
        view->questionField()->setPlainText(QStringLiteral("Bonjour"));
        // Sending a real question is how the view becomes bound to a conversation. Its messages
        // are then replaced wholesale by a list long enough to make repeated measuring show up.
        QTest::keyClick(view->questionField(), Qt::Key_Return);
        QVERIFY(view->conversationID());
        const QUuid id = *view->conversationID();
        // Kept outside the list because updateAnswer finds the message by this ID. It is appended
        // after 200 others and so sits in row 200 of 201.
        const ChatMessage answer(QStringLiteral("assistant"), QStringLiteral("Réponse"));
        store()->updateConversation(id, [&](Conversation &conversation) {
            conversation.messages.clear();
            for (int i = 0; i < 200; ++i)
                conversation.messages.append(ChatMessage(i % 2 ? QStringLiteral("assistant") : QStringLiteral("user"),
                                                         QStringLiteral("Message %1, assez long pour passer à la "
                                                                        "ligne dans un panneau étroit.")
                                                             .arg(i)));
            conversation.messages.append(answer);
        });
        QListView *list = view->messages();
        QTRY_COMPARE(list->model()->rowCount(), 201);
        auto *delegate = qobject_cast<QuickMessageDelegate *>(list->itemDelegate());
        QVERIFY(delegate);
        QTRY_VERIFY(list->visualRect(list->model()->index(200, 0)).isValid());
        // A first piece lets the panel settle (its list shows a scroll bar).
        QString text = QStringLiteral("Réponse");
        store()->updateAnswer(id, answer.id, text + QStringLiteral(" début"));
        QCoreApplication::processEvents();
        // takeMeasured returns the count and starts it again from zero. Calling it here discards
        // the measuring done while the list filled and settled.
        delegate->takeMeasured();
        QSignalSpy reset(list->model(), &QAbstractItemModel::modelReset);
        QSignalSpy changed(list->model(), &QAbstractItemModel::dataChanged);
        QSignalSpy inserted(list->model(), &QAbstractItemModel::rowsInserted);

        for (int piece = 0; piece < 10; ++piece) {
            text += QStringLiteral(" morceau");
            // updateAnswer takes the whole text so far and not just the new piece, which is why
            // text accumulates.
            store()->updateAnswer(id, answer.id, text);
            // Handles each piece before the next is sent. Pieces left waiting together could be
            // merged, and there would no longer be ten separate changes to count.
            QCoreApplication::processEvents();
        }
        QCOMPARE(reset.size(), 0);
        QCOMPARE(changed.size(), 10);
        // The first argument of dataChanged is the top-left index; each of the ten signals has to
        // point at the answer's row.
        for (const QList<QVariant> &arguments : std::as_const(changed))
            QCOMPARE(arguments.at(0).toModelIndex().row(), 200);
        QVERIFY(list->model()->index(200, 0).data().toString().endsWith(text));
        // The changed row each time, and a few first rows the list probes for
        // its own size hint: never the whole list again (10 × 201 rows).
        const int measured = delegate->takeMeasured();
        // Ten pieces need at least 10 measurements of the changed row. Measuring the whole list
        // even once would add 201, so staying under that proves it never happened.
        QVERIFY2(measured >= 10 && measured < 201, qPrintable(QString::number(measured)));

        store()->updateConversation(id, [](Conversation &conversation) {
            conversation.messages.append(ChatMessage(QStringLiteral("user"), QStringLiteral("Et ensuite ?")));
            conversation.messages.append(ChatMessage(QStringLiteral("assistant"), QString()));
        });
        QCOMPARE(reset.size(), 0);
        // Both messages are added in one update and must arrive as one insertion: 201 rows become
        // 203 with a single signal and no reset.
        QCOMPARE(inserted.size(), 1);
        QCOMPARE(list->model()->rowCount(), 203);
    }

    // A streamed piece sizes its row from the text the delegate lays out to
    // draw it: the style measures no row again, and the row takes the place
    // and looks as the style would give and draw it.
    void streamedRowIsSizedFromItsLaidOutText_data()
    {
        // The piece is added eight times and each kind strains the layout differently: words that
        // wrap now and then, a new line each time so that the row always grows, a word of 90
        // letters, and text that runs right to left.
        QTest::addColumn<QString>("piece");
        QTest::newRow("words") << QStringLiteral(" morceau");
        QTest::newRow("lines") << QStringLiteral("\nune ligne de plus,");
        QTest::newRow("wide word") << QStringLiteral(" ") + QStringLiteral("x").repeated(90);
        QTest::newRow("right to left") << QStringLiteral(" نص عربي");
    }
    void streamedRowIsSizedFromItsLaidOutText()
    {
        QFETCH(QString, piece);
        m_quick->attach(store());
        m_quick->show();
        TavrelQuickConversation *view = conversationView();
        view->questionField()->setPlainText(QStringLiteral("Bonjour"));
        QTest::keyClick(view->questionField(), Qt::Key_Return);
        QVERIFY(view->conversationID());
        const QUuid id = *view->conversationID();
        // The list's own style, counting what it is asked to measure.
        struct CountingStyle : QProxyStyle {
            int measured = 0;
            // Counts item measurements only and passes each request on unchanged, so the list is
            // laid out as it would be without the counter. The method is const in Qt, hence the
            // cast to raise the count.
            QSize sizeFromContents(ContentsType type, const QStyleOption *option, const QSize &size,
                                   const QWidget *widget) const override
            {
                if (type == CT_ItemViewItem)
                    ++const_cast<CountingStyle *>(this)->measured;
                return QProxyStyle::sizeFromContents(type, option, size, widget);
            }
        };
        QListView *list = view->messages();
        auto *counting = new CountingStyle;
        // setStyle does not take ownership, so the list is made the parent and deletes the style
        // with itself.
        counting->setParent(list);
        list->setStyle(counting);
        const ChatMessage answer(QStringLiteral("assistant"), QStringLiteral("Réponse"));
        store()->updateConversation(id, [&](Conversation &conversation) {
            conversation.messages.clear();
            for (int i = 0; i < 40; ++i)
                conversation.messages.append(ChatMessage(i % 2 ? QStringLiteral("assistant") : QStringLiteral("user"),
                                                         QStringLiteral("Message %1, assez long pour passer à la "
                                                                        "ligne dans un panneau étroit.")
                                                             .arg(i)));
            conversation.messages.append(answer);
        });
        QTRY_COMPARE(list->model()->rowCount(), 41);
        // A plain index stays usable here because only the text of this row changes from now on;
        // no rows are added or removed.
        const QModelIndex streaming = list->model()->index(40, 0);
        QTRY_VERIFY(list->visualRect(streaming).isValid());
        QString text = answer.text + QStringLiteral(" début");
        store()->updateAnswer(id, answer.id, text);
        QCoreApplication::processEvents();

        // Reset after the first piece, since filling the list and settling its scroll bars may
        // rightly go through the style. From here on the count must stay at zero.
        counting->measured = 0;
        for (int i = 0; i < 8; ++i) {
            text += piece;
            store()->updateAnswer(id, answer.id, text);
            QCoreApplication::processEvents();
        }
        QVERIFY(list->model()->data(streaming).toString().endsWith(text));
        QCOMPARE(counting->measured, 0);

        // The row as it is placed and drawn, once the list has settled (its
        // scroll bars come in a later turn).
        const auto row = [&] {
            list->doItemsLayout();
            QCoreApplication::processEvents();
            // The last row has to be scrolled into the viewport before it is grabbed, because
            // visualRect gives viewport coordinates. Events are handled after the layout and again
            // after the scroll, so that both are finished when the picture is taken.
            list->scrollToBottom();
            QCoreApplication::processEvents();
            const QRect rect = list->visualRect(streaming);
            return std::pair(rect.size(), list->viewport()->grab(rect).toImage());
        };
        const auto ours = row();
        auto *kept = list->itemDelegate();
        QStyledItemDelegate plain;
        // The view does not own its delegate. The plain one is a local object, so the kept one
        // must be put back before this function ends.
        list->setItemDelegate(&plain);
        const auto style = row();
        list->setItemDelegate(kept);
        // The size is compared before the picture, so a wrong height is reported as such and not
        // as a difference between two images.
        QCOMPARE(ours.first, style.first);
        QCOMPARE(ours.second, style.second);
        // The question sent at the start is still being answered by an engine. Waiting for it
        // keeps cleanup from destroying the store in the middle of a run.
        QTRY_VERIFY(!store()->runningIDs().contains(id));
    }

    // The rows keep their text laid out between two paints: they must look
    // exactly as the style draws them, wrapped, on several lines, elided
    // where a word is wider than the row, right to left, with the focus.
    void rowsLookAsTheStyleDrawsThem()
    {
        m_quick->attach(store());
        m_quick->show();
        TavrelQuickConversation *view = conversationView();
        view->questionField()->setPlainText(QStringLiteral("Bonjour"));
        QTest::keyClick(view->questionField(), Qt::Key_Return);
        QVERIFY(view->conversationID());
        // Each text covers one way of drawing a row: a single line, wrapping, explicit and empty
        // lines, an unbreakable word of 400 letters that has to be elided, right-to-left script,
        // and characters that may come from other fonts.
        const QStringList texts{
            QStringLiteral("Court."),
            QStringLiteral("Une réponse assez longue pour passer à la ligne plusieurs fois dans le panneau, avec "
                           "des accents éèà, des chiffres 12345 et encore quelques mots pour la route."),
            QStringLiteral("Deux lignes\net une troisième\n\naprès une vide."),
            QStringLiteral("Un mot trop large : ") + QStringLiteral("x").repeated(400),
            QStringLiteral("نص عربي يكتب من اليمين إلى اليسار في الصف"),
            QStringLiteral("🙂 emoji et symboles ∑ ≠ → dans le texte")};
        store()->updateConversation(*view->conversationID(), [&](Conversation &conversation) {
            conversation.messages.clear();
            for (qsizetype i = 0; i < texts.size(); ++i)
                conversation.messages.append(
                    ChatMessage(i % 2 ? QStringLiteral("assistant") : QStringLiteral("user"), texts[i]));
        });
        QListView *list = view->messages();
        QTRY_COMPARE(list->model()->rowCount(), int(texts.size()));
        // Row 1, the long wrapped text, is made current and the list takes the focus, so the
        // comparison also covers how a current row is drawn.
        list->setCurrentIndex(list->model()->index(1, 0));
        list->setFocus();
        QTRY_VERIFY(list->visualRect(list->model()->index(int(texts.size()) - 1, 0)).isValid());
        auto *kept = list->itemDelegate();
        QStyledItemDelegate plain;
        // The three pictures are taken in one go, with no event between
        // them: the panel cannot change meanwhile.
        const auto shot = [&] { return list->viewport()->grab().toImage(); };
        const QImage ours = shot();
        // Twice: the second paint draws from the kept layouts.
        QCOMPARE(shot(), ours);
        list->setItemDelegate(&plain);
        const QImage style = shot();
        list->setItemDelegate(kept);
        // Two null images would compare as equal, so an empty grab has to be ruled out before the
        // pictures are compared.
        QVERIFY(!ours.isNull());
        QCOMPARE(ours, style);
        // The question's answer ends before the store goes.
        QTRY_VERIFY(!store()->runningIDs().contains(*view->conversationID()));
    }

    // A utility window: out of the taskbar, no minimise or maximise button,
    // still closable and resizable.
    void panelIsAUtilityWindow()
    {
        m_quick->attach(store());
        m_quick->show();
        QWidget *panel = m_quick->panel();
        const Qt::WindowFlags flags = panel->windowFlags();
        // Qt's window types share bits, so testing for Qt::Tool with a plain "and" would also
        // succeed for other windows. The type is masked out and compared as a whole.
        QCOMPARE(flags & Qt::WindowType_Mask, Qt::Tool);
        QVERIFY(!(flags & Qt::WindowMinimizeButtonHint));
        QVERIFY(!(flags & Qt::WindowMaximizeButtonHint));
        QVERIFY(flags & Qt::WindowTitleHint);
        QVERIFY(flags & Qt::WindowCloseButtonHint);
        QCOMPARE(panel->minimumSize(), QSize(480, 320));
        // A maximum above 640 by 460 shows that the window is not fixed at that size and can still
        // be enlarged.
        QVERIFY(panel->maximumWidth() > 640 && panel->maximumHeight() > 460);
    }

    // The footer names the key only while it is held: a key another client
    // holds would not bring the panel up.
    void footerNamesTheKeyOnlyWhileHeld()
    {
        m_key->next = GlobalHotKey::Outcome::taken;
        m_quick->attach(store());
        m_quick->show();
        // The label is fetched once and read after each change, so its text has to be updated in
        // place while the panel is open.
        QLabel *line = conversationView()->keyLine();
        QCOMPARE(line->text(), QStringLiteral("Accès rapide"));
        m_key->next = GlobalHotKey::Outcome::grabbed;
        // Calling configure(true) while already enabled tries the grab again. This is how the key
        // recovers after another client has let it go.
        m_quick->configure(true);
        QCOMPARE(line->text(), QStringLiteral("Ctrl+Alt+Espace · Accès rapide"));
        m_quick->configure(false);
        QCOMPARE(line->text(), QStringLiteral("Accès rapide"));
    }

    void closingHidesThePanelAndKeepsItsState()
    {
        m_quick->attach(store());
        m_quick->show();
        QWidget *panel = m_quick->panel();
        conversationView()->questionField()->setPlainText(QStringLiteral("à finir"));
        // Closing only hides the window: the same object comes back on the next show, with the
        // unfinished question still in its field.
        panel->close();
        QVERIFY(!panel->isVisible());
        m_quick->show();
        QCOMPARE(m_quick->panel(), panel);
        QCOMPARE(conversationView()->questionField()->toPlainText(), QStringLiteral("à finir"));
        m_quick->stop();
        // Unlike closing, stop gives the panel up altogether, so the local pointer must not be
        // used after this.
        QVERIFY(!m_quick->panel());
    }
};

// Supplies main() with an application object and runs the class. The moc include that follows is
// needed because a class with Q_OBJECT is defined in this source file and not in a header.
QTEST_MAIN(QuickAccessTest)
#include "QuickAccessTest.moc"
