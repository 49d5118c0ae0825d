// The companion's settings page, offscreen, over a real controller.
#include "Tavrel/host/widgets/AlertPresenter.h"
#include "Tavrel/companion/CompanionMemoryFile.h"
#include "Tavrel/companion/widgets/CompanionArt.h"
#include "Tavrel/companion/widgets/CompanionPreferencesView.h"
#include "Tavrel/companion/widgets/TavrelCompanion.h"
#include "Tavrel/platform/DesktopSession.h"
#include "Tavrel/platform/Preferences.h"
#include "Tavrel/platform/ScriptedModelAvailability.h"
#include "Tavrel/platform/ScriptedSessionEvents.h"
#include "Tavrel/platform/widgets/ScriptedDesktopPresence.h"
#include "Tavrel/platform/widgets/StatusItem.h"
#include "Tavrel/services/TavrelPrivacy.h"
#include "Tavrel/shell/WindowLocale.h"

#include <QCheckBox>
#include <QComboBox>
#include <QFile>
#include <QGroupBox>
#include <QLabel>
#include <QMenu>
#include <QMessageBox>
#include <QPainter>
#include <QApplication>
#include <QDir>
#include <QStyle>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScopeGuard>
#include <QSignalSpy>
#include <QSlider>
#include <QTemporaryDir>
#include <QTest>
#include <QToolButton>

namespace {

// Answers each confirmation with the button the test chose; keeps requests.
class ChosenAnswer : public AlertPresenter {
public:
    // Index into the request's buttons. For the erase request 0 is "Effacer" and 1 is "Annuler",
    // so the initial value cancels.
    int answer = 1;
    QList<AlertRequest> requests;
    int present(QWidget *, const AlertRequest &request) override
    {
        requests.append(request);
        return answer;
    }
};

// Finds a widget of the page by object name and type. A missing one is named in the log before the
// caller uses the null pointer, which tells which name no longer matches.
template <typename T> T *part(const QWidget &page, const char *name)
{
    T *found = page.findChild<T *>(QString::fromLatin1(name));
    if (!found)
        qWarning() << "no" << name;
    return found;
}

// Asks whether the widget would be visible if the page were, so the tests need not show the page.
// A name that matches nothing also answers false, just like a hidden widget.
bool shown(const QWidget &page, const char *name)
{
    const QWidget *widget = page.findChild<QWidget *>(QString::fromLatin1(name));
    return widget && widget->isVisibleTo(&page);
}

} // namespace

// Each test makes a controller with make(), builds the page over it, then works from either side:
// it clicks widgets and reads the controller, or changes the controller and reads the widgets.
// Settings, memory file, desktop and session events are replaced before each test by init(); the
// privacy, availability and alert objects live as long as the fixture and are only reset.
class CompanionPreferencesViewTest : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void initTestCase();
    void cleanupTestCase();
    void init();
    void sectionsFollowTheController_data();
    void sectionsFollowTheController();
    void buttonsToggleAndFollow();
    void sliderIsBoundedAndResizes();
    void aSizeDragIsStoredWhenReleased();
    void displaysOfTheSameNameAreBothListed();
    void pickerOffersTheDialogueEngines();
    void pickerIsNotRebuiltByOtherChanges();
    void eraseAsksFirst_data();
    void eraseAsksFirst();
    void noteEditsEndInOneWrite();
    void pictureOrNot();
    void aCompanionThatCannotShowSaysWhy();
    void theReasonIsTheSessions_data();
    void theReasonIsTheSessions();
    void screenshots();

private:
    std::unique_ptr<TavrelCompanion> make(bool monitor = false);

    // Holds both preferences.json and memory.json, so a new folder means a companion without
    // settings or memories.
    std::unique_ptr<QTemporaryDir> m_dir;
    std::unique_ptr<Preferences> m_preferences;
    std::unique_ptr<ScriptedDesktopPresence> m_desktop;
    std::unique_ptr<ScriptedSessionEvents> m_session;
    TavrelPrivacy m_privacy{TavrelPrivacy::Options{.monitor = false}};
    ScriptedModelAvailability m_availability;
    ChosenAnswer m_alerts;
};

// Both calls put a pointer to a member of this fixture in a place that outlives it, so
// cleanupTestCase() must take them out again.
void CompanionPreferencesViewTest::initTestCase()
{
    ModelAvailability::setSystemForTesting(&m_availability);
    AlertPresenter::install(&m_alerts);
}

void CompanionPreferencesViewTest::cleanupTestCase()
{
    AlertPresenter::install(nullptr);
    ModelAvailability::setSystemForTesting(nullptr);
}

// The folder comes first because the preferences file lies in it. The shared objects are reset by
// hand: buttonsToggleAndFollow(), for one, leaves the model unavailable, and the recorded requests
// would otherwise add up across tests.
void CompanionPreferencesViewTest::init()
{
    m_dir = std::make_unique<QTemporaryDir>();
    m_preferences = std::make_unique<Preferences>(m_dir->filePath(QStringLiteral("preferences.json")));
    m_desktop = std::make_unique<ScriptedDesktopPresence>();
    m_session = std::make_unique<ScriptedSessionEvents>();
    m_privacy.setLocked(false);
    m_availability.setStatus(ModelAvailability::Status::available);
    m_alerts.requests.clear();
    m_alerts.answer = 1;
}

// The companion gets plain pointers to the fixture's objects, so it must be gone before init()
// replaces them; the tests keep it in a local variable for that. Tests that need the pet on the
// desktop pass true and then call attach(); the others work on the controller's state alone.
std::unique_ptr<TavrelCompanion> CompanionPreferencesViewTest::make(bool monitor)
{
    TavrelCompanion::Options options;
    options.preferences = m_preferences.get();
    options.memoryPath = m_dir->filePath(QStringLiteral("memory.json"));
    options.monitor = monitor;
    options.privacy = &m_privacy;
    options.sessionEvents = m_session.get();
    options.desktop = m_desktop.get();
    // The factory answers with a null pointer, so the companion runs without a status item.
    options.statusItems = [] { return std::unique_ptr<StatusItem>(); };
    return std::make_unique<TavrelCompanion>(options);
}

void CompanionPreferencesViewTest::sectionsFollowTheController_data()
{
    QTest::addColumn<bool>("enabled");
    QTest::addColumn<bool>("memory");
    // An empty string in these two columns stands for no message and becomes nullopt in the test.
    QTest::addColumn<QString>("status");
    QTest::addColumn<QString>("error");
    QTest::newRow("off") << false << false << QString() << QString();
    // An error with the companion off: its section must show all the same, as a failure of the
    // memory can concern a companion that is not enabled.
    QTest::newRow("off, memory, error") << false << true << QString() << QStringLiteral("Erreur");
    QTest::newRow("on") << true << false << QString() << QString();
    QTest::newRow("on, memory, status") << true << true << QStringLiteral("Les animations locales restent disponibles.")
                                        << QString();
    QTest::newRow("on, status and error") << true << false << QStringLiteral("État") << QStringLiteral("Erreur");
}

void CompanionPreferencesViewTest::sectionsFollowTheController()
{
    QFETCH(bool, enabled);
    QFETCH(bool, memory);
    QFETCH(QString, status);
    QFETCH(QString, error);
    const auto companion = make();
    // The page is built before the values are set, so the checks below also prove that it follows
    // changes and does not just read the state once.
    CompanionPreferencesView page(*companion);
    companion->setEnabled(enabled);
    companion->setMemoryEnabled(memory);
    companion->setStatus(status.isEmpty() ? std::nullopt : std::optional(status));
    companion->setError(error.isEmpty() ? std::nullopt : std::optional(error));
    QCOMPARE(part<QCheckBox>(page, "companionEnabled")->isChecked(), enabled);
    QVERIFY(shown(page, "companionHeader"));
    // These four sections come and go with the companion. Memory and erase stay in either state,
    // so that what was kept can still be erased after the companion is turned off.
    QCOMPARE(shown(page, "companionActions"), enabled);
    QCOMPARE(shown(page, "companionPresence"), enabled);
    QCOMPARE(shown(page, "companionInitiatives"), enabled);
    QCOMPARE(shown(page, "companionDialogue"), enabled);
    QVERIFY(shown(page, "companionMemory"));
    QVERIFY(shown(page, "companionErase"));
    QCOMPARE(part<QCheckBox>(page, "companionMemoryEnabled")->isChecked(), memory);
    QCOMPARE(shown(page, "companionNotes"), memory);
    QCOMPARE(shown(page, "companionMemoryOff"), !memory);
    // A status needs an enabled companion as well as a text, while the error section below depends
    // on its text alone.
    QCOMPARE(shown(page, "companionStatus"), enabled && !status.isEmpty());
    if (!status.isEmpty())
        QCOMPARE(part<QLabel>(page, "companionStatus")->text(), status);
    QCOMPARE(shown(page, "companionErrorSection"), !error.isEmpty());
    if (!error.isEmpty())
        QCOMPARE(part<QLabel>(page, "companionError")->text(), error);
    // The page itself changes nothing: the toggle goes through the controller.
    part<QCheckBox>(page, "companionEnabled")->click();
    // One click must reach the controller and, through it, the preferences, without the page being
    // told to save.
    QCOMPARE(companion->enabled(), !enabled);
    QCOMPARE(m_preferences->boolValue(QStringLiteral("companionEnabled")), !enabled);
}

void CompanionPreferencesViewTest::buttonsToggleAndFollow()
{
    const auto companion = make();
    companion->setEnabled(true);
    // Enabled but hidden, which makes "Afficher" the first label; each label names what the next
    // click will do, not the present state.
    companion->hide();
    CompanionPreferencesView page(*companion);
    auto *showHide = part<QPushButton>(page, "companionShowHide");
    auto *pause = part<QPushButton>(page, "companionPause");
    QCOMPARE(showHide->text(), QStringLiteral("Afficher"));
    showHide->click();
    QVERIFY(companion->visible());
    QCOMPARE(showHide->text(), QStringLiteral("Masquer"));
    QCOMPARE(pause->text(), QStringLiteral("Mettre en pause"));
    pause->click();
    QVERIFY(companion->paused());
    QCOMPARE(pause->text(), QStringLiteral("Reprendre"));
    // Paused elsewhere (the menu): the page follows.
    companion->setPaused(false);
    QCOMPARE(pause->text(), QStringLiteral("Mettre en pause"));
    // Hidden again first, so that a visible companion afterwards can only come from the talk
    // button.
    companion->hide();
    part<QPushButton>(page, "companionTalk")->click();
    QVERIFY(companion->visible());
    // Availability of the local model.
    QCOMPARE(part<QLabel>(page, "companionAvailability")->text(), QStringLiteral("Modèle local uniquement"));
    m_availability.setStatus(ModelAvailability::Status::unavailable);
    companion->setStatus(std::nullopt); // any published change redraws
    QCOMPARE(part<QLabel>(page, "companionAvailability")->text(), QStringLiteral("Modèle local indisponible"));
    // One click flips each box, so the expected values below also fix the defaults: opening at
    // launch and automatic interactions start on, discretion starts off.
    for (const char *toggle : {"companionLaunchAtOpen", "companionDiscreet", "companionAutomatic"})
        part<QCheckBox>(page, toggle)->click();
    QVERIFY(!companion->launchAtOpen());
    QVERIFY(companion->discreet());
    QVERIFY(!companion->automaticInteractions());
}

void CompanionPreferencesViewTest::sliderIsBoundedAndResizes()
{
    const auto companion = make();
    companion->setEnabled(true);
    CompanionPreferencesView page(*companion);
    auto *slider = part<QSlider>(page, "companionSize");
    // With nothing stored the size is 148, the default, within the range of 96 to 200.
    QCOMPARE(slider->value(), 148);
    QCOMPARE(slider->minimum(), 96);
    QCOMPARE(slider->maximum(), 200);
    QVERIFY(slider->maximumWidth() <= 240);
    // Values outside the range are clamped and the clamped value reaches the companion: 40 gives
    // 96, and 500 gives 200.
    slider->setValue(40);
    QCOMPARE(slider->value(), 96);
    QCOMPARE(companion->size(), 96.0);
    slider->setValue(500);
    QCOMPARE(companion->size(), 200.0);
    // Neighbouring values must pass through one by one: a slider that rounded to steps of, say, 4
    // would fail here.
    for (int points = 150; points < 155; ++points) {
        slider->setValue(points);
        QCOMPARE(companion->size(), double(points));
    }
    // Reads the live preferences object, which already has the last step. When the value reaches
    // the file is the subject of aSizeDragIsStoredWhenReleased().
    QCOMPARE(m_preferences->doubleValue(QStringLiteral("companionSize"), 0), 154.0);
}

void CompanionPreferencesViewTest::aSizeDragIsStoredWhenReleased()
{
    m_desktop->screenList = {{QStringLiteral("Écran"), QRect(0, 0, 1400, 900), QRect(0, 0, 1400, 900)}};
    // Set before the companion is made, so it starts enabled and attach() can put the pet on the
    // scripted display.
    m_preferences->set(QStringLiteral("companionEnabled"), true);
    const auto companion = make(true);
    companion->attach(nullptr);
    QVERIFY(companion->petPanel());
    CompanionPreferencesView page(*companion);
    auto *slider = part<QSlider>(page, "companionSize");
    const QString file = m_preferences->filePath();
    // Marks the slider as held, as a mouse press would, so the values that follow count as one
    // drag.
    slider->setSliderDown(true);
    for (int points = 100; points <= 180; points += 4) {
        slider->setValue(points);
        // The pet follows every step; the file is left alone meanwhile.
        QCOMPARE(companion->size(), double(points));
        QCOMPARE(companion->petPanel()->width(), points);
        // A new Preferences object reads the file itself. The fixture's own object would not do,
        // as it can hold a value that is not yet written.
        QVERIFY(!Preferences(file).contains(QStringLiteral("companionSize")));
    }
    // Letting go ends the drag. The write may come a little later, so the file is polled, and it
    // must hold the last value, 180.
    slider->setSliderDown(false);
    QTRY_COMPARE(Preferences(file).number(QStringLiteral("companionSize")), std::optional<double>(180.0));
    // The position is stored along with the size.
    QVERIFY(Preferences(file).contains(QStringLiteral("companionX")));
    // A step from the keyboard is stored after a short pause.
    slider->setValue(170);
    QTRY_COMPARE(Preferences(file).number(QStringLiteral("companionSize")), std::optional<double>(170.0));
    // An attached companion is stopped before the test ends, while the scripted desktop and
    // session it uses still exist.
    companion->stop();
}

void CompanionPreferencesViewTest::displaysOfTheSameNameAreBothListed()
{
    // Two displays with one name, side by side: the second starts at x = 1400, where the first
    // ends. The name cannot tell them apart, so the checks go by where the panel lands.
    m_desktop->screenList = {{QStringLiteral("Dell U2720Q"), QRect(0, 0, 1400, 900), QRect(0, 0, 1400, 900)},
                             {QStringLiteral("Dell U2720Q"), QRect(1400, 0, 1000, 700), QRect(1400, 0, 1000, 700)}};
    m_preferences->set(QStringLiteral("companionEnabled"), true);
    const auto companion = make(true);
    companion->attach(nullptr);
    CompanionPreferencesView page(*companion);
    QMenu *menu = part<QToolButton>(page, "companionScreens")->menu();
    // Emitted by hand in place of opening the menu, since the entries are expected once the menu
    // is about to show.
    Q_EMIT menu->aboutToShow();
    QCOMPARE(menu->actions().size(), 2);
    QCOMPARE(menu->actions().at(0)->text(), QStringLiteral("Dell U2720Q"));
    QCOMPARE(menu->actions().at(1)->text(), QStringLiteral("Dell U2720Q"));
    // The second entry must lead to the second display; a lookup by name would find the first one
    // and leave x below 1400.
    menu->actions().at(1)->trigger();
    QVERIFY(companion->panelFrame().x() >= 1400);
    // Announced again as for a second opening, and the actions are fetched anew from the menu
    // instead of being kept from the first time.
    Q_EMIT menu->aboutToShow();
    menu->actions().at(0)->trigger();
    QVERIFY(companion->panelFrame().x() < 1400);
    companion->stop();
}

void CompanionPreferencesViewTest::pickerOffersTheDialogueEngines()
{
    const auto companion = make();
    companion->setEnabled(true);
    CompanionPreferencesView page(*companion);
    auto *picker = part<QComboBox>(page, "companionEngine");
    // The picker must list the same engines in the same order. The name is what the user reads,
    // and the raw value kept as item data is what dialogueEngine() is compared with, so the
    // selection does not depend on a position.
    const QList<AIEngine> engines = companion->dialogueProviders();
    QCOMPARE(picker->count(), engines.size());
    for (int index = 0; index < picker->count(); ++index) {
        QCOMPARE(picker->itemText(index), engines.at(index).name());
        QCOMPARE(picker->itemData(index).toString(), engines.at(index).rawValue());
    }
    QCOMPARE(picker->currentData().toString(), companion->dialogueEngine());
    QVERIFY(picker->isEnabled());
}

void CompanionPreferencesViewTest::pickerIsNotRebuiltByOtherChanges()
{
    const auto companion = make();
    companion->setEnabled(true);
    CompanionPreferencesView page(*companion);
    auto *picker = part<QComboBox>(page, "companionEngine");
    // The spies start after the page has filled the picker, so the first fill is not counted. A
    // rebuild would show up as removed rows, inserted rows or a model reset, whichever way it was
    // done.
    QSignalSpy removed(picker->model(), &QAbstractItemModel::rowsRemoved);
    QSignalSpy reset(picker->model(), &QAbstractItemModel::modelReset);
    QSignalSpy inserted(picker->model(), &QAbstractItemModel::rowsInserted);
    // Catches a selection that moves away and back, which the comparison at the end could not see.
    QSignalSpy current(picker, &QComboBox::currentIndexChanged);
    // Changes of the controller that leave the engines as they are.
    companion->setDraft(QStringLiteral("Bonjour"));
    companion->setNotes(QStringLiteral("Une note"));
    companion->setError(QStringLiteral("Une erreur"));
    companion->setPaused(true);
    QCOMPARE(removed.count(), 0);
    QCOMPARE(reset.count(), 0);
    QCOMPARE(inserted.count(), 0);
    QCOMPARE(current.count(), 0);
    QCOMPARE(picker->currentData().toString(), companion->dialogueEngine());
}

void CompanionPreferencesViewTest::eraseAsksFirst_data()
{
    QTest::addColumn<bool>("memory");
    // The button to press, as an index: 0 erases and 1 cancels.
    QTest::addColumn<int>("answer");
    QTest::newRow("memory on, cancel") << true << 1;
    QTest::newRow("memory on, erase") << true << 0;
    QTest::newRow("memory off, cancel") << false << 1;
    QTest::newRow("memory off, erase") << false << 0;
}

void CompanionPreferencesViewTest::eraseAsksFirst()
{
    QFETCH(bool, memory);
    QFETCH(int, answer);
    CompanionMemory kept;
    kept.notes = QStringLiteral("Aime le thé.");
    // File and preference are both in place before the companion is made, so it starts with the
    // note loaded, as after a restart.
    CompanionMemoryFile::save(kept, m_dir->filePath(QStringLiteral("memory.json")));
    m_preferences->set(QStringLiteral("companionMemoryEnabled"), true);
    const auto companion = make();
    QCOMPARE(companion->notes(), QStringLiteral("Aime le thé."));
    // Turning memory off empties the notes the companion holds but leaves the file, so the two
    // "memory off" rows start with a file and no notes.
    if (!memory)
        companion->setMemoryEnabled(false);
    // Taken after memory may have been turned off, so only what the erase button does can make a
    // difference to these bytes.
    const QByteArray before = [&] {
        QFile file(m_dir->filePath(QStringLiteral("memory.json")));
        return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
    }();
    CompanionPreferencesView page(*companion);
    m_alerts.answer = answer;
    part<QPushButton>(page, "companionErase")->click();
    // Exactly one question per click, whatever the answer and whether memory is on or off.
    QCOMPARE(m_alerts.requests.size(), 1);
    const AlertRequest &request = m_alerts.requests.first();
    QCOMPARE(request.buttons, (QStringList{QStringLiteral("Effacer"), QStringLiteral("Annuler")}));
    // The default and the cancel button are both 1, "Annuler", so neither Return nor Escape erases
    // anything.
    QCOMPARE(request.defaultButton, 1);
    QCOMPARE(request.cancelButton, 1);
    QCOMPARE(request.destructiveButton, 0);
    QCOMPARE(request.title, QStringLiteral("Effacer la mémoire du compagnon ?"));
    QVERIFY(request.text.contains(QStringLiteral("seront effacés de cet ordinateur")));
    QFile file(m_dir->filePath(QStringLiteral("memory.json")));
    // Cancelling must leave the notes as they were, which means empty with memory off, and the
    // file the same byte for byte. Erasing must clear notes and messages and remove the file, even
    // when memory is off.
    if (answer == 1) {
        QCOMPARE(companion->notes(), memory ? QStringLiteral("Aime le thé.") : QString());
        QVERIFY(file.open(QIODevice::ReadOnly));
        QCOMPARE(file.readAll(), before);
    } else {
        QVERIFY(companion->notes().isEmpty());
        QVERIFY(companion->messages().isEmpty());
        QVERIFY(!file.exists());
    }
}

void CompanionPreferencesViewTest::noteEditsEndInOneWrite()
{
    m_preferences->set(QStringLiteral("companionMemoryEnabled"), true);
    const auto companion = make();
    companion->setEnabled(true);
    CompanionPreferencesView page(*companion);
    // Counts finished saves, and is in place before the first key so that an early one is not
    // missed.
    QSignalSpy saved(companion.get(), &TavrelCompanion::memorySaved);
    auto *notes = part<QPlainTextEdit>(page, "companionNotes");
    QCOMPARE(notes->accessibleName(), QStringLiteral("Souvenirs du compagnon"));
    // Types 22 characters, so the text changes 22 times; the controller follows at once, while the
    // save waits.
    QTest::keyClicks(notes, QStringLiteral("Prefere le vouvoiement"));
    QCOMPARE(companion->notes(), QStringLiteral("Prefere le vouvoiement"));
    // Waits for the first save, then one second more, since a second write would arrive only after
    // the count had already reached 1.
    QTRY_COMPARE_WITH_TIMEOUT(saved.count(), 1, 10'000);
    QTest::qWait(1'000);
    QCOMPARE(saved.count(), 1);
    // Loaded from the file again: the single save must hold the complete text and not a part of it
    // from halfway through the typing.
    QCOMPARE(CompanionMemoryFile::load(m_dir->filePath(QStringLiteral("memory.json"))).notes,
             QStringLiteral("Prefere le vouvoiement"));
}

// Where the desktop cannot hold the companion, the page says why once, where
// its actions are, and offers none of what needs the companion on screen.
void CompanionPreferencesViewTest::aCompanionThatCannotShowSaysWhy()
{
    // A reason that is not empty makes the scripted desktop refuse the companion; the page must
    // repeat this text word for word.
    m_desktop->reason = QStringLiteral("Le compagnon ne peut pas s’afficher ici.");
    m_preferences->set(QStringLiteral("companionEnabled"), true);
    const auto companion = make(true);
    companion->attach(nullptr);
    QVERIFY(!companion->visible());
    CompanionPreferencesView page(*companion);
    QVERIFY(shown(page, "companionUnavailable"));
    QCOMPARE(part<QLabel>(page, "companionUnavailable")->text(), m_desktop->reason);
    for (const char *name : {"companionShowHide", "companionTalk", "companionPause", "companionScreens"})
        QVERIFY2(!part<QWidget>(page, name)->isEnabled(), name);
    // What stays a preference stays offered.
    for (const char *name : {"companionEnabled", "companionLaunchAtOpen", "companionDiscreet", "companionSize",
                             "companionAutomatic", "companionMemoryEnabled"})
        QVERIFY2(part<QWidget>(page, name)->isEnabled(), name);
    // A desktop that cannot show the companion is not a failure, so the sentence stays out of the
    // error section.
    QVERIFY(!shown(page, "companionErrorSection"));
    // Asked to talk from elsewhere, it gives the same reason, not the
    // sentence of a companion hidden for a while.
    companion->openDialogue();
    // The request opens no bubble and leaves neither a status nor an error, so the reason appears
    // in one place only.
    QVERIFY(!companion->bubbleShowing());
    QVERIFY(!shown(page, "companionStatus"));
    QVERIFY(!shown(page, "companionErrorSection"));
    QCOMPARE(part<QLabel>(page, "companionUnavailable")->text(), m_desktop->reason);

    // Turned off, the page has nothing to say about it.
    companion->setEnabled(false);
    QVERIFY(!shown(page, "companionUnavailable"));
    // Enabled again while the desktop still refuses, so the change that follows starts from the
    // refused state.
    companion->setEnabled(true);
    // A desktop that can hold it: the actions come back, the sentence goes.
    m_desktop->reason.clear();
    // Showing it tries the desktop again; with the reason gone it succeeds, and the page follows
    // without being rebuilt.
    companion->show();
    QVERIFY(companion->visible());
    QVERIFY(!shown(page, "companionUnavailable"));
    for (const char *name : {"companionShowHide", "companionTalk", "companionPause", "companionScreens"})
        QVERIFY2(part<QWidget>(page, name)->isEnabled(), name);
    companion->stop();
}

void CompanionPreferencesViewTest::theReasonIsTheSessions_data()
{
    // The kind of display the session reports, paired with the exact sentence the page must show
    // for it.
    QTest::addColumn<DesktopSession::Display>("display");
    QTest::addColumn<QString>("reason");
    QTest::newRow("a native Wayland client")
        << DesktopSession::Display::wayland
        << QStringLiteral("Le compagnon ne peut pas s’afficher : il a besoin d’un affichage X11 (XWayland), et "
                          "Tavrel fonctionne ici en Wayland natif.");
    // Said to be an X11 client, while Qt draws off screen here.
    QTest::newRow("an X11 client without X11")
        << DesktopSession::Display::xwayland
        << QStringLiteral("Le compagnon a besoin d’une session X11 pour s’afficher sur le bureau.");
}

// The controller makes the desktop layer the session's answer calls for.
void CompanionPreferencesViewTest::theReasonIsTheSessions()
{
    QFETCH(DesktopSession::Display, display);
    QFETCH(QString, reason);
    // Replaces the session for the whole process, so it has to be in place before the companion is
    // made and attached.
    DesktopSession::setCurrent(std::make_shared<DesktopSession>(
        DesktopSession::Environment{display, DesktopSession::Desktop::gnome, QStringLiteral("GNOME")},
        QMap<QString, uint>()));
    // A guard, because a failed QVERIFY or QCOMPARE returns early, and the tests that follow must
    // not inherit this session.
    const auto restore = qScopeGuard([] { DesktopSession::setCurrent(nullptr); });
    m_preferences->set(QStringLiteral("companionEnabled"), true);
    // Filled in here and not by make(), which would pass the scripted desktop. With no desktop
    // given, the controller has to choose one from the session set above.
    TavrelCompanion::Options options;
    options.preferences = m_preferences.get();
    options.memoryPath = m_dir->filePath(QStringLiteral("memory.json"));
    options.privacy = &m_privacy;
    options.sessionEvents = m_session.get();
    options.statusItems = [] { return std::unique_ptr<StatusItem>(); };
    TavrelCompanion companion(options);
    companion.attach(nullptr);
    QVERIFY(!companion.visible());
    // A refused companion gets no panel at all, not just a hidden one.
    QVERIFY(!companion.petPanel());
    CompanionPreferencesView page(companion);
    QVERIFY(shown(page, "companionUnavailable"));
    QCOMPARE(part<QLabel>(page, "companionUnavailable")->text(), reason);
    for (const char *name : {"companionShowHide", "companionTalk", "companionPause", "companionScreens"})
        QVERIFY2(!part<QWidget>(page, name)->isEnabled(), name);
    QVERIFY(!shown(page, "companionErrorSection"));
    // A sentence of the interface language, which may change meanwhile.
    if (display == DesktopSession::Display::wayland) {
        // The interface language is kept in the standard preferences, not in the fixture's own.
        // After advance() and a redraw the same refusal must read in English, so the sentence
        // cannot have been fixed once at attach().
        Preferences::standard().set(QStringLiteral("interfaceLanguage"), QStringLiteral("en"));
        WindowLocale::shared().advance();
        companion.setStatus(std::nullopt); // any published change redraws
        QCOMPARE(part<QLabel>(page, "companionUnavailable")->text(),
                 QStringLiteral("The companion cannot appear: it needs an X11 display (XWayland), and Tavrel runs "
                                "here as a native Wayland application."));
        // Back to French, the language of the texts the other tests compare with.
        Preferences::standard().set(QStringLiteral("interfaceLanguage"), QStringLiteral("fr"));
        WindowLocale::shared().advance();
    }
    companion.stop();
}

// The built-in picture must exist at 96 by 128, while a folder without pictures gives none and no
// failure. The page is then checked to hold the label for the picture.
void CompanionPreferencesViewTest::pictureOrNot()
{
    QVERIFY(CompanionArt::preview().has_value());
    QCOMPARE(CompanionArt::preview()->size(), QSize(96, 128));
    QTemporaryDir empty;
    QVERIFY(!CompanionArt::previewFrom(empty.path()));
    const auto companion = make();
    CompanionPreferencesView page(*companion);
    QVERIFY(page.findChild<QLabel *>(QStringLiteral("companionPicture")));
}

// Pictures for people, taken only when TAVREL_COMPANION_SHOTS names a folder.
void CompanionPreferencesViewTest::screenshots()
{
    const QString folder = qEnvironmentVariable("TAVREL_COMPANION_SHOTS");
    if (folder.isEmpty())
        QSKIP("set TAVREL_COMPANION_SHOTS to a folder to take the screenshots");
    // Grabs a widget into a file of the chosen folder. QVERIFY returns from this lambda only, so a
    // picture that cannot be saved marks the test as failed while the later ones are still taken.
    const auto shoot = [&](QWidget &widget, const QString &name) {
        QTest::qWait(100); // the layout settles first
        QVERIFY(widget.grab().save(QDir(folder).filePath(name)));
    };
    for (const bool dark : {false, true}) {
        // Both passes start from the style's standard palette; the dark one then replaces the
        // colours listed here and keeps the rest.
        QPalette palette = QApplication::style()->standardPalette();
        if (dark) {
            palette.setColor(QPalette::Window, QColor(0x2b, 0x2b, 0x2e));
            palette.setColor(QPalette::WindowText, QColor(0xee, 0xee, 0xee));
            palette.setColor(QPalette::Base, QColor(0x1e, 0x1e, 0x20));
            palette.setColor(QPalette::Text, QColor(0xee, 0xee, 0xee));
            palette.setColor(QPalette::Button, QColor(0x3a, 0x3a, 0x3d));
            palette.setColor(QPalette::ButtonText, QColor(0xee, 0xee, 0xee));
            palette.setColor(QPalette::PlaceholderText, QColor(0xa0, 0xa0, 0xa6));
        }
        // Applies to the whole application and is set before the page is made, so the page, the
        // menus and the message box share the colours.
        QApplication::setPalette(palette);
        const QString suffix = dark ? QStringLiteral("-dark.png") : QStringLiteral("-light.png");
        const auto companion = make();
        CompanionPreferencesView page(*companion);
        page.resize(620, 900);
        page.show();
        shoot(page, QStringLiteral("companion-page-disabled") + suffix);
        companion->setEnabled(true);
        companion->setStatus(QStringLiteral("Les animations locales restent disponibles."));
        shoot(page, QStringLiteral("companion-page-enabled") + suffix);
        {
            // The display menu open under its button, drawn over the page.
            m_desktop->screenList = {
                {QStringLiteral("DELL U2720Q"), QRect(0, 0, 1400, 900), QRect(0, 0, 1400, 900)},
                {QStringLiteral("DELL U2720Q"), QRect(1400, 0, 1400, 900), QRect(1400, 0, 1400, 900)},
                {QStringLiteral("HDMI-1"), QRect(2800, 0, 1920, 1080), QRect(2800, 0, 1920, 1080)}};
            auto *button = part<QToolButton>(page, "companionScreens");
            QMenu *screens = button->menu();
            screens->popup(button->mapToGlobal(QPoint(0, button->height())));
            QTest::qWait(100);
            // A menu is a window of its own and is missing from a grab of the page, so it is
            // grabbed separately and painted at the point where it opened, the lower left corner
            // of the button.
            QPixmap picture = page.grab();
            QPainter painter(&picture);
            painter.drawPixmap(button->mapTo(&page, QPoint(0, button->height())), screens->grab());
            // The painter must be finished before the picture it draws on is saved.
            painter.end();
            QVERIFY(picture.save(QDir(folder).filePath(QStringLiteral("companion-page-displays") + suffix)));
            screens->close();
        }
        companion->setMemoryEnabled(true);
        companion->setNotes(QStringLiteral("Aime le thé vert.\nTravaille le matin."));
        companion->setError(QStringLiteral("La mémoire du compagnon n’a pas pu être enregistrée."));
        shoot(page, QStringLiteral("companion-page-memory") + suffix);
        // The menu belongs to the caller, so the pointer deletes it at the end of this pass.
        std::unique_ptr<QMenu> menu(companion->makeMenu());
        menu->popup(QPoint(10, 10));
        shoot(*menu, QStringLiteral("companion-menu") + suffix);
        menu->close();
        // The page's own request, as the message box shows it.
        m_alerts.answer = 1;
        // Removes the error first, so that the page is without it when the erase question is
        // asked.
        companion->setError(std::nullopt);
        part<QPushButton>(page, "companionErase")->click();
        // The click was answered by the recording presenter, so no box has appeared yet. The
        // request it kept, the last in the list, is now given to the presenter that builds real
        // message boxes.
        QMessageBox *box = MessageBoxAlertPresenter::makeBox(&page, m_alerts.requests.last());
        box->show();
        shoot(*box, QStringLiteral("companion-erase") + suffix);
        delete box;
        page.hide();
        {
            // A desktop that cannot hold the companion.
            m_desktop->reason =
                QStringLiteral("Le compagnon a besoin d’une session X11 pour s’afficher sur le bureau.");
            m_preferences->set(QStringLiteral("companionEnabled"), true);
            // A second companion, made with monitoring on and attached, because the refusal comes
            // from trying to put the pet on the desktop.
            const auto refused = make(true);
            refused->attach(nullptr);
            CompanionPreferencesView unavailable(*refused);
            unavailable.resize(620, 900);
            unavailable.show();
            shoot(unavailable, QStringLiteral("companion-page-unavailable") + suffix);
            refused->stop();
            // Cleared so that the next pass starts with a desktop that accepts the companion.
            m_desktop->reason.clear();
        }
    }
    // The palette belongs to the application and not to this test, so the standard one is put
    // back.
    QApplication::setPalette(QApplication::style()->standardPalette());
}

// Supplies main() with the application object that widgets need. The moc file is included after it
// because the Q_OBJECT class is declared in a source file and not in a header.
QTEST_MAIN(CompanionPreferencesViewTest)
#include "CompanionPreferencesViewTest.moc"
