// The dialogue view over a real controller (monitor off unless said) and the
// real dialogue service answering from the loopback server.
#include "tests/agents/AgentsTestSupport.h"

#include "Tavrel/companion/CompanionMemoryFile.h"
#include "Tavrel/companion/widgets/CompanionComposerInput.h"
#include "Tavrel/companion/widgets/CompanionDialogueView.h"
#include "Tavrel/companion/widgets/CompanionTextInput.h"
#include "Tavrel/companion/widgets/TavrelCompanion.h"
#include "Tavrel/engines/widgets/ExternalLinks.h"
#include "Tavrel/platform/ScriptedSessionEvents.h"
#include "Tavrel/platform/widgets/ScriptedDesktopPresence.h"

#include <QApplication>
#include <QLabel>
#include <QMenu>
#include <QPushButton>
#include <QRegularExpression>
#include <QTest>
#include <QTextDocument>
#include <QToolButton>

namespace {

CompanionMessage message(const QString &role, const QString &text, const QString &engine = QStringLiteral("apple"))
{
    return CompanionMessage{QUuid::createUuid(), role, text, engine};
}

QStringList texts(QWidget *root, const QString &name)
{
    QStringList found;
    for (QLabel *label : root->findChildren<QLabel *>(name))
        found.append(label->text());
    return found;
}

} // namespace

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
    void repliesAreMarkdownWithoutHtml();
    void reducedMotionShowsWithoutAnimation_data();
    void reducedMotionShowsWithoutAnimation();

private:
    std::unique_ptr<TavrelCompanion> make(const QList<CompanionMessage> &messages = {}, bool memory = true);
    // A reply that stays asked until the test stops it.
    void startSlowReply(TavrelCompanion &companion);

    std::unique_ptr<MacSandbox> m_sandbox;
    std::unique_ptr<Engines> m_engines;
    std::unique_ptr<QTemporaryDir> m_dir;
    std::unique_ptr<Preferences> m_preferences;
    TavrelPrivacy m_privacy{TavrelPrivacy::Options{.monitor = false}};
};

void CompanionDialogueViewTest::init()
{
    m_sandbox = std::make_unique<MacSandbox>();
    m_engines = std::make_unique<Engines>();
    m_engines->scriptLocalModel(16384);
    m_dir = std::make_unique<QTemporaryDir>();
    m_preferences = std::make_unique<Preferences>(m_dir->filePath(QStringLiteral("preferences.json")));
    m_preferences->set(QStringLiteral("companionEnabled"), true);
    m_privacy.setLocked(false);
}

void CompanionDialogueViewTest::cleanup()
{
    ExternalLinks::setOpener({});
    m_engines.reset();
    m_sandbox.reset();
}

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

void CompanionDialogueViewTest::startSlowReply(TavrelCompanion &companion)
{
    m_engines->server.enqueue("POST", QStringLiteral("/v1/chat/completions"), LoopbackHttpServer::Reply::stalled());
    companion.setDraft(QStringLiteral("Tu es là ?"));
    companion.sendDialogue();
    QVERIFY(companion.busy());
}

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
    if (!error.isEmpty())
        companion->setError(error);
    CompanionDialogueView view(*companion);
    QVERIFY(!companion->dialogueExpanded());
    QVERIFY(!view.showsThinking());
    QCOMPARE(view.compactText(), expected);
    QCOMPARE(view.findChild<QLabel *>(QStringLiteral("companionCompactText"))->text(), expected);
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
    companion->setError(QStringLiteral("ancienne erreur"));
    QVERIFY(view.showsThinking());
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
    QVERIFY(label->text().endsWith(QStringLiteral("…")));
    QVERIFY(label->heightForWidth(label->width()) <= label->maximumHeight());
    QVERIFY(label->maximumHeight() < 4 * QFontMetrics(label->font()).lineSpacing());
    // The expanded list shows it whole.
    companion->expandDialogue();
    QTextDocument shown;
    shown.setHtml(texts(&view, QStringLiteral("companionMessageText")).last());
    QCOMPARE(shown.toPlainText().trimmed(), reply.trimmed());
}

void CompanionDialogueViewTest::expandedRows()
{
    const auto companion = make(
        {message(QStringLiteral("user"), QStringLiteral("Salut")),
         message(QStringLiteral("assistant"), QStringLiteral("Bonjour"), QStringLiteral("claude")),
         message(QStringLiteral("assistant"), QStringLiteral("Ciao"), QStringLiteral("mistral")),
         message(QStringLiteral("user"), QStringLiteral("Et toi ?")), message(QStringLiteral("assistant"), QString())});
    companion->expandDialogue();
    CompanionDialogueView view(*companion);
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
    companion->setDraft(QStringLiteral("  \n "));
    QVERIFY(!send->isEnabled());
    QCOMPARE(send->accessibleName(), QStringLiteral("Envoyer"));
    companion->setDraft(QStringLiteral("Salut"));
    QVERIFY(send->isEnabled());
    QVERIFY(engines->isEnabled());
    QCOMPARE(engines->text(), AIEngine(AIEngine::apple).name());
    startSlowReply(*companion);
    QCOMPARE(companion->draft(), QString());
    QVERIFY(send->isEnabled());
    QCOMPARE(send->accessibleName(), QStringLiteral("Arrêter"));
    QCOMPARE(send->toolTip(), QStringLiteral("Arrêter"));
    QVERIFY(!engines->isEnabled());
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
    Q_EMIT menu->aboutToShow();
    QStringList names;
    for (QAction *action : menu->actions())
        names.append(action->text());
    QCOMPARE(names, (QStringList{AIEngine(AIEngine::apple).name(), QStringLiteral("Claude")}));
    QVERIFY(menu->actions().first()->isChecked());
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
    QVERIFY(privacy->isHidden());
    QVERIFY(memory->isHidden());
    companion->chooseDialogueEngine(QStringLiteral("gpt"));
    QVERIFY(!privacy->isHidden());
    QCOMPARE(privacy->text(),
             QStringLiteral("Seuls ce dialogue et les souvenirs activés sont transmis au service choisi."));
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
    QVERIFY(QTest::qWaitForWindowActive(&view));
    QTest::keyClick(&view, Qt::Key_Return);
    QVERIFY(companion->dialogueExpanded());
    // Return in the composer sends instead; Escape anywhere closes.
    QTest::keyClick(view.composer()->textInput(), Qt::Key_Escape);
    QVERIFY(!companion->bubbleShowing());
    QVERIFY(view.closing());
}

void CompanionDialogueViewTest::repliesAreMarkdownWithoutHtml()
{
    const QString reply = QStringLiteral("<b>x</b> %@ [a](file:///x) [b](https://example.org)");
    const auto companion =
        make({message(QStringLiteral("user"), QStringLiteral("Montre")), message(QStringLiteral("assistant"), reply)});
    CompanionDialogueView view(*companion);
    view.resize(390, 174);
    view.show();
    companion->setDraft(QStringLiteral("x"));
    // The compact layout shows the text as typed.
    QCOMPARE(view.findChild<QLabel *>(QStringLiteral("companionCompactText"))->text(), reply);
    companion->expandDialogue();
    const QString html = texts(&view, QStringLiteral("companionMessageText")).last();
    QTextDocument shown;
    shown.setHtml(html);
    QVERIFY2(shown.toPlainText().contains(QStringLiteral("<b>x</b> %@")), qPrintable(shown.toPlainText()));
    QList<QUrl> opened;
    ExternalLinks::setOpener([&](const QUrl &url) { opened.append(url); });
    QRegularExpression anchor(QStringLiteral("href=\"([^\"]+)\""));
    QStringList links;
    for (auto match = anchor.globalMatch(html); match.hasNext();)
        links.append(match.next().captured(1));
    QCOMPARE(links.size(), 2);
    for (const QString &link : std::as_const(links))
        CompanionDialogueView::openLink(link);
    QCOMPARE(opened, QList<QUrl>{QUrl(QStringLiteral("https://example.org"))});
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
    QCOMPARE(view->animating(), !reduced);
    if (reduced)
        QCOMPARE(companion.bubble()->windowOpacity(), 1.0);
    if (!reduced) {
        companion.closeDialogue();
        QVERIFY(view->closing());
    }
    companion.stop();
}

QTEST_MAIN(CompanionDialogueViewTest)
#include "CompanionDialogueViewTest.moc"
