// The companion asking the local model (the loopback llama.cpp server) for
// suggestions, applying them and showing greetings; the balloon's drawing.
#include "tests/agents/AgentsTestSupport.h"

#include "Tavrel/companion/CompanionSuggestion.h"
#include "Tavrel/companion/widgets/CompanionBalloon.h"
#include "Tavrel/companion/widgets/CompanionBubbleShape.h"
#include "Tavrel/companion/widgets/CompanionNotice.h"
#include "Tavrel/companion/widgets/CompanionThinkingDots.h"
#include "Tavrel/companion/widgets/TavrelCompanion.h"
#include "Tavrel/platform/Preferences.h"
#include "Tavrel/platform/ScriptedSessionEvents.h"
#include "Tavrel/platform/widgets/ScriptedDesktopPresence.h"
#include "Tavrel/platform/widgets/StatusItem.h"
#include "Tavrel/services/TavrelPrivacy.h"
#include "Tavrel/shell/TavrelAppearance.h"

#include <QTemporaryDir>
#include <QTest>

// Drives a TavrelCompanion over scripted engines, desktop and session events, and checks what it
// does with the local model's replies. Qt Test runs init() before each test or data row and
// cleanup() after it. In between, a test queues a reply, calls make(), triggers a request or
// applies a suggestion directly, and then reads the companion's routine, notice, gate and status.
// Moments are passed in as arguments, so spacings of minutes are tested without waiting for them.
// The last tests need no companion: they build the balloon, notice and dots widgets themselves and
// check their geometry, levels and pixels.
class CompanionSuggestionsTest : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void init();
    void cleanup();
    void aValidSuggestionIsApplied();
    void aBadReplyLeavesTheRoutine_data();
    void aBadReplyLeavesTheRoutine();
    void aStalledServerEndsSilently();
    void anUnavailableModelIsAskedAMinuteLater();
    void aRequestHeldByTheBalloonIsMadeWhenItCloses();
    void applyTable_data();
    void applyTable();
    void noticeSize_data();
    void noticeSize();
    void balloonRegionIsCardAndTail_data();
    void balloonRegionIsCardAndTail();
    void tailCentres_data();
    void tailCentres();
    void dotLevels();
    void restingDotsAtTheirOpacity();
    void darkAppearanceGivesTheDarkFill();

private:
    // Builds a companion from the fixture's current state, so preferences, the screen list and
    // m_timeout must be set before the call. The companion is given raw pointers into the fixture.
    // Each test holds it in a local, which is destroyed before cleanup() runs.
    std::unique_ptr<TavrelCompanion> make();
    // Past the gate's first spacing.
    static double later() { return TavrelCompanion::now() + 100; }

    std::unique_ptr<Engines> m_engines;
    std::unique_ptr<QTemporaryDir> m_dir;
    std::unique_ptr<Preferences> m_preferences;
    std::unique_ptr<ScriptedDesktopPresence> m_desktop;
    std::unique_ptr<ScriptedSessionEvents> m_session;
    // The one helper object that lives through the whole run. init() unlocks it again instead of
    // rebuilding it.
    TavrelPrivacy m_privacy{TavrelPrivacy::Options{.monitor = false}};
    // In seconds, read by make(). A test that wants a shorter limit changes it first, and init()
    // puts it back to 15.
    double m_timeout = 15;
};

void CompanionSuggestionsTest::init()
{
    m_engines = std::make_unique<Engines>();
    m_engines->scriptLocalModel(4096);
    m_dir = std::make_unique<QTemporaryDir>();
    m_preferences = std::make_unique<Preferences>(m_dir->filePath(QStringLiteral("preferences.json")));
    // The settings file sits in a fresh temporary folder, so the companion has to be enabled again
    // for each test.
    m_preferences->set(QStringLiteral("companionEnabled"), true);
    m_desktop = std::make_unique<ScriptedDesktopPresence>();
    m_session = std::make_unique<ScriptedSessionEvents>();
    m_privacy.setLocked(false);
    m_timeout = 15;
}

void CompanionSuggestionsTest::cleanup()
{
    m_desktop.reset();
    m_engines.reset();
}

std::unique_ptr<TavrelCompanion> CompanionSuggestionsTest::make()
{
    TavrelCompanion::Options options;
    options.preferences = m_preferences.get();
    options.memoryPath = m_dir->filePath(QStringLiteral("memory.json"));
    options.privacy = &m_privacy;
    options.sessionEvents = m_session.get();
    options.desktop = m_desktop.get();
    // An empty pointer in place of a tray item, so these tests don't depend on a tray.
    options.statusItems = [] { return std::unique_ptr<StatusItem>(); };
    options.suggestionTimeout = m_timeout;
    auto companion = std::make_unique<TavrelCompanion>(options);
    companion->attach(nullptr);
    return companion;
}

void CompanionSuggestionsTest::aValidSuggestionIsApplied()
{
    // Queued before the companion exists, so the answer is ready whenever the request arrives.
    m_engines->localModelAnswers(QStringLiteral(R"({"intent":"hop","greeting":"Bonjour."})"));
    const auto companion = make();
    QVERIFY(companion->petPanel()->isVisible());
    companion->requestAutomatic(later());
    // Waits up to 20 s, longer than the 15 s suggestion timeout. A request that timed out would
    // therefore end the wait too, and be caught by the checks below.
    QTRY_VERIFY_WITH_TIMEOUT(!companion->suggestionRunning(), 20'000);
    QCOMPARE(companion->routine().pending, std::optional(CompanionIntent::hop));
    QCOMPARE(companion->notice(), QStringLiteral("Bonjour."));
    QVERIFY(companion->noticePanel() && companion->noticePanel()->isVisible());
    // The gate must be released when the request ends, on success as after a bad reply or a
    // timeout.
    QVERIFY(!companion->gate().inFlight);
    QVERIFY(!companion->status());
    companion->stop();
}

// Three ways to be unusable: well-formed JSON with an intent outside the known ones, a known
// intent without its greeting, and plain text that is no JSON at all.
void CompanionSuggestionsTest::aBadReplyLeavesTheRoutine_data()
{
    QTest::addColumn<QString>("reply");
    QTest::newRow("dance") << QStringLiteral(R"({"intent":"dance","greeting":"Salut"})");
    QTest::newRow("no greeting") << QStringLiteral(R"({"intent":"walk"})");
    QTest::newRow("not JSON") << QStringLiteral("Promenons-nous.");
}

void CompanionSuggestionsTest::aBadReplyLeavesTheRoutine()
{
    QFETCH(QString, reply);
    m_engines->localModelAnswers(reply);
    const auto companion = make();
    companion->requestAutomatic(later());
    QTRY_VERIFY_WITH_TIMEOUT(!companion->suggestionRunning(), 20'000);
    // A bad reply is reported in the status line, whereas a timeout leaves the status empty.
    // Nothing of the reply may be kept: the "dance" row has a usable greeting, yet no notice
    // appears.
    QCOMPARE(companion->status(), std::optional(QStringLiteral("Les animations locales restent disponibles.")));
    QVERIFY(!companion->routine().pending);
    QVERIFY(companion->notice().isEmpty());
    QVERIFY(!companion->noticePanel());
    QVERIFY(!companion->gate().inFlight);
    companion->stop();
}

void CompanionSuggestionsTest::aStalledServerEndsSilently()
{
    m_engines->server.enqueue("POST", QStringLiteral("/v1/chat/completions"), LoopbackHttpServer::Reply::stalled());
    // Half a second, so the companion gives up on the stalled answer quickly. It must be set
    // before make(), which copies it into the options.
    m_timeout = 0.5;
    const auto companion = make();
    // Kept in a variable because the gate is checked against this exact moment. It lies 100 s
    // ahead of the clock, so a 179 s spacing counted from the real time would fall about 100 s
    // short of the bound below.
    const double start = later();
    companion->requestAutomatic(start);
    QVERIFY(companion->suggestionRunning());
    QTRY_VERIFY_WITH_TIMEOUT(!companion->suggestionRunning(), 20'000);
    QVERIFY(!companion->status());
    QVERIFY(!companion->gate().inFlight);
    // The spacing counts from the start of the request.
    QVERIFY(companion->gate().nextAttempt >= start + 179);
    companion->stop();
}

void CompanionSuggestionsTest::anUnavailableModelIsAskedAMinuteLater()
{
    m_engines->availability->setStatus(ModelAvailability::Status::unavailable);
    const auto companion = make();
    // Puts the routine's next action an hour away, so that it can't be what sets the heartbeat
    // measured below.
    companion->routine().nextAction = CompanionRoutine::uptime() + 3600;
    const double start = later();
    companion->requestAutomatic(start);
    QVERIFY(!companion->suggestionRunning());
    QCOMPARE(companion->nextLocalModelCheck(), start + 60);
    // The pet wakes for that time, not before.
    const double asked = TavrelCompanion::now();
    companion->checkPresence();
    const double untilCheck = (start + 60 - asked) * 1000;
    QVERIFY2(companion->heartbeatInterval() <= untilCheck + 1 && companion->heartbeatInterval() > untilCheck - 5000,
             qPrintable(QString::number(companion->heartbeatInterval())));
    m_engines->availability->setStatus(ModelAvailability::Status::available);
    // The model is available again, but the stored check time still holds: one second early,
    // nothing is asked. At exactly start + 60 the request goes out.
    companion->requestAutomatic(start + 59);
    QVERIFY(!companion->suggestionRunning());
    QVERIFY(!companion->status());
    m_engines->localModelAnswers(QStringLiteral(R"({"intent":"rest","greeting":""})"));
    companion->requestAutomatic(start + 60);
    QVERIFY(companion->suggestionRunning());
    QTRY_VERIFY_WITH_TIMEOUT(!companion->suggestionRunning(), 20'000);
    // One request in all, so neither of the two earlier calls reached the server.
    QCOMPARE(m_engines->chatRequests().size(), 1);
    companion->stop();
}

void CompanionSuggestionsTest::aRequestHeldByTheBalloonIsMadeWhenItCloses()
{
    m_engines->localModelAnswers(QStringLiteral(R"({"intent":"rest","greeting":""})"));
    const auto companion = make();
    companion->routine().nextAction = CompanionRoutine::uptime() + 3600;
    companion->openDialogue();
    QVERIFY(companion->bubbleShowing());
    // Due while the balloon is open: nothing is asked, and nothing waits for it.
    companion->gate().nextAttempt = TavrelCompanion::now() - 1;
    companion->checkPresence();
    QCOMPARE(companion->heartbeatInterval(), 0);
    QVERIFY(!companion->suggestionRunning());
    companion->closeDialogue(false, false);
    // Waits for the request to arrive before waiting for it to end. The other way round, the check
    // for no running suggestion could pass before the request had begun.
    QTRY_COMPARE_WITH_TIMEOUT(m_engines->chatRequests().size(), 1, 20'000);
    QTRY_VERIFY_WITH_TIMEOUT(!companion->suggestionRunning(), 20'000);
    companion->stop();
}

void CompanionSuggestionsTest::applyTable_data()
{
    QTest::addColumn<QString>("second");
    QTest::addColumn<double>("after");
    QTest::addColumn<bool>("balloon");
    // The notice expected after the second greeting. Empty means the second one is refused and the
    // first stays.
    QTest::addColumn<QString>("shown");
    const QString long150 = QString(150, QLatin1Char('b'));
    QTest::newRow("blank") << QStringLiteral("  \n\t ") << 2000.0 << false << QString();
    // Cut to the first 100 characters, not refused.
    QTest::newRow("150 characters") << long150 << 2000.0 << false << long150.left(100);
    // The same text is refused even 2000 s later, well past the spacing that the next two rows
    // bracket, at 899 s and 901 s.
    QTest::newRow("a repeat, long after") << QStringLiteral("Bonjour.") << 2000.0 << false << QString();
    QTest::newRow("899 s after") << QStringLiteral("Re-bonjour.") << 899.0 << false << QString();
    QTest::newRow("901 s after") << QStringLiteral("Re-bonjour.") << 901.0 << false << QStringLiteral("Re-bonjour.");
    QTest::newRow("HTML stays text") << QStringLiteral("<b>%@</b>") << 2000.0 << false << QStringLiteral("<b>%@</b>");
    QTest::newRow("balloon open") << QStringLiteral("Re-bonjour.") << 2000.0 << true << QString();
}

void CompanionSuggestionsTest::applyTable()
{
    QFETCH(QString, second);
    QFETCH(double, after);
    QFETCH(bool, balloon);
    QFETCH(QString, shown);
    const auto companion = make();
    const double start = later();
    // The first greeting is the baseline: its text and its time, start, are what a refused second
    // greeting must leave in place.
    companion->apply(CompanionSuggestion{CompanionIntent::wave, QStringLiteral("Bonjour.")}, start);
    QCOMPARE(companion->notice(), QStringLiteral("Bonjour."));
    // This branch doesn't use the row's delay. Opening the balloon also takes down the first
    // greeting's panel, while its text stays published.
    if (balloon) {
        companion->openDialogue();
        QVERIFY(companion->bubbleShowing());
        // The balloon stops automatic decisions: apply is for the request path.
        companion->showNotice(second);
        QCOMPARE(companion->notice(), QStringLiteral("Bonjour."));
        QVERIFY(!companion->noticePanel());
        companion->stop();
        return;
    }
    companion->apply(CompanionSuggestion{CompanionIntent::climb, second}, start + after);
    // The intent is taken even when the greeting that came with it is refused.
    QCOMPARE(companion->routine().pending, std::optional(CompanionIntent::climb));
    if (shown.isEmpty()) {
        QCOMPARE(companion->notice(), QStringLiteral("Bonjour."));
        QCOMPARE(companion->lastNotice(), start);
    } else {
        QCOMPARE(companion->notice(), shown);
        QCOMPARE(companion->lastNoticeText(), shown);
        QCOMPARE(companion->lastNotice(), start + after);
        auto *notice = qobject_cast<CompanionNotice *>(companion->noticePanel());
        QVERIFY(notice);
        QCOMPARE(notice->text(), shown);
    }
    companion->stop();
}

void CompanionSuggestionsTest::noticeSize_data()
{
    QTest::addColumn<int>("screenWidth");
    QTest::addColumn<QSize>("expected");
    // The width is the screen's less 16, up to 280: 200 gives 184, 296 gives exactly 280, and 1400
    // stays at 280.
    QTest::newRow("200 points wide") << 200 << QSize(184, 92);
    QTest::newRow("296 points wide") << 296 << QSize(280, 92);
    QTest::newRow("1400 points wide") << 1400 << QSize(280, 92);
}

void CompanionSuggestionsTest::noticeSize()
{
    QFETCH(int, screenWidth);
    QFETCH(QSize, expected);
    m_desktop->screenList = {{QStringLiteral("A"), QRect(0, 0, screenWidth, 900), QRect(0, 0, screenWidth, 900)}};
    m_preferences->set(QStringLiteral("companionSize"), 96);
    const auto companion = make();
    companion->showNotice(QStringLiteral("Bonjour."));
    QVERIFY(companion->noticePanel());
    QCOMPARE(companion->noticePanel()->size(), expected);
    QCOMPARE(companion->noticePanel()->windowFlags() & Qt::WindowTransparentForInput, Qt::WindowTransparentForInput);
    // Where no compositor runs the window is its card and tail.
    auto *notice = qobject_cast<CompanionNotice *>(companion->noticePanel());
    QVERIFY(notice);
    QCOMPARE(m_desktop->shapes.value(notice), notice->shape());
    // Only one row sits through the notice's 9 s, which keeps the others quick.
    if (screenWidth == 1400) {
        // Gone 9 s later; the text stays published.
        QTRY_VERIFY_WITH_TIMEOUT(!companion->noticePanel(), 20'000);
        QCOMPARE(companion->notice(), QStringLiteral("Bonjour."));
    }
    companion->stop();
}

void CompanionSuggestionsTest::balloonRegionIsCardAndTail_data()
{
    QTest::addColumn<CompanionTailEdge>("edge");
    QTest::newRow("tail at the bottom") << CompanionTailEdge::bottom;
    QTest::newRow("tail on the left") << CompanionTailEdge::left;
    QTest::newRow("tail on the right") << CompanionTailEdge::right;
}

void CompanionSuggestionsTest::balloonRegionIsCardAndTail()
{
    QFETCH(CompanionTailEdge, edge);
    CompanionBalloon balloon;
    balloon.resize(280, 120);
    balloon.setTail(edge, 0.5);
    const QRegion region = balloon.region();
    const QRectF card = balloon.card();
    QVERIFY(region.contains(card.center().toPoint()));
    // Past the rounded corner, in the margin and in the shadow: not drawn.
    QVERIFY(!region.contains(card.topLeft().toPoint() + QPoint(2, 2)));
    QVERIFY(!region.contains(QPoint(1, 1)));
    // As far below the card as a bottom tail's centre, but near the right end, while an anchor of
    // 0.5 puts that tail in the middle.
    QVERIFY(!region.contains(QPoint(int(card.right()) - 40, int(card.bottom()) + 4)));
    // The tail, outside the card, is.
    const QPointF tail = card.topLeft() + CompanionBubbleShape::tailCentre(edge, 0.5, card.size());
    QVERIFY(!card.contains(tail));
    QVERIFY(region.contains(tail.toPoint()));
    // The window's shape is the region less its outermost pixels.
    const QRegion shape = balloon.shape();
    // Nothing is left over, so the shape lies wholly inside the region.
    QVERIFY(shape.subtracted(region).isEmpty());
    QVERIFY(shape.contains(card.center().toPoint()));
    // The middle of the top edge, away from corners and tails: drawn, but trimmed from the
    // window's shape.
    QVERIFY(region.contains(QPoint(int(card.center().x()), int(card.top()))));
    QVERIFY(!shape.contains(QPoint(int(card.center().x()), int(card.top()))));
}

void CompanionSuggestionsTest::tailCentres_data()
{
    QTest::addColumn<CompanionTailEdge>("edge");
    QTest::addColumn<double>("anchor");
    QTest::addColumn<QSizeF>("card");
    QTest::addColumn<QPointF>("centre");
    // Along the bottom the centre is anchor times width, 0.5 × 200 = 100, and 4 below the card, 60
    // + 4 = 64.
    QTest::newRow("bottom, centred") << CompanionTailEdge::bottom << 0.5 << QSizeF(200, 60) << QPointF(100, 64);
    // 0.01 × 200 = 2 is raised to 20, the least distance from a corner. Likewise 0.99 gives 198,
    // lowered to 200 - 20 = 180.
    QTest::newRow("bottom, near the left corner")
        << CompanionTailEdge::bottom << 0.01 << QSizeF(200, 60) << QPointF(20, 64);
    QTest::newRow("bottom, near the right corner")
        << CompanionTailEdge::bottom << 0.99 << QSizeF(200, 60) << QPointF(180, 64);
    // On a card 30 wide the two limits cross, 20 from the left against 30 - 20 = 10, and the
    // second one wins.
    QTest::newRow("bottom, a narrow card") << CompanionTailEdge::bottom << 0.5 << QSizeF(30, 60) << QPointF(10, 64);
    // On the sides the anchor counts upwards: 0.25 × 100 is 25 from the bottom, so 75 from the
    // top. The centre lies 4 outside the card, at -4 on the left or 200 + 4 = 204 on the right.
    QTest::newRow("left, anchor from the bottom")
        << CompanionTailEdge::left << 0.25 << QSizeF(200, 100) << QPointF(-4, 75);
    QTest::newRow("right, clamped at the top")
        << CompanionTailEdge::right << 1.0 << QSizeF(200, 100) << QPointF(204, 20);
}

void CompanionSuggestionsTest::tailCentres()
{
    QFETCH(CompanionTailEdge, edge);
    QFETCH(double, anchor);
    QFETCH(QSizeF, card);
    QFETCH(QPointF, centre);
    QCOMPARE(CompanionBubbleShape::tailCentre(edge, anchor, card), centre);
}

void CompanionSuggestionsTest::dotLevels()
{
    // Level 1 a quarter cycle (0.2625 s) past a cycle's start, for dot 0;
    // each next dot 0.14 s behind.
    QVERIFY(qAbs(CompanionThinkingDots::level(1.05 * 10 + 0.2625, 0, false) - 1) < 1e-9);
    QVERIFY(qAbs(CompanionThinkingDots::level(1.05 * 10 + 0.2625 + 0.14, 1, false) - 1) < 1e-9);
    // Half a cycle after the peak. QCOMPARE has no tolerance around zero, so the level must be
    // exactly 0 there.
    QCOMPARE(CompanionThinkingDots::level(1.05 * 10 + 0.2625 + 0.525, 0, false), 0.0);
    // The same instant as the first peak, but with the still flag set: the level stays at 0
    // whatever the time.
    QCOMPARE(CompanionThinkingDots::level(1.05 * 10 + 0.2625, 0, true), 0.0);
    CompanionThinkingDots paused(true);
    QVERIFY(paused.still());
    QCOMPARE(paused.accessibleName(), QStringLiteral("Réponse en cours"));
}

void CompanionSuggestionsTest::restingDotsAtTheirOpacity()
{
    CompanionThinkingDots dots(true);
    QPalette palette = dots.palette();
    palette.setColor(QPalette::WindowText, Qt::black);
    dots.setPalette(palette);
    dots.resize(dots.sizeHint());
    QImage picture(dots.size(), QImage::Format_ARGB32_Premultiplied);
    // A new QImage holds undefined pixels, and the alpha read below has to come from the dots
    // alone.
    picture.fill(Qt::transparent);
    // Empty flags leave out the window background that render() draws by default, which would
    // otherwise add to the alpha.
    dots.render(&picture, QPoint(), QRegion(), QWidget::RenderFlags());
    // Each dot's centre, at rest: 0.45 of the dots' colour.
    for (int index = 0; index < 3; ++index) {
        const int alpha = qAlpha(picture.pixel(index * 11 + 3, 10));
        // 0.45 × 255 = 114.75 rounds to 115, so an alpha from 113 to 117 passes.
        QVERIFY2(qAbs(alpha - qRound(0.45 * 255)) <= 2, qPrintable(QString::number(alpha)));
    }
}

void CompanionSuggestionsTest::darkAppearanceGivesTheDarkFill()
{
    TavrelAppearance &appearance = TavrelAppearance::shared();
    // With a light fallback, a dark notice can only come from the explicit choice.
    appearance.setFallbackScheme(TavrelColorScheme::light);
    appearance.setChoice(TavrelAppearanceChoice::dark);
    CompanionNotice notice(QStringLiteral("Bonsoir."));
    QVERIFY(notice.dark());
    notice.resize(280, 92);
    const QImage picture = notice.grab().toImage();
    const QPoint inside = notice.card().topLeft().toPoint() + QPoint(40, 6);
    // QColor::rgb() reports full opacity, so this compares only the red, green and blue parts.
    QCOMPARE(picture.pixelColor(inside).rgb(), CompanionBalloon::colours(true).fill.rgb());
    // The balloon follows a change at once.
    appearance.setChoice(TavrelAppearanceChoice::light);
    QVERIFY(!notice.dark());
    QCOMPARE(notice.grab().toImage().pixelColor(inside).rgb(), CompanionBalloon::colours(false).fill.rgb());
    // The appearance is shared by the whole process, so the choice goes back to following the
    // system for whatever runs next.
    appearance.setChoice(TavrelAppearanceChoice::system);
}

QTEST_MAIN(CompanionSuggestionsTest)
#include "CompanionSuggestionsTest.moc"
