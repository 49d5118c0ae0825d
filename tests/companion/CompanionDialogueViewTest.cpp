// The dialogue view over a real controller (monitor off unless said) and the
// real dialogue service answering from the loopback server.
#include "tests/agents/AgentsTestSupport.h"

#include "Tavrel/companion/CompanionMemoryFile.h"
#include "Tavrel/companion/widgets/CompanionComposerInput.h"
#include "Tavrel/companion/widgets/CompanionDialogueView.h"
#include "Tavrel/companion/widgets/CompanionMessageText.h"
#include "Tavrel/companion/widgets/CompanionTextInput.h"
#include "Tavrel/companion/widgets/TavrelCompanion.h"
#include "Tavrel/engines/widgets/ExternalLinks.h"
#include "Tavrel/platform/ScriptedSessionEvents.h"
#include "Tavrel/platform/widgets/ScriptedDesktopPresence.h"

#include <QApplication>
#include <QImage>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLabel>
#include <QPointer>
#include <QMenu>
#include <QPushButton>
#include <QRegularExpression>
#include <QSignalSpy>
#include <QTest>
#include <QTextBlock>
#include <QTextDocument>
#include <QToolButton>

#include <sys/stat.h>

namespace {

// Each call makes a new id, so two messages with the same role and text are still different
// messages.
CompanionMessage message(const QString &role, const QString &text, const QString &engine = QStringLiteral("apple"))
{
    return CompanionMessage{QUuid::createUuid(), role, text, engine};
}

// A reply of the local model streamed piece by piece.
LoopbackHttpServer::Reply streamedReply(const QStringList &pieces)
{
    QList<QByteArray> events;
    for (const QString &text : pieces)
        events.append(
            QJsonDocument(QJsonObject{{QStringLiteral("choices"),
                                       QJsonArray{QJsonObject{{QStringLiteral("delta"),
                                                               QJsonObject{{QStringLiteral("content"), text}}}}}}})
                .toJson(QJsonDocument::Compact));
    // The closing event has an empty delta and the finish reason "stop", and "[DONE]" follows it,
    // which is how a chat completion stream ends.
    events.append(
        QJsonDocument(QJsonObject{{QStringLiteral("choices"),
                                   QJsonArray{QJsonObject{{QStringLiteral("delta"), QJsonObject()},
                                                          {QStringLiteral("finish_reason"), QStringLiteral("stop")}}}}})
            .toJson(QJsonDocument::Compact));
    events.append("[DONE]");
    // One millisecond between events brings the pieces faster than a view needs to redraw, which
    // the tests on streamed replies depend on.
    return LoopbackHttpServer::Reply::serverSentEvents(events, 1);
}

// Reads HTML back as the text a user would see: tags go and entities are decoded, so a `&lt;b&gt;`
// in the HTML is compared as "<b>".
QString plainText(const QString &html)
{
    QTextDocument document;
    document.setHtml(html);
    return document.toPlainText();
}

// Finds labels by object name, hidden ones included, in the order of the widget tree, which the
// tests read as the order of the rows.
QStringList texts(QWidget *root, const QString &name)
{
    QStringList found;
    for (QLabel *label : root->findChildren<QLabel *>(name))
        found.append(label->text());
    return found;
}

// The messages' texts in the expanded list, in order.
QList<CompanionMessageText *> bodies(QWidget *root)
{
    return root->findChildren<CompanionMessageText *>(QStringLiteral("companionMessageText"));
}

QStringList bodyHtml(QWidget *root)
{
    QStringList found;
    for (CompanionMessageText *body : bodies(root))
        found.append(body->document()->toHtml());
    return found;
}

} // namespace

// Each test builds a companion with `make()`, whose balloon is already open, puts a
// `CompanionDialogueView` on it and then acts on either side: a change in the companion must show
// in the widgets, and a click or key in the view must reach the companion. The view has a compact
// layout and an expanded one with a row per message; `expandDialogue()` switches between them. The
// view holds a reference to the companion, so it is declared after it and destroyed first.
class CompanionDialogueViewTest : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void init();
    void cleanup();
    void compactText_data();
    void compactText();
    void thinkingWhileTheReplyIsAsked();
    void atMostThreeLinesInTheCompactLayout();
    void expandedRows();
    void sendButtonAndEngineMenuWhileBusy();
    void engineMenuListsTheProviders();
    void privacyNoteAndMemoryMark();
    void escapeClosesReturnExpands();
    void repliesAreMarkdownWithoutHtml_data();
    void repliesAreMarkdownWithoutHtml();
    void aStreamedReplyRedrawsOnlyItsRow_data();
    void aStreamedReplyRedrawsOnlyItsRow();
    void aGrowingTextShowsWhatTheWholeTextShows_data();
    void aGrowingTextShowsWhatTheWholeTextShows();
    void aStreamedReplyLaysOutOnlyItsLastParagraph();
    void reducedMotionShowsWithoutAnimation_data();
    void reducedMotionShowsWithoutAnimation();
    void theInterfaceLanguageGivesTheLocale();

private:
    std::unique_ptr<TavrelCompanion> make(const QList<CompanionMessage> &messages = {}, bool memory = true);
    // A reply that stays asked until the test stops it.
    void startSlowReply(TavrelCompanion &companion);

    std::unique_ptr<ComputerSandbox> m_sandbox;
    std::unique_ptr<Engines> m_engines;
    std::unique_ptr<QTemporaryDir> m_dir;
    std::unique_ptr<Preferences> m_preferences;
    // Kept for the whole run and only unlocked again by `init()`; the companions point to it.
    TavrelPrivacy m_privacy{TavrelPrivacy::Options{.monitor = false}};
};

void CompanionDialogueViewTest::init()
{
    m_sandbox = std::make_unique<ComputerSandbox>();
    m_engines = std::make_unique<Engines>();
    m_engines->scriptLocalModel(16384);
    m_dir = std::make_unique<QTemporaryDir>();
    m_preferences = std::make_unique<Preferences>(m_dir->filePath(QStringLiteral("preferences.json")));
    m_preferences->set(QStringLiteral("companionEnabled"), true);
    m_privacy.setLocked(false);
}

void CompanionDialogueViewTest::cleanup()
{
    // The opener is global, and `repliesAreMarkdownWithoutHtml()` installs one that writes into a
    // local list. It is removed here, and not at the end of that test, because this also runs when
    // a check has ended the test early.
    ExternalLinks::setOpener({});
    m_engines.reset();
    m_sandbox.reset();
}

// The messages reach the companion through its memory file, so they must be written before it is
// built. With an empty list no file is made and the dialogue starts empty.
std::unique_ptr<TavrelCompanion> CompanionDialogueViewTest::make(const QList<CompanionMessage> &messages, bool memory)
{
    const QString path = m_dir->filePath(QStringLiteral("Companion/memory.json"));
    if (!messages.isEmpty())
        CompanionMemoryFile::save(CompanionMemory{QString(), messages}, path);
    m_preferences->set(QStringLiteral("companionMemoryEnabled"), memory);
    TavrelCompanion::Options options;
    options.preferences = m_preferences.get();
    options.memoryPath = path;
    options.monitor = false;
    options.privacy = &m_privacy;
    auto companion = std::make_unique<TavrelCompanion>(options);
    companion->show();
    companion->openDialogue();
    return companion;
}

// The scripted path is the local model's, so the companion must still be on its default engine. A
// failed check returns from this helper only, not from the test that called it.
void CompanionDialogueViewTest::startSlowReply(TavrelCompanion &companion)
{
    m_engines->server.enqueue("POST", QStringLiteral("/v1/chat/completions"), LoopbackHttpServer::Reply::stalled());
    companion.setDraft(QStringLiteral("Tu es là ?"));
    companion.sendDialogue();
    QVERIFY(companion.busy());
}

// The rows fix an order of precedence: an error comes first, then the latest assistant message
// that has text, then the welcome sentence. In the last row the search goes back past the empty
// reply to "Bonjour !".
void CompanionDialogueViewTest::compactText_data()
{
    QTest::addColumn<QList<CompanionMessage>>("messages");
    QTest::addColumn<QString>("error");
    QTest::addColumn<QString>("expected");
    const CompanionMessage question = message(QStringLiteral("user"), QStringLiteral("Salut"));
    const CompanionMessage first = message(QStringLiteral("assistant"), QStringLiteral("Bonjour !"));
    const CompanionMessage second = message(QStringLiteral("assistant"), QStringLiteral("Encore là."));
    QTest::newRow("nothing yet") << QList<CompanionMessage>{} << QString() << "Je vous écoute.";
    QTest::newRow("the latest reply") << QList<CompanionMessage>{question, first, question, second} << QString()
                                      << "Encore là.";
    QTest::newRow("an error before the reply")
        << QList<CompanionMessage>{question, first} << QStringLiteral("Ce service n’est pas connecté.")
        << "Ce service n’est pas connecté.";
    QTest::newRow("never a user message") << QList<CompanionMessage>{question} << QString() << "Je vous écoute.";
    QTest::newRow("an empty reply is skipped")
        << QList<CompanionMessage>{question, first, question, message(QStringLiteral("assistant"), QString())}
        << QString() << "Bonjour !";
}

void CompanionDialogueViewTest::compactText()
{
    QFETCH(QList<CompanionMessage>, messages);
    QFETCH(QString, error);
    QFETCH(QString, expected);
    const auto companion = make(messages);
    // Set before the view is built, so the view has to read the error at its start and not only
    // when it changes.
    if (!error.isEmpty())
        companion->setError(error);
    CompanionDialogueView view(*companion);
    QVERIFY(!companion->dialogueExpanded());
    QVERIFY(!view.showsThinking());
    QCOMPARE(view.compactText(), expected);
    QCOMPARE(view.findChild<QLabel *>(QStringLiteral("companionCompactText"))->text(), expected);
    // The compact label must not guess the format: markup in a reply is shown as characters and
    // not interpreted.
    QCOMPARE(view.findChild<QLabel *>(QStringLiteral("companionCompactText"))->textFormat(), Qt::PlainText);
}

void CompanionDialogueViewTest::thinkingWhileTheReplyIsAsked()
{
    const auto companion = make({message(QStringLiteral("user"), QStringLiteral("Salut")),
                                 message(QStringLiteral("assistant"), QStringLiteral("Bonjour !"))});
    CompanionDialogueView view(*companion);
    view.resize(290, 174);
    view.show();
    startSlowReply(*companion);
    // An error set during the reply, with an earlier "Bonjour !" behind it, gives the compact
    // label two texts it could show. The thinking sign must win over both until the reply stops.
    companion->setError(QStringLiteral("ancienne erreur"));
    QVERIFY(view.showsThinking());
    // `isHidden()` tells whether the widget itself was hidden, whatever its parents do, so it also
    // works in tests that never show the view.
    QVERIFY(view.findChild<QLabel *>(QStringLiteral("companionCompactText"))->isHidden());
    QVERIFY(!view.findChild<QPushButton *>(QStringLiteral("companionCompactStop"))->isHidden());
    view.findChild<QPushButton *>(QStringLiteral("companionCompactStop"))->click();
    QVERIFY(!companion->busy());
    QVERIFY(!view.showsThinking());
    QVERIFY(view.findChild<QPushButton *>(QStringLiteral("companionCompactStop"))->isHidden());
}

void CompanionDialogueViewTest::atMostThreeLinesInTheCompactLayout()
{
    const QString reply =
        QStringLiteral("Une réponse assez longue pour occuper bien plus de trois lignes. ").repeated(8);
    const auto companion =
        make({message(QStringLiteral("user"), QStringLiteral("Raconte")), message(QStringLiteral("assistant"), reply)});
    CompanionDialogueView view(*companion);
    view.resize(290, 174);
    view.show();
    companion->setDraft(QStringLiteral("x")); // any change redraws with the laid-out width
    QLabel *label = view.findChild<QLabel *>(QStringLiteral("companionCompactText"));
    QVERIFY(label->text().size() < reply.size());
    // The text is shortened until it fits and ends with an ellipsis. The two height checks that
    // follow tie the label to its own limit, and that limit to less than four lines of its font,
    // so they hold for whatever font the machine gives.
    QVERIFY(label->text().endsWith(QStringLiteral("…")));
    QVERIFY(label->heightForWidth(label->width()) <= label->maximumHeight());
    QVERIFY(label->maximumHeight() < 4 * QFontMetrics(label->font()).lineSpacing());
    // The expanded list shows it whole.
    companion->expandDialogue();
    QTextDocument shown;
    shown.setHtml(bodyHtml(&view).last());
    // Both sides are trimmed because the repeated sentence ends with a space, which rendering as
    // Markdown does not have to keep.
    QCOMPARE(shown.toPlainText().trimmed(), reply.trimmed());
}

void CompanionDialogueViewTest::expandedRows()
{
    const auto companion = make(
        {message(QStringLiteral("user"), QStringLiteral("Salut")),
         message(QStringLiteral("assistant"), QStringLiteral("Bonjour"), QStringLiteral("claude")),
         message(QStringLiteral("assistant"), QStringLiteral("Ciao"), QStringLiteral("mistral")),
         message(QStringLiteral("user"), QStringLiteral("Et toi ?")), message(QStringLiteral("assistant"), QString())});
    // Expanded before the view exists, so the rows must be built by the constructor.
    companion->expandDialogue();
    CompanionDialogueView view(*companion);
    // Five messages give four labels: the last reply is empty and has no row yet. An engine's
    // display name is used where there is one ("Claude"); "mistral" is shown as it was stored.
    QCOMPARE(texts(&view, QStringLiteral("companionMessageLabel")),
             (QStringList{QStringLiteral("Vous"), QStringLiteral("Tavrel · Claude"), QStringLiteral("Tavrel · mistral"),
                          QStringLiteral("Vous")}));
}

void CompanionDialogueViewTest::sendButtonAndEngineMenuWhileBusy()
{
    const auto companion = make();
    companion->expandDialogue();
    CompanionDialogueView view(*companion);
    auto *send = view.findChild<QToolButton *>(QStringLiteral("companionSend"));
    auto *engines = view.findChild<QToolButton *>(QStringLiteral("companionEngineMenu"));
    // A draft of white space only counts as empty, in line with `sendDialogue()`, which would not
    // send it.
    companion->setDraft(QStringLiteral("  \n "));
    QVERIFY(!send->isEnabled());
    QCOMPARE(send->accessibleName(), QStringLiteral("Envoyer"));
    companion->setDraft(QStringLiteral("Salut"));
    QVERIFY(send->isEnabled());
    QVERIFY(engines->isEnabled());
    QCOMPARE(engines->text(), AIEngine(AIEngine::localModel).name());
    startSlowReply(*companion);
    QCOMPARE(companion->draft(), QString());
    // The draft is empty again, which would normally disable the button. It stays enabled because
    // during a reply the same button stops it.
    QVERIFY(send->isEnabled());
    QCOMPARE(send->accessibleName(), QStringLiteral("Arrêter"));
    QCOMPARE(send->toolTip(), QStringLiteral("Arrêter"));
    QVERIFY(!engines->isEnabled());
    // Clicks the very button that sent, to prove that its action changes with its name.
    send->click();
    QVERIFY(!companion->busy());
    QCOMPARE(send->accessibleName(), QStringLiteral("Envoyer"));
    QVERIFY(engines->isEnabled());
}

void CompanionDialogueViewTest::engineMenuListsTheProviders()
{
    m_engines->connect(QStringLiteral("claude"));
    const auto companion = make();
    companion->expandDialogue();
    CompanionDialogueView view(*companion);
    QMenu *menu = view.findChild<QToolButton *>(QStringLiteral("companionEngineMenu"))->menu();
    // Emitted by hand so that the actions are read as they stand when a user opens the menu,
    // without showing one.
    Q_EMIT menu->aboutToShow();
    QStringList names;
    for (QAction *action : menu->actions())
        names.append(action->text());
    QCOMPARE(names, (QStringList{AIEngine(AIEngine::localModel).name(), QStringLiteral("Claude")}));
    // The first entry is the local model, the engine in use, so it carries the mark.
    QVERIFY(menu->actions().first()->isChecked());
    // Triggering an action must change the companion's engine, and the button's text must follow
    // without the menu being opened again.
    menu->actions().last()->trigger();
    QCOMPARE(companion->dialogueEngine(), QStringLiteral("claude"));
    QCOMPARE(view.findChild<QToolButton *>(QStringLiteral("companionEngineMenu"))->text(), QStringLiteral("Claude"));
}

void CompanionDialogueViewTest::privacyNoteAndMemoryMark()
{
    m_engines->connect(QStringLiteral("gpt"));
    const auto companion = make({}, false);
    companion->expandDialogue();
    CompanionDialogueView view(*companion);
    QLabel *privacy = view.findChild<QLabel *>(QStringLiteral("companionPrivacy"));
    QLabel *memory = view.findChild<QLabel *>(QStringLiteral("companionMemoryMark"));
    // The local model is in use at this point. The note is about a service that receives the
    // dialogue, so it may appear only once a hosted engine is chosen.
    QVERIFY(privacy->isHidden());
    QVERIFY(memory->isHidden());
    companion->chooseDialogueEngine(QStringLiteral("gpt"));
    QVERIFY(!privacy->isHidden());
    QCOMPARE(privacy->text(),
             QStringLiteral("Seuls ce dialogue et les souvenirs activés sont transmis au service choisi."));
    // Memory is turned on while the view exists: the mark must follow the change and not only the
    // state at construction.
    companion->setMemoryEnabled(true);
    QVERIFY(!memory->isHidden());
    QCOMPARE(memory->toolTip(), QStringLiteral("Mémoire du compagnon activée"));
}

void CompanionDialogueViewTest::escapeClosesReturnExpands()
{
    const auto companion = make();
    CompanionDialogueView view(*companion);
    view.resize(290, 174);
    view.show();
    QApplication::setActiveWindow(&view);
    QVERIFY(QTest::qWaitForWindowActive(&view, TAVREL_TEST_WAIT_MS));
    // The key goes to the view itself and not to the composer, where Return has another meaning.
    QTest::keyClick(&view, Qt::Key_Return);
    QVERIFY(companion->dialogueExpanded());
    // Return in the composer sends instead; Escape anywhere closes.
    QTest::keyClick(view.composer()->textInput(), Qt::Key_Escape);
    // The key was given to the text input inside the composer, so it has to find its way to the
    // view. The view belongs to the test here, not to a panel, and can still be asked whether it
    // is closing.
    QVERIFY(!companion->bubbleShowing());
    QVERIFY(view.closing());
}

void CompanionDialogueViewTest::repliesAreMarkdownWithoutHtml_data()
{
    // In `reply`, %DIR% stands for the test's folder and %SERVER% for the
    // loopback server.
    QTest::addColumn<QString>("reply");
    QTest::addColumn<QString>("shown"); // in the rendered text
    QTest::addColumn<int>("anchors");
    QTest::addColumn<QList<QUrl>>("opened"); // when every anchor is followed
    // Both links stay anchors in the text, so two are found, but following them may open the web
    // address only and not the file one.
    QTest::newRow("html verbatim, only web links open")
        << QStringLiteral("<b>x</b> %@ [a](file:///x) [b](https://example.org)") << QStringLiteral("<b>x</b> %@") << 2
        << QList<QUrl>{QUrl(QStringLiteral("https://example.org"))};
    // From here on each row holds an image, which must be replaced by its description whatever its
    // source: a path, a pipe, a file URL or a web address.
    QTest::newRow("an image file") << QStringLiteral("Voici ![une icône](%DIR%/icon.png)")
                                   << QStringLiteral("Voici une icône") << 0 << QList<QUrl>{};
    QTest::newRow("a fifo") << QStringLiteral("Voici ![un tube](%DIR%/tube) !") << QStringLiteral("Voici un tube !")
                            << 0 << QList<QUrl>{};
    QTest::newRow("a file url") << QStringLiteral("Voici ![fichier](file://%DIR%/icon.png)")
                                << QStringLiteral("Voici fichier") << 0 << QList<QUrl>{};
    QTest::newRow("an http url") << QStringLiteral("Voici ![distant](%SERVER%/image.png)")
                                 << QStringLiteral("Voici distant") << 0 << QList<QUrl>{};
    // The link around the image goes with it: only the description is left and no anchor is
    // counted.
    QTest::newRow("an image inside a link")
        << QStringLiteral("Voir [![aperçu](%DIR%/icon.png)](https://example.org/page)") << QStringLiteral("Voir aperçu")
        << 0 << QList<QUrl>{};
}

void CompanionDialogueViewTest::repliesAreMarkdownWithoutHtml()
{
    QFETCH(QString, reply);
    QFETCH(QString, shown);
    QFETCH(int, anchors);
    QFETCH(QList<QUrl>, opened);
    // A real picture is put in place, so a view that did load images would have something to load
    // and would show it in its HTML.
    QImage icon(8, 8, QImage::Format_RGB32);
    icon.fill(Qt::red);
    QVERIFY(icon.save(m_dir->filePath(QStringLiteral("icon.png"))));
    // Opening it for reading would wait for a writer for ever.
    QCOMPARE(::mkfifo(QFile::encodeName(m_dir->filePath(QStringLiteral("tube"))).constData(), 0600), 0);
    // The row's data is made before the test's folder and server exist, so their addresses are
    // filled in here.
    reply.replace(QStringLiteral("%DIR%"), m_dir->path());
    reply.replace(QStringLiteral("%SERVER%"), m_engines->server.baseUrl().toString());
    const auto companion =
        make({message(QStringLiteral("user"), QStringLiteral("Montre")), message(QStringLiteral("assistant"), reply)});
    CompanionDialogueView view(*companion);
    view.resize(390, 174);
    view.show();
    // Any change redraws the compact text, now with the width the view got when it was shown.
    companion->setDraft(QStringLiteral("x"));
    // The compact layout shows the text as typed.
    QCOMPARE(view.findChild<QLabel *>(QStringLiteral("companionCompactText"))->text(), reply);
    companion->expandDialogue();
    view.resize(390, 440);
    const QString html = bodyHtml(&view).last();
    QVERIFY2(!html.contains(QStringLiteral("<img"), Qt::CaseInsensitive), qPrintable(html));
    // Compared as plain text, because in the HTML the typed "<b>" is written with entities and
    // would not be found as such.
    QVERIFY2(plainText(html).contains(shown), qPrintable(plainText(html)));
    // Drawn, the label still loads nothing.
    QVERIFY(!view.grab().isNull());
    // Asked after the grab, since drawing is when a text document would fetch a picture that its
    // HTML names.
    QVERIFY(m_engines->server.requestsTo(QStringLiteral("/image.png")).isEmpty());
    QList<QUrl> followed;
    // The opener only records, so no browser starts. It refers to the local list, which is why
    // `cleanup()` removes it.
    ExternalLinks::setOpener([&](const QUrl &url) { followed.append(url); });
    QRegularExpression anchor(QStringLiteral("href=\"([^\"]+)\""));
    QStringList links;
    for (auto match = anchor.globalMatch(html); match.hasNext();)
        links.append(match.next().captured(1));
    QCOMPARE(links.size(), anchors);
    // Every anchor is followed by a direct call, without a mouse. The refused ones simply leave no
    // entry in the list.
    for (const QString &link : std::as_const(links))
        CompanionDialogueView::openLink(link);
    QCOMPARE(followed, opened);
}

void CompanionDialogueViewTest::aStreamedReplyRedrawsOnlyItsRow_data()
{
    QTest::addColumn<bool>("expanded");
    QTest::newRow("compact") << false;
    QTest::newRow("expanded") << true;
}

void CompanionDialogueViewTest::aStreamedReplyRedrawsOnlyItsRow()
{
    QFETCH(bool, expanded);
    // The bold numbers show that the rows are rendered: "Souvenir **0**" must read "Souvenir 0" in
    // its row.
    QList<CompanionMessage> remembered;
    for (int index = 0; index < 6; ++index)
        remembered.append(message(index % 2 ? QStringLiteral("assistant") : QStringLiteral("user"),
                                  QStringLiteral("Souvenir **%1**").arg(index)));
    QStringList pieces;
    for (int index = 0; index < 24; ++index)
        pieces.append(QString(QChar(u'a' + index)) + QLatin1Char(' '));
    m_engines->server.enqueue("POST", QStringLiteral("/v1/chat/completions"), streamedReply(pieces));
    const auto companion = make(remembered);
    if (expanded)
        companion->expandDialogue();
    CompanionDialogueView view(*companion);
    view.resize(expanded ? 390 : 290, expanded ? 440 : 174);
    view.show();
    QLabel *compact = view.findChild<QLabel *>(QStringLiteral("companionCompactText"));
    const QString compactBefore = compact->text();
    // The pointers are kept, and not only the texts, to see later whether the rows were reused or
    // built again.
    const QList<CompanionMessageText *> before = bodies(&view);
    // The compact layout builds no rows at all, so nothing is laid out for a list that is not
    // shown.
    QCOMPARE(before.size(), expanded ? 6 : 0);

    // Connected before the draft is set, so the count includes the changes for typing and sending
    // as well as those of the reply. With 24 pieces it must stay below 12.
    QSignalSpy changed(companion.get(), &TavrelCompanion::changed);
    companion->setDraft(QStringLiteral("Récite l’alphabet"));
    companion->sendDialogue();
    QTRY_VERIFY_WITH_TIMEOUT(!companion->busy(), 30000);
    const QString reply = companion->messages().last().text;
    QCOMPARE(reply, pieces.join(QString()));
    // The draft, the question, the first text and the end: not one per piece.
    QVERIFY2(changed.count() < pieces.size() / 2, qPrintable(QString::number(changed.count())));

    const QList<CompanionMessageText *> after = bodies(&view);
    if (expanded) {
        // The remembered rows are the same labels, untouched.
        QCOMPARE(after.size(), 8);
        for (qsizetype index = 0; index < before.size(); ++index) {
            // The widget itself is compared: a new label with the same text would fail here.
            QCOMPARE(after.at(index), before.at(index));
            QCOMPARE(after.at(index)->document()->toPlainText().trimmed(), QStringLiteral("Souvenir %1").arg(index));
        }
        QCOMPARE(after.last()->document()->toPlainText().trimmed(), reply.trimmed());
        // Drawn on the balloon as a label was: no field of its own behind the text.
        for (CompanionMessageText *body : after) {
            QVERIFY(!body->autoFillBackground());
            // The inner viewport may fill its background only with a fully transparent colour,
            // otherwise a box would appear on the balloon.
            QVERIFY(!body->viewport()->autoFillBackground() || body->viewport()->palette().base().color().alpha() == 0);
        }
        // The hidden layout was left alone; it catches up when shown.
        QCOMPARE(compact->text(), compactBefore);
        // A second call goes back from the expanded layout to the compact one, which then has to
        // take up the reply it missed.
        companion->expandDialogue();
        QCOMPARE(compact->text(), reply);
    } else {
        QCOMPARE(compact->text(), reply);
        QVERIFY(after.isEmpty());
        companion->expandDialogue();
        // The rows are made when the list is first shown: six remembered messages, the question
        // and the reply.
        QCOMPARE(bodies(&view).size(), 8);
    }
}

void CompanionDialogueViewTest::aGrowingTextShowsWhatTheWholeTextShows_data()
{
    // The texts are chosen for Markdown in which later characters change what came before: a pair
    // of asterisks is plain text until it is closed, a blank line can loosen a list, one inside a
    // code fence does not end a paragraph, and "[ceci][1]" becomes a link only when its definition
    // arrives two lines further down.
    QTest::addColumn<QString>("text");
    QTest::newRow("paragraphs and emphasis")
        << QStringLiteral("Un **premier** paragraphe, *assez* long.\n\nUn `second` avec [un lien](https://example.org).\n\nFin.");
    QTest::newRow("heading, lists tight and loose")
        << QStringLiteral("# Titre\n\n- un\n- deux\n\n1. a\n\n2. b\n\n   suite de b\n\nAprès la liste.");
    QTest::newRow("nested list and quote")
        << QStringLiteral("- haut\n  - bas\n  - bas encore\n- haut encore\n\n> cité\n> encore\n\nTexte.");
    QTest::newRow("code fence with blank lines")
        << QStringLiteral("Avant :\n\n```cpp\nint a;\n\nint b;\n```\n\n    indenté\n\n    encore\n\n---\n\nAprès.");
    QTest::newRow("an image and a reference link")
        << QStringLiteral("Voir ![image](https://example.org/i.png) et [ceci][1].\n\n[1]: https://example.org/page");
}

void CompanionDialogueViewTest::aGrowingTextShowsWhatTheWholeTextShows()
{
    QFETCH(QString, text);
    const QColor link(28, 110, 100);
    CompanionMessageText shown;
    shown.resize(360, 200);
    // The same widget is grown one character at a time, while each prefix is also rendered from
    // nothing into a fresh document. Whatever the widget reuses from the step before, both must
    // give the same HTML. The cut counts UTF-16 units, so a row with a character beyond 16 bits
    // would be split in its middle.
    for (qsizetype length = 1; length <= text.size(); ++length) {
        const QString part = text.left(length);
        shown.setMarkdown(part, link);
        QTextDocument whole;
        // The HTML carries the font, so two documents with different default fonts would differ
        // even with equal text.
        whole.setDefaultFont(shown.document()->defaultFont());
        CompanionMessageText::render(part, link, whole);
        QCOMPARE(shown.document()->toHtml(), whole.toHtml());
    }
    // A text that is not the last one grown (another message, or cut short) too.
    shown.setMarkdown(QStringLiteral("Autre chose."), link);
    QCOMPARE(shown.document()->toPlainText(), QStringLiteral("Autre chose."));
}

void CompanionDialogueViewTest::aStreamedReplyLaysOutOnlyItsLastParagraph()
{
    const QString first = QStringLiteral("Premier paragraphe, **déjà** complet.");
    const QString reply = first + QStringLiteral("\n\nLe second arrive *mot* à mot, avec un `extrait`.\n\nEt un dernier.");
    QStringList pieces;
    // Pieces of three characters cut through words and marks such as "**", so the paragraphs grow
    // by fragments that are not valid Markdown on their own.
    for (qsizetype at = 0; at < reply.size(); at += 3)
        pieces.append(reply.mid(at, 3));
    m_engines->server.enqueue("POST", QStringLiteral("/v1/chat/completions"), streamedReply(pieces));
    const auto companion = make({message(QStringLiteral("user"), QStringLiteral("Bonjour"))});
    companion->expandDialogue();
    CompanionDialogueView view(*companion);
    view.resize(390, 440);
    view.show();
    companion->setDraft(QStringLiteral("Deux paragraphes ?"));
    companion->sendDialogue();
    // The remembered message, the question and the reply make three rows. The test goes on as soon
    // as the reply has its row, while most of its text is still to come.
    QTRY_COMPARE_WITH_TIMEOUT(bodies(&view).size(), 3, 30000);
    // This document is watched until the end, so the row must keep it and go on editing it instead
    // of replacing it.
    QTextDocument *document = bodies(&view).last()->document();
    // Once the first paragraph is whole and another began, the pieces that
    // follow leave it alone.
    QList<int> touched;
    // Notes the changes that start inside the first paragraph, once it is whole and another block
    // exists. The paragraph has 33 characters and its block 34 with the break, so positions 0 to
    // 33 count; a change from 34 on belongs to the later text.
    connect(document, &QTextDocument::contentsChange, this, [&](int from, int, int) {
        const QTextBlock top = document->begin();
        if (document->blockCount() > 1 && top.text() == QStringLiteral("Premier paragraphe, déjà complet.") &&
            from < top.position() + top.length())
            touched.append(from);
    });
    int changes = 0;
    connect(document, &QTextDocument::contentsChange, this, [&] { ++changes; });
    QTRY_VERIFY_WITH_TIMEOUT(!companion->busy(), 30000);
    QCOMPARE(companion->messages().last().text, reply);
    // Shows that the watched document did receive the later pieces. Without it, a row that swapped
    // its document would pass with nothing noted.
    QVERIFY(changes > 0);
    // At most the break that began the second paragraph, made at its end.
    QVERIFY2(touched.size() <= 1, qPrintable(QString::number(touched.size())));
    // Plain text has one line break between blocks, so the blank lines of the Markdown source are
    // not found again here.
    QCOMPARE(document->toPlainText(),
             QStringLiteral("Premier paragraphe, déjà complet.\nLe second arrive mot à mot, avec un extrait.\nEt un dernier."));
}

void CompanionDialogueViewTest::reducedMotionShowsWithoutAnimation_data()
{
    QTest::addColumn<bool>("reduced");
    QTest::newRow("motion") << false;
    QTest::newRow("reduced motion") << true;
}

void CompanionDialogueViewTest::reducedMotionShowsWithoutAnimation()
{
    QFETCH(bool, reduced);
    // With a desktop the companion makes a real panel, so `bubble()` can be used here, unlike in
    // tests built with `make()`. The desktop and the session events are declared before the
    // companion, which points to both and so must go first.
    ScriptedDesktopPresence desktop;
    desktop.reduced = reduced;
    ScriptedSessionEvents session;
    TavrelCompanion::Options options;
    options.preferences = m_preferences.get();
    options.memoryPath = m_dir->filePath(QStringLiteral("memory.json"));
    options.privacy = &m_privacy;
    options.sessionEvents = &session;
    options.desktop = &desktop;
    TavrelCompanion companion(options);
    companion.show();
    companion.openDialogue();
    auto *view = qobject_cast<CompanionDialogueView *>(companion.bubble()->content());
    QVERIFY(view);
    QVERIFY(view->entered());
    // Read right after opening, before the event loop runs, so a running animation is seen at its
    // beginning. With reduced motion the view must already be at full size, in place and opaque.
    QCOMPARE(view->animating(), !reduced);
    if (reduced) {
        QCOMPARE(companion.bubble()->windowOpacity(), 1.0);
        QCOMPARE(view->balloonScale(), 1.0);
        QCOMPARE(view->balloonOffset(), 0.0);
    }
    if (!reduced) {
        // It grows from 0.96 and rises from 8 points below, then rests.
        QVERIFY2(view->balloonScale() >= 0.96 && view->balloonScale() < 1,
                 qPrintable(QString::number(view->balloonScale())));
        QVERIFY(view->balloonOffset() > 0 && view->balloonOffset() <= 8);
        QTRY_VERIFY(!view->animating());
        QCOMPARE(view->balloonScale(), 1.0);
        QCOMPARE(view->balloonOffset(), 0.0);
        // Closing, it shrinks towards 0.985 and sinks towards 4 points.
        QPointer<CompanionDialogueView> closing(view);
        companion.closeDialogue();
        QVERIFY(view->closing());
        QTRY_VERIFY(!closing || closing->balloonOffset() > 0);
        if (closing) {
            QVERIFY(closing->balloonScale() >= 0.985 && closing->balloonScale() < 1);
            QVERIFY(closing->balloonOffset() <= 4);
        }
    }
    // Called explicitly while the scripted desktop and session events still exist.
    companion.stop();
}

void CompanionDialogueViewTest::theInterfaceLanguageGivesTheLocale()
{
    const QLocale system;
    const QJsonValue language = Preferences::standard().value(QStringLiteral("interfaceLanguage"));
    // Neither the system's language nor the one expected, so a view that took the default locale
    // would answer Japanese and fail on any machine.
    QLocale::setDefault(QLocale(QLocale::Japanese, QLocale::Japan));
    Preferences::standard().set(QStringLiteral("interfaceLanguage"), QStringLiteral("de"));
    const auto companion = make();
    CompanionDialogueView view(*companion);
    const QLocale shown = view.locale();
    const QLocale composer = view.composer()->locale();
    // Both settings belong to the whole process. They are put back before the comparisons, because
    // a failed `QCOMPARE` leaves the test at once and later tests would run in German or Japanese;
    // the two locales were copied for that reason.
    QLocale::setDefault(system);
    Preferences::standard().set(QStringLiteral("interfaceLanguage"), language);
    QCOMPARE(shown.language(), QLocale::German);
    QCOMPARE(composer.language(), QLocale::German);
}

QTEST_MAIN(CompanionDialogueViewTest)
#include "CompanionDialogueViewTest.moc"
