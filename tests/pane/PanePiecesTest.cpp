/*
 * Checks the smaller parts of the conversation pane, from the welcome screen and the banners to
 * the history header, the project bar and the menus. Most tests build conversations, open the main
 * view on them through the world, fetch a widget by its slot or name, act on it, and read the
 * result from the store and the widget. State that must be in force from the start, such as the
 * language or the model availability, is set before open(). Sheets are observed through signal
 * spies on the view's flags, because no window is registered here to keep a flag raised.
 * Preferences and the appearance outlive a test, so tests that change them put a value back.
 */
#include "PaneFixture.h"
#include "Tavrel/platform/ConversationCount.h"
#include "Tavrel/platform/Preferences.h"
#include "Tavrel/store/StoreCommands.h"
#include "Tavrel/platform/AppLanguage.h"
#include "Tavrel/platform/Localization.h"
#include "Tavrel/pane/widgets/AvailabilityNotice.h"
#include "Tavrel/pane/widgets/ComposerTextEdit.h"
#include "Tavrel/pane/widgets/ComposerView.h"
#include "Tavrel/pane/widgets/ConversationArea.h"
#include "Tavrel/pane/widgets/ConversationMenu.h"
#include "Tavrel/pane/widgets/HistoryHeader.h"
#include "Tavrel/pane/widgets/ImportMenu.h"
#include "Tavrel/pane/widgets/PaneBanner.h"
#include "Tavrel/pane/widgets/PaneSwitch.h"
#include "Tavrel/pane/widgets/PaneSymbols.h"
#include "Tavrel/pane/widgets/ProjectBar.h"
#include "Tavrel/pane/widgets/WelcomeBreath.h"
#include "Tavrel/pane/widgets/WelcomeView.h"
#include "Tavrel/platform/PresetFilePanels.h"
#include "Tavrel/shell/TavrelAppearance.h"
#include "Tavrel/shell/TavrelAppearanceChoice.h"
#include "Tavrel/shell/widgets/ZefraWindowPresentation.h"

#include <QLabel>
#include <QPushButton>
#include <QScopeGuard>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>
#include <QToolButton>

#include <algorithm>

namespace {

Project project(const QString &name)
{
    Project p(name);
    return p;
}

// Returns a pointer into the store's own list, or null for an unknown identifier. Callers use it
// within one expression and look it up again after a change, since a change of the list can move
// or drop the entry.
const Conversation *find(const AssistantStore &store, const QUuid &id)
{
    for (const Conversation &conversation : store.conversations()) {
        if (conversation.id == id)
            return &conversation;
    }
    return nullptr;
}

// Whether a flag of the main view was raised: with no window registered
// here, the main view lowers it again from inside the change.
// The header's restore button: the conversation stays selected, in the list
// it now belongs to, and is unarchived when that list is the active one.
void restoreShowsIn(const AssistantStore &store, HistoryHeader *header, const QUuid &id, const QString &mode)
{
    // A failed check in this helper returns from the helper alone, not from the test that called
    // it. That is why callers test currentTestFailed() on the next line before going on.
    QTest::mouseClick(header->restoreButton(), Qt::LeftButton);
    QCOMPARE(store.historyMode(), mode);
    QCOMPARE(store.selectedID(), std::optional<QUuid>(id));
    // In the archive the flag is expected to stay, so it is checked just for the active list. An
    // unset flag counts as not archived.
    if (mode == QLatin1String("active"))
        QVERIFY(!find(store, id)->archived.value_or(false));
}

// Searches the recorded changes instead of reading the flag, whose present value may already be
// false: a spy that saw true and then false still answers true. The spy must exist before the
// action that raises the flag.
bool raised(const QSignalSpy &spy)
{
    for (const QList<QVariant> &arguments : spy) {
        if (arguments.value(0).toBool())
            return true;
    }
    return false;
}

} // namespace

// Holds a single world per test; the widgets under test belong to its view and are fetched after
// open().
class PanePiecesTest : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void init();
    void cleanup();

    void chips_data();
    void chips();
    void breathSteps();
    void symbolsAreDrawnOncePerLook_data();
    void symbolsAreDrawnOncePerLook();
    void welcomeBreathesOnlyOnScreen();
    void breathsDrawTheGreetingLaidOutOnce_data();
    void breathsDrawTheGreetingLaidOutOnce();
    void closingOneBannerClosesBoth();
    void availabilityNotice();
    void historyHeaderInTheTrash();
    void historyHeaderInTheArchive();
    void unarchiveButtonNeverArchives();
    void projectBar();
    void importMenu();
    void conversationMenu();

private:
    // Looked up through the message area at each call, so it needs an opened world.
    WelcomeView *welcome() const { return m_world->piece<ConversationArea>(DetailPane::Slot::messages)->welcome(); }
    std::unique_ptr<PaneWorld> m_world;
};

void PanePiecesTest::init()
{
    m_world = std::make_unique<PaneWorld>();
}

// Destroys the view and its store before the next test makes its own.
void PanePiecesTest::cleanup()
{
    m_world.reset();
    // The opener is static, and the one set by availabilityNotice() refers to a local list of that
    // test, so it must not stay installed after the test returns.
    AvailabilityNotice::setOpener({});
}

void PanePiecesTest::chips_data()
{
    QTest::addColumn<QString>("language");
    QTest::newRow("French") << "fr";
    QTest::newRow("English") << "en";
}

// Clicks the three suggestion chips of an empty conversation and checks the draft, the keyboard
// focus and the project sheet, once in French and once in English.
void PanePiecesTest::chips()
{
    QFETCH(QString, language);
    // Set before the world opens, so that the chips are made with their texts in this language.
    Preferences::standard().set(QStringLiteral("interfaceLanguage"), language);
    Conversation conversation = StoreFixture::conversation(QStringLiteral("Vide"));
    AssistantStore &store = m_world->open({conversation});
    store.select(conversation.id);
    // Keyboard focus is reported only in an active window, and the checks with hasFocus() below
    // depend on it.
    m_world->view->activateWindow();
    QVERIFY(QTest::qWaitForWindowActive(m_world->view.get(), TAVREL_TEST_WAIT_MS));
    auto *composer = m_world->piece<ComposerView>(DetailPane::Slot::composer);
    const QList<QToolButton *> chips = welcome()->chips();
    QCOMPARE(chips.size(), 3);
    if (language == QLatin1String("en"))
        QCOMPARE(chips.at(0)->text(), QStringLiteral("A question"));
    // Starts recording before the chips are clicked; a flag raised and lowered within one click
    // would otherwise leave no trace.
    QSignalSpy projectSheet(m_world->view->flag(MainView::Sheet::projectSheet), &ZefraPresentedFlag::valueChanged);

    // "Une question" empties the draft and focuses the field.
    store.setDraft(QStringLiteral("déjà écrit"));
    m_world->view->setFocus();
    // The draft holds text and the focus is elsewhere at this point, so the click has to change
    // both for the checks to pass.
    QTest::mouseClick(chips.at(0), Qt::LeftButton);
    QCOMPARE(store.draft(), QString());
    QTRY_VERIFY(composer->field()->hasFocus());

    // "Une idée" twice leaves the prefix once, replacing what was typed.
    QTest::mouseClick(chips.at(1), Qt::LeftButton);
    QTest::keyClicks(composer->field(), QStringLiteral("ranger"));
    QTest::mouseClick(chips.at(1), Qt::LeftButton);
    // The first click wrote the prefix, the typing added "ranger" to it, and the second click put
    // back the prefix alone. Neither a doubled prefix nor the typed word may remain.
    QCOMPARE(store.draft(), L("J’ai une idée : "));
    if (language == QLatin1String("fr"))
        QCOMPARE(store.draft(), QStringLiteral("J’ai une idée : "));

    // "Un projet" opens the new-project window and leaves draft and focus.
    m_world->view->setFocus();
    // The focus was moved to the view just before, so the last check shows that this chip does not
    // pull it back to the field, unlike the first one.
    QTest::mouseClick(chips.at(2), Qt::LeftButton);
    QVERIFY(raised(projectSheet));
    QCOMPARE(store.draft(), L("J’ai une idée : "));
    QVERIFY(!composer->field()->hasFocus());
    // Removes the override so that the language does not carry over to what runs next.
    Preferences::standard().remove(QStringLiteral("interfaceLanguage"));
}

// Each row changes one property of the same base look: "xmark" at size 13, ratio 1, in opaque
// orange. A cache key that left one of them out would fail exactly the row for it; the last row
// keeps the colour and changes its alpha.
void PanePiecesTest::symbolsAreDrawnOncePerLook_data()
{
    QTest::addColumn<QString>("otherName");
    QTest::addColumn<int>("otherSize");
    QTest::addColumn<qreal>("otherRatio");
    QTest::addColumn<QColor>("otherColor");
    QTest::newRow("another symbol") << QStringLiteral("trash") << 13 << qreal(1) << QColor(255, 149, 0);
    QTest::newRow("another size") << QStringLiteral("xmark") << 14 << qreal(1) << QColor(255, 149, 0);
    QTest::newRow("another ratio") << QStringLiteral("xmark") << 13 << qreal(2) << QColor(255, 149, 0);
    QTest::newRow("another colour") << QStringLiteral("xmark") << 13 << qreal(1) << QColor(255, 59, 48);
    QTest::newRow("another opacity") << QStringLiteral("xmark") << 13 << qreal(1) << QColor(255, 149, 0, 77);
}

void PanePiecesTest::symbolsAreDrawnOncePerLook()
{
    // Views set their symbols again at every change of the store (a send,
    // the answer's end): the same look is the same picture, not a new
    // drawing of the symbol.
    QFETCH(QString, otherName);
    QFETCH(int, otherSize);
    QFETCH(qreal, otherRatio);
    QFETCH(QColor, otherColor);
    const QColor orange(255, 149, 0);
    const QPixmap first = PaneSymbols::pixmap(QStringLiteral("xmark"), 13, 1, orange);
    const QPixmap again = PaneSymbols::pixmap(QStringLiteral("xmark"), 13, 1, orange);
    QVERIFY(!first.isNull());
    // Equal cache keys mean that both pixmaps share one picture, which comparing their pixels
    // could not show: two separate drawings would look the same too.
    QCOMPARE(again.cacheKey(), first.cacheKey());

    const QPixmap other = PaneSymbols::pixmap(otherName, otherSize, otherRatio, otherColor);
    QVERIFY(!other.isNull());
    QVERIFY(other.cacheKey() != first.cacheKey());
    QCOMPARE(other.devicePixelRatio(), otherRatio);
    // The size asked for is in logical pixels and the pixmap's own size in device pixels: 13 at
    // ratio 2 gives 26 by 26, and 14 at ratio 1 gives 14 by 14.
    QCOMPARE(other.size(), QSize(otherSize, otherSize) * otherRatio);
    // Drawn for what was asked, not another look's picture.
    const QImage drawn = other.toImage();
    const QImage fresh = PaneSymbols::pixmap(otherName, otherSize, otherRatio, otherColor).toImage();
    QCOMPARE(drawn, fresh);
    // Holds for the colour and the opacity rows, where symbol, size and ratio equal the base look.
    // There the images can differ by colour alone, so a difference proves that the colour was
    // applied.
    if (otherName == QLatin1String("xmark") && otherSize == 13 && otherRatio == 1)
        QVERIFY(drawn != first.toImage());
}

// Simulates the animation's timer without a widget or a clock: it jumps from wake-up to wake-up
// and compares the step before and after each jump.
void PanePiecesTest::breathSteps()
{
    // Two whole breaths: up and down 24 steps each, one step at a time, and
    // each wake-up lands just past a change, never at display rate.
    QCOMPARE(WelcomeBreath::step(0), 0);
    QCOMPARE(WelcomeBreath::step(WelcomeBreath::halfPeriodMilliseconds), WelcomeBreath::steps);
    // Four half periods, up, down, up and down, make the two breaths.
    const qint64 end = 4 * WelcomeBreath::halfPeriodMilliseconds;
    qint64 elapsed = 0;
    int step = 0;
    int changes = 0;
    int highest = 0;
    while (true) {
        const qint64 wait = WelcomeBreath::untilNextStep(elapsed);
        // Stops at the wake-up that would fall after the second breath; the one that falls exactly
        // on the end is still counted.
        if (elapsed + wait > end)
            break;
        // A redraw at display rate would wait some 16 ms, so a wait above 100 ms shows that the
        // timer sleeps through the frames in which nothing changes.
        QVERIFY2(wait > 100, qPrintable(QStringLiteral("%1 ms after %2 ms").arg(wait).arg(elapsed)));
        // Two milliseconds before the wake-up the old step still holds, so the timer is not late
        // by more than that.
        QCOMPARE(WelcomeBreath::step(elapsed + wait - 2), step);
        const int next = WelcomeBreath::step(elapsed + wait);
        // A neighbouring step in either direction: no change is skipped, and no wake-up finds the
        // step unchanged.
        QCOMPARE(std::abs(next - step), 1);
        step = next;
        highest = std::max(highest, step);
        ++changes;
        elapsed += wait;
    }
    QCOMPARE(highest, WelcomeBreath::steps);
    QCOMPARE(step, 0);
    // One change per step over four half periods; with 24 steps that is 96.
    QCOMPARE(changes, 4 * WelcomeBreath::steps);
}

// Checks that the breathing follows the window: it runs while exposed and stops, with its value
// back at 0, when the window is minimised or hidden.
void PanePiecesTest::welcomeBreathesOnlyOnScreen()
{
    if (TavrelAppearance::shared().reduceMotion())
        QSKIP("The desktop asks for less motion here: the welcome screen does not breathe.");
    Conversation conversation = StoreFixture::conversation(QStringLiteral("Vide"));
    AssistantStore &store = m_world->open({conversation});
    store.select(conversation.id);
    // As the main window does when its content first comes on screen.
    m_world->view->appeared();
    // Hidden and shown again so that the view receives a show event after appeared().
    m_world->view->hide();
    m_world->view->show();
    QVERIFY(QTest::qWaitForWindowExposed(m_world->view.get(), TAVREL_TEST_WAIT_MS));
    WelcomeView *view = welcome();
    QTRY_VERIFY(view->breathing());
    // A breath begins at step 0, so a value above 0 proves that the animation has moved on and not
    // merely been started.
    QTRY_VERIFY(view->breath() > 0);

    // Minimised, it rests; restored, it breathes again.
    m_world->view->showMinimized();
    // Waited for, because the window system reports the minimised state later than the call. The
    // value then drops to 0 instead of freezing in the middle of a breath.
    QTRY_VERIFY(!view->breathing());
    QCOMPARE(view->breath(), 0.0);
    m_world->view->showNormal();
    QTRY_VERIFY(view->breathing());

    // A hidden window stops it at once.
    m_world->view->hide();
    // Checked without waiting: hide() delivers the hide event before it returns, so the animation
    // has to stop within that call.
    QVERIFY(!view->breathing());
    QCOMPARE(view->breath(), 0.0);
}

void PanePiecesTest::breathsDrawTheGreetingLaidOutOnce_data()
{
    QTest::addColumn<QString>("language");
    QTest::addColumn<QString>("scheme");
    QTest::newRow("French, light") << "fr" << "light";
    QTest::newRow("German, dark") << "de" << "dark";
}

// The greeting lies under the halo's edge and is drawn again at every
// breath: its text is laid out once, and it looks as Qt's label draws it.
void PanePiecesTest::breathsDrawTheGreetingLaidOutOnce()
{
    QFETCH(QString, language);
    QFETCH(QString, scheme);
    if (TavrelAppearance::shared().reduceMotion())
        QSKIP("The desktop asks for less motion here: the welcome screen does not breathe.");
    Preferences::standard().set(QStringLiteral("interfaceLanguage"), language);
    // The raw value is dereferenced unchecked, so the data rows must name existing choices;
    // "light" and "dark" do.
    TavrelAppearance::shared().setChoice(*TavrelAppearanceChoice::fromRawValue(scheme));
    // A failed check leaves the function early, so the shared appearance is put back by a guard
    // and not by a last line.
    const auto restore = qScopeGuard([] { TavrelAppearance::shared().setChoice(TavrelAppearanceChoice::system); });
    Conversation conversation = StoreFixture::conversation(QStringLiteral("Vide"));
    AssistantStore &store = m_world->open({conversation});
    store.select(conversation.id);
    m_world->view->appeared();
    m_world->view->hide();
    m_world->view->show();
    QVERIFY(QTest::qWaitForWindowExposed(m_world->view.get(), TAVREL_TEST_WAIT_MS));
    WelcomeView *view = welcome();
    auto *greeting = view->findChild<WelcomeGreeting *>(QStringLiteral("greeting"));
    QVERIFY(greeting);
    // A precondition of the test: if the greeting lay outside the area redrawn by a breath, no
    // paints would reach it and the count below would prove nothing.
    QVERIFY(greeting->geometry().intersects(view->breathRect()));
    QTRY_VERIFY(view->breathing());
    // Counts paint events and lets them through: returning false keeps the greeting drawing as
    // usual. The comparison adds 1 for a paint and 0 for other events.
    struct Paints : QObject {
        int count = 0;
        bool eventFilter(QObject *, QEvent *event) override
        {
            count += event->type() == QEvent::Paint;
            return false;
        }
    } paints;
    greeting->installEventFilter(&paints);
    // Several paints are needed for the next check to mean something: after four or more of them
    // the layout must still have been made once.
    QTRY_VERIFY_WITH_TIMEOUT(paints.count >= 4, 20000);
    QCOMPARE(greeting->layouts(), 1);
    // A label of Qt's with the same text, font, colours and size.
    QLabel reference(greeting->text(), greeting->parentWidget());
    // The label shares the greeting's parent, so it inherits the same style and palette, and stays
    // hidden because grab() can draw it anyway. As a local object it is destroyed, and leaves its
    // parent, before cleanup() drops the view.
    reference.hide();
    reference.setTextFormat(Qt::PlainText);
    reference.setAlignment(greeting->alignment());
    reference.setFont(greeting->font());
    reference.setForegroundRole(greeting->foregroundRole());
    // Both lengths are tried as they are and one pixel longer, so an even and an odd value occur
    // for each. Rounding in the placing of the text would show in one of the four sizes.
    for (const int width : {greeting->width(), greeting->width() + 1}) {
        for (const int height : {greeting->height(), greeting->height() + 1}) {
            greeting->resize(width, height);
            reference.resize(width, height);
            const QImage drawn = greeting->grab().toImage();
            const QImage wanted = reference.grab().toImage();
            QCOMPARE(drawn.size(), wanted.size());
            // A plain comparison of images would not tell which size failed, so the message gives
            // it.
            QVERIFY2(drawn == wanted, qPrintable(QStringLiteral("%1 × %2").arg(width).arg(height)));
        }
    }
    // The four sizes and their extra drawings made no new layout either.
    QCOMPARE(greeting->layouts(), 1);
}

// The error and the information have separate banners and separate messages in the store, yet
// closing one clears both messages. The test closes the information banner first, then fills both
// again and closes the error banner.
void PanePiecesTest::closingOneBannerClosesBoth()
{
    AssistantStore &store = m_world->open({StoreFixture::conversation(QStringLiteral("Essai"))});
    auto *error = m_world->piece<PaneBanner>(DetailPane::Slot::errorBanner);
    auto *info = m_world->piece<PaneBanner>(DetailPane::Slot::infoBanner);
    QCOMPARE(error->symbol(), QStringLiteral("exclamationmark.triangle"));
    QCOMPARE(error->color(), QColor(0xff, 0x95, 0x00));
    QCOMPARE(info->symbol(), QStringLiteral("info.circle"));
    // Nothing to show yet: the symbols are drawn with the first text.
    for (PaneBanner *banner : {error, info}) {
        QVERIFY(banner->symbolLabel()->pixmap().isNull());
        QVERIFY(banner->closeButton()->icon().isNull());
    }

    store.setErrorMessage(QStringLiteral("Erreur"));
    store.setInfoMessage(QStringLiteral("Information"));
    QCOMPARE(error->text()->text(), QStringLiteral("Erreur"));
    QCOMPARE(info->text()->text(), QStringLiteral("Information"));
    for (PaneBanner *banner : {error, info}) {
        QVERIFY(m_world->pane().isShown(banner == error ? DetailPane::Slot::errorBanner : DetailPane::Slot::infoBanner));
        const QPixmap symbol = banner->symbolLabel()->pixmap();
        // Measured in logical pixels, so the check holds on screens of different density; the
        // picture itself is compared at the banner's own ratio.
        QCOMPARE(symbol.deviceIndependentSize().toSize(), QSize(13, 13));
        QCOMPARE(symbol.toImage(),
                 PaneSymbols::pixmap(banner->symbol(), 13, banner->devicePixelRatioF(), banner->color()).toImage());
        QVERIFY(!banner->closeButton()->icon().isNull());
    }
    QTest::mouseClick(info->closeButton(), Qt::LeftButton);
    QVERIFY(!store.errorMessage());
    QVERIFY(!store.infoMessage());

    store.setErrorMessage(QStringLiteral("Erreur"));
    store.setInfoMessage(QStringLiteral("Information"));
    QTest::mouseClick(error->closeButton(), Qt::LeftButton);
    QVERIFY(!store.errorMessage());
    QVERIFY(!store.infoMessage());
}

// Goes through the buttons of the notice shown when the local model is not enabled, then changes
// the status to one where documentation is of no use.
void PanePiecesTest::availabilityNotice()
{
    QList<QUrl> opened;
    // Collects the addresses instead of opening them. The lambda refers to a local list, and
    // cleanup() removes it.
    AvailabilityNotice::setOpener([&opened](const QUrl &url) { opened.append(url); });
    // Set before the store is made, so that the notice is there as soon as the view opens.
    m_world->files.availability.setStatus(ModelAvailability::Status::notEnabled);
    AssistantStore &store = m_world->open({StoreFixture::conversation(QStringLiteral("Essai"))});
    auto *notice = m_world->piece<AvailabilityNotice>(DetailPane::Slot::availabilityNotice);
    QVERIFY(notice);
    QCOMPARE(notice->detail()->text(), store.availabilityText());
    QCOMPARE(notice->detail()->textFormat(), Qt::PlainText);
    // isVisibleTo() asks whether the button itself is shown within the notice, whatever the state
    // of the windows around it.
    QVERIFY(notice->documentationButton()->isVisibleTo(notice));

    // The settings button of the other platform opens the local server's documentation.
    QTest::mouseClick(notice->documentationButton(), Qt::LeftButton);
    QCOMPARE(opened, QList<QUrl>{AIEngine(AIEngine::localModel).privacyURL()});
    QVERIFY(opened.constFirst().toString().contains(QStringLiteral("llama.cpp")));

    const int refreshes = m_world->files.availability.refreshCount();
    QTest::mouseClick(notice->refreshButton(), Qt::LeftButton);
    // Compared as greater and not as one more, so an additional refresh by the store does not fail
    // the test.
    QVERIFY(m_world->files.availability.refreshCount() > refreshes);
    QTest::mouseClick(notice->connectButton(), Qt::LeftButton);
    QCOMPARE(m_world->settingsOpened, QStringList{"connections"});

    // No local server at all: documentation cannot help.
    m_world->files.availability.setStatus(ModelAvailability::Status::notEligible);
    // Changing the fake's status does not by itself update the store; it is asked to read it
    // again, and the notice follows.
    store.refreshAvailability();
    QTRY_VERIFY(!store.availabilityCanOpenSettings());
    QVERIFY(!notice->documentationButton()->isVisibleTo(notice));
    QVERIFY(notice->refreshButton()->isVisibleTo(notice));
}

void PanePiecesTest::historyHeaderInTheTrash()
{
    Conversation trashed = StoreFixture::conversation(QStringLiteral("Jetée"));
    // Both trashed and archived: the archived flag survives the trash, which is why restoring
    // leads to the archive and not to the active list.
    trashed.trashedAt = 1000;
    trashed.archived = true;
    Conversation active = StoreFixture::conversation(QStringLiteral("Active"));
    AssistantStore &store = m_world->open({active, trashed});
    auto *header = m_world->piece<HistoryHeader>(DetailPane::Slot::historyHeader);
    store.openHistory(QStringLiteral("trash"));
    QCOMPARE(header->title()->text(), QStringLiteral("Corbeille"));
    QCOMPARE(header->symbol(), QStringLiteral("trash"));
    QCOMPARE(header->count()->text(), QStringLiteral("1 conversation"));
    QVERIFY(header->emptyButton()->isVisibleTo(header));
    QVERIFY(header->emptyButton()->isEnabled());
    QCOMPARE(header->emptyButton()->toolTip(), QStringLiteral("Vider la corbeille"));
    QVERIFY(header->restoreButton()->isVisibleTo(header));
    QCOMPARE(header->restoreButton()->text(), QStringLiteral("Restaurer"));

    // A search narrows the count; "Vider…" stays on while anything is in the trash.
    store.setSearch(QStringLiteral("introuvable"));
    // French uses the singular for 0, hence "0 conversation". The search hides the conversation
    // from the count without taking it out of the trash, so emptying stays possible.
    QCOMPARE(header->count()->text(), QStringLiteral("0 conversation"));
    QVERIFY(header->emptyButton()->isEnabled());
    // Clears the search so that the list shows the trashed conversation again before it is
    // restored.
    store.setSearch(QString());

    // Restoring an archived conversation shows it in the archive.
    restoreShowsIn(store, header, trashed.id, QStringLiteral("archive"));
    QVERIFY(!QTest::currentTestFailed());
    QVERIFY(!find(store, trashed.id)->trashedAt);

    // An empty trash.
    store.openHistory(QStringLiteral("trash"));
    QCOMPARE(header->count()->text(), QStringLiteral("0 conversation"));
    // In an empty trash the two buttons act differently: the one that empties stays in place but
    // disabled, while the one that restores disappears.
    QVERIFY(!header->emptyButton()->isEnabled());
    QVERIFY(!header->restoreButton()->isVisibleTo(header));
    // The noun follows the number, as each language counts.
    QCOMPARE(conversationCount(2), QStringLiteral("2 conversations"));
    Preferences::standard().set(QStringLiteral("interfaceLanguage"), QStringLiteral("en"));
    // English takes the plural for 0, unlike the French text above, so the noun cannot be chosen
    // by one rule for the three languages.
    QCOMPARE(conversationCount(0), QStringLiteral("0 conversations"));
    QCOMPARE(conversationCount(1), QStringLiteral("1 conversation"));
    Preferences::standard().set(QStringLiteral("interfaceLanguage"), QStringLiteral("de"));
    QCOMPARE(conversationCount(3), QStringLiteral("3 Unterhaltungen"));
    Preferences::standard().set(QStringLiteral("interfaceLanguage"), QStringLiteral("fr"));
}

// The archive uses the same header with other texts and no button to empty it. Restoring leads to
// the active list, and the back button leads there too.
void PanePiecesTest::historyHeaderInTheArchive()
{
    Conversation archived = StoreFixture::conversation(QStringLiteral("Rangée"));
    archived.archived = true;
    Conversation active = StoreFixture::conversation(QStringLiteral("Active"));
    AssistantStore &store = m_world->open({active, archived});
    auto *header = m_world->piece<HistoryHeader>(DetailPane::Slot::historyHeader);
    store.openHistory(QStringLiteral("archive"));
    QCOMPARE(header->title()->text(), QStringLiteral("Archives"));
    QCOMPARE(header->symbol(), QStringLiteral("archivebox"));
    QVERIFY(!header->emptyButton()->isVisibleTo(header));
    QCOMPARE(header->restoreButton()->text(), QStringLiteral("Désarchiver"));
    // Opening the archive selected its conversation, and this selection is what the restore button
    // acts on.
    QCOMPARE(store.selectedID(), std::optional<QUuid>(archived.id));

    restoreShowsIn(store, header, archived.id, QStringLiteral("active"));
    QVERIFY(!QTest::currentTestFailed());

    store.openHistory(QStringLiteral("archive"));
    QCOMPARE(header->backButton()->toolTip(), QStringLiteral("Retour aux conversations"));
    QTest::mouseClick(header->backButton(), Qt::LeftButton);
    QCOMPARE(store.historyMode(), QStringLiteral("active"));
    QVERIFY(!store.projectFilter());
}

// The header can still show a conversation that was unarchived elsewhere. Its button must
// therefore set the flag to false instead of flipping it.
void PanePiecesTest::unarchiveButtonNeverArchives()
{
    Conversation archived = StoreFixture::conversation(QStringLiteral("Rangée"));
    archived.archived = true;
    Conversation active = StoreFixture::conversation(QStringLiteral("Active"));
    AssistantStore &store = m_world->open({active, archived});
    auto *header = m_world->piece<HistoryHeader>(DetailPane::Slot::historyHeader);
    store.openHistory(QStringLiteral("archive"));
    QCOMPARE(store.selectedID(), std::optional<QUuid>(archived.id));
    // Unarchived from its row menu while still shown: the button never
    // archives it again.
    StoreCommands::setArchived(store, archived.id, false);
    // The flag is already false here, so a button that toggled would set it to true and fail the
    // helper's last check.
    restoreShowsIn(store, header, archived.id, QStringLiteral("active"));
    QVERIFY(!QTest::currentTestFailed());
    QVERIFY(std::ranges::any_of(store.visibleConversations(),
                                [&](const Conversation &shown) { return shown.id == archived.id; }));
}

// Takes the project button through three conversations: one in a project, one without, and one
// whose project does not exist. It then checks the running state and the memory switch.
void PanePiecesTest::projectBar()
{
    // The ampersand is deliberate: Qt reads a single one in a button or menu text as a shortcut
    // mark, so the expected text doubles it to "Alpha && Cie" to show one.
    Project alpha = project(QStringLiteral("Alpha & Cie"));
    Project beta = project(QStringLiteral("Bêta"));
    Conversation inAlpha = StoreFixture::conversation(QStringLiteral("Dans Alpha"));
    inAlpha.projectID = alpha.id;
    Conversation outside = StoreFixture::conversation(QStringLiteral("Sans"));
    Conversation dangling = StoreFixture::conversation(QStringLiteral("Perdue"));
    // An identifier that belongs to no project in the library; the bar must treat this
    // conversation as having none.
    dangling.projectID = QUuid::createUuid();
    AssistantStore &store = m_world->open({inAlpha, outside, dangling}, {alpha, beta});
    auto *bar = m_world->piece<ProjectBar>(DetailPane::Slot::projectBar);
    QSignalSpy projectEdit(m_world->view->flag(MainView::Sheet::projectEdit), &ZefraPresentedFlag::valueChanged);

    store.select(inAlpha.id);
    // The label follows the selection, not the sidebar's filter.
    store.setProjectFilter(beta.id);
    // The bar follows the store before its next paint.
    QTRY_COMPARE(bar->projectButton()->text(), QStringLiteral("Alpha && Cie"));
    QCOMPARE(menuTexts(bar->menu()),
             (QStringList{"Sans projet", "Alpha && Cie", "Bêta", "-", "Instructions du projet…"}));
    menuAction(bar->menu(), QStringLiteral("Instructions du projet…"))->trigger();
    QVERIFY(raised(projectEdit));
    menuAction(bar->menu(), QStringLiteral("Bêta"))->trigger();
    // The choice moves the conversation in the store at once, while the button's text is waited
    // for.
    QCOMPARE(find(store, inAlpha.id)->projectID, std::optional<QUuid>(beta.id));
    QTRY_COMPARE(bar->projectButton()->text(), QStringLiteral("Bêta"));
    store.setProjectFilter(std::nullopt);

    store.select(outside.id);
    QTRY_COMPARE(bar->projectButton()->text(), QStringLiteral("Sans projet"));
    // Without a project there are no instructions to edit, so the separator and the last entry are
    // missing.
    QCOMPARE(menuTexts(bar->menu()), (QStringList{"Sans projet", "Alpha && Cie", "Bêta"}));
    store.select(dangling.id);
    QTRY_COMPARE(bar->projectButton()->text(), QStringLiteral("Sans projet"));
    QVERIFY(!menuAction(bar->menu(), QStringLiteral("Instructions du projet…")));

    // While the conversation answers, the menu and the switch are off.
    store.insertRunningID(dangling.id);
    QTRY_VERIFY(!bar->projectButton()->isEnabled());
    QTRY_VERIFY(!bar->memorySwitch()->isEnabled());
    store.removeRunningID(dangling.id);
    QTRY_VERIFY(bar->projectButton()->isEnabled());
    QTRY_VERIFY(bar->memorySwitch()->isEnabled());

    QVERIFY(bar->memorySwitch()->isChecked());
    QCOMPARE(bar->memorySwitch()->toolTip(), QStringLiteral("Extraits des autres conversations du même projet"));
    QTest::mouseClick(bar->memorySwitch(), Qt::LeftButton);
    // The click on the switch reaches the store; the lines after it check the other direction,
    // from the store back to the switch.
    QVERIFY(!store.useMemory());
    store.setUseMemory(true);
    QTRY_VERIFY(bar->memorySwitch()->isChecked());
}

void PanePiecesTest::importMenu()
{
    // Stands in for the file dialog: it answers with the files set on it and records the requests,
    // so no real dialog opens during the test.
    PresetFilePanels panels;
    QTemporaryDir folder;
    const QString path = folder.filePath(QStringLiteral("Notes de réunion.txt"));
    m_world->files.writeFile(path, "Ordre du jour");
    panels.files = QStringList{path};

    AssistantStore &store = m_world->open({StoreFixture::conversation(QStringLiteral("Essai"))});
    // The menu is the sidebar's, made with it.
    m_world->view->sidebar();
    auto *menu = m_world->find<ImportMenu>(QStringLiteral("importMenu"));
    QVERIFY(menu);
    // No Siri window on this desktop; the separator stands before the pasted text.
    QCOMPARE(menuTexts(menu->menu()),
             (QStringList{"Conversations Codex…", "Projets Codex…", "Export ChatGPT ou Tavrel…", "-",
                          "Coller du texte…", "Fichier texte…"}));
    QSignalSpy codex(m_world->view->flag(MainView::Sheet::codexSheet), &ZefraPresentedFlag::valueChanged);
    menuAction(menu->menu(), QStringLiteral("Conversations Codex…"))->trigger();
    QVERIFY(raised(codex));

    // The count is taken before the import, because the test needs to know that one conversation
    // was added and not how many there are.
    const qsizetype before = store.conversations().size();
    menuAction(menu->menu(), QStringLiteral("Fichier texte…"))->trigger();
    // The panel is asked within the trigger, so this is checked at once; reading the file and
    // adding the conversation may take longer and are waited for.
    QCOMPARE(panels.openRequests.size(), 1);
    QTRY_COMPARE(store.conversations().size(), before + 1);

    store.beginImport();
    // The menu is off both during an import and while a conversation answers. It changes within
    // the store's call, so these checks do not wait, and the begin and end calls are paired.
    QVERIFY(!menu->isEnabled());
    store.endImport();
    QVERIFY(menu->isEnabled());
    // The selection is dereferenced, so a conversation must be selected; the same one is removed
    // below to bring the menu back.
    store.insertRunningID(*store.selectedID());
    QVERIFY(!menu->isEnabled());
    store.removeRunningID(*store.selectedID());
    QVERIFY(menu->isEnabled());
}

// Builds the menu for a trashed, an archived and a plain conversation, and triggers its entries.
// The local copies keep the state from before the test's changes, as a menu left open would.
void PanePiecesTest::conversationMenu()
{
    Project alpha = project(QStringLiteral("Alpha"));
    Conversation plain = StoreFixture::conversation(QStringLiteral("Simple"));
    Conversation archived = StoreFixture::conversation(QStringLiteral("Rangée"));
    archived.archived = true;
    Conversation trashed = StoreFixture::conversation(QStringLiteral("Jetée"));
    trashed.trashedAt = 1000;
    trashed.archived = true;
    AssistantStore &store = m_world->open({plain, archived, trashed}, {alpha});

    // Built without a parent, so the caller owns the menu. Each reset() below deletes the earlier
    // menu along with its submenus.
    std::unique_ptr<QMenu> menu(ConversationMenu::build(store, trashed, nullptr));
    QCOMPARE(menuTexts(menu.get()), QStringList{"Restaurer"});
    menu->actions().constFirst()->trigger();
    // This conversation is still flagged as archived, so restoring it from the trash shows it in
    // the archive.
    QCOMPARE(store.historyMode(), QStringLiteral("archive"));
    QCOMPARE(store.selectedID(), std::optional<QUuid>(trashed.id));

    menu.reset(ConversationMenu::build(store, archived, nullptr));
    QCOMPARE(menuTexts(menu.get()), (QStringList{"Déplacer", "Désarchiver", "-", "Supprimer"}));
    // The first entry holds a submenu that lists the projects, headed by the one for no project.
    // The pointer is good as long as the outer menu lives.
    QMenu *move = menu->actions().constFirst()->menu();
    QCOMPARE(menuTexts(move), (QStringList{"Sans projet", "Alpha"}));
    menuAction(move, QStringLiteral("Alpha"))->trigger();
    QCOMPARE(find(store, archived.id)->projectID, std::optional<QUuid>(alpha.id));
    menuAction(menu.get(), QStringLiteral("Désarchiver"))->trigger();
    QVERIFY(!find(store, archived.id)->archived.value_or(false));
    // A menu built before the change does not archive it again.
    menuAction(menu.get(), QStringLiteral("Désarchiver"))->trigger();
    // The entry sets the state it was built for: triggered twice it leaves the conversation
    // unarchived, where a toggle would have archived it again.
    QVERIFY(!find(store, archived.id)->archived.value_or(false));

    menu.reset(ConversationMenu::build(store, plain, nullptr));
    QCOMPARE(menuTexts(menu.get()), (QStringList{"Déplacer", "Archiver", "-", "Supprimer"}));
    menuAction(menu.get(), QStringLiteral("Supprimer"))->trigger();
    // Deleting from this menu moves the conversation to the trash: it stays in the store's list
    // with a trash date, so find() still returns it.
    QVERIFY(find(store, plain.id)->trashedAt);
}

QTEST_MAIN(PanePiecesTest)
#include "PanePiecesTest.moc"
