#include "tests/answer/AnswerFixture.h"

#include "Tavrel/agents/AgentRuntime.h"
#include "Tavrel/engines/ProductRules.h"
#include "Tavrel/platform/ModelAvailability.h"

#include <QScopeGuard>

using Reply = LoopbackHttpServer::Reply;

namespace {

// A llama.cpp server started with "-c 2048" and Tavrel's instructions as such
// a server counts them: 1,131 tokens for an answer (8 of them the system
// message's framing), 2,386 with the planner's actions before any question.
constexpr qint64 smallContext = 2048;
constexpr qint64 answerInstructions = 1131 - 8;
constexpr qint64 plannerInstructions = 2386 - 8;

const QString restartWith4096 = QStringLiteral("Le contexte du serveur de modèle local (2048 jetons) est trop petit "
                                               "pour les instructions de Tavrel. Redémarrez-le avec -c 4096.");

enum class Path { question, memory, computerActions, serverRefusal };

} // namespace

Q_DECLARE_METATYPE(Path)

// Every way a question meets the context of a server started too small ends
// in the one sentence that says the size to restart it with.
class AnswerContextLimitTest : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void initTestCase()
    {
        recordedNotifications();
        qRegisterMetaType<Path>();
    }
    void smallServerSaysItsSize_data();
    void smallServerSaysItsSize();
    void largeServerStillSaysTheTextIsTooLong();

private:
    static QString instructionsFor(const AssistantStore &store, const QString &question)
    {
        return ProductRules::applying(store.effectiveInstructions() + store.documentContext(), question);
    }
};

void AnswerContextLimitTest::smallServerSaysItsSize_data()
{
    QTest::addColumn<Path>("path");
    QTest::addColumn<QString>("question");
    QTest::addColumn<qint64>("questionTokens");

    // What the instructions leave of 2,048 tokens (the answer's room is a
    // third, 682, and 200 are kept spare): 35 tokens.
    QTest::newRow("a question of 40 tokens")
        << Path::question << QStringLiteral("Explique la photosynthèse") << qint64(40);
    // Memory on, the default: an earlier conversation shares a word, and its
    // excerpt fills those 35 tokens.
    QTest::newRow("the memory's archives")
        << Path::memory << QStringLiteral("Parle-moi encore du potager") << qint64(4);
    // With the computer's actions, the planner's instructions alone are
    // larger than the context.
    QTest::newRow("computer actions") << Path::computerActions
                                      << QStringLiteral("Range les fichiers du dossier par date") << qint64(4);
    // The server's own refusal, when its template adds what no count saw.
    QTest::newRow("the server refuses the request") << Path::serverRefusal << QStringLiteral("Bonjour") << qint64(1);
}

void AnswerContextLimitTest::smallServerSaysItsSize()
{
    QFETCH(Path, path);
    QFETCH(QString, question);
    QFETCH(qint64, questionTokens);
    AnswerWorld world;
    // The planner asks the application's own check of the local model.
    ModelAvailability::setSystemForTesting(&world.availability);
    const auto restore = qScopeGuard([] { ModelAvailability::setSystemForTesting(nullptr); });
    LocalModelServer model;
    model.contextSize = smallContext;
    if (path == Path::serverRefusal) {
        model.answer(Reply::json(
            400, QJsonObject{{"error", QJsonObject{{"code", 400},
                                                   {"message", "request (2400 tokens) exceeds the available context "
                                                               "size (2048 tokens), try increasing it"},
                                                   {"type", "exceed_context_size_error"},
                                                   {"n_prompt_tokens", 2400},
                                                   {"n_ctx", 2048}}}}));
    }
    const QString planner = AgentRuntime::localModelToolsDescription().left(60);
    QString instructions; // known once the store is made
    model.counter = [&](const QString &text) -> std::optional<qint64> {
        if (text.contains(planner))
            return plannerInstructions;
        if (text == instructions)
            return path == Path::serverRefusal ? 100 : answerInstructions;
        if (text == question)
            return questionTokens;
        return std::nullopt; // a word a token
    };

    Conversation earlier = conversationOn(QStringLiteral("apple"));
    earlier.title = QStringLiteral("Jardin");
    QStringList words;
    for (int index = 0; index < 330; ++index)
        words.append(QStringLiteral("potager%1").arg(index % 7 == 0 ? QString() : QString::number(index)));
    earlier.messages = {message(QStringLiteral("user"), QStringLiteral("Comment planter un potager ?")),
                        message(QStringLiteral("assistant"), words.join(QLatin1Char(' ')))};
    Conversation asked = conversationOn(QStringLiteral("apple"));
    world.writeLibrary({asked, earlier});
    auto store = world.makeStore();
    store->setUseMemory(path == Path::memory);
    store->setComputerActions(path == Path::computerActions);
    store->select(asked.id);
    instructions = instructionsFor(*store, question);

    const QUuid id = AnswerWorld::ask(*store, question);
    WAIT_FOR_END(*store, id);

    if (path == Path::memory)
        QVERIFY(model.counted.join(QLatin1Char('|')).contains(QStringLiteral("<archives>")));
    if (path != Path::serverRefusal)
        QVERIFY(model.chats().isEmpty());
    QCOMPARE(AnswerWorld::find(*store, id)->failure.value_or(QString()), restartWith4096);
    QCOMPARE(store->errorMessage().value_or(QString()), restartWith4096);
}

// A server of the usual size: a question that is itself too long is said to
// be so, the server being large enough for anything reasonable.
void AnswerContextLimitTest::largeServerStillSaysTheTextIsTooLong()
{
    AnswerWorld world;
    LocalModelServer model;
    model.contextSize = 4096;
    const QString question = QStringLiteral("Un très long texte collé");
    QString instructions;
    model.counter = [&](const QString &text) -> std::optional<qint64> {
        if (text == instructions)
            return answerInstructions;
        if (text == question)
            return 3000;
        return std::nullopt;
    };
    Conversation asked = conversationOn(QStringLiteral("apple"));
    world.writeLibrary({asked});
    auto store = world.makeStore();
    store->setUseMemory(false);
    store->setComputerActions(false);
    store->select(asked.id);
    instructions = instructionsFor(*store, question);

    const QUuid id = AnswerWorld::ask(*store, question);
    WAIT_FOR_END(*store, id);

    QVERIFY(model.chats().isEmpty());
    QCOMPARE(AnswerWorld::find(*store, id)->failure.value_or(QString()),
             QStringLiteral("Le texte dépasse la mémoire du modèle local."));
}

QTEST_MAIN(AnswerContextLimitTest)
#include "AnswerContextLimitTest.moc"
