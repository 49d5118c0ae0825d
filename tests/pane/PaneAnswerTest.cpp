#include "PaneFixture.h"
#include "Tavrel/platform/Localization.h"
#include "Tavrel/pane/widgets/ComposerTextEdit.h"
#include "Tavrel/pane/widgets/ComposerView.h"
#include "Tavrel/pane/widgets/ConversationArea.h"
#include "Tavrel/pane/widgets/MessageColumnView.h"
#include "Tavrel/pane/widgets/MessageListModel.h"
#include "Tavrel/pane/widgets/PaneBanner.h"
#include "Tavrel/pane/widgets/PaneSpinner.h"
#include "tests/answer/AnswerFixture.h"

#include <QLabel>
#include <QPushButton>
#include <QTest>
#include <QToolButton>

using Reply = LoopbackHttpServer::Reply;

namespace {

const QString chatPath = QStringLiteral("/v1/chat/completions");

Reply gptAnswer(const QString &text)
{
    return Reply::json(200,
                       QJsonObject{{"choices", QJsonArray{QJsonObject{{"message", QJsonObject{{"content", text}}}}}}});
}

} // namespace

// A question typed into the composer goes through the whole answer pipeline
// to a hosted engine on loopback, and comes back into the message column.
class PaneAnswerTest : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void init();
    void cleanup();

    void typedQuestionIsAnswered();
    void stopInterruptsTheAnswer();
    void runNowKeepsTheUnsentDraft();

private:
    AssistantStore &openOnGpt(Conversation conversation);
    ComposerView *composer() const { return m_world->piece<ComposerView>(DetailPane::Slot::composer); }
    MessageColumnView *column() const { return m_world->piece<ConversationArea>(DetailPane::Slot::messages)->column(); }

    std::unique_ptr<PaneWorld> m_world;
    std::shared_ptr<MemoryKeychain> m_keychain;
    std::unique_ptr<LoopbackHttpServer> m_server;
};

void PaneAnswerTest::init()
{
    recordedNotifications().posted.clear();
    m_world = std::make_unique<PaneWorld>();
    m_keychain = std::make_shared<MemoryKeychain>();
    Keychain::setShared(m_keychain);
    m_server = std::make_unique<LoopbackHttpServer>();
    qputenv("TAVREL_GPT_BASE_URL", m_server->baseUrl().toString().toUtf8());
    ProviderModelCatalog::shared().clear(AIEngine::gpt);
}

void PaneAnswerTest::cleanup()
{
    if (m_world->store)
        QTRY_VERIFY(m_world->store->runningIDs().isEmpty());
    m_world.reset();
    // The shown composer asked the shared catalogue for the engine's models;
    // that load outlives the composer. It ends here, on this server's
    // answer: after the last function no event loop would end it, and its
    // coroutine would be left suspended at exit.
    QTRY_VERIFY(ProviderModelCatalog::shared().loading().isEmpty());
    qunsetenv("TAVREL_GPT_BASE_URL");
    m_server.reset();
    Keychain::setShared(nullptr);
}

AssistantStore &PaneAnswerTest::openOnGpt(Conversation conversation)
{
    m_world->files.connect(QStringLiteral("gpt"));
    ProviderVault::save(QStringLiteral("key-gpt"), AIEngine::gpt);
    conversation.engine = QStringLiteral("gpt");
    AssistantStore &store = m_world->open({conversation});
    store.installSendHandler();
    store.setComputerActions(false);
    store.select(conversation.id);
    store.setEngine(QStringLiteral("gpt"));
    return store;
}

void PaneAnswerTest::typedQuestionIsAnswered()
{
    m_server->respond("POST", chatPath, gptAnswer(QStringLiteral("Paris est la capitale de la France.")));
    Conversation conversation = StoreFixture::conversation(QStringLiteral("Géographie"));
    AssistantStore &store = openOnGpt(conversation);
    QVERIFY(store.isConnected(QStringLiteral("gpt")));
    ComposerView *view = composer();
    QTRY_VERIFY(!view->sendButton()->isEnabled());

    view->field()->setFocus();
    QTest::keyClicks(view->field(), QStringLiteral("Quelle est la capitale de la France ?"));
    // The button follows the draft before the next paint.
    QTRY_VERIFY(view->sendButton()->isEnabled());
    QTest::keyClick(view->field(), Qt::Key_Return);

    // Sent: the field empties and the conversation answers.
    QCOMPARE(view->field()->toPlainText(), QString());
    QTRY_VERIFY(store.runningIDs().isEmpty());
    QVERIFY(!store.errorMessage());
    QCOMPARE(m_server->requestsTo(chatPath).size(), 1);
    const QJsonArray sent =
        m_server->requestsTo(chatPath).constFirst().json().value(QStringLiteral("messages")).toArray();
    QCOMPARE(sent.last()[QStringLiteral("content")].toString().contains(QStringLiteral("capitale de la France")), true);

    const QList<ChatMessage> messages = store.messages();
    QCOMPARE(messages.size(), 2);
    QCOMPARE(messages.at(0).text, QStringLiteral("Quelle est la capitale de la France ?"));
    QCOMPARE(messages.at(1).text, QStringLiteral("Paris est la capitale de la France."));

    // The column shows both, scrolled to the end; the status line the duration.
    MessageColumnView *list = column();
    QCOMPARE(list->model()->rowCount(), 2);
    QVERIFY(list->atBottom());
    QVERIFY(!list->buttonRect(1, MessageColumnView::Button::copy).isNull());
    QTRY_COMPARE(view->sendSymbol(), QStringLiteral("arrow.up"));
    QTRY_VERIFY(view->durationLabel()->isVisibleTo(view));
    QTRY_VERIFY(view->durationLabel()->text().endsWith(QStringLiteral(" s")));
    QTRY_VERIFY(!view->progress()->isVisibleTo(view));
}

void PaneAnswerTest::stopInterruptsTheAnswer()
{
    // The provider never answers: the answer runs until it is stopped.
    m_server->respond("POST", chatPath, Reply::stalled());
    Conversation conversation = StoreFixture::conversation(QStringLiteral("Attente"));
    AssistantStore &store = openOnGpt(conversation);
    ComposerView *view = composer();
    view->field()->setFocus();
    QTest::keyClicks(view->field(), QStringLiteral("Une longue explication, merci."));
    // A click comes once the button shows the draft can go.
    QTRY_VERIFY(view->sendButton()->isEnabled());
    QTest::mouseClick(view->sendButton(), Qt::LeftButton);

    QVERIFY(store.busy());
    QTRY_COMPARE(view->sendSymbol(), QStringLiteral("stop.fill"));
    QTRY_COMPARE(view->sendButton()->toolTip(), QStringLiteral("Interrompre"));
    QTRY_VERIFY(view->progress()->isVisibleTo(view));
    QVERIFY(m_server->waitForRequests(1, TAVREL_TEST_WAIT_MS));
    // Return while it answers sends nothing more.
    QTest::keyClicks(view->field(), QStringLiteral("Encore"));
    QTest::keyClick(view->field(), Qt::Key_Return);
    QCOMPARE(store.messages().size(), 2);

    QTest::mouseClick(view->sendButton(), Qt::LeftButton);
    QTRY_VERIFY(!store.busy());
    QCOMPARE(store.infoMessage(), std::optional<QString>(L("Réponse interrompue.")));
    QCOMPARE(store.infoMessage(), std::optional<QString>(QStringLiteral("Réponse interrompue.")));
    auto *info = m_world->piece<PaneBanner>(DetailPane::Slot::infoBanner);
    QCOMPARE(info->text()->text(), QStringLiteral("Réponse interrompue."));
    QVERIFY(m_world->pane().isShown(DetailPane::Slot::infoBanner));
    // No empty answer is left behind; the question stays.
    QCOMPARE(store.messages().size(), 1);
    QCOMPARE(column()->model()->rowCount(), 1);
    QTRY_COMPARE(view->sendSymbol(), QStringLiteral("arrow.up"));
    QCOMPARE(store.draft(), QStringLiteral("Encore"));
}

void PaneAnswerTest::runNowKeepsTheUnsentDraft()
{
    m_server->respond("POST", chatPath, gptAnswer(QStringLiteral("C’est fait.")));
    Conversation conversation = StoreFixture::conversation(
        QStringLiteral("Tâche"), {ChatMessage(QStringLiteral("user"), QStringLiteral("Range le dossier"))});
    conversation.pendingComputerApproval = true;
    AssistantStore &store = openOnGpt(conversation);
    store.setDraft(QStringLiteral("mon brouillon à garder"));
    QPushButton *runNow = m_world->pane().runNowButton();
    QVERIFY(m_world->pane().isShown(DetailPane::Slot::approvalBanner));
    QVERIFY(runNow->isEnabled());

    QTest::mouseClick(runNow, Qt::LeftButton);
    // The scheduled question went out; the user's own text is still there.
    QTRY_VERIFY(!store.runningIDs().isEmpty() || m_server->requestCount() > 0);
    QCOMPARE(store.draft(), QStringLiteral("mon brouillon à garder"));
    QCOMPARE(composer()->field()->toPlainText(), QStringLiteral("mon brouillon à garder"));
    QTRY_VERIFY(store.runningIDs().isEmpty());
    QCOMPARE(store.draft(), QStringLiteral("mon brouillon à garder"));
    QCOMPARE(store.messages().constFirst().text, QStringLiteral("Range le dossier"));
    QVERIFY(m_server->requestCount() >= 1);
    QVERIFY(store.messages().size() >= 2);
}

QTEST_MAIN(PaneAnswerTest)
#include "PaneAnswerTest.moc"
