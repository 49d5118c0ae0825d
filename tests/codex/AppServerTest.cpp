/*
 * Runs the bridge operations that talk to Codex's app server, with a scripted fake program in the
 * server's place. A test gives FakeCodex its answers with play(), runs one operation to its end,
 * then compares the job's reply or error with what was expected. The fake's log supplies the other
 * half: the messages it received and the process ids it started with. The script must be in place
 * before the job runs, and a launched server must be gone by the time the job returns. The cases
 * cover paging through the models, failures of the server, and the mapping of quotas and credits.
 */
#include "CodexTestSupport.h"

#include "Tavrel/engines/QuotaSnapshot.h"
#include "tests/support/TempXdg.h"

#include "Tavrel/platform/AppLanguage.h"

#include <QTest>

using namespace std::chrono_literals;

namespace {

// Deadlines long enough for a sanitizer-built child on a loaded machine; the
// tests about deadlines set their own short ones.
BridgeOptions appServerOptions()
{
    BridgeOptions options;
    options.requestTimeout = 60s;
    options.grace = 200ms;
    return options;
}

// The scripted answer carries no id: the fake program adds the one of the request it answers.
QJsonObject result(const QJsonObject &value)
{
    return QJsonObject{{QStringLiteral("result"), value}};
}

// Builds one page of the model list. An undefined cursor leaves the nextCursor key out, while a
// null one is written as null: page({"c"}, null) gives
// {"result":{"data":[{"id":"c"}],"nextCursor":null}}.
QJsonObject page(const QStringList &ids, const QJsonValue &next)
{
    QJsonArray data;
    for (const QString &id : ids)
        data.append(QJsonObject{{QStringLiteral("id"), id}});
    QJsonObject object{{QStringLiteral("data"), data}};
    if (!next.isUndefined())
        object.insert(QStringLiteral("nextCursor"), next);
    return result(object);
}

// Each record holds a received line as text, parsed here in the order of arrival. A line that is
// not JSON becomes an empty object, so it still counts in the size of the list.
QList<QJsonObject> received(const FakeCodex &fake)
{
    QList<QJsonObject> messages;
    for (const QJsonObject &record : fake.log(QStringLiteral("received")))
        messages.append(QJsonDocument::fromJson(record.value(QStringLiteral("line")).toString().toUtf8()).object());
    return messages;
}

// The job lives on this function's stack, so the run has to be over when runJob() returns. The
// JobRun handed back carries the outcome.
JobRun runOp(const QString &op, BridgeOptions options = appServerOptions())
{
    BridgeJob job(options);
    return runJob(job, {{QStringLiteral("op"), op}});
}

// Looks once, without polling: the job itself must have ended the server before it returned. An
// empty log passes too, so a test that needs a server to have started must check that separately.
void verifyServerGone(const FakeCodex &fake)
{
    for (const QJsonObject &start : fake.log(QStringLiteral("start")))
        QVERIFY(processGone(start.value(QStringLiteral("pid")).toInteger()));
}

} // namespace

class AppServerTest : public QObject {
    Q_OBJECT

private Q_SLOTS:
    // The messages compared are the French keys.
    void initTestCase() { AppLanguage::setPreferredLanguagesForTesting(QStringList{QStringLiteral("fr")}); }

    // Three pages are fetched by four numbered requests: initialize is 1 and the pages are 2, 3
    // and 4. Between them the server sends a notification and a request of its own, and neither
    // may be taken for an answer or disturb the numbering.
    void modelsFollowsCursorsWithCountedIds()
    {
        TempXdg xdg;
        FakeCodex fake;
        const QJsonObject notification{{QStringLiteral("method"), QStringLiteral("thread/started")}};
        QJsonObject first = page({QStringLiteral("a"), QStringLiteral("b")}, QStringLiteral("p2"));
        // What stands under "before" is sent ahead of the answer. This notification has no id and
        // has to be passed over.
        first.insert(QStringLiteral("before"), QJsonArray{notification});
        // This page has no data at all, just a cursor. It adds no model, yet the listing must go
        // on to p3.
        QJsonObject second = result(QJsonObject{{QStringLiteral("nextCursor"), QStringLiteral("p3")}});
        // A request of the server, with a text id, comes before the answer.
        second.insert(QStringLiteral("before"),
                      QJsonArray{QJsonObject{{QStringLiteral("id"), QStringLiteral("srv-1")},
                                             {QStringLiteral("method"), QStringLiteral("item/tool/call")}}});
        // The page is held back until the client has replied to the server's request, so a client
        // that left the request unanswered would run into its deadline.
        second.insert(QStringLiteral("awaitReply"), true);
        fake.play(QJsonObject{
            {QStringLiteral("app-server"),
             QJsonObject{{QStringLiteral("model/list"),
                          QJsonArray{first, second, page({QStringLiteral("c")}, QJsonValue(QJsonValue::Null))}}}}});
        const JobRun run = runOp(QStringLiteral("models"));
        QVERIFY2(!run.failed(), qPrintable(run.error()));
        QJsonArray ids;
        // The pages are joined in order: a and b from the first, nothing from the second, c from
        // the third.
        for (const QJsonValue &item : run.object().value(QStringLiteral("data")).toArray())
            ids.append(item.toObject().value(QStringLiteral("id")));
        QCOMPARE(ids, (QJsonArray{QStringLiteral("a"), QStringLiteral("b"), QStringLiteral("c")}));

        const QList<QJsonObject> messages = received(fake);
        // In order: initialize, initialized, the first page, the page after p2, the refusal, and
        // the page after p3.
        QCOMPARE(messages.size(), 6);
        QCOMPARE(messages.at(0).value(QStringLiteral("id")).toInteger(), 1);
        QCOMPARE(messages.at(0).value(QStringLiteral("method")).toString(), QStringLiteral("initialize"));
        // The messages follow the JSON-RPC pattern but leave out its version member.
        QVERIFY(!messages.at(0).contains(QStringLiteral("jsonrpc")));
        const QJsonObject clientInfo =
            messages.at(0).value(QStringLiteral("params")).toObject().value(QStringLiteral("clientInfo")).toObject();
        QCOMPARE(clientInfo.value(QStringLiteral("name")).toString(), QStringLiteral("tavrel"));
        // The application's own version, the one the build is made with.
        QCOMPARE(clientInfo.value(QStringLiteral("version")).toString(), QStringLiteral(TAVREL_VERSION));
        // Compared as a whole, so an added id would fail here: this is a notification and expects
        // no answer.
        QCOMPARE(messages.at(1), (QJsonObject{{QStringLiteral("method"), QStringLiteral("initialized")},
                                              {QStringLiteral("params"), QJsonObject()}}));
        // Still 2, since the notification before it used up no number. The parameters are compared
        // as a whole as well, so the first page must be asked for without a cursor.
        QCOMPARE(messages.at(2).value(QStringLiteral("id")).toInteger(), 2);
        QCOMPARE(messages.at(2).value(QStringLiteral("params")).toObject(),
                 (QJsonObject{{QStringLiteral("limit"), 100}, {QStringLiteral("includeHidden"), false}}));
        QCOMPARE(messages.at(3).value(QStringLiteral("params")).toObject().value(QStringLiteral("cursor")).toString(),
                 QStringLiteral("p2"));
        // The refusal gives back the server's id unchanged, as text. The code -32601 is JSON-RPC's
        // "method not found".
        const QJsonObject refusal = messages.at(4);
        QCOMPARE(refusal.value(QStringLiteral("id")).toString(), QStringLiteral("srv-1"));
        QCOMPARE(refusal.value(QStringLiteral("error")).toObject().value(QStringLiteral("code")).toInt(), -32601);
        QCOMPARE(refusal.value(QStringLiteral("error")).toObject().value(QStringLiteral("message")).toString(),
                 QStringLiteral("Tavrel does not accept server-initiated tools"));
        // The refusal carried the server's id and took none from the client's own count, so the
        // third page has number 4.
        QCOMPARE(messages.at(5).value(QStringLiteral("id")).toInteger(), 4);
        QCOMPARE(messages.at(5).value(QStringLiteral("params")).toObject().value(QStringLiteral("cursor")).toString(),
                 QStringLiteral("p3"));
        verifyServerGone(fake);
    }

    void failures_data()
    {
        QTest::addColumn<QJsonObject>("modelList");
        QTest::addColumn<QString>("error");
        // The cursor "same" comes back after it has been followed. It has to end the listing with
        // an error, as following it again would lead nowhere new.
        QTest::newRow("repeated cursor") << QJsonObject{{QStringLiteral("model/list"),
                                                         QJsonArray{page({}, QStringLiteral("same"))}}}
                                         << QStringLiteral("La liste des modèles Codex ne se termine pas.");
        // The empty object is a marker: failures() replaces it with a long run of pages.
        QTest::newRow("endless cursors") << QJsonObject()
                                         << QStringLiteral("La liste des modèles Codex ne se termine pas.");
        // No message comes at all, so the request's deadline ends the job.
        QTest::newRow("silence") << QJsonObject{{QStringLiteral("model/list"),
                                                 QJsonArray{QJsonObject{{QStringLiteral("silent"), true}}}}}
                                 << QStringLiteral("Codex ne répond pas.");
        // Messages keep coming, but none is an answer. The deadline has to run from the request:
        // if each message started it afresh, the job would never end.
        QTest::newRow("notifications without an answer")
            << QJsonObject{{QStringLiteral("model/list"), QJsonArray{QJsonObject{{QStringLiteral("chatter"), true}}}}}
            << QStringLiteral("Codex ne répond pas.");
        // The answer's id is text where the request's was a number. The two must not be matched,
        // so the job waits until its deadline.
        QTest::newRow("text id never matches")
            << QJsonObject{{QStringLiteral("model/list"),
                            QJsonArray{QJsonObject{{QStringLiteral("stringId"), true},
                                                   {QStringLiteral("result"), QJsonObject()}}}}}
            << QStringLiteral("Codex ne répond pas.");
        // An exit status of 0 makes no difference: a server that leaves while a request is open
        // has closed the connection, and the job says so without waiting for the deadline.
        QTest::newRow("early exit") << QJsonObject{{QStringLiteral("model/list"),
                                                    QJsonArray{QJsonObject{{QStringLiteral("exit"), 0}}}}}
                                    << QStringLiteral("Codex a fermé la connexion.");
        // An error object without a message still means failure, reported with a general text.
        QTest::newRow("error without message")
            << QJsonObject{{QStringLiteral("model/list"),
                            QJsonArray{QJsonObject{{QStringLiteral("error"), QJsonObject()}}}}}
            << QStringLiteral("Erreur Codex.");
        // The answer has both an error and a result, and the error wins.
        QTest::newRow("error with message")
            << QJsonObject{{QStringLiteral("model/list"),
                            QJsonArray{QJsonObject{{QStringLiteral("error"),
                                                    QJsonObject{{QStringLiteral("message"), QStringLiteral("quota")}}},
                                                   {QStringLiteral("result"), QJsonObject()}}}}}
            << QStringLiteral("quota");
    }

    // Every row runs the "models" operation against its script and expects exactly one error text.
    // The server must be gone however the run failed.
    void failures()
    {
        QFETCH(QJsonObject, modelList);
        QFETCH(QString, error);
        TempXdg xdg;
        FakeCodex fake;
        // Sixty pages with the cursors c0 to c59, no two alike, so within them a check for
        // repeated cursors cannot end the listing.
        if (modelList.isEmpty()) {
            // Every page hands out a new cursor: the counter in the id makes it new.
            QJsonArray pages;
            for (int index = 0; index < 60; ++index)
                pages.append(page({}, QStringLiteral("c%1").arg(index)));
            modelList.insert(QStringLiteral("model/list"), pages);
        }
        fake.play(QJsonObject{{QStringLiteral("app-server"), modelList}});
        BridgeOptions options = appServerOptions();
        // Short only where the silence is the case: a loaded machine can take
        // longer than that to start the fake program.
        if (error == QStringLiteral("Codex ne répond pas."))
            options.requestTimeout = 300ms;
        const JobRun run = runOp(QStringLiteral("models"), options);
        QCOMPARE(run.error(), error);
        verifyServerGone(fake);
    }

    // The operation's name is judged once the server is up: an unknown one still launches exactly
    // one server, which is then ended like the others.
    void unknownOperationStartsAndClosesTheServer()
    {
        TempXdg xdg;
        FakeCodex fake;
        fake.play(QJsonObject());
        QCOMPARE(runOp(QStringLiteral("unknown")).error(), QStringLiteral("Opération inconnue."));
        QCOMPARE(fake.log(QStringLiteral("start")).size(), 1);
        verifyServerGone(fake);
    }

    void cancelledJobFailsAtTheFirstRequest()
    {
        TempXdg xdg;
        FakeCodex fake;
        fake.play(QJsonObject());
        BridgeJob job(appServerOptions());
        // Cancelled before it has run at all. The job must remember this and report a cancellation
        // when it is run later.
        job.cancel();
        // The cancelled job fails before its first request reaches a server:
        // no server was launched, so none is left.
        QVERIFY(runJob(job, {{QStringLiteral("op"), QStringLiteral("models")}}).cancelled());
        QVERIFY(fake.log(QStringLiteral("start")).isEmpty());
        QVERIFY(fake.log(QStringLiteral("received")).isEmpty());
    }

    // The server tells how much is used and the reply how much remains: 100 minus the used
    // percentage, held between 0 and 100.
    void quotaMapping_data()
    {
        QTest::addColumn<QJsonObject>("rateLimits");
        QTest::addColumn<QJsonObject>("expected");
        // One window as the server describes it. The duration and the fractional reset time must
        // come through unchanged.
        const auto window = [](const QJsonValue &used) {
            return QJsonObject{{QStringLiteral("usedPercent"), used},
                               {QStringLiteral("windowDurationMins"), 300},
                               {QStringLiteral("resetsAt"), 1700000000.5}};
        };
        const auto mapped = [](int remaining) {
            return QJsonObject{{QStringLiteral("remaining"), remaining},
                               {QStringLiteral("minutes"), 300},
                               {QStringLiteral("resetsAt"), 1700000000.5}};
        };
        // The expected replies hold these keys with a null value. A reply that left a key out
        // would not be equal.
        const QJsonValue null(QJsonValue::Null);
        // 100 - 130 is -30, which is raised to 0.
        QTest::newRow("over 100 percent")
            << QJsonObject{{QStringLiteral("rateLimits"), QJsonObject{{QStringLiteral("primary"), window(130)}}}}
            << QJsonObject{{QStringLiteral("windows"), QJsonArray{mapped(0)}},
                           {QStringLiteral("allowed"), null},
                           {QStringLiteral("credits"), null},
                           {QStringLiteral("resetCredits"), null}};
        // 100 - (-5) is 105, which is lowered to 100. The secondary window's 12.5 is no whole
        // number, and that window is left out instead of being rounded, so a single window
        // remains.
        QTest::newRow("negative and fractional")
            << QJsonObject{{QStringLiteral("rateLimits"), QJsonObject{{QStringLiteral("primary"), window(-5)},
                                                                      {QStringLiteral("secondary"), window(12.5)}}}}
            << QJsonObject{{QStringLiteral("windows"), QJsonArray{mapped(100)}},
                           {QStringLiteral("allowed"), null},
                           {QStringLiteral("credits"), null},
                           {QStringLiteral("resetCredits"), null}};
        const QJsonObject credits{{QStringLiteral("hasCredits"), true},
                                  {QStringLiteral("unlimited"), false},
                                  {QStringLiteral("balance"), QStringLiteral("12")}};
        // The "codex" entry replaces the general limits: 100 - 37 leaves 63, where the general
        // primary window would have given 10. The window names neither duration nor reset time, so
        // both become null. The credits are copied as they are, and availableCount becomes
        // resetCredits.
        QTest::newRow("codex entry wins")
            << QJsonObject{{QStringLiteral("rateLimits"), QJsonObject{{QStringLiteral("primary"), window(90)}}},
                           {QStringLiteral("rateLimitsByLimitId"),
                            QJsonObject{{QStringLiteral("codex"),
                                         QJsonObject{{QStringLiteral("secondary"),
                                                      QJsonObject{{QStringLiteral("usedPercent"), 37}}},
                                                     {QStringLiteral("credits"), credits}}}}},
                           {QStringLiteral("ordinaryUsageAllowed"), true},
                           {QStringLiteral("rateLimitResetCredits"),
                            QJsonObject{{QStringLiteral("availableCount"), 2}}}}
            << QJsonObject{{QStringLiteral("windows"), QJsonArray{QJsonObject{{QStringLiteral("remaining"), 63},
                                                                              {QStringLiteral("minutes"), null},
                                                                              {QStringLiteral("resetsAt"), null}}}},
                           {QStringLiteral("allowed"), true},
                           {QStringLiteral("credits"), credits},
                           {QStringLiteral("resetCredits"), 2}};
    }

    void quotaMapping()
    {
        QFETCH(QJsonObject, rateLimits);
        QFETCH(QJsonObject, expected);
        TempXdg xdg;
        FakeCodex fake;
        fake.play(QJsonObject{{QStringLiteral("app-server"), QJsonObject{{QStringLiteral("account/rateLimits/read"),
                                                                          QJsonArray{result(rateLimits)}}}}});
        const JobRun run = runOp(QStringLiteral("quota"));
        QVERIFY2(!run.failed(), qPrintable(run.error()));
        // The whole object is compared, so an extra key fails as much as a wrong value.
        QCOMPARE(run.object(), expected);
        QuotaSnapshot::fromJson(run.object()); // the reply reads as a snapshot
    }

    // A balance is text and stays text. Read as a number and written out again, "1e3" would change
    // its form and the 81 digits would lose precision.
    void balancesPassThroughUnchanged_data()
    {
        QTest::addColumn<QString>("balance");
        QTest::newRow("12") << QStringLiteral("12");
        QTest::newRow("-3.5") << QStringLiteral("-3.5");
        QTest::newRow("1e3") << QStringLiteral("1e3");
        QTest::newRow("empty") << QString();
        QTest::newRow("81 characters") << QString(81, QLatin1Char('9'));
    }

    void balancesPassThroughUnchanged()
    {
        QFETCH(QString, balance);
        TempXdg xdg;
        FakeCodex fake;
        const QJsonObject credits{{QStringLiteral("hasCredits"), true},
                                  {QStringLiteral("unlimited"), false},
                                  {QStringLiteral("balance"), balance}};
        // The limits hold credits and no window, so the snapshot must have an empty list of
        // windows beside the credits.
        fake.play(QJsonObject{
            {QStringLiteral("app-server"),
             QJsonObject{{QStringLiteral("account/rateLimits/read"),
                          QJsonArray{result(QJsonObject{
                              {QStringLiteral("rateLimits"), QJsonObject{{QStringLiteral("credits"), credits}}}})}}}}});
        const JobRun run = runOp(QStringLiteral("quota"));
        QVERIFY2(!run.failed(), qPrintable(run.error()));
        const QuotaSnapshot snapshot = QuotaSnapshot::fromJson(run.object());
        // Checked first, because the next line reaches into the optional. An empty balance is
        // expected there as a present, empty text and not as a missing one.
        QVERIFY(snapshot.credits.has_value());
        QCOMPARE(snapshot.credits->balance, std::optional<QString>(balance));
        QVERIFY(snapshot.windows.isEmpty());
    }
};

// The jobs need a running QCoreApplication for their processes and timers, but no display.
QTEST_GUILESS_MAIN(AppServerTest)
#include "AppServerTest.moc"
