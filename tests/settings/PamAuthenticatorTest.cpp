/*
 * Runs PamOwnerAuthenticator against the PAM services that PamWorld writes to a temporary folder,
 * with a scripted prompt in place of a password dialog. One prompt answers a question as soon as
 * it is asked; the other stores the callback so that a test can answer late, cancel or stay
 * silent. The tests compare the outcome with what the prompt was shown and with how many workers
 * are still running. That count is shared by all authenticators, so an exchange held on a world's
 * pipe has to be released before a later check can see zero.
 */
#include "tests/settings/PamWorld.h"

#include <QSignalSpy>
#include <QTest>

using Result = OwnerAuthenticator::Result;
using namespace pamworld;

namespace {

// Answers each question with the next scripted text; nothing cancels.
// Information lines shown alone are only recorded.
class AnsweringPrompt : public PasswordPrompt {
public:
    QList<std::optional<QByteArray>> answers;
    QList<Request> asked;
    int dismissals = 0;

    void ask(const Request &request, Answer answer) override
    {
        asked.append(request);
        // An information-only request leaves its callback uncalled. A question beyond the end of
        // the script gets nullopt, the value that stands for a cancelled dialog, so the exchange
        // is not left waiting.
        if (request.question)
            answer(answers.isEmpty() ? std::nullopt : answers.takeFirst());
    }
    void dismiss() override { ++dismissals; }
};

// Keeps the latest answer for the test to give, as an owner who reads first.
class HoldingPrompt : public QObject, public PasswordPrompt {
    Q_OBJECT
public:
    QList<Request> asked;
    Answer pending;
    int dismissals = 0;

    void ask(const Request &request, Answer answer) override
    {
        asked.append(request);
        // Stored before the signal goes out, so a slot that calls give() at once finds it. A newer
        // request replaces one still pending.
        pending = std::move(answer);
        Q_EMIT shown();
    }
    // The answer stays with the test: an owner may still type after the end.
    void dismiss() override { ++dismissals; }
    void give(std::optional<QByteArray> text)
    {
        // Emptying the member before the call means a callback runs at most once, and a new
        // request arriving during the call is not wiped out. With nothing pending, this does
        // nothing.
        if (Answer answer = std::exchange(pending, {}))
            answer(std::move(text));
    }

Q_SIGNALS:
    void shown();
};

} // namespace

class PamAuthenticatorTest : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void initTestCase()
    {
        if (!QFile::exists(pamMatrix))
            QSKIP("libpam-wrapper is not installed: the PAM exchange is not exercised");
    }

    void cleanupTestCase()
    {
        // Every abandoned exchange has been let go: no worker outlives the test.
        QTRY_COMPARE(PamOwnerAuthenticator::workersRunning(), 0);
    }

    void answers_data()
    {
        QTest::addColumn<std::optional<QByteArray>>("typed");
        QTest::addColumn<int>("result");
        QTest::newRow("right password") << std::optional<QByteArray>("bon-mot-de-passe") << int(Result::authenticated);
        QTest::newRow("wrong password") << std::optional<QByteArray>("mauvais") << int(Result::refused);
        QTest::newRow("empty password") << std::optional<QByteArray>("") << int(Result::refused);
        // A disengaged optional is a cancellation, not a password, and must come back as cancelled
        // rather than refused.
        QTest::newRow("dialog cancelled") << std::optional<QByteArray>() << int(Result::cancelled);
    }
    void answers()
    {
        QFETCH(std::optional<QByteArray>, typed);
        QFETCH(int, result);
        PamWorld world;
        auto prompt = std::make_shared<AnsweringPrompt>();
        prompt->answers = {typed};
        const std::unique_ptr<PamOwnerAuthenticator> authenticator = world.authenticator(prompt);
        const Result outcome = Async::waitFor(authenticator->authenticate(QStringLiteral("Pourquoi")));
        QCOMPARE(int(outcome), result);
        // One question even for a wrong password: a refusal ends the exchange without a second
        // try.
        QCOMPARE(prompt->asked.size(), 1);
        QCOMPARE(prompt->asked.first().reason, QStringLiteral("Pourquoi"));
        QVERIFY(!prompt->asked.first().echo);
        QVERIFY(prompt->asked.first().question);
        QVERIFY(prompt->dismissals >= 1);
    }

    void aResultNobodySetFailsClosed()
    {
        // Value-initialisation gives the enumerator whose value is zero, so reordering Result to
        // put authenticated there would fail here.
        const Result unset{};
        QVERIFY(unset != Result::authenticated);
        QCOMPARE(int(unset), int(Result::refused));
    }

    void missingServiceIsRefusedOrUnavailable()
    {
        PamWorld world;
        auto prompt = std::make_shared<AnsweringPrompt>();
        const std::unique_ptr<PamOwnerAuthenticator> missing =
            world.authenticator(prompt, QStringLiteral("absent-service"));
        const Result outcome = Async::waitFor(missing->authenticate(QStringLiteral("Pourquoi")));
        // PamWorld writes no file of this name. The prompt has no scripted answers, so being asked
        // for a password would yield neither of these outcomes.
        QVERIFY(outcome == Result::unavailable || outcome == Result::refused);
        QVERIFY(outcome != Result::authenticated);
    }

    void informationLinesAreShownAtOnceAndCanBeCancelled()
    {
        PamWorld world;
        auto prompt = std::make_shared<HoldingPrompt>();
        const std::unique_ptr<PamOwnerAuthenticator> authenticator = world.authenticator(prompt, informingService);
        // The spy has to exist before Running starts the exchange, or the first request could go
        // uncounted.
        QSignalSpy shown(prompt.get(), &HoldingPrompt::shown);
        Running running(*authenticator);
        QTRY_VERIFY_WITH_TIMEOUT(!shown.isEmpty(), 30000);
        const PasswordPrompt::Request &request = prompt->asked.first();
        QVERIFY(!request.question);
        QCOMPARE(request.reason, QStringLiteral("Pourquoi"));
        QCOMPARE(request.messages.join(QString()).trimmed(), QStringLiteral("Posez votre doigt sur le lecteur"));

        // The module still holds its thread; the owner is not kept waiting.
        prompt->give(std::nullopt);
        QTRY_VERIFY(running.result.has_value());
        QCOMPARE(int(*running.result), int(Result::cancelled));
        QVERIFY(PamOwnerAuthenticator::workersRunning() >= 1);
        QCOMPARE(prompt->dismissals, 1);
        world.release();
        // The module let go and asked for the password of an exchange that
        // had ended: nobody was asked again.
        QTRY_COMPARE(PamOwnerAuthenticator::workersRunning(), 0);
        QCOMPARE(prompt->asked.size(), 1);
    }

    void heldExchangesNeverHoldUpALaterOne()
    {
        std::vector<std::unique_ptr<PamWorld>> held;
        std::vector<std::unique_ptr<PamOwnerAuthenticator>> abandoned;
        auto prompt = std::make_shared<HoldingPrompt>();
        for (int round = 0; round < 3; ++round) {
            held.push_back(std::make_unique<PamWorld>());
            abandoned.push_back(held.back()->authenticator(prompt, informingService));
            // A fresh spy per round starts empty; the prompt is shared, so its list of requests
            // already holds those of earlier rounds.
            QSignalSpy shown(prompt.get(), &HoldingPrompt::shown);
            Running running(*abandoned.back());
            QTRY_VERIFY_WITH_TIMEOUT(!shown.isEmpty(), 30000);
            prompt->give(std::nullopt);
            QTRY_VERIFY(running.result.has_value());
            QCOMPARE(int(*running.result), int(Result::cancelled));
        }

        PamWorld world;
        auto answering = std::make_shared<AnsweringPrompt>();
        answering->answers = {QByteArray("bon-mot-de-passe")};
        const std::unique_ptr<PamOwnerAuthenticator> later = world.authenticator(answering);
        Running running(*later);
        QTRY_VERIFY_WITH_TIMEOUT(running.result.has_value(), 30000);
        // The three earlier workers are still blocked on their own pipes here, so success shows
        // that a new exchange does not queue behind them.
        QCOMPARE(int(*running.result), int(Result::authenticated));
        // Released only after the check above, and needed for cleanupTestCase to see the worker
        // count reach zero.
        for (const std::unique_ptr<PamWorld> &each : held)
            each->release();
    }

    void deadlineEndsAnExchangeNobodyAnswers_data()
    {
        QTest::addColumn<QString>("name");
        QTest::newRow("a module that only informs") << informingService;
        QTest::newRow("a question left unanswered") << service;
    }

    void deadlineEndsAnExchangeNobodyAnswers()
    {
        QFETCH(QString, name);
        PamWorld world;
        auto prompt = std::make_shared<HoldingPrompt>();
        // 300 ms replaces the default of three minutes, so the result expected within the 30 s
        // wait below comes from the deadline.
        const std::unique_ptr<PamOwnerAuthenticator> authenticator =
            world.authenticator(prompt, name, std::chrono::milliseconds(300));
        Running running(*authenticator);
        QTRY_VERIFY_WITH_TIMEOUT(running.result.has_value(), 30000);
        QCOMPARE(int(*running.result), int(Result::cancelled));
        QVERIFY(prompt->dismissals >= 1);
        // An answer typed after the end is dropped, never handed to PAM.
        prompt->give(QByteArray("bon-mot-de-passe"));
        // Only the informing service has a reader on the pipe. For the other row, opening it for
        // writing would block forever.
        if (name == informingService)
            world.release();
        QTRY_COMPARE(PamOwnerAuthenticator::workersRunning(), 0);
    }
};

// The waits and the coroutines need an event loop but no display, so a core application is enough.
QTEST_GUILESS_MAIN(PamAuthenticatorTest)
#include "PamAuthenticatorTest.moc"
