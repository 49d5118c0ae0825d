/*
 * Checks that the computer actions page keeps its widgets, the store, the preferences and the
 * session's accessibility state in step, whichever side changes first. Questions for the user go
 * to doubles such as PresetPrompter and PresetFolderChooser, which must exist before the click
 * that asks. The prompter, the shared synthetic input and the Qt translations are process-wide, so
 * the tests that replace them put them back before later tests run. The test that switches
 * accessibility does so on a session bus of its own.
 */
#include "Tavrel/computer/widgets/ComputerActionsSettings.h"
#include "AgentsUiFixture.h"
#include "Tavrel/library/StoreTask.h"
#include "Tavrel/computer/ApprovalPrompter.h"
#include "Tavrel/computer/PresetFolderChooser.h"
#include "Tavrel/computer/widgets/ClampedLabel.h"
#include "Tavrel/computer/widgets/RememberedPermissionsView.h"
#include "Tavrel/platform/Async.h"
#include "Tavrel/platform/Localization.h"
#include "Tavrel/platform/ScriptedSyntheticInput.h"
#include "Tavrel/shell/QtTranslations.h"
#include "Tavrel/shell/widgets/SessionPermissionRow.h"
#include "tests/support/PrivateSessionBus.h"
#include "tests/support/ShownFileDialog.h"

#include <QCheckBox>
#include <QComboBox>
#include <QDir>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusVariant>
#include <QLabel>
#include <QPushButton>
#include <QTest>
#include <QVBoxLayout>

#include <chrono>

namespace {

// The approval dialog's double: one preset answer per question.
class PresetPrompter : public ApprovalPrompter {
public:
    // Installed for exactly as long as the object lives. The destructor must take it out again, or
    // the global pointer would outlast a prompter declared on a test's stack.
    PresetPrompter() { ApprovalPrompter::install(this); }
    ~PresetPrompter() override { ApprovalPrompter::install(nullptr); }

    // Used up from the front. Once empty, the answer is cancel, so an unexpected question is
    // refused and not approved.
    QList<ApprovalResponse::Button> answers;
    QStringList titles;

    // Never suspends: the title is recorded and the preset answer returned in one go. The title is
    // added before the answer is given, so titles counts the questions asked, whatever their
    // outcome.
    QCoro::Task<std::optional<ApprovalResponse>> ask(ApprovalRequest request, Cancellation::Token) override
    {
        titles.append(request.title);
        ApprovalResponse response;
        response.button = answers.isEmpty() ? ApprovalResponse::Button::cancel : answers.takeFirst();
        co_return response;
    }
};

// Switches the session's accessibility as the desktop's settings would,
// through the accessibility bus launcher.
bool switchAccessibility(bool on)
{
    QDBusMessage set =
        QDBusMessage::createMethodCall(QStringLiteral("org.a11y.Bus"), QStringLiteral("/org/a11y/bus"),
                                       QStringLiteral("org.freedesktop.DBus.Properties"), QStringLiteral("Set"));
    // Properties.Set expects the interface, the property name and a variant. Without the
    // QDBusVariant wrapper the value would travel as a plain boolean, and the call's signature
    // would not match.
    set << QStringLiteral("org.a11y.Status") << QStringLiteral("IsEnabled") << QVariant::fromValue(QDBusVariant(on));
    // Blocks until the launcher replies; an error or a timeout gives another message type and thus
    // false.
    return QDBusConnection::sessionBus().call(set, QDBus::Block, TAVREL_TEST_WAIT_MS).type() ==
           QDBusMessage::ReplyMessage;
}

// Stands for a pick by the user: setCurrentIndex alone does not emit activated, so it is sent by
// hand. A value the picker lacks gives index -1 and clears the selection.
void choose(QComboBox *picker, const QString &rawValue)
{
    const int index = picker->findData(rawValue);
    picker->setCurrentIndex(index);
    Q_EMIT picker->activated(index);
}

} // namespace

// A slot ending in _data feeds the slot of the same name, which Qt Test then runs once per row.
class ComputerActionsSettingsTest : public QObject {
    Q_OBJECT

private Q_SLOTS:
    // Goes through a refusal, an approval and a mode that needs no question, on the same page, so
    // the count of titles at the end covers the three choices.
    void refusedFullAccessLeavesTheMode()
    {
        AgentsUiWorld world;
        PresetPrompter prompter;
        ComputerActionsSettings page(world.store.get());
        auto *picker = part<QComboBox>(&page, "permissionMode");
        auto *detail = part<QLabel>(&page, "permissionDetail");
        QCOMPARE(picker->currentData().toString(), QStringLiteral("confirmChanges"));
        QCOMPARE(picker->count(), 3);
        QCOMPARE(picker->itemText(2), QStringLiteral("Tout autoriser"));

        prompter.answers = {ApprovalResponse::Button::cancel};
        choose(picker, QStringLiteral("fullAccess"));
        QTRY_COMPARE(prompter.titles.size(), 1);
        // The title is recorded before the page receives the answer, so the wait above can end too
        // early. This turn lets a pending reaction to the refusal run before the test asserts that
        // nothing changed.
        QCoreApplication::processEvents();
        QCOMPARE(prompter.titles.first(), QStringLiteral("Activer « Tout autoriser » ?"));
        QCOMPARE(ComputerPermissions::shared().mode(), ComputerPermissionMode(ComputerPermissionMode::confirmChanges));
        // choose() had already moved the picker to "fullAccess"; after the refusal the page has to
        // move it back.
        QCOMPARE(picker->currentData().toString(), QStringLiteral("confirmChanges"));
        QCOMPARE(detail->text(), ComputerPermissionMode(ComputerPermissionMode::confirmChanges).detail());
        // The key must be absent, not merely hold the default: a refusal writes nothing.
        QVERIFY(!Preferences::standard().contains(QStringLiteral("macPermissionMode")));

        prompter.answers = {ApprovalResponse::Button::approveOnce};
        choose(picker, QStringLiteral("fullAccess"));
        QTRY_COMPARE(ComputerPermissions::shared().mode(), ComputerPermissionMode(ComputerPermissionMode::fullAccess));
        QCOMPARE(picker->currentData().toString(), QStringLiteral("fullAccess"));
        QCOMPARE(detail->text(), ComputerPermissionMode(ComputerPermissionMode::fullAccess).detail());
        QCOMPARE(Preferences::standard().stringValue(QStringLiteral("macPermissionMode")),
                 QStringLiteral("fullAccess"));

        // Other modes need no confirmation.
        choose(picker, QStringLiteral("readOnly"));
        QCOMPARE(ComputerPermissions::shared().mode(), ComputerPermissionMode(ComputerPermissionMode::readOnly));
        QCOMPARE(picker->currentData().toString(), QStringLiteral("readOnly"));
        // One question for the refusal and one for the approval; "readOnly" added none.
        QCOMPARE(prompter.titles.size(), 2);
    }

    void choosingAFolderStoresWorkFolder()
    {
        AgentsUiWorld world;
        PresetFolderChooser chooser;
        ComputerActionsSettings page(world.store.get());
        auto *folder = part<ClampedLabel>(&page, "workFolder");
        QCOMPARE(folder->text(), QStringLiteral("Aucun dossier choisi"));

        // Cancelled: nothing changes anywhere.
        QTest::mouseClick(part<QPushButton>(&page, "chooseFolder"), Qt::LeftButton);
        // The chooser has no answers yet, which stands for a cancelled dialog. The count shows
        // that the click did reach it.
        QCOMPARE(chooser.asked, 1);
        QVERIFY(!world.store->workFolder());
        QVERIFY(!Preferences::standard().contains(QStringLiteral("workFolder")));

        // Contains a space and has to come back unchanged in the store, the preferences and the
        // label.
        const QString chosen = world.xdg.home() + QStringLiteral("/Projets/Rapport annuel");
        chooser.answers = {chosen};
        QTest::mouseClick(part<QPushButton>(&page, "chooseFolder"), Qt::LeftButton);
        QCOMPARE(world.store->workFolder(), std::optional<QString>(chosen));
        QCOMPARE(Preferences::standard().stringValue(QStringLiteral("workFolder")), chosen);
        QCOMPARE(folder->text(), chosen);
    }

    // With no chooser installed, the button opens Qt's own folder dialog in
    // the interface language, where the folder already allowed is.
    void folderDialogSpeaksTheInterfaceLanguage_data()
    {
        // QFETCH finds columns by name, while the rows fill them by position, so names must match
        // the test below and values must keep this order.
        QTest::addColumn<QString>("language");
        QTest::addColumn<QString>("title");
        QTest::addColumn<QString>("explanation");
        QTest::addColumn<QString>("cancel");
        QTest::newRow("French") << "fr"
                                << "Choisir le dossier autorisé"
                                << "Les actions sur l’ordinateur ne lisent et ne modifient que les fichiers de ce "
                                   "dossier."
                                << "Annuler";
        QTest::newRow("English") << "en"
                                 << "Choose the allowed folder"
                                 << "Actions on the computer read and change only the files in this folder."
                                 << "Cancel";
        QTest::newRow("German") << "de"
                                << "Erlaubten Ordner wählen"
                                << "Die Aktionen auf dem Computer lesen und ändern nur die Dateien in diesem Ordner."
                                << "Abbrechen";
    }

    void folderDialogSpeaksTheInterfaceLanguage()
    {
        QFETCH(QString, language);
        QFETCH(QString, title);
        QFETCH(QString, explanation);
        QFETCH(QString, cancel);
        AgentsUiWorld world;
        Preferences::standard().set(QStringLiteral("interfaceLanguage"), language);
        QVERIFY(QtTranslations::follow(language));
        // Failed checks return from the function at once, so the language is restored by a
        // destructor, which also runs on those early exits. Otherwise the tests after a failed
        // "de" row would run in German.
        struct French {
            ~French() { QtTranslations::follow(QStringLiteral("fr")); }
        } french;
        const QString allowed = world.xdg.home() + QStringLiteral("/Projets");
        // The directory must really exist for a folder dialog to be able to open in it.
        QVERIFY(QDir().mkpath(allowed));
        world.store->setWorkFolder(allowed);
        ComputerActionsSettings page(world.store.get());
        page.show();

        ShownFileDialog shown;
        // Set up before the click, because a dialog run from the click handler can keep mouseClick
        // from returning until it is closed.
        shown.readNext();
        QTest::mouseClick(part<QPushButton>(&page, "chooseFolder"), Qt::LeftButton);
        shown.verifyFolderDialog(title, explanation, cancel, allowed);
        // A failed check inside a helper returns only from that helper, so the test has to ask for
        // the result and stop by itself.
        if (QTest::currentTestFailed())
            return;
        // Cancelled: the folder stays.
        QCOMPARE(world.store->workFolder(), std::optional<QString>(allowed));
    }

    void longFolderIsCutAfterTwoLines()
    {
        AgentsUiWorld world;
        // 17 characters plus 30 times 18 makes 557, far too many for two lines at the width of 200
        // asked for below.
        const QString deep = QStringLiteral("/home/utilisateur") + QStringLiteral("/dossier-tres-long").repeated(30);
        world.store->setWorkFolder(deep);
        ComputerActionsSettings page(world.store.get());
        auto *folder = part<ClampedLabel>(&page, "workFolder");
        const QStringList lines = folder->lines(200);
        QCOMPARE(lines.size(), 2);
        // U+2026 is the single ellipsis character, so three separate dots would not pass.
        QVERIFY(lines.last().endsWith(QChar(0x2026)));
    }

    void masterSwitchWritesOnlyChangesAndStopsActions()
    {
        AgentsUiWorld world;
        ComputerActionsSettings page(world.store.get());
        page.show();
        QVERIFY(!Preferences::standard().contains(QStringLiteral("macActions"))); // opening writes nothing
        auto *toggle = part<QCheckBox>(&page, "macActionsSwitch");
        // The switch is on although no preference is stored: a missing key means actions are
        // allowed.
        QVERIFY(toggle->isChecked());

        const QUuid conversation = QUuid::createUuid();
        // Stands for an answer in progress. It waits five minutes, far longer than the test, so
        // finishing in time proves that cancellation ended it. The lambda captures nothing, since
        // captures belong to the lambda object and could be gone while the coroutine is still
        // suspended.
        std::shared_ptr<StoreTask> answer = StoreTask::start([](Cancellation::Token token) -> QCoro::Task<void> {
            const std::chrono::milliseconds wait = std::chrono::minutes(5);
            const Cancellation::Token awaited = token;
            co_await Async::delay(wait, awaited);
        });
        world.store->beginAnswer(conversation, true);
        // Attaching ties the task to the conversation in the store, which is how switching actions
        // off can reach and cancel it.
        world.store->attachGeneration(conversation, answer);

        toggle->click();
        QVERIFY(!world.store->computerActions());
        QCOMPARE(Preferences::standard().boolean(QStringLiteral("macActions")), std::optional<bool>(false));
        // Cancellation is requested during the click itself, but the coroutine needs the event
        // loop to wake up and end, hence the polling on the next line.
        QVERIFY(answer->isCancelled());
        QTRY_VERIFY(answer->isFinished());

        toggle->click();
        QVERIFY(world.store->computerActions());
        // Switching back on writes true instead of removing the key.
        QCOMPARE(Preferences::standard().boolean(QStringLiteral("macActions")), std::optional<bool>(true));

        // A change from elsewhere moves the switch too.
        world.store->setComputerActions(false);
        // The store is changed directly here, with no click, so the page has to be listening to
        // it.
        QVERIFY(!toggle->isChecked());
        QCOMPARE(Preferences::standard().boolean(QStringLiteral("macActions")), std::optional<bool>(false));
    }

    void sectionsInOrder()
    {
        AgentsUiWorld world;
        ComputerActionsSettings page(world.store.get());
        auto *layout = qobject_cast<QVBoxLayout *>(page.layout());
        QVERIFY(layout);
        int accessibility = -1, screen = -1, remembered = -1;
        for (int index = 0; index < layout->count(); ++index) {
            QLayoutItem *item = layout->itemAt(index);
            // A permission row shares a block with the reason under it.
            QWidget *widget =
                item->layout() && item->layout()->count() ? item->layout()->itemAt(0)->widget() : item->widget();
            // Items without a widget give null, which qobject_cast passes on, so they are skipped.
            // A row that is not for accessibility is taken as the screen row.
            if (auto *row = qobject_cast<SessionPermissionRow *>(widget))
                (row->permission() == SessionPermission::accessibility ? accessibility : screen) = index;
            if (qobject_cast<RememberedPermissionsView *>(widget))
                remembered = index;
        }
        // Together these checks also catch a missing section: each index starts at -1, so a screen
        // row or remembered list that was not found breaks one of the comparisons below.
        QVERIFY(accessibility >= 0);
        QVERIFY(accessibility < screen);
        QVERIFY(screen < remembered);
    }

    // Through the desktop's remote-desktop portal, the desktop asks again at
    // each session: one line right under the accessibility row says so; X11
    // input asks nothing and shows no such line.
    void desktopConsentLineUnderAccessibility_data()
    {
        QTest::addColumn<bool>("asks");
        QTest::newRow("portal") << true;
        QTest::newRow("x11") << false;
    }

    void desktopConsentLineUnderAccessibility()
    {
        QFETCH(bool, asks);
        auto input = std::make_shared<ScriptedSyntheticInput>();
        input->setAsksDesktopConsent(asks);
        // Must come before the page is built, because the shared input is put back right after the
        // lookup and the note has to exist by then.
        SyntheticInput::setShared(input);
        AgentsUiWorld world;
        ComputerActionsSettings page(world.store.get());
        // Uses findChild because null is a valid result here: it is what the "x11" row expects.
        auto *line = page.findChild<QLabel *>(QStringLiteral("desktopConsentNote"));
        // Reset before the first check, as a failing QCOMPARE returns at once and would leave the
        // scripted input in place for later tests.
        SyntheticInput::setShared(nullptr);
        QCOMPARE(line != nullptr, asks);
        if (!asks)
            return;
        QVERIFY(line->text().contains(L("Les clics, le défilement et les touches demandent aussi l’accord du "
                                        "bureau (commande à distance), qu’il redemande à chaque session.")));
        auto *row = part<SessionPermissionRow>(&page, "accessibilityRow");
        QVBoxLayout *block = nullptr;
        const auto *layout = qobject_cast<QVBoxLayout *>(page.layout());
        // Looks for the nested layout that has the accessibility row as its first item. indexOf
        // gives -1 for a layout without the row, so other blocks do not match.
        for (int index = 0; index < layout->count() && !block; ++index) {
            QLayout *inner = layout->itemAt(index)->layout();
            if (inner && inner->indexOf(row) == 0)
                block = qobject_cast<QVBoxLayout *>(inner);
        }
        QVERIFY(block);
        // Index 0 is the row, so 1 means directly beneath it, with nothing in between.
        QCOMPARE(block->indexOf(line), 1);
        // The screen row is untouched.
        QVERIFY(part<SessionPermissionRow>(&page, "screenRow"));
    }

    // The session's real accessibility bus launcher, on a bus of the test's
    // own: what the page says under its rows follows the session while the
    // page stays open.
    void reasonsFollowTheSessionWhileShown()
    {
        // The test is named by a string, which the compiler does not check: renaming the slot
        // below means changing it here as well.
        TAVREL_RUN_ON_PRIVATE_BUS("reasonsFollowTheSessionWhileShownInside", false);
    }

    void reasonsFollowTheSessionWhileShownInside()
    {
        // The steps below switch accessibility on and off for everything on the session bus, so
        // they belong on a private one.
        TAVREL_REQUIRE_PRIVATE_BUS();
        // No display: once accessibility is on, synthetic input says why it
        // is missing, under the same row.
        qunsetenv("DISPLAY");
        // The application is already running on its display by now; only code that reads these
        // variables from here on finds none.
        qunsetenv("WAYLAND_DISPLAY");
        qunsetenv("XDG_SESSION_TYPE");
        QDBusConnectionInterface *bus = QDBusConnection::sessionBus().interface();
        QVERIFY(bus);
        // Asks for activatable names, not running ones, because the bus starts the launcher on
        // demand. Where it is not installed the test is skipped, not failed.
        if (!bus->activatableServiceNames().value().contains(QStringLiteral("org.a11y.Bus")))
            QSKIP("the accessibility bus launcher is not installed (package at-spi2-core)");
        // Sets a known starting state before the page is built, so that its first reading is
        // "off".
        QVERIFY(switchAccessibility(false));

        AgentsUiWorld world;
        ComputerActionsSettings page(world.store.get());
        page.show();
        page.activateWindow();
        // The later checks use isVisible(), which is false for a label on a hidden page, so the
        // page must really be on screen first.
        QVERIFY(QTest::qWaitForWindowActive(&page, TAVREL_TEST_WAIT_MS));
        auto *row = part<SessionPermissionRow>(&page, "accessibilityRow");
        auto *reason = part<QLabel>(&page, "accessibilityReason");
        // Switched off: the row says so and offers to allow it; no line
        // under it sends the user to the page they are on.
        QTRY_VERIFY(!reason->isVisible() && !row->allowed());

        QVERIFY(switchAccessibility(true));
        const QString noInput = L("Aucun affichage X11 : la saisie simulée n’est pas disponible.");
        // The news arrives over the bus, so this polls. The three conditions sit in one expression
        // so that a half-updated page, with the row changed but not yet the text, is tried again.
        QTRY_VERIFY(row->allowed() && reason->isVisible() && reason->text() == noInput);

        QVERIFY(switchAccessibility(false));
        // There is still no display, yet the reason disappears: it is shown only while
        // accessibility itself is on.
        QTRY_VERIFY(!row->allowed() && !reason->isVisible());
    }

    void opensAsAManagedWindow()
    {
        AgentsUiWorld world;
        ComputerActionsSettings::open(world.store.get());
        // Goes through open() and the window's identity, unlike the tests above that build the
        // page directly, so title and content are checked as the user gets them.
        QWidget *window = AgentsUiWorld::windowOf(ComputerActionsSettings::identity());
        QVERIFY(window);
        QCOMPARE(window->windowTitle(), QStringLiteral("Actions sur l’ordinateur"));
        QVERIFY(window->findChild<ComputerActionsSettings *>());
    }
};

// Creates the QApplication before a test runs, so the widgets and QtTranslations have an
// application to work with.
QTEST_MAIN(ComputerActionsSettingsTest)
#include "ComputerActionsSettingsTest.moc"
