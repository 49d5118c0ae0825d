// The quick panel through the whole answer pipeline: a hosted engine on a
// loopback server answers, a running answer stops, the engine row follows
// the engines that can answer, and the lock and a disconnected engine are
// honoured at sending time.
#include "Tavrel/store/AssistantStore.h"
#include "Tavrel/services/TavrelPrivacy.h"
#include "Tavrel/services/widgets/TavrelQuickConversation.h"
#include "tests/answer/AnswerFixture.h"

#include <QComboBox>
#include <QLabel>
#include <QListView>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTest>

using Reply = LoopbackHttpServer::Reply;

namespace {

const QString chatPath = QStringLiteral("/v1/chat/completions");

Reply gptAnswer(const QString &text)
{
    return Reply::json(200,
                       QJsonObject{{"choices", QJsonArray{QJsonObject{{"message", QJsonObject{{"content", text}}}}}}});
}

QStringList pickerEntries(const QComboBox *picker)
{
    QStringList entries;
    for (int i = 0; i < picker->count(); ++i)
        entries << picker->itemText(i);
    return entries;
}

} // namespace

class QuickPanelAnswerTest : public QObject {
    Q_OBJECT
    std::unique_ptr<AnswerWorld> m_world;
    std::unique_ptr<LoopbackHttpServer> m_server;
    std::unique_ptr<AssistantStore> m_store;
    std::unique_ptr<TavrelQuickConversation> m_panel;

    // The store with the local model and, when asked, GPT on the loopback
    // server; the panel over it.
    TavrelQuickConversation &open(bool withGpt)
    {
        if (withGpt)
            m_world->connectHosted(AIEngine::gpt);
        m_store = m_world->makeStore();
        m_store->installSendHandler();
        m_store->setComputerActions(false);
        m_panel = std::make_unique<TavrelQuickConversation>(m_store.get());
        m_panel->resize(640, 460);
        m_panel->show();
        return *m_panel;
    }

    void ask(TavrelQuickConversation &panel, const QString &question)
    {
        panel.questionField()->setFocus();
        QTest::keyClicks(panel.questionField(), question);
        QTest::keyClick(panel.questionField(), Qt::Key_Return);
    }

    void pick(TavrelQuickConversation &panel, const QString &engine)
    {
        QComboBox *picker = panel.enginePicker();
        picker->setCurrentIndex(picker->findData(engine));
        QCOMPARE(panel.chosenEngine(), engine);
    }

private Q_SLOTS:
    void init()
    {
        m_world = std::make_unique<AnswerWorld>();
        m_server = std::make_unique<LoopbackHttpServer>();
        qputenv("TAVREL_GPT_BASE_URL", m_server->baseUrl().toString().toUtf8());
    }

    void cleanup()
    {
        if (m_store)
            QTRY_VERIFY_WITH_TIMEOUT(m_store->runningIDs().isEmpty(), 15000);
        m_panel.reset();
        m_store.reset();
        qunsetenv("TAVREL_GPT_BASE_URL");
        m_server.reset();
        m_world.reset();
        TavrelPrivacy::shared().setLocked(false);
    }

    void answeredThroughAHostedEngine()
    {
        m_server->respond("POST", chatPath, gptAnswer(QStringLiteral("Paris.")));
        TavrelQuickConversation &panel = open(true);
        pick(panel, QStringLiteral("gpt"));
        ask(panel, QStringLiteral("Capitale de la France ?"));
        QVERIFY(panel.conversationID());
        QCOMPARE(panel.questionField()->toPlainText(), QString());
        QTRY_VERIFY_WITH_TIMEOUT(!panel.busy(), 15000);
        QCOMPARE(m_server->requestsTo(chatPath).size(), 1);
        QVERIFY(QString::fromUtf8(m_server->requestsTo(chatPath).first().body).contains(QStringLiteral("Capitale")));
        QListView *messages = panel.messages();
        QCOMPARE(messages->model()->rowCount(), 2);
        QVERIFY(messages->model()->index(1, 0).data().toString().endsWith(QStringLiteral("Paris.")));
        QCOMPARE(panel.conversation()->engine, std::optional<QString>(QStringLiteral("gpt")));
    }

    void stopWhileTheAnswerRuns()
    {
        m_server->respond("POST", chatPath, Reply::stalled());
        TavrelQuickConversation &panel = open(true);
        pick(panel, QStringLiteral("gpt"));
        ask(panel, QStringLiteral("Une longue explication"));
        QTRY_VERIFY(panel.busy());
        QTRY_COMPARE(m_server->requestsTo(chatPath).size(), 1);
        QVERIFY(panel.sendButton()->isEnabled());
        QVERIFY(!panel.enginePicker()->isEnabled());
        // Return does nothing while it runs; the button stops it.
        QTest::keyClicks(panel.questionField(), QStringLiteral("encore"));
        QTest::keyClick(panel.questionField(), Qt::Key_Return);
        QCOMPARE(panel.questionField()->toPlainText(), QStringLiteral("encore"));
        QTest::mouseClick(panel.sendButton(), Qt::LeftButton);
        QTRY_VERIFY_WITH_TIMEOUT(!panel.busy(), 15000);
        QCOMPARE(m_server->requestsTo(chatPath).size(), 1);
        QVERIFY(panel.enginePicker()->isEnabled());
    }

    void engineRowFollowsTheEngines_data()
    {
        QTest::addColumn<bool>("withGpt");
        QTest::addColumn<QStringList>("picker");
        QTest::newRow("the local model alone shows its name") << false << QStringList();
        QTest::newRow("two engines show the picker") << true << QStringList{"Auto", "Local", "GPT"};
    }

    void engineRowFollowsTheEngines()
    {
        QFETCH(bool, withGpt);
        QFETCH(QStringList, picker);
        TavrelQuickConversation &panel = open(withGpt);
        QCOMPARE(panel.enginePicker()->isVisibleTo(&panel), !picker.isEmpty());
        QCOMPARE(panel.engineName()->isVisibleTo(&panel), picker.isEmpty());
        if (picker.isEmpty())
            QCOMPARE(panel.engineName()->text(), QStringLiteral("Local"));
        else
            QCOMPARE(pickerEntries(panel.enginePicker()), picker);
    }

    void sendIsRefusedWhileLocked()
    {
        m_server->respond("POST", chatPath, gptAnswer(QStringLiteral("Non.")));
        TavrelQuickConversation &panel = open(true);
        const qsizetype before = m_store->conversations().size();
        TavrelPrivacy::shared().setLocked(true);
        panel.questionField()->setPlainText(QStringLiteral("Secret ?"));
        panel.send();
        QVERIFY(!panel.conversationID());
        QCOMPARE(panel.questionField()->toPlainText(), QStringLiteral("Secret ?"));
        QCOMPARE(m_store->conversations().size(), before);
        QVERIFY(m_server->requestsTo(chatPath).isEmpty());
    }

    // GPT picked, then disconnected: the question goes out on the
    // conversation's own engine, never to GPT.
    void aPickedEngineThatDisconnectedIsIgnored()
    {
        m_server->respond("POST", chatPath, gptAnswer(QStringLiteral("Jamais.")));
        TavrelQuickConversation &panel = open(true);
        pick(panel, QStringLiteral("gpt"));
        m_store->setGptConnected(false);
        QVERIFY(!m_store->isConnected(QStringLiteral("gpt")));
        QCOMPARE(panel.chosenEngine(), QStringLiteral("gpt"));
        panel.questionField()->setPlainText(QStringLiteral("Bonjour"));
        panel.send();
        QVERIFY(panel.conversationID());
        QTRY_VERIFY_WITH_TIMEOUT(!panel.busy(), 15000);
        QVERIFY(m_server->requestsTo(chatPath).isEmpty());
        QVERIFY(panel.conversation()->engine != std::optional<QString>(QStringLiteral("gpt")));
    }
};

QTEST_MAIN(QuickPanelAnswerTest)
#include "QuickPanelAnswerTest.moc"
