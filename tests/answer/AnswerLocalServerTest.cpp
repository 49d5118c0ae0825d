// Answers on the local model with the real availability check against the
// llama.cpp stand-in: a server that goes or comes back around a send, and
// several answers sharing the one server.
#include "tests/answer/AnswerFixture.h"

#include "Tavrel/platform/LlamaServerModel.h"
#include "Tavrel/platform/LocalModelAvailability.h"

#include <QSignalSpy>

using Reply = LoopbackHttpServer::Reply;

namespace {

const QString interruptedNotice = QStringLiteral("Réponse interrompue.");
const QString waitingActivity = QStringLiteral("En attente du modèle local…");

// A store on the local model whose availability is the real check of the
// stand-in, re-checked only when asked.
struct LocalWorld {
    // The order of these members matters. The availability reads the address of the model's server
    // when it is built, so the model comes before it, and destruction runs backwards: the store
    // goes first, while the availability and the server it uses still exist.
    AnswerWorld world;
    LocalModelServer model;
    LocalModelAvailability availability{model.server.baseUrl(), std::chrono::milliseconds(3000), nullptr,
                                        std::chrono::hours(1)};
    std::unique_ptr<AssistantStore> store;
    QList<QUuid> ids;

    explicit LocalWorld(int conversations = 1, bool automatic = false)
    {
        // The records are gathered first and written in one library, since the store is created
        // only after writeLibrary() and has to find them there. The ids keep the same order, so
        // ids.at(1) is the conversation titled "Essai 1".
        QList<Conversation> records;
        for (int index = 0; index < conversations; ++index) {
            records.append(conversationOn(QStringLiteral("apple")));
            if (automatic) {
                // conversationOn() has just put the local engine on the record; an Auto
                // conversation carries the flag with no engine of its own.
                records.last().engine.reset();
                records.last().automaticEngine = true;
            }
            records.last().title = QStringLiteral("Essai %1").arg(index);
            ids.append(records.last().id);
        }
        world.writeLibrary(records);
        AssistantStore::Environment environment = world.environment();
        environment.availability = &availability;
        store = std::make_unique<AssistantStore>(environment);
        store->setUseMemory(false);
        store->setComputerActions(false);
        // Questions go to the selected conversation. A test that wants its second one has to
        // select ids.at(1) before asking.
        store->select(ids.first());
        // As the main window does: a change of engines reconciles.
        QObject::connect(store.get(), &AssistantStore::availabilityChanged, store.get(),
                         [this] { store->reconcileConnections(); });
    }

    // Waits for the check under way and for the status it settles.
    bool settle(ModelAvailability::Status status)
    {
        // With no check running the status is compared at once, so the call must come after
        // whatever starts the check. Otherwise the wait lasts 5 s at most, longer than the 3 s
        // given to the availability, and running out of time counts as a wrong status.
        if (availability.probing()) {
            QSignalSpy finished(&availability, &ModelAvailability::checkFinished);
            if (!finished.wait(5000))
                return false;
        }
        return availability.status() == status;
    }
};

} // namespace

class AnswerLocalServerTest : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void initTestCase() { recordedNotifications(); }
    void serverGoneAtSendIsAFailureNotAStop_data();
    void serverGoneAtSendIsAFailureNotAStop();
    void sendWaitsForTheCheckItStarted_data();
    void sendWaitsForTheCheckItStarted();
    void aLateCheckIsAskedAgain_data();
    void aLateCheckIsAskedAgain();
    void availabilityChangeClearsItsErrors_data();
    void availabilityChangeClearsItsErrors();
    void answersTakeTurns();
    void stopWhileWaiting();
    void thinkingShowsTheWaitingLine();
    void aBurstOfPiecesIsShownOncePerFrame();
};

void AnswerLocalServerTest::serverGoneAtSendIsAFailureNotAStop_data()
{
    QTest::addColumn<bool>("automatic");
    QTest::newRow("local conversation") << false;
    // The local model was Auto's only candidate: its loss is said as such.
    QTest::newRow("Auto conversation") << true;
}

void AnswerLocalServerTest::serverGoneAtSendIsAFailureNotAStop()
{
    QFETCH(bool, automatic);
    LocalWorld local(1, automatic);
    // The refresh starts a check and settle() waits for its result; the two go together wherever a
    // test needs a known status before its question.
    local.store->refreshAvailability();
    QVERIFY(local.settle(ModelAvailability::Status::available));
    QVERIFY(local.store->available());
    // Nothing tells the store that the server has gone: its last check said available and the next
    // one on the timer is an hour away. The send therefore begins on an outdated status.
    local.model.server.stopListening();

    const QUuid id = AnswerWorld::ask(*local.store, QStringLiteral("Bonjour"));
    WAIT_FOR_END(*local.store, id);

    // The check the send started found the server gone; the answer ends on
    // its own failure, and the engine's loss stops nothing.
    QVERIFY(local.settle(ModelAvailability::Status::notEnabled));
    const Conversation *conversation = AnswerWorld::find(*local.store, id);
    QCOMPARE(conversation->failure, std::optional<QString>(QStringLiteral("Le modèle local n’est pas disponible.")));
    QCOMPARE(local.store->errorMessage(), conversation->failure);
    // The loss of the engine also reaches reconcileConnections() through the connection made in
    // LocalWorld. Had that stopped the running answer, this notice would be shown instead of the
    // failure.
    QVERIFY(local.store->infoMessage() != interruptedNotice);
    // Only the question is left: the answer that failed before any text leaves no message.
    QCOMPARE(conversation->messages.size(), 1);
    QCOMPARE(local.store->availabilityText(),
             QStringLiteral("Le serveur de modèle local est désactivé. Démarrez-le, puis actualisez."));
}

void AnswerLocalServerTest::aLateCheckIsAskedAgain_data()
{
    QTest::addColumn<bool>("automatic");
    QTest::newRow("local conversation") << false;
    QTest::newRow("Auto conversation") << true;
}

// The check a send starts is answered past its deadline once, as a server on
// a loaded machine may: the check asks again, the local model stays usable
// and the send, and the next one, are answered.
void AnswerLocalServerTest::aLateCheckIsAskedAgain()
{
    QFETCH(bool, automatic);
    LocalWorld local(1, automatic);
    local.store->refreshAvailability();
    QVERIFY(local.settle(ModelAvailability::Status::available));
    const QJsonObject healthy{{"status", "ok"}};
    local.model.server.enqueue("GET", QStringLiteral("/health"), Reply::json(200, healthy).withDelay(30'000));
    local.model.answer(LocalModelServer::streamed({QStringLiteral("Oui.")}));
    local.model.answer(LocalModelServer::streamed({QStringLiteral("Encore.")}));
    // Created after the first check has settled, so the signal waited for below can only come from
    // the check that the send starts.
    QSignalSpy checked(&local.availability, &ModelAvailability::checkFinished);

    const QUuid id = AnswerWorld::ask(*local.store, QStringLiteral("Bonjour"));
    // The wait is far longer than the one in settle(), as it covers a first request that runs out
    // of time and the second that follows it.
    QVERIFY(checked.wait(60'000));
    QCOMPARE(local.availability.status(), ModelAvailability::Status::available);
    QVERIFY(local.store->available());
    // One request from the refresh, the delayed one, and the one asked again after it. Fewer would
    // mean that the late reply was waited for or taken as a loss; more would mean repeated tries.
    QCOMPARE(local.model.server.requestsTo(QStringLiteral("/health")).size(), 3);
    WAIT_FOR_END(*local.store, id);
    QCOMPARE(AnswerWorld::find(*local.store, id)->failure.value_or(QString()), QString());
    QCOMPARE(AnswerWorld::find(*local.store, id)->messages.last().text.toString(), QStringLiteral("Oui."));

    // The second question takes the second queued reply, which shows that the late check left
    // neither an error nor an engine marked as lost.
    AnswerWorld::ask(*local.store, QStringLiteral("Et maintenant ?"));
    WAIT_FOR_END(*local.store, id);
    QVERIFY(!local.store->errorMessage());
    QCOMPARE(AnswerWorld::find(*local.store, id)->messages.last().text.toString(), QStringLiteral("Encore."));
}

void AnswerLocalServerTest::sendWaitsForTheCheckItStarted_data()
{
    QTest::addColumn<bool>("backSince"); // the server finished loading after the last check
    QTest::newRow("server ready since: the send goes") << true;
    QTest::newRow("still loading: the send says why") << false;
}

void AnswerLocalServerTest::sendWaitsForTheCheckItStarted()
{
    QFETCH(bool, backSince);
    LocalWorld local;
    // A server that is loading answers the check but cannot take a question yet, which gives
    // notReady rather than notEnabled.
    local.model.loading = true;
    local.model.answer(LocalModelServer::streamed({QStringLiteral("Me"), QStringLiteral("voici")}));
    local.store->refreshAvailability();
    QVERIFY(local.settle(ModelAvailability::Status::notReady));
    // The server changes here without the store knowing: its status is still notReady when send()
    // is called, in both rows. Only the check started by the send can tell them apart.
    local.model.loading = !backSince;

    local.store->setDraft(QStringLiteral("Tu es là ?"));
    local.store->send();

    if (!backSince) {
        QVERIFY(local.settle(ModelAvailability::Status::notReady));
        // The reason shown is the text of the present status, not a message made for the send. The
        // question stays in the draft and the reply queued above is never asked for.
        QCOMPARE(local.store->errorMessage(), std::optional<QString>(local.store->availabilityText()));
        QCOMPARE(local.store->draft(), QStringLiteral("Tu es là ?"));
        QVERIFY(local.model.chats().isEmpty());
        return;
    }
    QVERIFY(local.settle(ModelAvailability::Status::available));
    const QUuid id = local.ids.first();
    // The request leaves only once the check has finished, so it is waited for rather than
    // expected right after settle().
    QTRY_COMPARE_WITH_TIMEOUT(local.model.chats().size(), 1, 60000);
    WAIT_FOR_END(*local.store, id);
    const Conversation *conversation = AnswerWorld::find(*local.store, id);
    QVERIFY(!conversation->failure);
    QCOMPARE(conversation->messages.size(), 2);
    QCOMPARE(conversation->messages.first().text.toString(), QStringLiteral("Tu es là ?"));
    // Pieces are joined as they come, with no space added: "Me" and "voici" give "Mevoici".
    QCOMPARE(conversation->messages.last().text.toString(), QStringLiteral("Mevoici"));
    // The send that was held back during the check goes out once, not a second time when the
    // status changes.
    QCOMPARE(local.model.chats().size(), 1);
}

void AnswerLocalServerTest::availabilityChangeClearsItsErrors_data()
{
    QTest::addColumn<bool>("answered"); // the error came from an answer, not from a refused send
    QTest::newRow("send refused while the server asks for a key") << false;
    QTest::newRow("answer failed on the key") << true;
}

void AnswerLocalServerTest::availabilityChangeClearsItsErrors()
{
    // A server started with --api-key, then restarted without one.
    QFETCH(bool, answered);
    LocalWorld local(2);
    const QString keyText = LlamaServerModel::keyRequiredText();
    if (!answered)
        local.model.apiKey = "secret";
    local.store->refreshAvailability();
    // The two rows reach the same text by different ways. Refused: the key is asked for from the
    // start, so the status is needsKey before the question. Answered: the status is still
    // available, and the key is asked for only from the next line on, so the question sets out and
    // its answer fails.
    QVERIFY(local.settle(answered ? ModelAvailability::Status::available : ModelAvailability::Status::needsKey));
    local.model.apiKey = "secret";
    const QUuid id = AnswerWorld::ask(*local.store, QStringLiteral("Bonjour"));
    QVERIFY(local.settle(ModelAvailability::Status::needsKey));
    if (answered) {
        WAIT_FOR_END(*local.store, id);
        QCOMPARE(AnswerWorld::find(*local.store, id)->failure, std::optional<QString>(keyText));
    }
    // Common to both rows, and retried because the message may be set a little after the check has
    // settled.
    QTRY_COMPARE(local.store->errorMessage(), std::optional<QString>(keyText));

    // The reply queued next is not used by a question in this test; the refresh alone has to clear
    // the error.
    local.model.apiKey.clear();
    local.model.answer(LocalModelServer::streamed({QStringLiteral("Oui")}));
    local.store->refreshAvailability();
    QVERIFY(local.settle(ModelAvailability::Status::available));
    QVERIFY(local.store->available());
    QCOMPARE(local.store->errorMessage(), std::nullopt);
    // Coming back to the conversation does not bring it back either.
    local.store->select(local.ids.at(1));
    local.store->select(id);
    QCOMPARE(local.store->errorMessage(), std::nullopt);

    // An error of another kind stays.
    local.store->setErrorMessage(QStringLiteral("Autre erreur"));
    // Makes the status really change, from available to notEnabled. Without a change the message
    // would stay for want of anything to clear it, and the comparison would show nothing.
    local.model.server.stopListening();
    local.store->refreshAvailability();
    QVERIFY(local.settle(ModelAvailability::Status::notEnabled));
    QCOMPARE(local.store->errorMessage(), std::optional<QString>(QStringLiteral("Autre erreur")));
}

void AnswerLocalServerTest::answersTakeTurns()
{
    // Two conversations answered at once share the server's one cache: the
    // second waits, says so, then goes.
    LocalWorld local(2);
    local.store->refreshAvailability();
    QVERIFY(local.settle(ModelAvailability::Status::available));
    // begun() sends the first words and leaves the stream open, so the first answer keeps the
    // server busy until finishStream() is called. Replies are handed out in the order queued,
    // whichever conversation asks.
    local.model.answer(LocalModelServer::begun(QStringLiteral("Premier")));
    local.model.answer(LocalModelServer::streamed({QStringLiteral("Second")}));
    AnswerWorld::ask(*local.store, QStringLiteral("Un"));
    // The first request must have reached the server before the second question is asked;
    // otherwise the two could arrive in the other order and take each other's reply.
    QTRY_COMPARE_WITH_TIMEOUT(local.model.chats().size(), 1, 60000);
    local.store->select(local.ids.at(1));
    AnswerWorld::ask(*local.store, QStringLiteral("Deux"));

    QTRY_COMPARE_WITH_TIMEOUT(local.store->activity().value(local.ids.at(1)), waitingActivity, 60000);
    // The second question is shown as waiting and has not been sent: the server still knows of one
    // request.
    QCOMPARE(local.model.chats().size(), 1);
    // Index 0 is the first request. Its text becomes "Premier" + " long" + " texte", and its end
    // is what lets the second one go.
    QVERIFY(local.model.finishStream(0, {QStringLiteral(" long"), QStringLiteral(" texte")}));
    WAIT_FOR_END(*local.store, local.ids.at(0));
    WAIT_FOR_END(*local.store, local.ids.at(1));

    QCOMPARE(local.model.overflows, 0);
    QCOMPARE(local.model.chats().size(), 2);
    const QStringList texts{QStringLiteral("Premier long texte"), QStringLiteral("Second")};
    for (int index = 0; index < 2; ++index) {
        const Conversation *conversation = AnswerWorld::find(*local.store, local.ids.at(index));
        QVERIFY2(!conversation->failure, qPrintable(conversation->failure.value_or(QString())));
        QCOMPARE(conversation->messages.last().text.toString(), texts.at(index));
    }
    // The waiting line is removed with the answer; an entry left in the map would keep showing it.
    QVERIFY(!local.store->activity().contains(local.ids.at(1)));
}

void AnswerLocalServerTest::stopWhileWaiting()
{
    LocalWorld local(2);
    local.store->refreshAvailability();
    QVERIFY(local.settle(ModelAvailability::Status::available));
    local.model.answer(LocalModelServer::begun(QStringLiteral("Premier")));
    local.model.answer(LocalModelServer::streamed({QStringLiteral("Troisième")}));
    AnswerWorld::ask(*local.store, QStringLiteral("Un"));
    QTRY_COMPARE_WITH_TIMEOUT(local.model.chats().size(), 1, 60000);
    local.store->select(local.ids.at(1));
    AnswerWorld::ask(*local.store, QStringLiteral("Deux"));
    QTRY_COMPARE_WITH_TIMEOUT(local.store->activity().value(local.ids.at(1)), waitingActivity, 60000);

    // Stops the answer of the selected conversation, the second. The first goes on in the
    // background, as finishStream() succeeding on it shows further down.
    local.store->stop();
    WAIT_FOR_END(*local.store, local.ids.at(1));
    QCOMPARE(local.store->infoMessage(), std::optional<QString>(interruptedNotice));
    // A stop asked for by the user is told as information and leaves no failure on the
    // conversation.
    QVERIFY(!AnswerWorld::find(*local.store, local.ids.at(1))->failure);
    QVERIFY(!local.store->activity().contains(local.ids.at(1)));
    QVERIFY(local.model.finishStream(0, {QStringLiteral(" long"), QStringLiteral(" texte")}));
    WAIT_FOR_END(*local.store, local.ids.at(0));

    // The stopped question never reached the server: the next one is the
    // second request.
    AnswerWorld::ask(*local.store, QStringLiteral("Trois"));
    WAIT_FOR_END(*local.store, local.ids.at(1));
    QCOMPARE(local.model.chats().size(), 2);
    QCOMPARE(local.model.lastMessages().last().second, QStringLiteral("Trois"));
    // A second check that "Deux" was never sent: it would have used up the only reply left in the
    // queue, and "Trois" would not have received it.
    QCOMPARE(AnswerWorld::find(*local.store, local.ids.at(1))->messages.last().text.toString(),
             QStringLiteral("Troisième"));
}

void AnswerLocalServerTest::thinkingShowsTheWaitingLine()
{
    LocalWorld local;
    local.store->refreshAvailability();
    QVERIFY(local.settle(ModelAvailability::Status::available));
    local.model.answer(LocalModelServer::thinking(QStringLiteral("Réfléchissons")));
    const QUuid id = AnswerWorld::ask(*local.store, QStringLiteral("Bonjour"));

    // The model has sent reasoning but no answer text yet. The line is the same one as for a
    // question waiting its turn, so the reasoning itself is not shown.
    QTRY_COMPARE(local.store->activity().value(id), waitingActivity);
    QVERIFY(local.model.finishStream(0, {QStringLiteral("Bon"), QStringLiteral("jour")}));
    WAIT_FOR_END(*local.store, id);

    const Conversation *conversation = AnswerWorld::find(*local.store, id);
    QVERIFY2(!conversation->failure, qPrintable(conversation->failure.value_or(QString())));
    // The reasoning does not enter the message, which holds only "Bon" + "jour".
    QCOMPARE(conversation->messages.last().text.toString(), QStringLiteral("Bonjour"));
    QVERIFY(!local.store->activity().contains(id));
}

void AnswerLocalServerTest::aBurstOfPiecesIsShownOncePerFrame()
{
    // A fast server: 400 pieces arrive together. Each holds the whole text
    // so far; the window needs the last one, not all of them.
    LocalWorld local;
    local.store->refreshAvailability();
    QVERIFY(local.settle(ModelAvailability::Status::available));
    QStringList pieces;
    for (int index = 0; index < 400; ++index)
        pieces.append(QStringLiteral("mot%1 ").arg(index));
    local.model.answer(LocalModelServer::streamed(pieces, 0));
    // Watches from before the question, so the count also takes in the changes made by the send
    // and by the end of the answer.
    QSignalSpy changes(local.store.get(), &AssistantStore::conversationsChanged);

    const QUuid id = AnswerWorld::ask(*local.store, QStringLiteral("Vite"));
    WAIT_FOR_END(*local.store, id);

    QCOMPARE(AnswerWorld::find(*local.store, id)->messages.last().text.toString(), pieces.join(QString()));
    // One signal for each piece would give at least 400. The limit of 100 leaves room for a slow
    // machine that spreads the burst over many frames, and for the changes around the answer.
    QVERIFY2(changes.count() < 100, qPrintable(QString::number(changes.count())));
}

QTEST_MAIN(AnswerLocalServerTest)
#include "AnswerLocalServerTest.moc"
