#include "PaneFixture.h"
#include "Tavrel/answer/FramePacer.h"
#include "Tavrel/pane/MessageCaption.h"
#include "Tavrel/pane/widgets/ComposerView.h"
#include "Tavrel/pane/widgets/ConversationArea.h"
#include "Tavrel/pane/widgets/EmptyHistoryView.h"
#include "Tavrel/pane/widgets/MessageBubblePainter.h"
#include "Tavrel/pane/widgets/MessageColumnView.h"
#include "Tavrel/pane/widgets/MessageListModel.h"
#include "Tavrel/pane/widgets/PaneBanner.h"
#include "Tavrel/pane/widgets/PaneCanvas.h"
#include "Tavrel/pane/widgets/PaneSpinner.h"
#include "Tavrel/pane/widgets/WelcomeView.h"
#include "Tavrel/platform/RecordingSpeaker.h"
#include "Tavrel/routing/widgets/AutomaticRouteDetail.h"
#include "Tavrel/shell/TavrelAppearance.h"
#include "tests/support/RunningAnswer.h"

#include <QBackingStore>
#include <QClipboard>
#include <QElapsedTimer>
#include <QImage>
#include <QLabel>
#include <QPaintEvent>
#include <QPainter>
#include <QPointer>
#include <QScopeGuard>
#include <QScreen>
#include <QScrollBar>
#include <QStyleOptionSlider>
#include <QTest>
#include <QTimer>
#include <QToolButton>

#include <algorithm>
#include <cmath>

namespace {

const QString markup = QStringLiteral("<b>x</b>&<img src=x> **gras** `code` [lien](https://exemple.fr)");

ChatMessage answer(const QString &text, std::optional<QString> engine = QStringLiteral("gpt"),
                   std::optional<QString> model = std::nullopt)
{
    ChatMessage message(QStringLiteral("assistant"), text);
    message.engine = std::move(engine);
    message.model = std::move(model);
    return message;
}

ChatMessage question(const QString &text)
{
    return ChatMessage(QStringLiteral("user"), text);
}

Conversation longConversation(int count)
{
    QList<ChatMessage> messages;
    for (int i = 0; i < count; ++i) {
        if (i % 2 == 0)
            messages.append(question(QStringLiteral("Question %1 : que faut-il savoir sur ce point ?").arg(i)));
        else
            messages.append(answer(QStringLiteral("Réponse %1. ").arg(i).repeated(12)));
    }
    Conversation conversation = StoreFixture::conversation(QStringLiteral("Longue"), messages);
    conversation.engine = QStringLiteral("gpt");
    return conversation;
}

// The regions a widget was asked to paint.
// An answer running in a conversation for as long as it lives: stopped,
// and waited for, at its end.
class AnswerUnderWay {
public:
    AnswerUnderWay(AssistantStore &store, const QUuid &conversationID)
        : m_store(store), m_conversationID(conversationID),
          m_task(RunningAnswer::startAnswer(store, conversationID, false, &m_cancelled))
    {}
    ~AnswerUnderWay()
    {
        m_store.stopConversation(m_conversationID);
        // A destructor has no one to tell of a wait that ran out.
        static_cast<void>(QTest::qWaitFor([this] { return m_task->isFinished(); }));
    }
    AnswerUnderWay(const AnswerUnderWay &) = delete;
    AnswerUnderWay &operator=(const AnswerUnderWay &) = delete;

private:
    AssistantStore &m_store;
    QUuid m_conversationID;
    bool m_cancelled = false;
    std::shared_ptr<StoreTask> m_task;
};

class PaintRecorder : public QObject {
public:
    explicit PaintRecorder(QWidget *widget) { widget->installEventFilter(this); }
    QList<QRegion> regions;

protected:
    bool eventFilter(QObject *, QEvent *event) override
    {
        if (event->type() == QEvent::Paint)
            regions.append(static_cast<QPaintEvent *>(event)->region());
        return false;
    }
};

// Every paint event of the application's widgets: the widget and its region.
class AllPaints : public QObject {
public:
    AllPaints() { qApp->installEventFilter(this); }
    ~AllPaints() override { qApp->removeEventFilter(this); }
    QList<std::pair<QPointer<QWidget>, QRegion>> paints;

protected:
    bool eventFilter(QObject *watched, QEvent *event) override
    {
        if (event->type() == QEvent::Paint && watched->isWidgetType())
            paints.append({static_cast<QWidget *>(watched), static_cast<QPaintEvent *>(event)->region()});
        return false;
    }
};

// The widgets that asked for a paint in a later turn of the event loop (a
// widget shown does), which the window's paint already asked for does not
// hold.
class LaterPaints : public QObject {
public:
    LaterPaints() { qApp->installEventFilter(this); }
    ~LaterPaints() override { qApp->removeEventFilter(this); }
    QStringList widgets;

protected:
    bool eventFilter(QObject *watched, QEvent *event) override
    {
        if (event->type() == QEvent::UpdateLater && watched->isWidgetType())
            widgets.append(QString::fromLatin1(watched->metaObject()->className()) + QLatin1Char(' ') +
                           watched->objectName());
        return false;
    }
};

// A strip of a pane's canvas where no piece lies, its left edge: as shown,
// and as the canvas of its size is drawn.
std::pair<QImage, QImage> canvasEdge(QWidget *canvas)
{
    const QImage onScreen = canvas->grab().toImage().convertToFormat(QImage::Format_RGB32);
    const QImage drawn =
        PaneCanvas::drawnNow(canvas->size(), onScreen.devicePixelRatio(), TavrelAppearance::shared().scheme())
            .convertToFormat(QImage::Format_RGB32);
    const QRect edge(0, 0, 4, canvas->height());
    return {onScreen.copy(edge), drawn.copy(edge)};
}

// Posted events and paints, without timers: what a change itself asks for.
void settleWithoutTimers()
{
    for (int round = 0; round < 5; ++round) {
        QCoreApplication::sendPostedEvents();
        QCoreApplication::processEvents(QEventLoop::X11ExcludeTimers);
    }
}

} // namespace

class PaneMessagesTest : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void init();
    void cleanup();

    void caption_data();
    void caption();
    void captionFallsBackToTheConversation();
    void rowsShowTheirControls();
    void markupIsShownLiterally();
    void selectionAndCopy();
    void readAloudStopsAndRestarts();
    void routingPopover();
    void canvasOfANewSizeIsDrawnAside_data();
    void canvasOfANewSizeIsDrawnAside();
    void conversationInBeforeTheWindowShowsItsEnd();
    void rowsAndTheirScrollBarShowOneCanvasDrawing();
    void canvasDrawingOfASizeNoLongerShownIsLetGo();
    void importsMessageRepaintsTheRowsOnce();
    void streamedUpdateTouchesOnlyTheLastRow();
    void streamedUpdateDrawsOnlyWhatChanged();
    void streamedPieceRedrawsOnlyTheColumn_data();
    void followedAnswerRedrawsTheScrollBarWhereItsHandleMoved();
    void followedAnswerLeavesTheHandlesFootAsDrawn();
    void scrollBarLooksAtTheStyleSheetsOnlyWhenTheyChange();
    void scrollBarPaintsTheCanvasBeneathItself();
    void streamedPieceRedrawsOnlyTheColumn();
    void spinnerStepsInTheStreamsPaints();
    void answerStartIsPaintedInOnePass_data();
    void answerStartIsPaintedInOnePass();
    void questionIsLaidOutOnce_data();
    void questionIsLaidOutOnce();
    void longAnswerOnScreenIsLaidOutOnce();
    void grownAnswerIsDrawnAsIfLaidOutAtOnce_data();
    void grownAnswerIsDrawnAsIfLaidOutAtOnce();
    void partOfAGrownAnswerDrawsOnlyItsLines_data();
    void partOfAGrownAnswerDrawsOnlyItsLines();
    void grownAnswerRedrawsWhatChanged_data();
    void grownAnswerRedrawsWhatChanged();
    void continuedLineRedrawsFromItsLastWord_data();
    void continuedLineRedrawsFromItsLastWord();
    void appendedPiecesShowTheWholeText_data();
    void appendedPiecesShowTheWholeText();
    void longConversationBuildsOnlyWhatIsSeen();
    void tooLongMessageShowsItsStart_data();
    void tooLongMessageShowsItsStart();
    void selectionLaysOutOnlyTheShownRows_data();
    void selectionLaysOutOnlyTheShownRows();
    void scrollMovesPixelsOnlyWhenTheyStay_data();
    void scrollMovesPixelsOnlyWhenTheyStay();
    void searchNavigationCentresAndHighlights();
    void emptyStates();

private:
    MessageColumnView *column() const { return m_world->piece<ConversationArea>(DetailPane::Slot::messages)->column(); }
    // Adds `growing`, empty, to the conversation and shows it selected, as
    // a running answer's first frame would.
    bool showWithAnswer(AssistantStore &store, const QUuid &conversationID, const ChatMessage &growing)
    {
        store.updateConversation(conversationID, [&growing](Conversation &c) { c.messages.append(growing); });
        store.select(conversationID);
        return QTest::qWaitForWindowExposed(column()->window(), TAVREL_TEST_WAIT_MS);
    }
    // A long conversation whose growing answer already reaches past the
    // column's foot: the scroll bar is shown and follows it.
    AssistantStore &showFollowedAnswer(const Conversation &conversation, const ChatMessage &growing)
    {
        AssistantStore &store = m_world->open({conversation});
        showWithAnswer(store, conversation.id, growing);
        for (int step = 0; step < 40; ++step)
            store.appendToAnswer(conversation.id, growing.id,
                                 QStringLiteral("Une phrase de la réponse qui s’allonge encore, numéro %1. ").arg(step));
        settleWithoutTimers();
        return store;
    }
    // Adds sentences to the followed answer, each in a frame of its own:
    // how many moved the bar's handle, or -1 when the column stopped
    // following the answer.
    int growFollowedAnswer(AssistantStore &store, const QUuid &conversationID, const QUuid &growingID)
    {
        const QScrollBar *bar = column()->verticalScrollBar();
        int moved = 0;
        for (int step = 0; step < 15; ++step) {
            const int rangeBefore = bar->maximum();
            store.appendToAnswer(conversationID, growingID,
                                 QStringLiteral(" Et encore une phrase qui fait passer la réponse à la ligne, %1.").arg(step));
            settleWithoutTimers();
            if (!column()->atBottom())
                return -1;
            if (bar->maximum() != rangeBefore)
                ++moved;
        }
        return moved;
    }
    std::unique_ptr<PaneWorld> m_world;
};

void PaneMessagesTest::init()
{
    m_world = std::make_unique<PaneWorld>();
}
void PaneMessagesTest::cleanup()
{
    m_world.reset();
}

void PaneMessagesTest::caption_data()
{
    QTest::addColumn<QString>("role");
    QTest::addColumn<QString>("engine");
    QTest::addColumn<QString>("model");
    QTest::addColumn<bool>("automatic");
    QTest::addColumn<QString>("caption");

    QTest::newRow("gpt auto instant") << "assistant"
                                      << "gpt"
                                      << "chat-latest" << true << "Tavrel · GPT · Auto · ChatGPT Instant";
    QTest::newRow("local model") << "assistant"
                                 << "apple"
                                 << "apple" << false << "Tavrel · Local";
    QTest::newRow("claude sonnet") << "assistant"
                                   << "claude"
                                   << "claude-sonnet-5-5" << false << "Tavrel · Claude · Claude Sonnet 5.5";
    QTest::newRow("unknown engine") << "assistant"
                                    << "orchestrator"
                                    << "" << false << "Tavrel · Orchestrateur";
    QTest::newRow("unknown model") << "assistant"
                                   << "gpt"
                                   << "gpt-9-preview" << false << "Tavrel · GPT · gpt-9-preview";
    QTest::newRow("user with engine fields") << "user"
                                             << "gpt"
                                             << "chat-latest" << true << "Vous";
    QTest::newRow("any other role is an answer") << "system"
                                                 << "deepseek"
                                                 << "" << false << "Tavrel · DeepSeek";
}

void PaneMessagesTest::caption()
{
    QFETCH(QString, role);
    QFETCH(QString, engine);
    QFETCH(QString, model);
    QFETCH(bool, automatic);
    QFETCH(QString, caption);
    ChatMessage message(role, QStringLiteral("texte"));
    message.engine = engine;
    if (!model.isEmpty())
        message.model = model;
    if (automatic)
        message.automaticModel = true;
    QCOMPARE(MessageCaption::text(message, nullptr), caption);
}

void PaneMessagesTest::captionFallsBackToTheConversation()
{
    const ChatMessage bare = answer(QStringLiteral("Bonjour"), std::nullopt);
    Conversation conversation = StoreFixture::conversation(QStringLiteral("Essai"), {bare});
    conversation.engine = QStringLiteral("claude");
    QCOMPARE(MessageCaption::text(bare, &conversation), QStringLiteral("Tavrel · Claude"));
    QCOMPARE(MessageCaption::answerEngine(bare, &conversation), QStringLiteral("claude"));
    QCOMPARE(MessageCaption::text(bare, nullptr), QStringLiteral("Tavrel · Local"));
    QCOMPARE(MessageCaption::answerEngine(bare, nullptr), QStringLiteral("apple"));
}

void PaneMessagesTest::rowsShowTheirControls()
{
    ChatMessage routed = answer(QStringLiteral("Routée"));
    routed.routingReason = QStringLiteral("Demande courte.");
    ChatMessage automaticOnly = answer(QStringLiteral("Auto"));
    automaticOnly.automaticModel = true;
    ChatMessage waiting = answer(QString());
    ChatMessage userWithFields = question(QStringLiteral("Ma question"));
    userWithFields.routingReason = QStringLiteral("ignoré");
    ChatMessage emptyQuestion = question(QString());
    Conversation conversation =
        StoreFixture::conversation(QStringLiteral("Essai"), {userWithFields, routed, automaticOnly});
    AssistantStore &store = m_world->open({conversation});
    // Empty answers are dropped at load: these arrive as a running answer would.
    store.updateConversation(conversation.id, [&](Conversation &c) { c.messages.list() << waiting << emptyQuestion; });
    MessageColumnView *view = column();
    using B = MessageColumnView::Button;

    // The user's message: a caption "Vous" and nothing else.
    QVERIFY(view->buttonRect(0, B::copy).isNull());
    QVERIFY(view->buttonRect(0, B::route).isNull());
    QVERIFY(view->rowGeometry(0).mark.isNull());
    // An answer with a routing reason has the routing button, without " · Auto".
    QVERIFY(!view->buttonRect(1, B::route).isNull());
    QVERIFY(!view->buttonRect(1, B::copy).isNull());
    QVERIFY(!view->buttonRect(1, B::speak).isNull());
    QCOMPARE(MessageCaption::text(routed, nullptr), QStringLiteral("Tavrel · GPT"));
    // " · Auto" alone brings no routing button.
    QVERIFY(view->buttonRect(2, B::route).isNull());
    QCOMPARE(MessageCaption::text(automaticOnly, nullptr), QStringLiteral("Tavrel · GPT · Auto"));
    // An answer without text: the spinner, its caption, no copy or read-aloud.
    QVERIFY(view->rowGeometry(3).spinner);
    QVERIFY(view->buttonRect(3, B::copy).isNull());
    QVERIFY(view->buttonRect(3, B::speak).isNull());
    // A user message without text shows the spinner too.
    QVERIFY(view->rowGeometry(4).spinner);
    // The user's bubble stands against the trailing edge, the answer at the leading one.
    QCOMPARE(view->rowGeometry(0).bubble.right(), view->columnWidth() - 1);
    QCOMPARE(view->rowGeometry(1).bubble.left(), 0);
}

void PaneMessagesTest::markupIsShownLiterally()
{
    Conversation conversation = StoreFixture::conversation(QStringLiteral("Essai"), {question(markup), answer(markup)});
    AssistantStore &store = m_world->open({conversation});
    MessageColumnView *view = column();
    QCOMPARE(view->model()->data(view->model()->index(1)).toString(), markup);
    QCOMPARE(MessageBubblePainter::displayText(markup), markup);
    view->selectText(1, 0, int(markup.size()));
    QCOMPARE(view->selectedText(), markup);

    // Copy sends the stored text as it is.
    QTest::mouseClick(view->viewport(), Qt::LeftButton, {},
                      view->buttonRect(1, MessageColumnView::Button::copy).center());
    QCOMPARE(QGuiApplication::clipboard()->text(), markup);

    // The banners and the routing popover never read markup either.
    store.setErrorMessage(markup);
    auto *pane = m_world->piece<PaneBanner>(DetailPane::Slot::errorBanner);
    QVERIFY(pane);
    QLabel *banner = pane->text();
    QCOMPARE(banner->textFormat(), Qt::PlainText);
    QCOMPARE(banner->text(), markup);
    ChatMessage routed = answer(QStringLiteral("x"));
    routed.routingReason = markup;
    AutomaticRoutePopover popover(routed);
    for (const QLabel *label : popover.findChildren<QLabel *>())
        QCOMPARE(label->textFormat(), Qt::PlainText);
    QCOMPARE(popover.lines().value(1), markup);
}

void PaneMessagesTest::selectionAndCopy()
{
    const QString text = QStringLiteral("Premier mot puis la suite de la réponse.");
    Conversation conversation = StoreFixture::conversation(QStringLiteral("Essai"), {answer(text)});
    m_world->open({conversation});
    MessageColumnView *view = column();
    const QRect body = view->bodyRect(0);
    QVERIFY(body.isValid());

    // A drag over the text selects from where it started.
    const QPoint from(body.left() + 1, body.top() + 5);
    const QPoint to(body.left() + body.width() / 3, body.top() + 5);
    QTest::mousePress(view->viewport(), Qt::LeftButton, {}, from);
    QMouseEvent move(QEvent::MouseMove, QPointF(to), view->viewport()->mapToGlobal(QPointF(to)), Qt::NoButton,
                     Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(view->viewport(), &move);
    QTest::mouseRelease(view->viewport(), Qt::LeftButton, {}, to);
    const QString chosen = view->selectedText();
    QVERIFY(!chosen.isEmpty());
    QVERIFY(text.startsWith(chosen));

    QGuiApplication::clipboard()->clear();
    view->setFocus();
    QTest::keySequence(view, QKeySequence::Copy);
    QCOMPARE(QGuiApplication::clipboard()->text(), chosen);

    // A double click takes the word.
    QTest::mouseDClick(view->viewport(), Qt::LeftButton, {}, QPoint(body.left() + 4, body.top() + 5));
    QCOMPARE(view->selectedText(), QStringLiteral("Premier"));
}

void PaneMessagesTest::readAloudStopsAndRestarts()
{
    Conversation conversation =
        StoreFixture::conversation(QStringLiteral("Essai"), {answer(QStringLiteral("À lire."))});
    AssistantStore &store = m_world->open({conversation});
    auto speaker = std::make_shared<RecordingSpeaker>();
    store.setSpeaker(speaker);
    MessageColumnView *view = column();
    const QPoint speak = view->buttonRect(0, MessageColumnView::Button::speak).center();
    QTest::mouseClick(view->viewport(), Qt::LeftButton, {}, speak);
    QCOMPARE(speaker->utterances().size(), 1);
    QCOMPARE(speaker->utterances().constFirst().text, QStringLiteral("À lire."));
    // While it reads, the button stops the reading and starts nothing.
    QTest::mouseClick(view->viewport(), Qt::LeftButton, {}, speak);
    QCOMPARE(speaker->utterances().size(), 1);
    QCOMPARE(speaker->stops(), 1);
    QTest::mouseClick(view->viewport(), Qt::LeftButton, {}, speak);
    QCOMPARE(speaker->utterances().size(), 2);
}

void PaneMessagesTest::routingPopover()
{
    ChatMessage twoLines = answer(QStringLiteral("x"));
    twoLines.routingReason = QStringLiteral("Demande courte adaptée au modèle local.");
    AutomaticRouteDetail button(twoLines);
    QCOMPARE(button.toolTip(), QStringLiteral("Pourquoi ce modèle ?"));
    QCOMPARE(button.accessibleName(), QStringLiteral("Pourquoi ce modèle ?"));
    button.show();
    QTest::mouseClick(&button, Qt::LeftButton);
    QVERIFY(button.shown());
    QCOMPARE(button.popover()->width(), 320);
    QCOMPARE(button.popover()->lines(), (QStringList{"Choix automatique", "Demande courte adaptée au modèle local."}));
    button.popover()->close();
    QVERIFY(!button.shown());

    ChatMessage withEffort = twoLines;
    withEffort.reasoningEffort = QStringLiteral("high");
    withEffort.routingReason = QString();
    AutomaticRoutePopover three(withEffort);
    QCOMPARE(three.lines(), (QStringList{"Choix automatique", "", "Raisonnement · Élevé"}));
}

// Each paint, and whether the canvas was still being drawn when it came.
class CanvasPaints : public QObject {
public:
    explicit CanvasPaints(QWidget *widget) { widget->installEventFilter(this); }
    QList<std::pair<QRegion, bool>> paints;

    qsizetype afterTheDrawing() const
    {
        return std::count_if(paints.cbegin(), paints.cend(), [](const auto &paint) { return !paint.second; });
    }

protected:
    bool eventFilter(QObject *, QEvent *event) override
    {
        if (event->type() == QEvent::Paint)
            paints.append({static_cast<QPaintEvent *>(event)->region(), PaneCanvas::drawing()});
        return false;
    }
};

void PaneMessagesTest::canvasOfANewSizeIsDrawnAside_data()
{
    QTest::addColumn<QSize>("first");
    QTest::addColumn<QSize>("then");
    // Sizes no other test shows, so that each is new to the process.
    QTest::newRow("narrower") << QSize(641, 487) << QSize(617, 471);
    QTest::newRow("taller") << QSize(503, 301) << QSize(503, 419);
    QTest::newRow("wider and lower") << QSize(457, 389) << QSize(733, 353);
}

// A size the canvas was never drawn at is drawn on a worker: the paint that
// asks for it shows a stand-in at once, the widget is repainted whole once
// when the drawing comes, and then shows exactly the canvas of its size.
void PaneMessagesTest::canvasOfANewSizeIsDrawnAside()
{
    QFETCH(QSize, first);
    QFETCH(QSize, then);
    // A child, so that its size changes at once when asked.
    QWidget window;
    window.resize(800, 600);
    PaneCanvasWidget canvas(&window);
    canvas.resize(first);
    window.show();
    QVERIFY(QTest::qWaitForWindowExposed(&window, TAVREL_TEST_WAIT_MS));
    QTRY_VERIFY(!PaneCanvas::drawing());
    QCoreApplication::processEvents();

    canvas.resize(then);
    canvas.repaint();
    // The paint did not wait for the drawing.
    QVERIFY(PaneCanvas::drawing());
    CanvasPaints painted(&canvas);
    QTRY_VERIFY(!PaneCanvas::drawing());
    QTRY_COMPARE(painted.afterTheDrawing(), 1);
    for (int round = 0; round < 5; ++round) {
        QCoreApplication::sendPostedEvents();
        QCoreApplication::processEvents();
    }
    QCOMPARE(painted.afterTheDrawing(), 1);
    const auto repaint =
        std::find_if(painted.paints.cbegin(), painted.paints.cend(), [](const auto &paint) { return !paint.second; });
    QCOMPARE(repaint->first, QRegion(canvas.rect()));

    const QImage shown = canvas.grab().toImage().convertToFormat(QImage::Format_RGB32);
    const QImage drawn = PaneCanvas::drawnNow(then, shown.devicePixelRatio(), TavrelAppearance::shared().scheme())
                             .convertToFormat(QImage::Format_RGB32);
    QCOMPARE(shown.size(), drawn.size());
    QVERIFY(shown == drawn);
}

// A window built over a library already in (its decode ended before the
// window was made) shows the selected conversation at its end, as the
// selection does when the library comes in later.
void PaneMessagesTest::conversationInBeforeTheWindowShowsItsEnd()
{
    const Conversation conversation = longConversation(50);
    AssistantStore &store = m_world->open({conversation});
    QCOMPARE(store.selectedID(), std::optional<QUuid>(conversation.id));
    MessageColumnView *view = column();
    QVERIFY(QTest::qWaitForWindowExposed(view->window(), TAVREL_TEST_WAIT_MS));
    QVERIFY(view->verticalScrollBar()->maximum() > 0);
    QVERIFY(view->atBottom());
    QVERIFY(view->rowRect(view->model()->rowCount() - 1).intersects(view->viewport()->rect()));
}

// The rows and the scroll bar beside them show one drawing of the pane's
// canvas, made at the pane's size: not a second one, as large, at the rows'
// narrower size.
void PaneMessagesTest::rowsAndTheirScrollBarShowOneCanvasDrawing()
{
    m_world->open({longConversation(50)});
    MessageColumnView *view = column();
    QWidget *window = view->window();
    // A size no other test shows, so that its drawings are new to the process.
    window->resize(973, 641);
    QVERIFY(QTest::qWaitForWindowExposed(window, TAVREL_TEST_WAIT_MS));
    QTRY_VERIFY(view->verticalScrollBar()->isVisible());
    QTRY_VERIFY(!PaneCanvas::drawing());
    settleWithoutTimers();
    QTRY_VERIFY(!PaneCanvas::drawing());
    const QWidget *canvas = view;
    while (canvas && !qobject_cast<const PaneCanvasWidget *>(canvas))
        canvas = canvas->parentWidget();
    QVERIFY(canvas);
    QVERIFY(view->viewport()->width() < canvas->width());
    const QList<QSize> kept = PaneCanvas::keptSizesForTesting();
    QVERIFY2(kept.contains(canvas->size()), qPrintable(QStringLiteral("%1 drawings kept").arg(kept.size())));
    QVERIFY(!kept.contains(view->viewport()->size()));
}

// A window's pane that went through a size (on its way to its first
// layout, or through a resize) keeps no drawing of it once the drawing of
// the size it shows has come; the canvas then shows exactly that drawing.
void PaneMessagesTest::canvasDrawingOfASizeNoLongerShownIsLetGo()
{
    m_world->open({longConversation(50)});
    QWidget *window = column()->window();
    QWidget *canvas = column();
    while (canvas && !qobject_cast<PaneCanvasWidget *>(canvas))
        canvas = canvas->parentWidget();
    QVERIFY(canvas);
    // Sizes no other test shows, so that their drawings are new to the process.
    QList<QSize> shown;
    for (const QSize size : {QSize(947, 613), QSize(991, 657)}) {
        window->resize(size);
        QVERIFY(QTest::qWaitForWindowExposed(window, TAVREL_TEST_WAIT_MS));
        QTRY_VERIFY(canvas->size() != (shown.isEmpty() ? QSize() : shown.last()));
        settleWithoutTimers();
        QTRY_VERIFY(!PaneCanvas::drawing());
        shown.append(canvas->size());
    }
    const QList<QSize> kept = PaneCanvas::keptSizesForTesting();
    QVERIFY(kept.contains(shown.last()));
    QVERIFY(!kept.contains(shown.first()));

    const auto [onScreen, drawn] = canvasEdge(canvas);
    QCOMPARE(onScreen, drawn);
}

// An import ends with its message, whose banner shortens the conversation
// area: the rows and their scroll bar are painted once at the new size, with
// the canvas of that size, not a stand-in first and again when a drawing
// comes.
void PaneMessagesTest::importsMessageRepaintsTheRowsOnce()
{
    AssistantStore &store = m_world->open({longConversation(50)});
    MessageColumnView *view = column();
    QWidget *window = view->window();
    // A size no other test shows, so that its drawings are new to the process.
    window->resize(1013, 669);
    QVERIFY(QTest::qWaitForWindowExposed(window, TAVREL_TEST_WAIT_MS));
    QTRY_VERIFY(view->verticalScrollBar()->isVisible());
    settleWithoutTimers();
    QTRY_VERIFY(!PaneCanvas::drawing());
    QWidget *canvas = view;
    while (canvas && !qobject_cast<PaneCanvasWidget *>(canvas))
        canvas = canvas->parentWidget();
    QVERIFY(canvas);
    const QSize before = canvas->size();

    store.beginImport();
    QTRY_VERIFY(!PaneCanvas::drawing());
    PaintRecorder rows(view->viewport());
    PaintRecorder bar(view->verticalScrollBar());
    view->resetCounters();
    store.setInfoMessage(QStringLiteral("Conversation importée dans Tavrel. L’original reste dans Tavrel."));
    store.endImport();
    QTRY_VERIFY(canvas->height() < before.height());
    QTRY_VERIFY(!rows.regions.isEmpty());
    QTRY_VERIFY(!PaneCanvas::drawing());
    settleWithoutTimers();
    QVERIFY(view->atBottom());
    QCOMPARE(rows.regions.size(), 1);
    QCOMPARE(bar.regions.size(), 1);
    // Only its height changed: no row is laid out again.
    QCOMPARE(view->counters().rowsLaidOut, 0);

    const auto [onScreen, drawn] = canvasEdge(canvas);
    QCOMPARE(onScreen, drawn);
}

void PaneMessagesTest::streamedUpdateTouchesOnlyTheLastRow()
{
    Conversation conversation = longConversation(200);
    AssistantStore &store = m_world->open({conversation});
    // Empty answers are dropped at load: this one arrives as a running answer would.
    store.updateConversation(conversation.id, [](Conversation &c) { c.messages.append(answer(QString())); });
    MessageColumnView *view = column();
    QVERIFY(QTest::qWaitForWindowExposed(view->window(), TAVREL_TEST_WAIT_MS));
    // Selecting the conversation again from another one scrolls to the end.
    Conversation other = StoreFixture::conversation(QStringLiteral("Autre"));
    store.insertConversation(0, other);
    store.select(other.id);
    store.select(conversation.id);
    QVERIFY(view->atBottom());
    QTRY_VERIFY(view->counters().rowsPainted > 0);
    // The canvas of the column's new size, drawn aside, repaints it whole
    // when it comes: it comes before counting.
    QTRY_VERIFY(!PaneCanvas::drawing());
    // What the set-up left to lay out and draw is done before counting.
    for (int round = 0; round < 5; ++round) {
        QCoreApplication::sendPostedEvents();
        QCoreApplication::processEvents();
    }

    QString text;
    for (int step = 0; step < 20; ++step) {
        text += QStringLiteral("morceau %1 de la réponse qui s’allonge ").arg(step);
        view->resetCounters();
        store.updateConversation(conversation.id, [&](Conversation &c) { c.messages.last().text = text; });
        QCOMPARE(view->counters().rowsLaidOut, 1);
        QVERIFY(view->atBottom());
        QCoreApplication::processEvents();
        QVERIFY2(view->counters().rowsPainted <= 1, qPrintable(QString::number(view->counters().rowsPainted)));
    }
    QCOMPARE(view->model()->rowCount(), 201);
}

void PaneMessagesTest::streamedUpdateDrawsOnlyWhatChanged()
{
    Conversation conversation = longConversation(20);
    AssistantStore &store = m_world->open({conversation});
    store.updateConversation(conversation.id, [](Conversation &c) { c.messages.append(answer(QString())); });
    Conversation other = StoreFixture::conversation(QStringLiteral("Autre"));
    store.insertConversation(0, other);
    store.select(other.id);
    store.select(conversation.id);
    MessageColumnView *view = column();
    QVERIFY(QTest::qWaitForWindowExposed(view->window(), TAVREL_TEST_WAIT_MS));
    const auto grow = [&](const QString &piece) {
        // As a stream applies a frame: appended to what the answer holds.
        store.updateConversation(conversation.id, [&](Conversation &c) { c.messages.last().text.append(piece); });
    };
    // An answer taller than the column, followed to its end.
    for (int step = 0; step < 80; ++step)
        grow(QStringLiteral("Une phrase de la réponse qui s’allonge encore et encore, numéro %1. ").arg(step));
    for (int round = 0; round < 5; ++round) {
        QCoreApplication::sendPostedEvents();
        QCoreApplication::processEvents();
    }
    const int answerRow = view->model()->rowCount() - 1;
    QVERIFY(view->rowRect(answerRow).top() < 0);
    QVERIFY(view->atBottom());

    auto *composer = m_world->piece<ComposerView>(DetailPane::Slot::composer);
    QVERIFY(composer);
    PaintRecorder column(view->viewport());
    PaintRecorder send(m_world->find<QToolButton>(QStringLiteral("send")));
    PaintRecorder dot(composer->connectionDot());
    const int height = view->viewport()->height();
    for (int step = 0; step < 15; ++step) {
        column.regions.clear();
        grow(QStringLiteral(" et encore une suite %1").arg(step));
        QCoreApplication::processEvents();
        QVERIFY(view->atBottom());
        // The new words and the line they continue, where the list moved
        // up: the lines above stay as they were drawn.
        QVERIFY(!column.regions.isEmpty());
        for (const QRegion &region : std::as_const(column.regions))
            QVERIFY2(region.boundingRect().top() > height / 2,
                     qPrintable(QStringLiteral("%1 of %2").arg(region.boundingRect().top()).arg(height)));
        // Nor is the canvas beside the column: what scrolls in is as wide
        // as the answer's row.
        const QRect row = view->rowRect(answerRow);
        const QRect band(row.left() - 8, 0, row.width() + 16, height);
        for (const QRegion &region : std::as_const(column.regions))
            QVERIFY2(band.contains(region.boundingRect()),
                     qPrintable(QStringLiteral("%1 to %2 beside the row's %3 to %4")
                                    .arg(region.boundingRect().left())
                                    .arg(region.boundingRect().right())
                                    .arg(row.left())
                                    .arg(row.right())));
    }
    // Nothing the answer's text changes is drawn again beside it.
    QCOMPARE(send.regions.size(), 0);
    QCOMPARE(dot.regions.size(), 0);
}

void PaneMessagesTest::streamedPieceRedrawsOnlyTheColumn_data()
{
    QTest::addColumn<bool>("automatic");
    QTest::addColumn<bool>("sidebar");
    QTest::newRow("chosen engine, sidebar shown") << false << true;
    // The toolbar then shows its engine picker.
    QTest::newRow("Auto conversation, sidebar hidden") << true << false;
}

// While an answer runs, what its text adds is drawn in the column; the
// toolbar, the sidebar, the composer and its controls show nothing new.
void PaneMessagesTest::streamedPieceRedrawsOnlyTheColumn()
{
    QFETCH(bool, automatic);
    QFETCH(bool, sidebar);
    Conversation conversation = longConversation(6);
    if (automatic)
        conversation.automaticEngine = true;
    AssistantStore &store = m_world->open({conversation});
    const ChatMessage growing = answer(QString());
    store.updateConversation(conversation.id, [&growing](Conversation &c) { c.messages.append(growing); });
    store.select(conversation.id);
    m_world->view->setSidebarVisible(sidebar);
    MessageColumnView *view = column();
    QVERIFY(QTest::qWaitForWindowExposed(view->window(), TAVREL_TEST_WAIT_MS));
    const AnswerUnderWay running(store, conversation.id);
    QVERIFY(store.busy());
    // As a stream applies a frame.
    const auto grow = [&](const QString &piece) { store.appendToAnswer(conversation.id, growing.id, piece); };
    grow(QStringLiteral("Le début de la réponse."));
    QTRY_VERIFY(view->counters().rowsPainted > 0);
    settleWithoutTimers();

    QScrollBar *bar = view->verticalScrollBar();
    const PaneSpinner *spinner = m_world->piece<ComposerView>(DetailPane::Slot::composer)->progress();
    AllPaints recorded;
    for (int step = 0; step < 12; ++step) {
        grow(QStringLiteral(" Une phrase de plus, numéro %1, qui allonge la réponse.").arg(step));
        settleWithoutTimers();
    }
    QVERIFY(!recorded.paints.isEmpty());
    for (const auto &[widget, region] : std::as_const(recorded.paints)) {
        QVERIFY(widget);
        if (widget == view->viewport() || widget == bar)
            continue;
        // The turning indicator takes its steps with the frames.
        if ((widget == spinner || widget->isAncestorOf(spinner)) &&
            QRegion(QRect(spinner->mapTo(widget, QPoint(0, 0)), spinner->size())).contains(region.boundingRect()))
            continue;
        // Beneath the scroll bar, which is not opaque, its parents show.
        const bool underBar = widget->isAncestorOf(bar) && bar->isVisible() &&
                              QRegion(QRect(bar->mapTo(widget, QPoint(0, 0)), bar->size())).contains(region.boundingRect());
        QVERIFY2(underBar, qPrintable(QStringLiteral("%1 (%2) painted %3,%4 %5x%6")
                                          .arg(QString::fromLatin1(widget->metaObject()->className()),
                                               widget->objectName())
                                          .arg(region.boundingRect().x())
                                          .arg(region.boundingRect().y())
                                          .arg(region.boundingRect().width())
                                          .arg(region.boundingRect().height())));
    }
}

// The window's paint passes: which widgets each painted, and when it began.
class PaintPasses : public QObject {
public:
    explicit PaintPasses(QWidget *window) : m_window(window)
    {
        m_clock.start();
        qApp->installEventFilter(this);
    }
    ~PaintPasses() override { qApp->removeEventFilter(this); }
    struct Pass {
        qint64 startedMs = 0;
        QList<QWidget *> painted;
    };
    QList<Pass> passes;

    int paintsOf(const QWidget *widget) const
    {
        int count = 0;
        for (const Pass &pass : passes)
            count += int(pass.painted.count(widget));
        return count;
    }

protected:
    bool eventFilter(QObject *watched, QEvent *event) override
    {
        if (watched == m_window && event->type() == QEvent::UpdateRequest)
            passes.append(Pass{m_clock.elapsed(), {}});
        else if (event->type() == QEvent::Paint && watched->isWidgetType() && !passes.isEmpty())
            passes.last().painted.append(static_cast<QWidget *>(watched));
        return false;
    }

private:
    QWidget *m_window;
    QElapsedTimer m_clock;
};

// While an answer streams, the turning indicator of the status line takes
// its steps in the paints of the answer's frames, not in paints of its own;
// with nothing else to paint it still turns.
void PaneMessagesTest::spinnerStepsInTheStreamsPaints()
{
    Conversation conversation = longConversation(6);
    AssistantStore &store = m_world->open({conversation});
    const ChatMessage growing = answer(QString());
    QVERIFY(showWithAnswer(store, conversation.id, growing));
    MessageColumnView *view = column();
    QWidget *window = view->window();
    const AnswerUnderWay running(store, conversation.id);
    PaneSpinner *spinner = m_world->piece<ComposerView>(DetailPane::Slot::composer)->progress();
    QTRY_VERIFY(spinner->isVisible());
    store.appendToAnswer(conversation.id, growing.id, QStringLiteral("Le début de la réponse."));
    QTRY_VERIFY(view->counters().rowsPainted > 0);

    {
        PaintPasses recorded(window);
        QTRY_VERIFY(recorded.paintsOf(spinner) >= 3);
    }

    // Frames at the pace a stream applies them.
    PaintPasses recorded(window);
    int step = 0;
    QTimer frames;
    frames.setTimerType(Qt::PreciseTimer);
    frames.setInterval(FramePacer::frame);
    // A paragraph a frame: laying out the answer costs the same at every
    // frame.
    connect(&frames, &QTimer::timeout, this, [&] {
        store.appendToAnswer(conversation.id, growing.id, QStringLiteral("\n\nParagraphe %1 de la réponse.").arg(++step));
    });
    frames.start();
    QTRY_VERIFY(recorded.paintsOf(spinner) >= 8);
    frames.stop();
    QVERIFY(recorded.paintsOf(view->viewport()) > 8);
    QWidget *pane = &m_world->pane();
    for (qsizetype i = 0; i < recorded.passes.size(); ++i) {
        const PaintPasses::Pass &pass = recorded.passes.at(i);
        // The pane fills itself: beneath the indicator, nothing above it
        // is painted again.
        for (QWidget *widget : pass.painted) {
            if (widget->isAncestorOf(spinner))
                QVERIFY2(widget == pane || pane->isAncestorOf(widget),
                         qPrintable(QStringLiteral("%1 painted beneath the indicator")
                                        .arg(QString::fromLatin1(widget->metaObject()->className()))));
        }
        const bool alone = std::all_of(pass.painted.cbegin(), pass.painted.cend(), [spinner](QWidget *widget) {
            return widget == spinner || widget->isAncestorOf(spinner);
        });
        if (!pass.painted.contains(spinner) || !alone)
            continue;
        // A step may be painted alone only when nothing else was painted
        // for longer than it waits.
        const qint64 gap = i > 0 ? pass.startedMs - recorded.passes.at(i - 1).startedMs : PaneSpinner::foldMs;
        QVERIFY2(gap >= PaneSpinner::foldMs,
                 qPrintable(QStringLiteral("pass %1 of %2 painted the indicator alone, %3 ms after the last")
                                .arg(i)
                                .arg(recorded.passes.size())
                                .arg(gap)));
    }
}

void PaneMessagesTest::answerStartIsPaintedInOnePass_data()
{
    QTest::addColumn<std::optional<double>>("lastDuration");
    QTest::newRow("after an answer's duration") << std::optional<double>(3.2);
    QTest::newRow("first answer") << std::optional<double>();
}

// A send changes the project bar, the composer, the toolbar and the status
// line, whose turning indicator replaces the last answer's duration: all of
// it is painted in one pass, each widget once, nothing is left to a paint
// of its own in a later turn, and the window is not painted whole.
void PaneMessagesTest::answerStartIsPaintedInOnePass()
{
    QFETCH(std::optional<double>, lastDuration);
    Conversation conversation = longConversation(6);
    AssistantStore &store = m_world->open({conversation});
    store.select(conversation.id);
    store.setElapsed(lastDuration);
    MessageColumnView *view = column();
    QWidget *window = view->window();
    QVERIFY(QTest::qWaitForWindowExposed(window, TAVREL_TEST_WAIT_MS));
    // The window's first paint asked for the canvas beneath the column,
    // drawn aside: when it comes, it repaints what was drawn with a stand-in
    // (the column, its scroll bar) in a pass of its own, the showing's and
    // not the send's.
    const auto canvasDrawn = [] {
        settleWithoutTimers();
        return !PaneCanvas::drawing();
    };
    QTRY_VERIFY(canvasDrawn());
    settleWithoutTimers();
    const ComposerView *composer = m_world->piece<ComposerView>(DetailPane::Slot::composer);
    QCOMPARE(composer->durationLabel()->isVisible(), lastDuration.has_value());

    PaintPasses recorded(window);
    AllPaints regions;
    LaterPaints later;
    const AnswerUnderWay running(store, conversation.id);
    QVERIFY(store.busy());
    settleWithoutTimers();

    const PaneSpinner *spinner = composer->progress();
    QVERIFY(spinner->isVisible());
    QVERIFY(!composer->durationLabel()->isVisible());
    QList<PaintPasses::Pass> painting;
    for (const PaintPasses::Pass &pass : std::as_const(recorded.passes)) {
        if (!pass.painted.isEmpty())
            painting.append(pass);
    }
    // A widget without a name of ours (a scroll bar, a viewport) is told by
    // the nearest one around it that has one.
    const auto ours = [](const QWidget *named) {
        return !named->objectName().isEmpty() && !named->objectName().startsWith(QLatin1String("qt_"));
    };
    QStringList passes;
    for (const PaintPasses::Pass &pass : std::as_const(painting)) {
        QStringList names;
        for (const QWidget *widget : pass.painted) {
            QString name = QString::fromLatin1(widget->metaObject()->className());
            if (!widget->objectName().isEmpty())
                name += QLatin1Char(' ') + widget->objectName();
            const QWidget *around = widget->parentWidget();
            while (!ours(widget) && around && !ours(around))
                around = around->parentWidget();
            if (!ours(widget) && around)
                name += QStringLiteral(" in ") + around->objectName();
            names.append(name);
        }
        passes.append(names.join(QStringLiteral(", ")));
    }
    QVERIFY2(painting.size() == 1, qPrintable(passes.join(QStringLiteral(" | "))));
    QVERIFY2(later.widgets.isEmpty(), qPrintable(later.widgets.join(QStringLiteral(", "))));
    const QList<QWidget *> &painted = painting.constFirst().painted;
    QVERIFY(painted.contains(spinner));
    QVERIFY(painted.contains(m_world->find<QWidget>(QStringLiteral("projectMenu"))));
    for (const QWidget *widget : painted)
        QVERIFY2(painted.count(widget) == 1, qPrintable(passes.constFirst()));
    for (const auto &[widget, region] : std::as_const(regions.paints)) {
        if (widget == window)
            QVERIFY(region.boundingRect().width() * region.boundingRect().height() <
                    window->width() * window->height() / 4);
    }
}

void PaneMessagesTest::followedAnswerRedrawsTheScrollBarWhereItsHandleMoved()
{
    const Conversation conversation = longConversation(20);
    const ChatMessage growing = answer(QString());
    AssistantStore &store = showFollowedAnswer(conversation, growing);
    MessageColumnView *view = column();
    QWidget *window = view->window();
    QScrollBar *bar = view->verticalScrollBar();
    QVERIFY(bar->isVisible());
    QVERIFY(view->atBottom());
    const QRect onScreen(bar->mapTo(window, QPoint(0, 0)), bar->size());
    const auto shown = [&] {
        return window->screen()->grabWindow(window->winId(), onScreen.x(), onScreen.y(), onScreen.width(),
                                            onScreen.height()).toImage();
    };

    PaintRecorder painted(bar);
    const int moved = growFollowedAnswer(store, conversation.id, growing.id);
    QVERIFY(moved > 0);
    QVERIFY(!painted.regions.isEmpty());
    for (const QRegion &region : std::as_const(painted.regions))
        QVERIFY2(region.boundingRect().height() < bar->height() / 4,
                 qPrintable(QStringLiteral("%1 of %2").arg(region.boundingRect().height()).arg(bar->height())));
    // What the bar shows is what drawing it whole shows.
    const QImage partly = shown();
    bar->update();
    settleWithoutTimers();
    QCOMPARE(shown(), partly);
}

// A followed answer keeps the handle's foot at the end of the groove: the
// range grows, then the value follows, and only the handle's top end moves
// on screen. The foot and the arrow below it are not drawn again.
void PaneMessagesTest::followedAnswerLeavesTheHandlesFootAsDrawn()
{
    const Conversation conversation = longConversation(20);
    const ChatMessage growing = answer(QString());
    AssistantStore &store = showFollowedAnswer(conversation, growing);
    QScrollBar *bar = column()->verticalScrollBar();
    QVERIFY(bar->isVisible());
    // Where the handle's ends are, from a bar in the same state.
    class Handle : public QScrollBar {
    public:
        explicit Handle(const QScrollBar &like) : QScrollBar(Qt::Vertical)
        {
            setStyle(like.style());
            setRange(like.minimum(), like.maximum());
            setPageStep(like.pageStep());
            setValue(like.value());
            resize(like.size());
        }
        QRect rect() const
        {
            QStyleOptionSlider option;
            initStyleOption(&option);
            return style()->subControlRect(QStyle::CC_ScrollBar, &option, QStyle::SC_ScrollBarSlider, this);
        }
    };
    const QRect before = Handle(*bar).rect();
    QVERIFY(before.height() > 12);

    PaintRecorder painted(bar);
    const int moved = growFollowedAnswer(store, conversation.id, growing.id);
    QVERIFY(moved > 0);
    QVERIFY(!painted.regions.isEmpty());
    const QRect after = Handle(*bar).rect();
    QCOMPARE(after.bottom(), before.bottom());
    // Below the middle of the handle as it now is, down to the bar's end.
    const QRect foot(0, after.center().y(), bar->width(), bar->height() - after.center().y());
    for (const QRegion &region : std::as_const(painted.regions))
        QVERIFY2(!region.intersects(foot), qPrintable(QStringLiteral("drawn again from %1 to %2, the foot from %3")
                                                          .arg(region.boundingRect().top())
                                                          .arg(region.boundingRect().bottom())
                                                          .arg(foot.top())));
}

// The bar decides how it may be drawn in part from the style sheets: once,
// then again only after a style change, which a new sheet on the window
// brings.
void PaneMessagesTest::scrollBarLooksAtTheStyleSheetsOnlyWhenTheyChange()
{
    Conversation conversation = longConversation(20);
    AssistantStore &store = m_world->open({conversation});
    const ChatMessage growing = answer(QString());
    QVERIFY(showWithAnswer(store, conversation.id, growing));
    MessageColumnView *view = column();
    QScrollBar *bar = view->verticalScrollBar();
    int step = 0;
    // Grows the answer until the bar's handle has moved `times` times.
    const auto moveHandle = [&](int times) {
        for (int moved = 0; moved < times && step < 400; ++step) {
            const int rangeBefore = bar->maximum();
            store.appendToAnswer(conversation.id, growing.id,
                                 QStringLiteral(" Une phrase qui fait passer la réponse à la ligne, %1.").arg(step));
            settleWithoutTimers();
            if (bar->maximum() != rangeBefore)
                ++moved;
        }
    };
    moveHandle(2);
    QVERIFY(bar->isVisible());
    view->resetCounters();
    moveHandle(10);
    QCOMPARE(view->counters().scrollBarStyleReads, 0);

    // A sheet that names the bar: it is drawn whole from then on.
    view->window()->setStyleSheet(QStringLiteral("QScrollBar:vertical { background: #e0e0e0; }"));
    settleWithoutTimers();
    PaintRecorder painted(bar);
    moveHandle(3);
    QCOMPARE(view->counters().scrollBarStyleReads, 1);
    QVERIFY(!painted.regions.isEmpty());
    QCOMPARE(painted.regions.constLast().boundingRect(), bar->rect());
}

// A followed answer moves the bar's handle at most updates: only the bar
// paints, the canvas beneath it drawn by the bar itself, and it looks as a
// bar drawn over the pane's canvas does.
void PaneMessagesTest::scrollBarPaintsTheCanvasBeneathItself()
{
    const Conversation conversation = longConversation(20);
    const ChatMessage growing = answer(QString());
    AssistantStore &store = showFollowedAnswer(conversation, growing);
    MessageColumnView *view = column();
    QWidget *window = view->window();
    QScrollBar *bar = view->verticalScrollBar();
    QVERIFY(bar->isVisible());

    AllPaints recorded;
    const int moved = growFollowedAnswer(store, conversation.id, growing.id);
    QVERIFY(moved > 0);
    int barPaints = 0;
    for (const auto &[widget, region] : std::as_const(recorded.paints)) {
        QVERIFY(widget);
        if (widget == bar)
            ++barPaints;
        else if (widget->isAncestorOf(bar))
            QVERIFY2(!region.intersects(QRect(bar->mapTo(widget, QPoint(0, 0)), bar->size())),
                     qPrintable(QStringLiteral("%1 (%2) painted beneath the bar")
                                    .arg(QString::fromLatin1(widget->metaObject()->className()), widget->objectName())));
    }
    QVERIFY(barPaints > 0);

    // The pane's canvas where the bar lies, and a bar in the same state
    // drawn over it.
    QTRY_VERIFY(!PaneCanvas::drawing());
    auto *area = m_world->piece<ConversationArea>(DetailPane::Slot::messages);
    const QRect inArea(bar->mapTo(area, QPoint(0, 0)), bar->size());
    QImage expected(bar->size(), QImage::Format_ARGB32_Premultiplied);
    expected.fill(Qt::transparent);
    area->render(&expected, QPoint(0, 0), QRegion(inArea), {});
    QScrollBar plain(Qt::Vertical);
    plain.setStyle(bar->style());
    plain.setPalette(bar->palette());
    plain.setRange(bar->minimum(), bar->maximum());
    plain.setPageStep(bar->pageStep());
    plain.setValue(bar->value());
    plain.resize(bar->size());
    plain.render(&expected, QPoint(0, 0), QRegion(), {});
    bar->update();
    settleWithoutTimers();
    const QRect onScreen(bar->mapTo(window, QPoint(0, 0)), bar->size());
    const QImage shown = window->screen()
                             ->grabWindow(window->winId(), onScreen.x(), onScreen.y(), onScreen.width(), onScreen.height())
                             .toImage()
                             .convertToFormat(QImage::Format_ARGB32_Premultiplied);
    QCOMPARE(shown, expected);
}

void PaneMessagesTest::grownAnswerIsDrawnAsIfLaidOutAtOnce_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<int>("step"); // characters added per update
    QTest::addColumn<bool>("sameHits");

    QString words;
    for (int i = 0; i < 400; ++i)
        words += QStringLiteral(" mot%1").arg(i);
    QTest::newRow("one long paragraph") << words << 23 << true;
    QTest::newRow("paragraphs and blank lines")
        << QStringLiteral("Premier paragraphe assez long pour passer à la ligne plus d’une fois, voire deux.\n\n"
                          "Deuxième.\nTroisième ligne\r\npuis\rune autre\n\n\nfin")
               .repeated(6)
        << 5 << true;
    // Updates end anywhere in the line ends, between a carriage return and
    // its line feed too.
    QTest::newRow("line ends split") << QStringLiteral("ligne\r\n").repeated(30) << 6 << true;
    // Longer than the stretches a long paragraph is laid out by, grown by
    // more than one of them at a time and by less.
    QString longWords;
    for (int i = 0; longWords.size() < 13'000; ++i)
        longWords += QStringLiteral(" mot%1").arg(i);
    QTest::newRow("paragraph of many stretches") << longWords << 3'001 << true;
    QTest::newRow("paragraphs of many stretches")
        << (longWords.left(5'000) + QStringLiteral("\n\n") + longWords.mid(5'000)) << 997 << true;
    QTest::newRow("word wider than the column")
        << QStringLiteral("a").repeated(900) + QStringLiteral(" b c") << 37 << true;
    QTest::newRow("right to left") << QStringLiteral("مرحبا بالعالم هذا نص طويل للتجربة ").repeated(20) +
                                          QStringLiteral("\nfin")
                                   << 11
                                   // Hit-testing right-to-left lines that continue a kept one can land a
                                   // character apart from the whole paragraph's.
                                   << false;
}

void PaneMessagesTest::questionIsLaidOutOnce_data()
{
    QTest::addColumn<QString>("text");
    QTest::newRow("one line") << QStringLiteral("Raconte une longue histoire n° 3");
    QTest::newRow("wrapped") << QStringLiteral("Une question assez longue pour tenir sur plusieurs lignes de la bulle, "
                                               "avec des mots de longueurs diverses et un dernier mot");
    QTest::newRow("a word wider than the bubble") << QString(300, QLatin1Char('m'));
    QTest::newRow("mixed directions") << QStringLiteral("Le mot שלום veut dire paix, et سلام aussi");
    QTest::newRow("right to left") << QStringLiteral("שלום עולם");
    QTest::newRow("right to left, wrapped")
        << QStringLiteral("שלום עולם, מה שלומך היום? זו שאלה ארוכה למדי, ארוכה מספיק כדי לעבור לשורה הבאה בבועה");
}

// A question is measured at the widest its bubble may be, then drawn at
// the width its text needs: its lines, laid out once, are drawn where a
// layout at that width would draw them.
void PaneMessagesTest::questionIsLaidOutOnce()
{
    QFETCH(QString, text);
    constexpr int width = 420;
    const QPalette colours = QApplication::palette();
    MessageBubblePainter painter;
    MessageBubblePainter::Content content;
    content.message = question(text);
    content.caption = QStringLiteral("Vous");
    const auto draw = [&](const MessageBubblePainter::Geometry &g) {
        QImage image(width, g.height, QImage::Format_ARGB32_Premultiplied);
        image.fill(Qt::white);
        QPainter p(&image);
        painter.paint(p, QPoint(0, 0), content, g, colours, MessageBubblePainter::State{});
        return image;
    };
    const MessageBubblePainter::Geometry g = painter.geometry(content, width);
    const QImage drawn = draw(g);
    QCOMPARE(painter.charactersLaidOut(), qint64(text.size()));
    MessageBubblePainter::Geometry atItsWidth = g;
    atItsWidth.textWidth = 0;
    QCOMPARE(draw(atItsWidth), drawn);
}

// Answers longer together than the texts kept (each is shown whole), on
// screen above the question after them: each paint draws them all, and
// they are laid out once however often they are painted. Once off screen,
// they are given up as before.
void PaneMessagesTest::longAnswerOnScreenIsLaidOutOnce()
{
    constexpr int width = 420;
    const QPalette colours = QApplication::palette();
    QList<MessageBubblePainter::Content> longs;
    qsizetype total = 0;
    while (total < 410'000) {
        QString text;
        for (int n = 0; text.size() < 90'000; ++n)
            text += QStringLiteral(" mot%1").arg(n);
        MessageBubblePainter::Content long_;
        long_.message = answer(text);
        long_.caption = QStringLiteral("Réponse");
        longs.append(long_);
        total += text.size();
    }
    MessageBubblePainter painter;
    MessageBubblePainter::Content next;
    next.message = question(QStringLiteral("Et ensuite ?"));
    next.caption = QStringLiteral("Vous");
    QImage image(width, 200, QImage::Format_ARGB32_Premultiplied);
    const auto pass = [&](bool withLongs) {
        painter.startPass();
        QPainter p(&image);
        QList<const MessageBubblePainter::Content *> rows;
        if (withLongs) {
            for (const MessageBubblePainter::Content &long_ : longs)
                rows.append(&long_);
        }
        rows.append(&next);
        for (const MessageBubblePainter::Content *content : rows) {
            const MessageBubblePainter::Geometry g = painter.geometry(*content, width);
            QVERIFY(g.note.isNull());
            MessageBubblePainter::State state;
            // Its last lines only, as the list shows it above the question.
            state.visible = QRect(0, qMax(0, g.height - 100), width, 100);
            painter.paint(p, QPoint(0, 0), *content, g, colours, state);
        }
    };
    pass(true);
    const qint64 once = painter.charactersLaidOut();
    QVERIFY(once >= total);
    pass(true);
    pass(true);
    QCOMPARE(painter.charactersLaidOut(), once);

    // Rows drawn without them, whose texts change.
    for (int n = 0; n < 2; ++n) {
        next.message.text += QStringLiteral(" encore");
        pass(false);
    }
    pass(true);
    QVERIFY(painter.charactersLaidOut() >= once + longs.constFirst().message.text.utf16Size());
}

void PaneMessagesTest::grownAnswerIsDrawnAsIfLaidOutAtOnce()
{
    QFETCH(QString, text);
    QFETCH(int, step);
    QFETCH(bool, sameHits);
    constexpr int width = 420;
    const QPalette colours = QApplication::palette();
    const auto draw = [&](const MessageBubblePainter &painter, const MessageBubblePainter::Content &content,
                          const MessageBubblePainter::Geometry &g, MessageBubblePainter::Selection selection = {}) {
        QImage image(width, g.height, QImage::Format_ARGB32_Premultiplied);
        image.fill(Qt::white);
        QPainter p(&image);
        MessageBubblePainter::State state;
        state.selection = selection;
        painter.paint(p, QPoint(0, 0), content, g, colours, state);
        return image;
    };

    // The answer as it streams in, measured and drawn at each update.
    MessageBubblePainter grown;
    MessageBubblePainter::Content streamed;
    streamed.message = answer(QString());
    streamed.caption = QStringLiteral("Réponse");
    qint64 laidOutBefore = 0;
    for (qsizetype at = step; at < text.size() + step; at += step) {
        laidOutBefore = grown.charactersLaidOut();
        streamed.message.text = text.left(at);
        draw(grown, streamed, grown.geometry(streamed, width));
    }
    // The last update laid out its own characters and the last line before
    // them, not the whole answer.
    QVERIFY2(grown.charactersLaidOut() - laidOutBefore < text.size() / 2,
             qPrintable(QString::number(grown.charactersLaidOut() - laidOutBefore)));

    MessageBubblePainter once;
    MessageBubblePainter::Content whole = streamed;
    whole.message = answer(text);
    const MessageBubblePainter::Geometry expected = once.geometry(whole, width);
    const MessageBubblePainter::Geometry actual = grown.geometry(streamed, width);
    QCOMPARE(actual.height, expected.height);
    QCOMPARE(actual.body, expected.body);
    QCOMPARE(draw(grown, streamed, actual), draw(once, whole, expected));
    const MessageBubblePainter::Selection across{3, int(text.size()) - 2};
    QCOMPARE(draw(grown, streamed, actual, across), draw(once, whole, expected, across));
    for (int y = -2; sameHits && y < expected.body.height() + 10; y += 7) {
        for (int x = 0; x < expected.body.width(); x += 37) {
            const QPointF point(x, y);
            QCOMPARE(grown.cursorAt(streamed.message, expected.body.width(), point),
                     once.cursorAt(whole.message, expected.body.width(), point));
        }
    }
}

void PaneMessagesTest::partOfAGrownAnswerDrawsOnlyItsLines_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<int>("step"); // characters added per update
    QTest::addColumn<int>("fromEnd"); // lines from the part's foot to the text's

    QString words;
    for (int i = 0; i < 400; ++i)
        words += QStringLiteral(" mot%1").arg(i);
    QTest::newRow("last lines, a frame's words at a time") << words << 150 << 0;
    QTest::newRow("lines in the middle, a few words at a time") << words << 40 << 12;
    QTest::newRow("paragraphs")
        << QStringLiteral("Un paragraphe assez long pour passer à la ligne plus d’une fois, voire deux.\n\nEt un autre.\n")
               .repeated(8)
        << 60 << 3;
}

// A streamed update draws again the lines from the first that changed: the
// lines around them, already on screen, and the lines a later piece laid
// out again are not drawn, and what is drawn is what drawing all shows.
void PaneMessagesTest::partOfAGrownAnswerDrawsOnlyItsLines()
{
    QFETCH(QString, text);
    QFETCH(int, step);
    QFETCH(int, fromEnd);
    constexpr int width = 420;
    constexpr int partLines = 3;
    const QPalette colours = QApplication::palette();
    MessageBubblePainter grown;
    MessageBubblePainter::Content streamed;
    streamed.message = answer(QString());
    streamed.caption = QStringLiteral("Réponse");
    for (qsizetype at = step; at < text.size() + step; at += step) {
        streamed.message.text = text.left(at);
        grown.geometry(streamed, width);
    }
    const MessageBubblePainter::Geometry g = grown.geometry(streamed, width);
    const auto draw = [&](QRect visible, qint64 &lines) {
        QImage image(width, g.height, QImage::Format_ARGB32_Premultiplied);
        image.fill(Qt::white);
        QPainter p(&image);
        if (!visible.isNull())
            p.setClipRect(visible);
        MessageBubblePainter::State state;
        state.visible = visible;
        const qint64 before = grown.linesDrawn();
        grown.paint(p, QPoint(0, 0), streamed, g, colours, state);
        lines = grown.linesDrawn() - before;
        return image;
    };
    qint64 all = 0;
    const QImage whole = draw({}, all);
    QVERIFY(all > partLines + fromEnd + 4);
    // From one line to the next, from a text of one line and of two.
    MessageBubblePainter measuring;
    MessageBubblePainter::Content sample = streamed;
    sample.message.text = QStringLiteral("x");
    const int oneLine = measuring.geometry(sample, width).body.height();
    sample.message.text = QStringLiteral("x\ny");
    const qreal lineHeight = measuring.geometry(sample, width).body.height() - oneLine;
    // Whole lines, from a line's top: the line above may reach into it.
    const int foot = g.body.bottom() - int(std::lround(fromEnd * lineHeight));
    const QRect part(0, foot - int(std::lround(partLines * lineHeight)), width, int(std::lround(partLines * lineHeight)));
    qint64 drawn = 0;
    const QImage partly = draw(part, drawn);
    QVERIFY2(drawn <= partLines + 2, qPrintable(QStringLiteral("%1 lines drawn for %2").arg(drawn).arg(partLines)));
    QCOMPARE(partly.copy(part), whole.copy(part));
}

void PaneMessagesTest::grownAnswerRedrawsWhatChanged_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<int>("step"); // characters added per update

    QString words;
    for (int i = 0; i < 300; ++i)
        words += QStringLiteral(" mot%1").arg(i);
    // Words split between two updates, continued or sent to the next line.
    QTest::newRow("words, split") << words << 23;
    QTest::newRow("words, a character at a time") << words.left(400) << 1;
    QTest::newRow("kerned and joined letters") << QStringLiteral("AVAWAY fi ffl To Ty Wo. ").repeated(40) << 7;
    QTest::newRow("paragraphs and line ends")
        << QStringLiteral("Premier paragraphe assez long pour passer à la ligne.\n\nDeuxième.\r\npuis\rfin ")
               .repeated(6)
        << 9;
    QTest::newRow("word wider than the column") << QStringLiteral("a").repeated(700) + QStringLiteral(" b c d") << 29;
    QTest::newRow("right to left") << QStringLiteral("مرحبا بالعالم هذا نص طويل للتجربة ").repeated(12) << 11;
}

// What a streamed update draws again over what was drawn before is what
// drawing the whole answer shows.
void PaneMessagesTest::grownAnswerRedrawsWhatChanged()
{
    QFETCH(QString, text);
    QFETCH(int, step);
    constexpr int width = 420;
    const QPalette colours = QApplication::palette();
    MessageBubblePainter once;
    MessageBubblePainter::Content whole;
    whole.message = answer(text);
    whole.caption = QStringLiteral("Réponse");
    const int height = once.geometry(whole, width).height + 40;
    const auto draw = [&](QImage &image, const MessageBubblePainter &painter,
                          const MessageBubblePainter::Content &content, const MessageBubblePainter::Geometry &g,
                          const QRegion &part) {
        QPainter p(&image);
        if (!part.isEmpty())
            p.setClipRegion(part);
        p.fillRect(image.rect(), Qt::white);
        MessageBubblePainter::State state;
        state.visible = part.boundingRect();
        painter.paint(p, QPoint(0, 0), content, g, colours, state);
    };

    MessageBubblePainter grown;
    MessageBubblePainter::Content streamed = whole;
    streamed.message.text = QString();
    MessageBubblePainter::Geometry shown = grown.geometry(streamed, width);
    QImage screen(width, height, QImage::Format_ARGB32_Premultiplied);
    draw(screen, grown, streamed, shown, {});
    for (qsizetype at = step; at < text.size() + step; at += step) {
        streamed.message.text = text.left(at);
        const MessageBubblePainter::Geometry next = grown.geometry(streamed, width);
        // With the margin the column draws around it: a glyph may reach
        // a little beyond its line.
        draw(screen, grown, streamed, next,
             MessageBubblePainter::withMargin(MessageBubblePainter::changedPart(shown, next), 4));
        shown = next;
        MessageBubblePainter fresh;
        QImage expected(width, height, QImage::Format_ARGB32_Premultiplied);
        draw(expected, fresh, streamed, fresh.geometry(streamed, width), {});
        QVERIFY2(screen == expected, qPrintable(QStringLiteral("after %1 characters").arg(at)));
    }
}

void PaneMessagesTest::continuedLineRedrawsFromItsLastWord_data()
{
    QTest::addColumn<QString>("before");
    QTest::addColumn<QString>("added");
    QTest::addColumn<bool>("lineStartKept");

    QTest::newRow("words added") << QStringLiteral("Une première ligne") << QStringLiteral(" et la suite") << true;
    QTest::newRow("a word continued") << QStringLiteral("Une première li") << QStringLiteral("gne") << true;
    // The continued word no longer fits: it moves to the next line.
    QTest::newRow("a word sent to the next line")
        << QStringLiteral("mot ").repeated(20) + QStringLiteral("long") << QStringLiteral("ue").repeated(40) << false;
    QTest::newRow("one word") << QStringLiteral("Mot") << QStringLiteral("s") << false;
    QTest::newRow("right to left") << QStringLiteral("مرحبا بالعالم") << QStringLiteral(" هذا نص") << false;
}

// A piece that continues the last line draws it again from its last word
// on, its start as it was drawn, unless that line was laid out otherwise.
void PaneMessagesTest::continuedLineRedrawsFromItsLastWord()
{
    QFETCH(QString, before);
    QFETCH(QString, added);
    QFETCH(bool, lineStartKept);
    constexpr int width = 420;
    MessageBubblePainter painter;
    MessageBubblePainter::Content content;
    content.message = answer(before);
    content.caption = QStringLiteral("Réponse");
    const MessageBubblePainter::Geometry first = painter.geometry(content, width);
    content.message.text = before + added;
    const MessageBubblePainter::Geometry next = painter.geometry(content, width);
    const QRegion part = MessageBubblePainter::changedPart(first, next);
    QVERIFY(!part.isEmpty());
    const int lastLineTop = first.body.bottom() - 5;
    QVERIFY(part.contains(QPoint(first.body.right() - 2, lastLineTop)));
    QCOMPARE(part.contains(QPoint(first.body.left() + 1, lastLineTop)), !lineStartKept);
}

void PaneMessagesTest::appendedPiecesShowTheWholeText_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<int>("step"); // characters appended per update

    QTest::newRow("accents and ideographs")
        << QStringLiteral("Café crème, naïveté, 中文字符与标点，ça déborde. ").repeated(25) << 7;
    // Pairs of surrogates cut between two pieces.
    QTest::newRow("emoji cut in two") << QStringLiteral("😀 ok 🎉").repeated(60) << 4;
    QTest::newRow("line ends cut in two") << QStringLiteral("ligne é\r\n").repeated(40) << 3;
}

void PaneMessagesTest::appendedPiecesShowTheWholeText()
{
    QFETCH(QString, text);
    QFETCH(int, step);
    constexpr int width = 420;
    const QPalette colours = QApplication::palette();
    const auto draw = [&](const MessageBubblePainter &painter, const MessageBubblePainter::Content &content,
                          const MessageBubblePainter::Geometry &g) {
        QImage image(width, g.height, QImage::Format_ARGB32_Premultiplied);
        image.fill(Qt::white);
        QPainter p(&image);
        painter.paint(p, QPoint(0, 0), content, g, colours, MessageBubblePainter::State());
        return image;
    };

    // Appended piece by piece, as the store keeps a stream, and drawn at
    // each update: only the additions are read again.
    MessageBubblePainter grown;
    MessageBubblePainter::Content streamed;
    streamed.message = answer(QString());
    streamed.caption = QStringLiteral("Réponse");
    for (qsizetype at = 0; at < text.size(); at += step) {
        streamed.message.text.append(QStringView(text).mid(at, step));
        draw(grown, streamed, grown.geometry(streamed, width));
    }
    QCOMPARE(streamed.message.text.toString(), text);

    MessageBubblePainter once;
    MessageBubblePainter::Content whole = streamed;
    whole.message = answer(text);
    const MessageBubblePainter::Geometry expected = once.geometry(whole, width);
    const MessageBubblePainter::Geometry actual = grown.geometry(streamed, width);
    QCOMPARE(actual.height, expected.height);
    QCOMPARE(draw(grown, streamed, actual), draw(once, whole, expected));
    // The whole text is there to select and copy.
    const int end = int(text.size());
    QCOMPARE(grown.cursorAt(streamed.message, expected.body.width(), QPointF(expected.body.width(), 100'000)), end);
}

void PaneMessagesTest::tooLongMessageShowsItsStart_data()
{
    QTest::addColumn<bool>("fromUser");
    QTest::newRow("answer") << false;
    QTest::newRow("question") << true;
}

// A message of megabytes opens with its start laid out and a note under
// it, where laying it out whole would freeze the window for seconds; it is
// still copied whole, and an answer streamed on past it lays out nothing
// more.
void PaneMessagesTest::tooLongMessageShowsItsStart()
{
    QFETCH(bool, fromUser);
    QString text = QStringLiteral("Début. ");
    text.reserve(4'000'100);
    while (text.size() < 4'000'000)
        text += QStringLiteral("Une phrase de plus, é à 中 12345. ");
    text += QStringLiteral("Fin.");
    const ChatMessage message = fromUser ? question(text) : answer(text);
    Conversation conversation = StoreFixture::conversation(
        QStringLiteral("Longue"), {question(QStringLiteral("Avant")), answer(QStringLiteral("Oui.")), message});
    AssistantStore &store = m_world->open({conversation});
    MessageColumnView *view = column();
    QVERIFY(QTest::qWaitForWindowExposed(view->window(), TAVREL_TEST_WAIT_MS));
    settleWithoutTimers();
    // Its start, at each width the column took as the window came up.
    QVERIFY2(view->charactersLaidOut() <= 3 * MessageTextLayouts::shownBytes,
             qPrintable(QString::number(view->charactersLaidOut())));
    const MessageBubblePainter::Geometry g = view->rowGeometry(2);
    QVERIFY(!g.note.isNull());
    QVERIFY(g.bubble.contains(g.note));
    QVERIFY(g.body.contains(g.note));
    QVERIFY(view->rowGeometry(1).note.isNull());

    QGuiApplication::clipboard()->clear();
    if (fromUser) {
        view->selectText(2, 0, 1);
        view->setFocus();
        QTest::keySequence(view, QKeySequence::SelectAll);
        QTest::keySequence(view, QKeySequence::Copy);
    } else {
        QTest::mouseClick(view->viewport(), Qt::LeftButton, {},
                          view->buttonRect(2, MessageColumnView::Button::copy).center());
    }
    QCOMPARE(QGuiApplication::clipboard()->text(), text);

    if (!fromUser) {
        const qint64 laid = view->charactersLaidOut();
        for (int step = 0; step < 5; ++step) {
            store.appendToAnswer(conversation.id, message.id, QStringLiteral(" Et encore %1.").arg(step));
            settleWithoutTimers();
        }
        QCOMPARE(view->charactersLaidOut(), laid);
        QVERIFY(!view->rowGeometry(2).note.isNull());
    }
}

void PaneMessagesTest::longConversationBuildsOnlyWhatIsSeen()
{
    Conversation conversation = longConversation(1000);
    Conversation other = StoreFixture::conversation(QStringLiteral("Autre"));
    AssistantStore &store = m_world->open({other, conversation});
    store.select(other.id);
    MessageColumnView *view = column();
    QVERIFY(QTest::qWaitForWindowExposed(view->window(), TAVREL_TEST_WAIT_MS));
    view->resetCounters();
    store.select(conversation.id);
    QCOMPARE(view->model()->rowCount(), 1000);
    QVERIFY(view->atBottom());
    QTRY_VERIFY(view->counters().rowsPainted > 0);
    QVERIFY(view->counters().rowsPainted < 30);
    // No widget per message: the column holds its viewport and scroll bars only.
    QVERIFY(view->viewport()->findChildren<QWidget *>().size() < 5);
}

void PaneMessagesTest::selectionLaysOutOnlyTheShownRows_data()
{
    QTest::addColumn<int>("scrolledUp");
    QTest::newRow("its end") << 0;
    // By the user, before the rows above are laid out.
    QTest::newRow("scrolled up at once") << 900;
}

// A newly selected conversation lays out the rows its end shows, the others
// in later turns; shown, scrolled or not, it is what a pane that laid out
// every row at once shows.
void PaneMessagesTest::selectionLaysOutOnlyTheShownRows()
{
    QFETCH(int, scrolledUp);
    const Conversation conversation = longConversation(50);
    const Conversation other = StoreFixture::conversation(QStringLiteral("Autre"), {question(QStringLiteral("Salut"))});
    AssistantStore &store = m_world->open({other, conversation});
    store.select(other.id);
    MessageColumnView *view = column();
    QVERIFY(QTest::qWaitForWindowExposed(view->window(), TAVREL_TEST_WAIT_MS));
    // The pane's canvas drawn, as it is for the conversation selected next.
    QTRY_VERIFY(!PaneCanvas::drawing());
    settleWithoutTimers();
    view->resetCounters();

    store.select(conversation.id);
    // What the selection asks for, its scroll bar shown, without the later turns.
    settleWithoutTimers();
    int shown = 0;
    for (int row = 0; row < view->model()->rowCount(); ++row)
        shown += view->rowRect(row).intersects(view->viewport()->rect()) ? 1 : 0;
    QVERIFY(shown > 0);
    QVERIFY2(view->counters().rowsLaidOut <= shown + 1,
             qPrintable(QStringLiteral("%1 rows laid out, %2 shown").arg(view->counters().rowsLaidOut).arg(shown)));
    const QImage atOnce = view->viewport()->grab().toImage();
    QScrollBar *bar = view->verticalScrollBar();
    bar->setValue(bar->value() - scrolledUp);
    // Rows a scroll reaches are laid out by the scroll itself, before the
    // paint that shows them.
    if (scrolledUp > 0)
        QCOMPARE(view->counters().rowsLaidOut, 50);

    // Every row in the end, each once.
    QTRY_COMPARE(view->counters().rowsLaidOut, 50);
    QTRY_VERIFY(!PaneCanvas::drawing());
    settleWithoutTimers();
    QCOMPARE(view->counters().rowsLaidOut, 50);
    QCOMPARE(bar->maximum() - bar->value(), scrolledUp);

    MainView fresh(store, m_world->newConversation.get());
    fresh.resize(m_world->view->size());
    fresh.show();
    QVERIFY(QTest::qWaitForWindowExposed(&fresh, TAVREL_TEST_WAIT_MS));
    MessageColumnView *freshView =
        qobject_cast<ConversationArea *>(fresh.detailPane()->piece(DetailPane::Slot::messages))->column();
    QVERIFY(freshView->atBottom());
    freshView->verticalScrollBar()->setValue(freshView->verticalScrollBar()->maximum() - scrolledUp);
    QTRY_VERIFY(!PaneCanvas::drawing());
    settleWithoutTimers();
    QCOMPARE(view->size(), freshView->size());
    QCOMPARE(bar->maximum(), freshView->verticalScrollBar()->maximum());
    QCOMPARE(view->grab().toImage(), freshView->grab().toImage());
    if (scrolledUp == 0)
        QCOMPARE(atOnce, freshView->viewport()->grab().toImage());
}

void PaneMessagesTest::scrollMovesPixelsOnlyWhenTheyStay_data()
{
    QTest::addColumn<QString>("change");
    QTest::addColumn<bool>("moved");
    // Another conversation, or a column made shorter at its end, is drawn
    // whole anyway: moving what was there first would be wasted work.
    QTest::newRow("another conversation") << QStringLiteral("select") << false;
    QTest::newRow("shorter column") << QStringLiteral("shrink") << false;
    QTest::newRow("scrolled by the user") << QStringLiteral("scroll") << true;
}

void PaneMessagesTest::scrollMovesPixelsOnlyWhenTheyStay()
{
    QFETCH(QString, change);
    QFETCH(bool, moved);
    Conversation first = longConversation(40);
    Conversation second = longConversation(60);
    second.title = QStringLiteral("Seconde");
    AssistantStore &store = m_world->open({second, first});
    store.select(first.id);
    MessageColumnView *view = column();
    QWidget *window = view->window();
    QVERIFY(QTest::qWaitForWindowExposed(window, TAVREL_TEST_WAIT_MS));
    QTRY_VERIFY(!PaneCanvas::drawing());
    settleWithoutTimers();
    QVERIFY(view->atBottom());
    view->resetCounters();
    if (change == QLatin1String("select")) {
        store.select(second.id);
    } else if (change == QLatin1String("shrink")) {
        window->resize(window->width(), window->height() - 40);
    } else {
        view->verticalScrollBar()->setValue(view->verticalScrollBar()->value() - 100);
    }
    QTRY_VERIFY(view->counters().rowsPainted > 0);
    QTRY_VERIFY(!PaneCanvas::drawing());
    settleWithoutTimers();
    QCOMPARE(view->counters().pixelsMoved > 0, moved);
    // Moved pixels carry the canvas beneath the column with them; drawn
    // whole, what the window shows is what the column draws afresh.
    if (moved)
        return;
    QVERIFY(view->atBottom());
    const auto *shown = dynamic_cast<const QImage *>(window->backingStore()->paintDevice());
    QVERIFY(shown);
    const qreal ratio = shown->devicePixelRatio();
    const QRect place(view->viewport()->mapTo(window, QPoint(0, 0)) * ratio, view->viewport()->size() * ratio);
    const QImage drawn = view->viewport()->grab().toImage().convertToFormat(shown->format());
    QCOMPARE(shown->copy(place).convertToFormat(shown->format()), drawn);
}

void PaneMessagesTest::searchNavigationCentresAndHighlights()
{
    Conversation conversation = longConversation(60);
    Conversation other = StoreFixture::conversation(QStringLiteral("Autre"), {question(QStringLiteral("Salut"))});
    AssistantStore &store = m_world->open({other, conversation});
    store.select(other.id);
    MessageColumnView *view = column();
    QVERIFY(QTest::qWaitForWindowExposed(view->window(), TAVREL_TEST_WAIT_MS));

    // A hit in another conversation: selected, its message centred and highlighted.
    const QUuid target = conversation.messages.at(20).id;
    TavrelSearchNavigation navigation;
    navigation.conversationID = conversation.id;
    navigation.messageID = target;
    store.setSearchNavigation(navigation);
    store.select(conversation.id);
    QCOMPARE(view->highlightedRow(), 20);
    QVERIFY(qAbs(view->rowRect(20).center().y() - view->viewport()->height() / 2) <= 2);

    // The same message asked again after scrolling away: centred again.
    view->verticalScrollBar()->setValue(view->verticalScrollBar()->maximum());
    TavrelSearchNavigation again = navigation;
    again.id = QUuid::createUuid();
    store.setSearchNavigation(again);
    QVERIFY(qAbs(view->rowRect(20).center().y() - view->viewport()->height() / 2) <= 2);

    // A hit without a message in another conversation: its end.
    TavrelSearchNavigation bare;
    bare.conversationID = other.id;
    store.setSearchNavigation(bare);
    store.select(other.id);
    QVERIFY(view->atBottom());
    QCOMPARE(view->highlightedRow(), -1);
}

void PaneMessagesTest::emptyStates()
{
    Conversation empty = StoreFixture::conversation(QStringLiteral("Vide"));
    Conversation archived = StoreFixture::conversation(QStringLiteral("Archivée"));
    archived.archived = true;
    AssistantStore &store = m_world->open({empty});
    store.select(empty.id);
    auto *area = m_world->piece<ConversationArea>(DetailPane::Slot::messages);
    QCOMPARE(area->current(), static_cast<QWidget *>(area->welcome()));
    // Made the first time it shows, not with the pane.
    QVERIFY(!area->emptyHistory());

    store.openHistory(QStringLiteral("trash"));
    QCOMPARE(area->current(), static_cast<QWidget *>(area->emptyHistory()));
    QCOMPARE(area->emptyHistory()->text()->text(), QStringLiteral("La corbeille est vide."));
    QCOMPARE(area->emptyHistory()->symbol(), QStringLiteral("trash"));
    store.openHistory(QStringLiteral("archive"));
    QCOMPARE(area->emptyHistory()->text()->text(), QStringLiteral("Aucune conversation archivée."));
    QCOMPARE(area->emptyHistory()->symbol(), QStringLiteral("archivebox"));
}

QTEST_MAIN(PaneMessagesTest)
#include "PaneMessagesTest.moc"
