/*
 * Drives the composer through the store of an open pane and checks what its widgets then show,
 * from button states and texts down to drawn pixels. A test first prepares connections and
 * conversations, then opens the world on them, and only after that fetches the composer and
 * changes the store or types into the field. Widget states are largely awaited with the QTRY
 * macros, because the composer catches up on the event loop, while drafts and store contents are
 * compared at once. Appearance and interface language are shared by the process and outlive a
 * world, so they are put back separately.
 */
#include "PaneFixture.h"
#include "tests/support/CaretBlinks.h"
#include "Tavrel/library/TavrelDocument.h"
#include "Tavrel/platform/AppLanguage.h"
#include "Tavrel/platform/Localization.h"
#include "Tavrel/pane/widgets/ComposerTextEdit.h"
#include "Tavrel/pane/widgets/ComposerView.h"
#include "Tavrel/pane/widgets/PaneCanvas.h"
#include "Tavrel/pane/widgets/PaneSpinner.h"
#include "Tavrel/pane/widgets/PaneSymbols.h"
#include "Tavrel/routing/widgets/ComposerModelControls.h"

#include "Tavrel/shell/TavrelAppearance.h"
#include "Tavrel/shell/TavrelAppearanceChoice.h"
#include "Tavrel/shell/TavrelPalette.h"

#include <QLabel>
#include <QTest>
#include <QToolButton>

#include <cmath>

namespace {

// Gives the two rows on either side of the attachment limit: with 9 documents one more can be
// attached, with 10 none.
Conversation withDocuments(int count)
{
    Conversation conversation = StoreFixture::conversation(QStringLiteral("Docs"));
    QList<TavrelDocument> documents;
    for (int i = 0; i < count; ++i) {
        documents.append(TavrelDocument(QStringLiteral("note-%1.txt").arg(i), QStringLiteral("texte")));
    }
    conversation.documents = documents;
    conversation.engine = QStringLiteral("gpt");
    return conversation;
}

// An empty `minutes` makes a window of no stated length, which the quota row is expected to leave
// out. `resetsAt` is in seconds since the epoch.
QuotaSnapshot::Window window(std::optional<qint64> minutes, qint64 remaining, std::optional<double> resetsAt = {})
{
    QuotaSnapshot::Window w;
    w.minutes = minutes;
    w.remaining = remaining;
    w.resetsAt = resetsAt;
    return w;
}

// The widgets from `widget` up to the pane that holds it that are asked to
// lay themselves out again.
class LayoutRequests : public QObject {
public:
    // Watches a chain of parents, not a subtree: the widget itself, each parent above it, and the
    // DetailPane as the last one. Qt drops the filters by itself when this object is destroyed.
    explicit LayoutRequests(QWidget *widget)
    {
        for (QWidget *each = widget; each; each = each->parentWidget()) {
            each->installEventFilter(this);
            if (each->inherits("DetailPane"))
                break;
        }
    }
    QStringList seen;

protected:
    // Only records: returning false lets the event go on to its widget, so the layout under test
    // runs as it would unwatched.
    bool eventFilter(QObject *watched, QEvent *event) override
    {
        // Keeps the object name, or the class name when there is none, so that a failed comparison
        // tells which widget was laid out.
        if (event->type() == QEvent::LayoutRequest)
            seen.append(watched->objectName().isEmpty() ? QString::fromLatin1(watched->metaObject()->className())
                                                        : watched->objectName());
        return false;
    }
};

} // namespace

// Makes the element type of the `windows` column known to Qt's meta-type system. The macro has to
// stand outside any namespace.
Q_DECLARE_METATYPE(QuotaSnapshot::Window)

class PaneComposerTest : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void init();
    void cleanup();

    void sendAndAttachFollowTheStore_data();
    void sendAndAttachFollowTheStore();
    void returnSendsOnlyWhatCanBeSent();
    void stopButtonWhileAnswering();
    void progressTakesTheDurationsPlace();
    void disabledSendLooksDisabled_data();
    void disabledSendLooksDisabled();
    void engineLabel_data();
    void engineLabel();
    void quotaTexts_data();
    void quotaTexts();
    void durationHasOneFormat_data();
    void durationHasOneFormat();
    void rowsFollowTheSelection();
    void fieldGrowsToSevenLines();
    void capsuleIsDrawnAtItsSizeAndScheme();
    void caretBlinkRepaintsTheCaretOnly();

private:
    // Looked up at each call from the pane's composer slot, so tests call it once the world is
    // open.
    ComposerView *composer() const { return m_world->piece<ComposerView>(DetailPane::Slot::composer); }
    // A conversation with an engine that answers, selected, its last
    // answer's duration known.
    AssistantStore &answeredIn(Conversation &conversation, double elapsed);
    // Lives for one test function or one data row: init builds it and cleanup drops it, so rows
    // share no store.
    std::unique_ptr<PaneWorld> m_world;
};

// Overwrites the caller's conversation with the one it opens, because the caller needs that id to
// mark the answer as running. The connection is made before the world opens.
AssistantStore &PaneComposerTest::answeredIn(Conversation &conversation, double elapsed)
{
    m_world->files.connect(QStringLiteral("gpt"));
    conversation = StoreFixture::conversation(QStringLiteral("Essai"));
    conversation.engine = QStringLiteral("gpt");
    AssistantStore &store = m_world->open({conversation});
    store.select(conversation.id);
    store.setElapsed(elapsed);
    return store;
}

void PaneComposerTest::init()
{
    m_world = std::make_unique<PaneWorld>();
}

void PaneComposerTest::cleanup()
{
    m_world.reset();
    // Removed here and not in the test that sets it, since a failed check returns from the test
    // early and would leave the language to the tests after it.
    Preferences::standard().remove(QStringLiteral("interfaceLanguage"));
}

// The row name is repeated as the `situation` value, and the test compares that value as text to
// build its state. A renamed situation has to change in both places, or the row quietly tests the
// plain ready state.
void PaneComposerTest::sendAndAttachFollowTheStore_data()
{
    QTest::addColumn<QString>("situation");
    QTest::addColumn<bool>("sendEnabled");
    QTest::addColumn<bool>("attachEnabled");
    QTest::addColumn<bool>("progress");

    QTest::newRow("ready") << "ready" << true << true << false;
    // Without a selection only sending is blocked; attaching stays possible.
    QTest::newRow("nothing selected") << "nothing selected" << false << true << false;
    QTest::newRow("blank draft") << "blank draft" << false << true << false;
    QTest::newRow("engine not connected") << "engine not connected" << false << true << false;
    QTest::newRow("auto without engine") << "auto without engine" << false << true << false;
    QTest::newRow("auto with an engine") << "auto with an engine" << true << true << false;
    QTest::newRow("in the trash") << "in the trash" << false << true << false;
    // The only row with progress shown: an import counts as work under way although no answer is
    // running.
    QTest::newRow("import running") << "import running" << false << true << true;
    QTest::newRow("nine documents") << "nine documents" << true << true << false;
    // The limit blocks attaching alone; the conversation can still be sent.
    QTest::newRow("ten documents") << "ten documents" << true << false << false;
}

void PaneComposerTest::sendAndAttachFollowTheStore()
{
    QFETCH(QString, situation);
    QFETCH(bool, sendEnabled);
    QFETCH(bool, attachEnabled);
    QFETCH(bool, progress);

    // Automatic choice finds no engine only if both sources are gone: gpt is left unconnected and
    // the local model is marked not eligible. With the local model available, the row could still
    // send.
    if (situation == QLatin1String("auto without engine"))
        m_world->files.availability.setStatus(ModelAvailability::Status::notEligible);
    else
        m_world->files.connect(QStringLiteral("gpt"));
    Conversation conversation = situation == QLatin1String("nine documents")  ? withDocuments(9)
                                : situation == QLatin1String("ten documents") ? withDocuments(10)
                                                                              : StoreFixture::conversation("Essai");
    // Claude is never connected in this test, while gpt is, so choosing claude gives a selected
    // engine that cannot answer.
    conversation.engine =
        situation == QLatin1String("engine not connected") ? QStringLiteral("claude") : QStringLiteral("gpt");
    if (situation.startsWith(QLatin1String("auto")))
        conversation.automaticEngine = true;
    if (situation == QLatin1String("in the trash"))
        conversation.trashedAt = 1000;
    // The engine, the trash date and the documents belong to the conversation handed over here, so
    // they are set above this line; what follows goes through the store.
    AssistantStore &store = m_world->open({conversation});
    store.select(conversation.id);
    store.setEngine(*conversation.engine);
    // The blank draft is made of spaces, a newline and a tab, so a check for an empty string alone
    // would let it through and fail the row.
    store.setDraft(situation == QLatin1String("blank draft") ? QStringLiteral("  \n\t ") : QStringLiteral("Bonjour"));
    if (situation == QLatin1String("nothing selected"))
        store.setSelectedID(std::nullopt);
    if (situation == QLatin1String("import running"))
        store.beginImport();

    // The composer follows the store's changes before its next paint.
    ComposerView *view = composer();
    QVERIFY(view);
    QTRY_COMPARE(view->sendButton()->isEnabled(), sendEnabled);
    // Expected in every row, the import included: progress alone does not turn the button into a
    // stop button.
    QTRY_COMPARE(view->sendSymbol(), QStringLiteral("arrow.up"));
    QTRY_COMPARE(view->sendButton()->toolTip(), QStringLiteral("Envoyer"));
    QTRY_COMPARE(view->attachButton()->isEnabled(), attachEnabled);
    // isVisibleTo asks whether the spinner is hidden within the composer, whatever the state of
    // the window around it.
    QTRY_COMPARE(view->progress()->isVisibleTo(view), progress);
    if (situation == QLatin1String("import running"))
        store.endImport();
}

void PaneComposerTest::returnSendsOnlyWhatCanBeSent()
{
    // A blank draft and no selection: Return changes nothing.
    m_world->files.connect(QStringLiteral("gpt"));
    Conversation conversation = StoreFixture::conversation(QStringLiteral("Essai"));
    conversation.engine = QStringLiteral("gpt");
    AssistantStore &store = m_world->open({conversation});
    store.select(conversation.id);
    ComposerView *view = composer();
    view->field()->setFocus();
    QTest::keyClicks(view->field(), QStringLiteral("   "));
    // The spaces reach the store untrimmed, so it is the blank check, not an empty draft, that
    // holds Return back below.
    QCOMPARE(store.draft(), QStringLiteral("   "));
    QTest::keyClick(view->field(), Qt::Key_Return);
    QVERIFY(store.runningIDs().isEmpty());
    QCOMPARE(store.messages().size(), 0);

    // Shift+Return is a new line in the draft, not a send.
    store.setDraft(QString());
    // The draft was emptied first; the three spaces typed above would otherwise stand before "un".
    QTest::keyClicks(view->field(), QStringLiteral("un"));
    QTest::keyClick(view->field(), Qt::Key_Return, Qt::ShiftModifier);
    QTest::keyClicks(view->field(), QStringLiteral("deux"));
    QCOMPARE(store.draft(), QStringLiteral("un\ndeux"));
    QCOMPARE(store.messages().size(), 0);
}

void PaneComposerTest::stopButtonWhileAnswering()
{
    Conversation conversation;
    AssistantStore &store = answeredIn(conversation, 3.2);
    ComposerView *view = composer();
    // Waits for the duration to be there, so that its absence further down is a change and not the
    // starting state.
    QTRY_VERIFY(view->durationLabel()->isVisibleTo(view));

    // Only the id is put in the running set. No request is made, and the "answer" lasts exactly
    // until the id is taken out again.
    store.insertRunningID(conversation.id);
    QVERIFY(store.busy());
    QTRY_COMPARE(view->sendSymbol(), QStringLiteral("stop.fill"));
    QTRY_COMPARE(view->sendButton()->toolTip(), QStringLiteral("Interrompre"));
    // Enabled whatever canSend says: the draft is empty.
    QTRY_VERIFY(view->sendButton()->isEnabled());
    QTRY_VERIFY(!view->attachButton()->isEnabled());
    QTRY_VERIFY(view->progress()->isVisibleTo(view));
    QTRY_VERIFY(!view->durationLabel()->isVisibleTo(view));
    // The row is found by its object name, which has to stay in step with the widget's; the
    // composer offers no accessor used here for it.
    QTRY_VERIFY(!view->modelControls()->findChild<QWidget *>(QStringLiteral("composerModelRow"))->isEnabled());

    // The answer ends (stopping a real one is the answer test's).
    store.removeRunningID(conversation.id);
    QTRY_COMPARE(view->sendSymbol(), QStringLiteral("arrow.up"));
    // With the answer over, the usual rule applies again, and the draft is still empty.
    QTRY_VERIFY(!view->sendButton()->isEnabled());
}

namespace {

// Relative luminance as WCAG defines it: each sRGB channel is made linear, then weighted. Black
// gives 0 and white 1, while a grey of 0.5 gives only about 0.21, closer to what the eye sees than
// the plain channel value.
double luminance(const QColor &color)
{
    const auto channel = [](double c) { return c <= 0.03928 ? c / 12.92 : std::pow((c + 0.055) / 1.055, 2.4); };
    return 0.2126 * channel(color.redF()) + 0.7152 * channel(color.greenF()) + 0.0722 * channel(color.blueF());
}

// WCAG contrast ratio, the same whichever colour comes first. Equal colours give 1; black on white
// gives 1.05 / 0.05 = 21.
double contrast(const QColor &a, const QColor &b)
{
    const double la = luminance(a);
    const double lb = luminance(b);
    return (std::max(la, lb) + 0.05) / (std::min(la, lb) + 0.05);
}

// Lays a partly transparent pixel on an opaque ground and returns an opaque colour: black at alpha
// 0.25 on white gives 0.75 in each channel. Without it, the contrast would be computed from a
// colour that is never seen on the window.
QColor over(const QColor &top, const QColor &bottom)
{
    const double a = top.alphaF();
    return QColor::fromRgbF(float(top.redF() * a + bottom.redF() * (1 - a)),
                            float(top.greenF() * a + bottom.greenF() * (1 - a)),
                            float(top.blueF() * a + bottom.blueF() * (1 - a)));
}

// The disc's colour and the glyph's ink farthest from it, laid on `ground`.
std::pair<QColor, QColor> discAndInk(QWidget *button, const QColor &ground)
{
    // The offsets below count image pixels, which are the widget's own pixels at a device pixel
    // ratio of 1.
    const QImage image = button->grab().toImage();
    // Four pixels in from the left at mid-height: inside the disc and clear of the glyph in the
    // middle.
    const QColor disc = over(image.pixelColor(4, image.height() / 2), ground);
    QColor ink = disc;
    // Searches the 15 by 15 pixels around the centre, from -7 to +7 each way, where the glyph
    // stands.
    for (int y = image.height() / 2 - 7; y <= image.height() / 2 + 7; ++y)
        for (int x = image.width() / 2 - 7; x <= image.width() / 2 + 7; ++x) {
            const QColor seen = over(image.pixelColor(x, y), ground);
            // Antialiased edges blend into the disc, so the pixel of highest contrast is the
            // nearest to the full ink. If no glyph were drawn, the ink would stay equal to the
            // disc, with a contrast of 1.
            if (contrast(seen, disc) > contrast(ink, disc))
                ink = seen;
        }
    return {disc, ink};
}

} // namespace

// Disabled, the send button is a grey disc with a readable grey arrow, in
// either palette; enabled, the accent with a white arrow.
void PaneComposerTest::disabledSendLooksDisabled_data()
{
    // `choice` is what the appearance is set to and `scheme` the palette the ground colour is read
    // from; a row must name the same look in both. Both travel as ints and are cast back in the
    // test.
    QTest::addColumn<int>("choice");
    QTest::addColumn<int>("scheme");
    QTest::newRow("light") << int(TavrelAppearanceChoice::light) << int(TavrelColorScheme::light);
    QTest::newRow("dark") << int(TavrelAppearanceChoice::dark) << int(TavrelColorScheme::dark);
}

void PaneComposerTest::disabledSendLooksDisabled()
{
    QFETCH(int, choice);
    QFETCH(int, scheme);
    // Set before the world opens, so the pane is built in this appearance.
    TavrelAppearance::shared().setChoice(TavrelAppearanceChoice(TavrelAppearanceChoice::Case(choice)));
    m_world->files.connect(QStringLiteral("gpt"));
    Conversation conversation = StoreFixture::conversation(QStringLiteral("Essai"));
    conversation.engine = QStringLiteral("gpt");
    AssistantStore &store = m_world->open({conversation});
    store.select(conversation.id);
    ComposerView *view = composer();
    const QColor ground = TavrelPalette::window(TavrelColorScheme(scheme));

    store.setDraft(QStringLiteral("Bonjour"));
    // The wait matters for the pixels: a grab taken before the composer has followed the draft
    // would show the button's former state.
    QTRY_VERIFY(view->sendButton()->isEnabled());
    const auto [enabledDisc, enabledInk] = discAndInk(view->sendButton(), ground);
    QCOMPARE(enabledDisc.rgb(), TavrelPalette::accent().rgb());

    // Only the draft changes between the two grabs; conversation, engine and palette stay, so any
    // difference comes from the disabled state.
    store.setDraft(QString());
    QTRY_VERIFY(!view->sendButton()->isEnabled());
    const auto [disc, ink] = discAndInk(view->sendButton(), ground);
    // Grey, not the accent, and set apart from the window.
    QVERIFY2(disc.hsvSaturation() < 30, qPrintable(disc.name()));
    // A ratio of 1 would make the disc vanish into the window; 1.3 asks only that its shape can be
    // told apart.
    QVERIFY2(contrast(disc, ground) >= 1.3, qPrintable(disc.name()));
    // The arrow stays readable on it, and is not the enabled white.
    QVERIFY2(contrast(ink, disc) >= 3, qPrintable(ink.name() + QLatin1Char(' ') + disc.name()));
    QVERIFY(ink.rgb() != enabledInk.rgb());
    // Given back because the choice is held by a shared object, not by the world that cleanup
    // drops.
    TavrelAppearance::shared().setChoice(TavrelAppearanceChoice::system);
}

void PaneComposerTest::engineLabel_data()
{
    QTest::addColumn<bool>("automatic");
    QTest::addColumn<QString>("engine");
    QTest::addColumn<QString>("label");

    // Gpt is not connected in this test, so the label names the engine whether or not it can
    // answer; only the dot tells that.
    QTest::newRow("auto gpt") << true << "gpt"
                              << "Auto · GPT";
    // An unknown engine keeps its raw name behind "Auto", whereas the same name chosen by hand, in
    // the last row, falls back to "Orchestrateur".
    QTest::newRow("auto unknown") << true << "mystère"
                                  << "Auto · mystère";
    QTest::newRow("local") << false << "apple"
                           << "Sur cet ordinateur";
    QTest::newRow("claude") << false << "claude"
                            << "Claude";
    QTest::newRow("unknown") << false << "mystère"
                             << "Orchestrateur";
}

void PaneComposerTest::engineLabel()
{
    QFETCH(bool, automatic);
    QFETCH(QString, engine);
    QFETCH(QString, label);
    m_world->files.connect(QStringLiteral("claude"));
    Conversation conversation = StoreFixture::conversation(QStringLiteral("Essai"));
    conversation.automaticEngine = automatic;
    AssistantStore &store = m_world->open({conversation});
    store.select(conversation.id);
    store.setEngine(engine);
    ComposerView *view = composer();
    QTRY_COMPARE(view->engineLabel()->text(), label);
    // The label can carry an engine name it does not know, so it must not be read as rich text.
    QCOMPARE(view->engineLabel()->textFormat(), Qt::PlainText);
    // The dot: green for an engine that answers (the local model is available here).
    QTRY_COMPARE(view->connected(), engine == QLatin1String("apple") || engine == QLatin1String("claude"));
}

void PaneComposerTest::quotaTexts_data()
{
    QTest::addColumn<bool>("codexConnected");
    QTest::addColumn<QList<QuotaSnapshot::Window>>("windows");
    QTest::addColumn<bool>("unlimitedCredits");
    QTest::addColumn<QStringList>("texts");
    QTest::addColumn<QStringList>("toolTips");

    const double reset = 1767268800; // 2026-01-01 12:00 UTC
    // Built with the application's own locale and the machine's local time, so the expected
    // tooltip holds in any time zone.
    const QString resetText = AppLanguage::locale().toString(QDateTime::fromSecsSinceEpoch(qint64(reset)).toLocalTime(),
                                                             QLocale::ShortFormat);
    // A window of 60 minutes gets no text, so the credits stand alone.
    QTest::newRow("60 minutes only") << true << QList<QuotaSnapshot::Window>{window(60, 80)} << true
                                     << QStringList{"Crédits illimités"} << QStringList{""};
    // 300 minutes are 5 hours, hence "5 h"; the 10080 of the next row are 7 × 24 × 60, a week,
    // hence "Hebdo".
    QTest::newRow("300 minutes") << true << QList<QuotaSnapshot::Window>{window(300, 42)} << false
                                 << QStringList{"5 h · 42 % restant"} << QStringList{""};
    QTest::newRow("10080 minutes with reset") << true << QList<QuotaSnapshot::Window>{window(10080, 7, reset)} << false
                                              << QStringList{"Hebdo · 7 % restant"} << QStringList{resetText};
    // 1e300 seconds fit no qint64, and converting such a double is undefined in C++. The window
    // must keep its text and lose only its tooltip; the next row asks the same for a date far in
    // the past.
    QTest::newRow("reset beyond the calendar") << true << QList<QuotaSnapshot::Window>{window(10080, 7, 1e300)} << false
                                               << QStringList{"Hebdo · 7 % restant"} << QStringList{""};
    QTest::newRow("reset before the calendar") << true << QList<QuotaSnapshot::Window>{window(300, 42, -1e300)} << false
                                               << QStringList{"5 h · 42 % restant"} << QStringList{""};
    // Four windows and the credits give three texts: the 60-minute window and the one without a
    // length are dropped, and the credits come first.
    QTest::newRow("all three in order")
        << true << QList<QuotaSnapshot::Window>{window(10080, 70), window(60, 1), window(300, 30), window({}, 5)}
        << true << QStringList{"Crédits illimités", "Hebdo · 70 % restant", "5 h · 30 % restant"}
        << QStringList{"", "", ""};
    // Without the connection nothing is shown, even though the snapshot holds both a window and
    // unlimited credits.
    QTest::newRow("codex not connected") << false << QList<QuotaSnapshot::Window>{window(300, 42)} << true
                                         << QStringList{} << QStringList{};
}

void PaneComposerTest::quotaTexts()
{
    QFETCH(bool, codexConnected);
    QFETCH(QList<QuotaSnapshot::Window>, windows);
    QFETCH(bool, unlimitedCredits);
    QFETCH(QStringList, texts);
    QFETCH(QStringList, toolTips);
    if (codexConnected)
        m_world->files.connect(QStringLiteral("codex"));
    Conversation conversation = StoreFixture::conversation(QStringLiteral("Essai"));
    // The conversation runs on the local model: the quota texts depend on the codex connection,
    // not on the selected engine.
    conversation.engine = QStringLiteral("apple");
    AssistantStore &store = m_world->open({conversation});
    store.setCodexConnected(codexConnected);
    QuotaSnapshot snapshot;
    snapshot.windows = windows;
    // Without unlimited credits the snapshot's credits are left as constructed, not filled with
    // false values.
    if (unlimitedCredits) {
        QuotaSnapshot::Credits credits;
        credits.hasCredits = true;
        credits.unlimited = true;
        snapshot.credits = credits;
    }
    store.setQuota(snapshot);

    // Fetches the labels anew at each call, because QTRY_COMPARE repeats it until the texts match
    // and the composer may have changed its labels in between.
    const auto shown = [this] {
        QStringList texts;
        for (QLabel *label : composer()->quotaLabels())
            texts.append(label->text());
        return texts;
    };
    QTRY_COMPARE(shown(), texts);
    QStringList tips;
    for (QLabel *label : composer()->quotaLabels()) {
        QCOMPARE(label->textFormat(), Qt::PlainText);
        tips.append(label->toolTip());
    }
    // Compared after the texts have settled; the tips follow the order of the labels, so each one
    // is matched to its text.
    QCOMPARE(tips, toolTips);
}

void PaneComposerTest::progressTakesTheDurationsPlace()
{
    Conversation conversation;
    AssistantStore &store = answeredIn(conversation, 12.3);
    ComposerView *view = composer();
    QTRY_VERIFY(view->durationLabel()->isVisible());
    // Delivers the layout requests still pending, so that the places measured below are final and
    // none of these requests is counted later by the watcher.
    QCoreApplication::sendPostedEvents();
    auto *line = view->findChild<QWidget *>(QStringLiteral("statusLine"));
    QVERIFY(line);
    // A widget's rectangle in the status line's coordinates, so places can be compared even for
    // widgets with different parents. mapTo requires the line to be an ancestor of the widget.
    const auto placeOf = [line](const QWidget *widget) { return QRect(widget->mapTo(line, QPoint()), widget->size()); };
    const QRect duration = placeOf(view->durationLabel());
    const QRect lineShown = line->geometry();
    const QRect engine = placeOf(view->engineLabel());

    // An answer starts: the spinner stands where the duration ended, and
    // nothing else of the line, nor any layout of the pane around it, is
    // laid out again.
    const LayoutRequests requests(line);
    store.insertRunningID(conversation.id);
    QTRY_VERIFY(view->progress()->isVisible());
    // Layout requests are posted events. Without this delivery the list below could be empty only
    // because they had not arrived yet.
    QCoreApplication::sendPostedEvents();
    QVERIFY(!view->durationLabel()->isVisible());
    // Joined into one string so that a failure prints the names of the widgets that were laid out.
    QCOMPARE(requests.seen.join(QStringLiteral(", ")), QString());
    const QRect spinner = placeOf(view->progress());
    // Right and top edges only: the spinner may be narrower than the text it replaces, but it must
    // end where the text ended.
    QCOMPARE(spinner.right(), duration.right());
    QCOMPARE(spinner.top(), duration.top());
    QCOMPARE(line->geometry(), lineShown);
    QCOMPARE(placeOf(view->engineLabel()), engine);

    // It ends: the duration is back in its place.
    store.removeRunningID(conversation.id);
    QTRY_VERIFY(view->durationLabel()->isVisible());
    QVERIFY(!view->progress()->isVisible());
    QCOMPARE(placeOf(view->durationLabel()), duration);
}

// Both languages expect a decimal point, although French number formatting would write 12,3.
void PaneComposerTest::durationHasOneFormat_data()
{
    QTest::addColumn<QString>("language");
    QTest::addColumn<QString>("text");
    QTest::newRow("French") << "fr"
                            << "12.3 s";
    QTest::newRow("English") << "en"
                             << "12.3 s";
}

void PaneComposerTest::durationHasOneFormat()
{
    QFETCH(QString, language);
    QFETCH(QString, text);
    // Stored before the world opens, so that the composer is built in this language.
    Preferences::standard().set(QStringLiteral("interfaceLanguage"), language);
    Conversation conversation = StoreFixture::conversation(QStringLiteral("Essai"));
    AssistantStore &store = m_world->open({conversation});
    // 12.34 is shown with one decimal, as "12.3 s".
    store.setElapsed(12.34);
    ComposerView *view = composer();
    QTRY_COMPARE(view->durationLabel()->text(), text);
    QTRY_VERIFY(view->durationLabel()->isVisibleTo(view));
    // An import without an answer shows the spinner instead.
    store.beginImport();
    QTRY_VERIFY(view->progress()->isVisibleTo(view));
    QTRY_VERIFY(!view->durationLabel()->isVisibleTo(view));
    store.endImport();
    // With neither an import nor a duration, both the spinner and the text are gone.
    store.setElapsed(std::nullopt);
    QTRY_VERIFY(!view->progress()->isVisibleTo(view));
    QTRY_VERIFY(!view->durationLabel()->isVisibleTo(view));
}

void PaneComposerTest::rowsFollowTheSelection()
{
    Conversation first = StoreFixture::conversation(QStringLiteral("Un"));
    Conversation second = StoreFixture::conversation(QStringLiteral("Deux"));
    AssistantStore &store = m_world->open({first, second});
    store.select(first.id);
    ComposerView *view = composer();

    // The activity is filed under the first conversation's id, which is why its line disappears
    // once the second one is selected.
    store.setActivity(first.id, QStringLiteral("Lecture du dossier…"));
    QTRY_VERIFY(view->activityLabel()->isVisibleTo(view));
    QTRY_COMPARE(view->activityLabel()->text(), QStringLiteral("Lecture du dossier…"));
    QTRY_VERIFY(!view->memoryButton()->isVisibleTo(view));
    store.setMemorySources({QStringLiteral("Vacances"), QStringLiteral("Budget & impôts")});
    QTRY_VERIFY(view->memoryButton()->isVisibleTo(view));
    QTRY_COMPARE(view->memoryButton()->text(), QStringLiteral("2 conversation(s) en mémoire"));
    // In a Qt menu a single & marks the shortcut letter and is not shown, so the title "Budget &
    // impôts" has to be escaped as && to read correctly.
    QTRY_COMPARE(menuTexts(view->memoryButton()->menu()), (QStringList{"Vacances", "Budget && impôts"}));

    // The actions' state shows in the switch's words and check, not only its icon.
    QToolButton *actions = view->computerActionsButton();
    store.setComputerActions(false);
    QTRY_COMPARE(PaneSymbols::markOf(actions), QStringLiteral("hand.raised.slash"));
    QTRY_COMPARE(actions->text(), QStringLiteral("Actions sur l’ordinateur désactivées"));
    QTRY_VERIFY(actions->isCheckable() && !actions->isChecked());
    store.setComputerActions(true);
    QTRY_COMPARE(PaneSymbols::markOf(actions), QStringLiteral("cursorarrow.motionlines"));
    QTRY_COMPARE(actions->text(), QStringLiteral("Actions sur l’ordinateur activées"));
    QTRY_VERIFY(actions->isChecked());
    // When on, the switch's text also takes the palette's highlight colour.
    QTRY_COMPARE(actions->palette().color(QPalette::ButtonText), actions->palette().color(QPalette::Highlight));
    // The click only asks for the "actions" settings page. A checkable button normally flips its
    // own check on a click, so the check must still be found on, as the store has it.
    QTest::mouseClick(actions, Qt::LeftButton);
    QCOMPARE(m_world->settingsOpened, QStringList{"actions"});
    QTRY_VERIFY(actions->isChecked()); // opening the settings changes nothing

    // Another conversation: its own draft and no activity line.
    store.setDraft(QStringLiteral("brouillon du premier"));
    store.select(second.id);
    QTRY_VERIFY(!view->activityLabel()->isVisibleTo(view));
    QCOMPARE(view->field()->toPlainText(), QString());
    store.select(first.id);
    // Compared without waiting: the field takes over the newly selected conversation's draft
    // during select itself.
    QCOMPARE(view->field()->toPlainText(), QStringLiteral("brouillon du premier"));
}

void PaneComposerTest::fieldGrowsToSevenLines()
{
    AssistantStore &store = m_world->open({StoreFixture::conversation(QStringLiteral("Essai"))});
    ComposerTextEdit *field = composer()->field();
    // Measured with an empty draft, which still takes the height of one line.
    const int oneLine = field->height();
    store.setDraft(QStringLiteral("1\n2\n3"));
    QCOMPARE(field->visibleLines(), 3);
    QVERIFY(field->height() > oneLine);
    // Ten lines show as seven; beyond that the text grows but the field does not, as the twelve
    // lines below confirm with an equal height.
    store.setDraft(QStringLiteral("1\n2\n3\n4\n5\n6\n7\n8\n9\n10"));
    QCOMPARE(field->visibleLines(), 7);
    const int seven = field->height();
    store.setDraft(QStringLiteral("1\n2\n3\n4\n5\n6\n7\n8\n9\n10\n11\n12"));
    QCOMPARE(field->height(), seven);
}

// The capsule around the field is drawn at the size and in the scheme it
// has now, whatever it had when it was first drawn: its edges where it
// ends, its fill the scheme's.
// A blink of the focused composer's caret repaints the caret's rectangle,
// in the field and in what shows through it, never the field or the pane.
void PaneComposerTest::caretBlinkRepaintsTheCaretOnly()
{
    const Conversation conversation = StoreFixture::conversation(QStringLiteral("Essai"));
    AssistantStore &store = m_world->open({conversation});
    store.select(conversation.id);
    // A caret blinks only in a field that has the focus, so the window has to be on screen first.
    QVERIFY(QTest::qWaitForWindowExposed(m_world->view.get()));
    auto *field = composer()->findChild<ComposerTextEdit *>();
    QVERIFY(field);
    // The pane's background comes once, drawn aside, and repaints it whole.
    QTRY_VERIFY(!PaneCanvas::drawing());
    CaretBlinks blinks(field);
    QVERIFY(blinks.focused());
    const QList<CaretBlinks::Paint> paints = blinks.next(4);
    // Without this check, a caret that painted nothing at all would pass the size limit below.
    QVERIFY(!paints.isEmpty());
    // The limit scales with the font: at a line height of 20 pixels it is 4 × 20 × 20 = 1600, the
    // area of a square two lines high. That leaves room around a caret, but not for a field
    // several hundred pixels wide.
    const int line = field->fontMetrics().height();
    QVERIFY2(CaretBlinks::largest(paints) <= 4 * line * line, qPrintable(CaretBlinks::widest(paints)));
}

// Compares sampled pixels of the capsule before and after it turns narrower, taller, wide again,
// then dark and light. A picture kept from an earlier size would put its edges in the wrong place.
void PaneComposerTest::capsuleIsDrawnAtItsSizeAndScheme()
{
    AssistantStore &store = m_world->open({StoreFixture::conversation(QStringLiteral("Essai"))});
    auto *capsule = composer()->findChild<QWidget *>(QStringLiteral("composerCapsule"));
    QVERIFY(capsule);
    // Waits for the window's layout, so that the first look is taken at full width and the
    // narrowing below has room to show.
    QTRY_VERIFY(capsule->isVisible() && capsule->width() > 600);
    struct Look {
        QRgb fill;
        QRgb rightEdge;
        QRgb bottomEdge;
    };
    const auto look = [capsule] {
        const QImage picture = capsule->grab().toImage();
        // The fill is taken four pixels below the top at mid-width, above the text, so the draft's
        // lines do not disturb it; the edges are the very last column and the very last row.
        return Look{picture.pixel(picture.width() / 2, 4), picture.pixel(picture.width() - 1, picture.height() / 2),
                    picture.pixel(picture.width() / 2, picture.height() - 1)};
    };
    const Look first = look();
    // The border must differ from the fill, or the equalities below would also hold for a capsule
    // drawn without any edge.
    QVERIFY(first.rightEdge != first.fill);
    QVERIFY(first.bottomEdge != first.fill);

    const int wide = capsule->width();
    m_world->view->resize(640, 800);
    QTRY_VERIFY(capsule->width() < wide);
    const Look narrow = look();
    // At the new width the last column must again be border; a capsule still drawn at its old
    // width would be cut off there and show fill.
    QCOMPARE(narrow.rightEdge, first.rightEdge);
    QCOMPARE(narrow.fill, first.fill);

    const int oneLine = capsule->height();
    // Three lines make the capsule taller at the same narrow width, which puts the bottom edge to
    // the test.
    store.setDraft(QStringLiteral("1\n2\n3"));
    QTRY_VERIFY(capsule->height() > oneLine);
    const Look taller = look();
    QCOMPARE(taller.bottomEdge, first.bottomEdge);
    QCOMPARE(taller.rightEdge, first.rightEdge);

    m_world->view->resize(1100, 800);
    // 1100 has to be the width the world's window opens with, since the capsule is expected to
    // return to exactly its first width.
    QTRY_COMPARE(capsule->width(), wide);
    QCOMPARE(look().rightEdge, first.rightEdge);

    TavrelAppearance::shared().setChoice(TavrelAppearanceChoice::dark);
    // No wait is needed: grab renders the capsule anew, so it must take up the scheme at that
    // moment.
    const Look dark = look();
    TavrelAppearance::shared().setChoice(TavrelAppearanceChoice::light);
    const Look light = look();
    TavrelAppearance::shared().setChoice(TavrelAppearanceChoice::system);
    QVERIFY(dark.fill != light.fill);
    // The first look was taken before any choice was made here, so this expects the tests to start
    // in a light scheme.
    QCOMPARE(light.fill, first.fill);
}

// Widgets need the full application object that this macro creates. The .moc file is included
// after it because the Q_OBJECT class is declared in a .cpp file.
QTEST_MAIN(PaneComposerTest)
#include "PaneComposerTest.moc"
