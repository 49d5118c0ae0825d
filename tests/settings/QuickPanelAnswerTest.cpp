// The quick panel through the whole answer pipeline: a hosted engine on a
// loopback server answers, a running answer stops, the engine row follows
// the engines that can answer, and the lock and a disconnected engine are
// honoured at sending time.
#include "Tavrel/store/AssistantStore.h"
#include "Tavrel/services/TavrelPrivacy.h"
#include "Tavrel/services/widgets/TavrelQuickConversation.h"
#include "tests/answer/AnswerFixture.h"
#include "tests/store/LoadingStore.h"

#include <QComboBox>
#include <QLabel>
#include <QListView>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTest>

using Reply = LoopbackHttpServer::Reply;

namespace {

// Both the scripted reply and the request checks use this one path, so a count of requests covers
// the same address that answers them.
const QString chatPath = QStringLiteral("/v1/chat/completions");

// Wraps the text as choices[0].message.content with status 200, the shape of a complete,
// non-streamed chat completion.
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

// The members are declared in the order they depend on one another: the panel holds a raw pointer
// to the store, and the store is built from the world. A test calls open() once, after scripting
// the server and writing any library, then drives the panel through ask() and pick().
class QuickPanelAnswerTest : public QObject {
    Q_OBJECT
    std::unique_ptr<AnswerWorld> m_world;
    std::unique_ptr<LoopbackHttpServer> m_server;
    // Set only by the test that asks during loading; elsewhere it stays null and open() takes the
    // plain store.
    std::unique_ptr<HeldLibraryDecode> m_held;
    std::unique_ptr<AssistantStore> m_store;
    std::unique_ptr<TavrelQuickConversation> m_panel;

    // The store with the local model and, when asked, GPT on the loopback
    // server; the panel over it. With `held`, the store is built while the
    // decode of its library is held: it loads until `held` opens.
    TavrelQuickConversation &open(bool withGpt, HeldLibraryDecode *held = nullptr)
    {
        // The connection goes into the world before the store is built from that world.
        if (withGpt)
            m_world->connectHosted(AIEngine::gpt);
        m_store = held ? makeLoadingStore(*m_world, *held) : m_world->makeStore();
        m_store->installSendHandler();
        m_store->setComputerActions(false);
        m_panel = std::make_unique<TavrelQuickConversation>(m_store.get());
        m_panel->resize(640, 460);
        m_panel->show();
        return *m_panel;
    }

    // Types the question as a user would and presses Return. It does not wait for the answer, so
    // callers wait on busy() themselves.
    void ask(TavrelQuickConversation &panel, const QString &question)
    {
        panel.questionField()->setFocus();
        QTest::keyClicks(panel.questionField(), question);
        QTest::keyClick(panel.questionField(), Qt::Key_Return);
    }

    // An engine that is not in the picker makes findData() return -1, which clears the selection,
    // and the comparison then fails. QCOMPARE returns only from this helper, so the calling test
    // is marked as failed but runs on.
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
        // Set before open() builds the store, so that GPT requests reach the loopback server. Each
        // test has its own server, hence a new address and a request count that starts at zero.
        qputenv("TAVREL_GPT_BASE_URL", m_server->baseUrl().toString().toUtf8());
    }

    void cleanup()
    {
        // Waits for running answers to end while the server and the world they use still exist.
        // The store is null when a test ended before open().
        if (m_store)
            QTRY_VERIFY_WITH_TIMEOUT(m_store->runningIDs().isEmpty(), 15000);
        // The panel goes first because it points into the store; the store goes before the server
        // and the world beneath it.
        m_panel.reset();
        m_store.reset();
        m_held.reset();
        qunsetenv("TAVREL_GPT_BASE_URL");
        m_server.reset();
        m_world.reset();
        // The lock is shared by the whole process, so a test that sets it would otherwise leave
        // the next one locked.
        TavrelPrivacy::shared().setLocked(false);
    }

    void answeredThroughAHostedEngine()
    {
        m_server->respond("POST", chatPath, gptAnswer(QStringLiteral("Paris.")));
        TavrelQuickConversation &panel = open(true);
        pick(panel, QStringLiteral("gpt"));
        ask(panel, QStringLiteral("Capitale de la France ?"));
        // The conversation exists and the field is empty as soon as Return is handled, before any
        // wait for the answer.
        QVERIFY(panel.conversationID());
        QCOMPARE(panel.questionField()->toPlainText(), QString());
        QTRY_VERIFY_WITH_TIMEOUT(!panel.busy(), 15000);
        QCOMPARE(m_server->requestsTo(chatPath).size(), 1);
        QVERIFY(QString::fromUtf8(m_server->requestsTo(chatPath).first().body).contains(QStringLiteral("Capitale")));
        QListView *messages = panel.messages();
        // Row 0 is the question and row 1 the answer. Only the end of the row's text is compared,
        // which leaves room for anything the model puts before it.
        QCOMPARE(messages->model()->rowCount(), 2);
        QVERIFY(messages->model()->index(1, 0).data().toString().endsWith(QStringLiteral("Paris.")));
        QCOMPARE(panel.conversation()->engine, std::optional<QString>(QStringLiteral("gpt")));
    }

    // Asked while the library loads: the panel keeps its conversation across
    // the landing, the next question goes on in it and it opens in the window.
    void askedWhileTheLibraryLoads()
    {
        m_server->respond("POST", chatPath, gptAnswer(QStringLiteral("Paris.")));
        const QList<Conversation> library = StoreFixture::manyConversations(30, QStringLiteral("titre "));
        // The library is written and the hold created before open(), because the store starts
        // loading as it is built.
        m_world->writeSavedLibrary(library);
        m_held = std::make_unique<HeldLibraryDecode>();
        TavrelQuickConversation &panel = open(true, m_held.get());
        // Without this check the test could pass on a store that had already loaded and prove
        // nothing about asking early.
        QVERIFY(m_store->loading());
        pick(panel, QStringLiteral("gpt"));
        ask(panel, QStringLiteral("Capitale de la France ?"));
        // Kept as a copy, to compare with the panel's ID after the landing and after the second
        // question.
        const std::optional<QUuid> bound = panel.conversationID();
        QVERIFY(bound);
        QCOMPARE(panel.questionField()->toPlainText(), QString());
        QVERIFY(panel.conversation());
        QVERIFY(panel.messages()->model()->index(0, 0).data().toString().endsWith(
            QStringLiteral("Capitale de la France ?")));

        m_held->open();
        // Loading and answering are waited for separately, since this test does not depend on
        // which of them ends first.
        QTRY_VERIFY_WITH_TIMEOUT(!m_store->loading(), 60000);
        QTRY_VERIFY_WITH_TIMEOUT(!panel.busy(), 60000);
        QCOMPARE(panel.conversationID(), bound);
        QVERIFY(panel.conversation());
        QCOMPARE(panel.messages()->model()->rowCount(), 2);
        QVERIFY(panel.messages()->model()->index(1, 0).data().toString().endsWith(QStringLiteral("Paris.")));

        m_server->respond("POST", chatPath, gptAnswer(QStringLiteral("Rome.")));
        ask(panel, QStringLiteral("Et de l'Italie ?"));
        QTRY_VERIFY_WITH_TIMEOUT(!panel.busy(), 60000);
        QCOMPARE(panel.conversationID(), bound);
        // Two questions and two answers in the same conversation: the second exchange takes the
        // rows from 2 to 4.
        QCOMPARE(panel.messages()->model()->rowCount(), 4);
        QList<Conversation> rest = m_store->conversations();
        // Takes out the panel's own conversation and those without messages. What remains must
        // equal the 30 saved ones, in the same order, so the landing neither lost nor changed any.
        rest.removeIf([&](const Conversation &each) { return each.id == *bound || each.messages.isEmpty(); });
        QCOMPARE(rest, library);
        panel.openInMain();
        QCOMPARE(m_store->selectedID(), bound);
    }

    void stopWhileTheAnswerRuns()
    {
        // A stalled reply keeps the answer running, so the busy state can be examined for as long
        // as the test needs.
        m_server->respond("POST", chatPath, Reply::stalled());
        TavrelQuickConversation &panel = open(true);
        pick(panel, QStringLiteral("gpt"));
        ask(panel, QStringLiteral("Une longue explication"));
        QTRY_VERIFY(panel.busy());
        // The first request must have arrived before Return is tried again; only then does the
        // final count of 1 show that no second one was sent.
        QTRY_COMPARE(m_server->requestsTo(chatPath).size(), 1);
        // The send button stays enabled because it now stops the answer, while the engine cannot
        // be changed until the answer ends.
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
        // An empty list means that the picker is hidden and the name label takes its place. With
        // two engines the picker has three entries, as Auto comes first.
        QTest::newRow("the local model alone shows its name") << false << QStringList();
        QTest::newRow("two engines show the picker") << true << QStringList{"Auto", "Local", "GPT"};
    }

    void engineRowFollowsTheEngines()
    {
        QFETCH(bool, withGpt);
        QFETCH(QStringList, picker);
        TavrelQuickConversation &panel = open(withGpt);
        // isVisibleTo() asks about visibility relative to the panel, so the result does not depend
        // on the window itself being on screen. Exactly one of the two widgets may be shown.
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
        // Counted after open() and compared later, so conversations that already exist at this
        // point do not matter.
        const qsizetype before = m_store->conversations().size();
        TavrelPrivacy::shared().setLocked(true);
        panel.questionField()->setPlainText(QStringLiteral("Secret ?"));
        // Calls send() directly, so the refusal is checked in the sending itself and not in the
        // key handling. A refused question stays in the field.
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
        // Disconnecting after the pick leaves chosenEngine() at "gpt", as checked below, so the
        // choice has to be tested against the connected engines when the question is sent.
        m_store->setGptConnected(false);
        QVERIFY(!m_store->isConnected(QStringLiteral("gpt")));
        QCOMPARE(panel.chosenEngine(), QStringLiteral("gpt"));
        panel.questionField()->setPlainText(QStringLiteral("Bonjour"));
        panel.send();
        QVERIFY(panel.conversationID());
        QTRY_VERIFY_WITH_TIMEOUT(!panel.busy(), 15000);
        QVERIFY(m_server->requestsTo(chatPath).isEmpty());
        // Compared as optionals, so a conversation with no engine set passes as well as one set to
        // another engine.
        QVERIFY(panel.conversation()->engine != std::optional<QString>(QStringLiteral("gpt")));
    }
};

QTEST_MAIN(QuickPanelAnswerTest)
#include "QuickPanelAnswerTest.moc"
