// The dialogue balloon with its panels, on the desktop double (offscreen).
#include "tests/agents/AgentsTestSupport.h"

#include "Tavrel/companion/widgets/TavrelCompanion.h"
#include "Tavrel/platform/ScriptedSessionEvents.h"
#include "Tavrel/platform/widgets/ScriptedDesktopPresence.h"

#include <QAccessible>
#include <QAccessibleActionInterface>
#include <QDialog>
#include <QSignalSpy>
#include <QTest>

namespace {

// Window the scripted desktop reports as active before the balloon opens. Finding it in the
// recorded activations shows that the focus was handed back.
constexpr quint64 probeWindow = 0x4200017;

} // namespace

// The desktop and the session are scripted, so a test can set the active window, a full-screen
// cover or a lock, and then read which windows the companion asked to activate.
class CompanionDialoguePanelTest : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void init();
    void cleanup();
    void aClickOnThePetOpensTheBalloon();
    void theAccessibilityPressOpensTheBalloon();
    void openingWhenHidden_data();
    void openingWhenHidden();
    void focusGoesBackToTheRememberedWindow_data();
    void focusGoesBackToTheRememberedWindow();
    void expandingTakesTheFocusCollapsingGivesItBack();
    void reopeningWithinTheDelayKeepsTheNewBalloon();
    void closingWithTheDelay();
    void aCompleteReplyIsAnnounced();
    void theBalloonStepsAsideForAnApplicationModalDialog();

private:
    std::unique_ptr<TavrelCompanion> make();

    std::unique_ptr<ComputerSandbox> m_sandbox;
    std::unique_ptr<Engines> m_engines;
    std::unique_ptr<QTemporaryDir> m_dir;
    std::unique_ptr<Preferences> m_preferences;
    // Works both ways: active, covers and reduced are set by the tests, while prepared and
    // activations record what the companion did.
    std::unique_ptr<ScriptedDesktopPresence> m_desktop;
    std::unique_ptr<ScriptedSessionEvents> m_session;
    TavrelPrivacy m_privacy{TavrelPrivacy::Options{.monitor = false}};
};

void CompanionDialoguePanelTest::init()
{
    m_sandbox = std::make_unique<ComputerSandbox>();
    m_engines = std::make_unique<Engines>();
    m_dir = std::make_unique<QTemporaryDir>();
    m_preferences = std::make_unique<Preferences>(m_dir->filePath(QStringLiteral("preferences.json")));
    // Stored before any companion exists, so make() builds one that is already enabled.
    m_preferences->update({{"companionEnabled", true}, {"companionX", 600}, {"companionY", 100}});
    m_desktop = std::make_unique<ScriptedDesktopPresence>();
    m_desktop->active = {probeWindow, 4242};
    m_session = std::make_unique<ScriptedSessionEvents>();
    // The privacy object is shared by all the tests, and openingWhenHidden() leaves it locked in
    // one of its rows.
    m_privacy.setLocked(false);
}

// Runs after each test, when the local companion is already gone, so nothing still points at the
// desktop being released. The engines are released before the sandbox, the reverse of their
// creation.
void CompanionDialoguePanelTest::cleanup()
{
    m_desktop.reset();
    m_engines.reset();
    m_sandbox.reset();
}

// The preferences, privacy, session and desktop are passed as plain pointers and must outlive the
// companion. Monitoring is left at its default, and here attach() does show an enabled companion.
std::unique_ptr<TavrelCompanion> CompanionDialoguePanelTest::make()
{
    TavrelCompanion::Options options;
    options.preferences = m_preferences.get();
    options.memoryPath = m_dir->filePath(QStringLiteral("memory.json"));
    options.privacy = &m_privacy;
    options.sessionEvents = m_session.get();
    options.desktop = m_desktop.get();
    return std::make_unique<TavrelCompanion>(options);
}

void CompanionDialoguePanelTest::aClickOnThePetOpensTheBalloon()
{
    const auto companion = make();
    companion->show();
    // The click goes through the real mouse handling of the view instead of calling
    // openDialogue(). An x of 74 is half the default size of 148.
    QTest::mouseClick(companion->petView(), Qt::LeftButton, {}, QPoint(74, 120));
    QVERIFY(companion->bubbleShowing());
    QVERIFY(companion->bubble());
    QVERIFY(companion->bubble()->isVisible());
    QVERIFY(!companion->dialogueExpanded());
    QVERIFY(m_desktop->prepared.contains(companion->bubble()));
    QCOMPARE(companion->bubble()->windowTitle(), QStringLiteral("Parler au compagnon"));
    QCOMPARE(companion->pose().kind, CompanionPose::Kind::talk);
    // The window that was active at the moment of opening is remembered, so that closing can
    // return to it.
    QCOMPARE(companion->previousApplication().window, probeWindow);
    // The balloon stands beside the pet at the compact size.
    QCOMPARE(companion->bubble()->size(), QSize(290, 174));
    // stop() drops the balloon immediately, with no fading delay to wait for.
    companion->stop();
    QVERIFY(!companion->bubble());
}

// Pressing through the accessibility interface must lead to the same balloon as a mouse click, for
// people who use assistive tools.
void CompanionDialoguePanelTest::theAccessibilityPressOpensTheBalloon()
{
    const auto companion = make();
    companion->show();
    QAccessibleInterface *pet = QAccessible::queryAccessibleInterface(companion->petView());
    // Both lookups can give null, so they are checked before the action is called.
    QVERIFY(pet && pet->actionInterface());
    pet->actionInterface()->doAction(QAccessibleActionInterface::pressAction());
    QVERIFY(companion->bubble());
    // A second opening only brings the balloon forward.
    CompanionBubblePanel *first = companion->bubble();
    // A different active window would show if the second opening recorded it. The panel and the
    // remembered window must both stay those of the first opening.
    m_desktop->active = {0x999, 4243};
    companion->openDialogue();
    QCOMPARE(companion->bubble(), first);
    QCOMPARE(companion->previousApplication().window, probeWindow);
    companion->stop();
}

void CompanionDialoguePanelTest::openingWhenHidden_data()
{
    QTest::addColumn<QString>("why");
    QTest::newRow("hidden") << "hidden";
    QTest::newRow("privacy lock") << "privacy";
    QTest::newRow("screen lock") << "locked";
    QTest::newRow("full screen") << "fullscreen";
}

// Whatever hides the companion, openDialogue() must answer with a status message and create no
// balloon.
void CompanionDialoguePanelTest::openingWhenHidden()
{
    QFETCH(QString, why);
    const auto companion = make();
    companion->attach(nullptr);
    // Confirms that the companion was showing beforehand, so the cause applied next is what blocks
    // the dialogue.
    QVERIFY(companion->visible());
    if (why == QLatin1String("hidden"))
        companion->hide();
    else if (why == QLatin1String("privacy"))
        m_privacy.setLocked(true);
    else if (why == QLatin1String("locked"))
        m_session->lock();
    else
        m_desktop->covers = true;
    companion->openDialogue();
    QCOMPARE(companion->status(),
             std::optional<QString>(QStringLiteral("Le compagnon est temporairement masqué : vérifiez le plein écran "
                                                   "ou le verrouillage de l’ordinateur.")));
    QVERIFY(!companion->bubbleShowing());
    QVERIFY(!companion->bubble());
    companion->stop();
}

// The rows vary who owned the remembered window, whether the close is animated and whether the
// focus should return. A window of our own process is not activated again, even on request.
void CompanionDialoguePanelTest::focusGoesBackToTheRememberedWindow_data()
{
    QTest::addColumn<qint64>("pid");
    QTest::addColumn<bool>("animated");
    QTest::addColumn<bool>("restore");
    QTest::addColumn<bool>("expected");
    const qint64 own = QCoreApplication::applicationPid();
    QTest::newRow("another application, at once") << qint64(4242) << false << true << true;
    QTest::newRow("another application, after the delay") << qint64(4242) << true << true << true;
    QTest::newRow("not asked") << qint64(4242) << false << false << false;
    QTest::newRow("our own application") << own << false << true << false;
}

void CompanionDialoguePanelTest::focusGoesBackToTheRememberedWindow()
{
    QFETCH(qint64, pid);
    QFETCH(bool, animated);
    QFETCH(bool, restore);
    QFETCH(bool, expected);
    m_desktop->active = {probeWindow, pid};
    const auto companion = make();
    companion->show();
    companion->openDialogue();
    // A QPointer turns null when the panel is destroyed. It lets the test follow the old panel
    // after bubble() has stopped returning it.
    QPointer<CompanionBubblePanel> panel = companion->bubble();
    companion->closeDialogue(restore, animated);
    // The dialogue counts as closed immediately, even when the panel itself lingers for the
    // animation.
    QVERIFY(!companion->bubbleShowing());
    QVERIFY(!companion->bubble());
    QTRY_VERIFY_WITH_TIMEOUT(!panel, 5000);
    // Comparing the whole list also catches a second activation of the same window.
    QCOMPARE(m_desktop->activations, expected ? QList<quint64>{probeWindow} : QList<quint64>{});
    QCOMPARE(companion->pose().kind, CompanionPose::Kind::idle);
    companion->stop();
}

// expandDialogue() is a toggle: the first call grows the balloon from 290 × 174 to 390 × 440 and
// the second shrinks it back. Collapsing is the step that activates the remembered window.
void CompanionDialoguePanelTest::expandingTakesTheFocusCollapsingGivesItBack()
{
    const auto companion = make();
    companion->show();
    companion->openDialogue();
    companion->expandDialogue();
    QVERIFY(companion->dialogueExpanded());
    QCOMPARE(companion->bubble()->size(), QSize(390, 440));
    QVERIFY(m_desktop->activations.isEmpty());
    companion->expandDialogue();
    QVERIFY(!companion->dialogueExpanded());
    QCOMPARE(companion->bubble()->size(), QSize(290, 174));
    QCOMPARE(m_desktop->activations, QList<quint64>{probeWindow});
    // Collapsing keeps the remembered window for the closing.
    QCOMPARE(companion->previousApplication().window, probeWindow);
    companion->stop();
}

// The delayed end of the first closing must not disturb a balloon opened in the meantime.
// Otherwise it could remove the new panel, reset the pose or move the focus away while the user is
// typing.
void CompanionDialoguePanelTest::reopeningWithinTheDelayKeepsTheNewBalloon()
{
    const auto companion = make();
    companion->show();
    companion->openDialogue();
    QPointer<CompanionBubblePanel> old = companion->bubble();
    companion->closeDialogue();
    QVERIFY(old); // still fading out
    // Another active window makes it possible to tell which of the two openings was remembered.
    m_desktop->active = {0x777, 4243};
    companion->openDialogue();
    QPointer<CompanionBubblePanel> reopened = companion->bubble();
    QVERIFY(reopened);
    QVERIFY(reopened != old);
    // Once the old panel is gone its delayed closing has run, so the checks below see any effect
    // it had on the new balloon.
    QTRY_VERIFY_WITH_TIMEOUT(!old, 5000);
    QVERIFY(reopened);
    QVERIFY(m_desktop->activations.isEmpty());
    QCOMPARE(companion->pose().kind, CompanionPose::Kind::talk);
    QCOMPARE(companion->previousApplication().window, quint64(0x777));
    companion->stop();
}

// By default the panel stays visible for a while after closing, and the talking pose lasts until
// it is gone.
void CompanionDialoguePanelTest::closingWithTheDelay()
{
    const auto companion = make();
    companion->show();
    companion->openDialogue();
    QPointer<CompanionBubblePanel> panel = companion->bubble();
    companion->closeDialogue();
    QVERIFY(panel);
    QVERIFY(panel->isVisible());
    QCOMPARE(companion->pose().kind, CompanionPose::Kind::talk);
    QTRY_VERIFY_WITH_TIMEOUT(!panel, 5000);
    QCOMPARE(companion->pose().kind, CompanionPose::Kind::idle);
    // With reduced motion the panel goes at once.
    m_desktop->reduced = true;
    companion->openDialogue();
    panel = companion->bubble();
    companion->closeDialogue();
    // Checked without any wait: with reduced motion the panel must be destroyed within
    // closeDialogue() itself.
    QVERIFY(!panel);
    companion->stop();
}

// The status element carries its text as an accessible name, which is how a screen reader learns
// that the answer is complete.
void CompanionDialoguePanelTest::aCompleteReplyIsAnnounced()
{
    // The local model and its answer are scripted before the companion is built, so the message
    // sent later gets a known reply.
    m_engines->scriptLocalModel(8192);
    m_engines->localModelAnswers(QStringLiteral("Bonjour !"));
    const auto companion = make();
    companion->show();
    companion->openDialogue();
    QWidget *status = companion->bubble()->statusElement();
    // Empty at first, so the text found at the end must come from this exchange.
    QVERIFY(status->accessibleName().isEmpty());
    companion->setDraft(QStringLiteral("Salut"));
    companion->sendDialogue();
    // The reply arrives through the event loop, so the test polls until the companion is no longer
    // busy before reading the last message.
    QTRY_VERIFY_WITH_TIMEOUT(!companion->busy(), 30000);
    QCOMPARE(companion->messages().last().text, QStringLiteral("Bonjour !"));
    QCOMPARE(status->accessibleName(), QStringLiteral("Réponse prête"));
    companion->stop();
}

// An application-modal dialog blocks input to the other windows, so the balloon hides while one is
// open and returns afterwards. That has to hold whichever of the two opens first.
void CompanionDialoguePanelTest::theBalloonStepsAsideForAnApplicationModalDialog()
{
    const auto companion = make();
    companion->show();
    companion->openDialogue();
    QPointer<CompanionBubblePanel> panel = companion->bubble();
    QVERIFY(panel->isVisible());
    QDialog dialog;
    // Set before show(), because Qt ignores a change of modality on a window that is already
    // visible.
    dialog.setWindowModality(Qt::ApplicationModal);
    dialog.show();
    QTRY_VERIFY_WITH_TIMEOUT(!panel->isVisible(), 5000);
    // The dialogue still counts as open: the panel is hidden for the moment, not closed.
    QVERIFY(companion->bubbleShowing());
    dialog.hide();
    QTRY_VERIFY_WITH_TIMEOUT(panel->isVisible(), 5000);
    // A balloon opened while such a dialog is open waits for it too.
    companion->closeDialogue(false, false);
    dialog.show();
    companion->openDialogue();
    // The closing above destroyed the earlier panel, so the pointer has to be taken again.
    panel = companion->bubble();
    QTRY_VERIFY_WITH_TIMEOUT(!panel->isVisible(), 5000);
    dialog.hide();
    QTRY_VERIFY_WITH_TIMEOUT(panel->isVisible(), 5000);
    // A dialog modal to another window only leaves the balloon as it is.
    QWidget window;
    window.show();
    QDialog sheet(&window);
    sheet.setWindowModality(Qt::WindowModal);
    sheet.show();
    // Gives the companion a chance to react to the sheet; without it the next check would pass
    // before anything had been handled.
    QCoreApplication::processEvents();
    QVERIFY(panel->isVisible());
    companion->stop();
}

QTEST_MAIN(CompanionDialoguePanelTest)
#include "CompanionDialoguePanelTest.moc"
