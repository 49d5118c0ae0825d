/*
 * Checks the records behind scheduled tasks: how a claim moves a task to its next run, and what
 * their JSON form accepts, refuses and leaves out. The data functions build rows of wall-clock
 * moments or edited JSON, and the test of the same name runs once per row. The clock rows hold
 * only in the Europe/Paris zone, so main() sets that zone before Qt Test calls a data function.
 * Decoding tests take a DecodingError as the refusal a row expects; another exception type is not
 * caught here and fails the run.
 */
#include "Tavrel/library/RecordDate.h"
#include "Tavrel/library/RecordJson.h"
#include "Tavrel/schedule/ScheduledResult.h"
#include "Tavrel/schedule/ScheduledTask.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QJsonDocument>
#include <QTest>

#include <ctime>

// Qt Test pairs a slot with the slot of the same name ending in _data, so the two must be renamed
// together. The slots share no fields: each test builds its own records, and their order does not
// matter.
class ScheduledRecordsTest : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void claim_data();
    void claim();
    void clockChangeKeepsTheTimeOfDay_data();
    void clockChangeKeepsTheTimeOfDay();
    void everyClaimIsANewRun();
    void newTaskWritesNoOptionalKey();
    void taskDecoding_data();
    void taskDecoding();
    void taskKeepsEveryFieldThroughJson();
    void resultDecoding_data();
    void resultDecoding();
    void resultWithoutAgentOrErrorWritesNeither();
};

namespace {

// A wall-clock moment in the test's time zone (Europe/Paris).
double local(const char *text)
{
    // The text is read as local time, so the result depends on the zone main() sets. No row passes
    // a time inside the spring gap, such as 2026-03-29 02:30, because no such moment exists; those
    // rows spell out the shifted 03:30 instead.
    const QDateTime dateTime = QDateTime::fromString(QString::fromLatin1(text), QStringLiteral("yyyy-MM-dd HH:mm"));
    Q_ASSERT(dateTime.isValid());
    return RecordDate::fromDateTime(dateTime);
}

// Gives a complete task record with one piece of its text swapped. The swap is plain text
// replacement, so the pattern must match the compact spelling below exactly, without spaces after
// colons or commas; a pattern that does not occur leaves the record complete and the row tests
// nothing new.
QByteArray taskJson(const QString &replace = {}, const QString &with = {})
{
    QString text = QStringLiteral(
        R"({"id":"0E4B1C49-5C1E-4C43-9F2A-6F0D8D1B2C3A","name":"Météo","prompt":"Quel temps ?","engine":"gpt",)"
        R"("model":"chat-latest","nextRun":800000000.5,"recurrence":"daily","enabled":true,"actions":false})");
    if (!replace.isEmpty())
        text.replace(replace, with);
    return text.toUtf8();
}

} // namespace

// The expected moment is the first one strictly after `now` that lies whole periods from the old
// date. Days and weeks are counted on the calendar and hours in elapsed seconds, which the
// clock-change rows tell apart.
void ScheduledRecordsTest::claim_data()
{
    QTest::addColumn<QString>("recurrence");
    QTest::addColumn<double>("nextRun");
    QTest::addColumn<double>("now");
    QTest::addColumn<double>("expected");

    // 08:00 on 10 June has already passed at 09:00, so the next run falls on the 11th; the missed
    // days are skipped, not run one by one.
    QTest::newRow("daily three days late keeps its time of day")
        << "daily" << local("2026-06-07 08:00") << local("2026-06-10 09:00") << local("2026-06-11 08:00");
    // A result equal to `now` would leave the task due again at once, so the step must go past it.
    QTest::newRow("due exactly now steps once")
        << "daily" << local("2026-06-10 09:00") << local("2026-06-10 09:00") << local("2026-06-11 09:00");
    // From 10:15 the hourly moments are 11:15, 12:15, 13:15 and 14:15; the last is the first one
    // after 13:40.
    QTest::newRow("hourly keeps its minute")
        << "hourly" << local("2026-06-10 10:15") << local("2026-06-10 13:40") << local("2026-06-10 14:15");
    QTest::newRow("weekly keeps its weekday")
        << "weekly" << local("2026-06-08 07:30") << local("2026-06-10 09:00") << local("2026-06-15 07:30");
    // From 08:00 on 28 March to 08:00 on the 29th only 23 hours elapse, so adding 86400 seconds
    // would land on 09:00. The autumn row below is the reverse case, with 25 hours.
    QTest::newRow("daily across the spring change")
        << "daily" << local("2026-03-28 08:00") << local("2026-03-28 09:00") << local("2026-03-29 08:00");
    QTest::newRow("daily across the autumn change")
        << "daily" << local("2026-10-24 08:00") << local("2026-10-24 09:00") << local("2026-10-25 08:00");
    QTest::newRow("weekly across the spring change")
        << "weekly" << local("2026-03-23 07:30") << local("2026-03-25 10:00") << local("2026-03-30 07:30");
    QTest::newRow("weekly across the autumn change")
        << "weekly" << local("2026-10-19 07:30") << local("2026-10-21 10:00") << local("2026-10-26 07:30");
    // 01:30 plus 3600 seconds shows as 03:30 on the clock, since 02:00 to 03:00 is skipped. The
    // expected value is written as a sum because the rule is about elapsed time.
    QTest::newRow("hourly across the spring change is one real hour")
        << "hourly" << local("2026-03-29 01:30") << local("2026-03-29 01:45") << local("2026-03-29 01:30") + 3600;
    // On this day 02:30 occurs twice. The sum names the first of the two without relying on how a
    // text with that time would be resolved.
    QTest::newRow("hourly across the autumn change is one real hour")
        << "hourly" << local("2026-10-25 01:30") << local("2026-10-25 01:45") << local("2026-10-25 01:30") + 3600;
    QTest::newRow("once is switched off and keeps its date")
        << "once" << local("2026-06-01 08:00") << local("2026-06-10 09:00") << local("2026-06-01 08:00");
    QTest::newRow("empty recurrence steps a day")
        << "" << local("2026-06-10 08:00") << local("2026-06-10 09:00") << local("2026-06-11 08:00");
    QTest::newRow("unknown recurrence steps a day")
        << "monthly" << local("2026-06-10 08:00") << local("2026-06-10 09:00") << local("2026-06-11 08:00");
    // QDateTime holds milliseconds, so a claim that took its result from one alone would return
    // .123 and lose the rest of the fraction.
    QTest::newRow("fraction of a second survives")
        << "daily" << local("2026-10-24 08:00") + 0.123456789 << local("2026-10-24 09:00")
        << local("2026-10-25 08:00") + 0.123456789;
    // Roughly 3,650 daily steps lie between the two dates, and about 87,000 hourly ones in the row
    // two below. The result must be the same as after a short delay, with the time of day, weekday
    // or minute intact.
    QTest::newRow("daily ten years late")
        << "daily" << local("2016-06-10 08:00") << local("2026-06-10 09:00") << local("2026-06-11 08:00");
    QTest::newRow("weekly ten years late")
        << "weekly" << local("2016-06-06 07:30") << local("2026-06-10 09:00") << local("2026-06-15 07:30");
    QTest::newRow("hourly ten years late")
        << "hourly" << local("2016-06-10 08:20") << local("2026-06-10 09:00") << local("2026-06-10 09:20");
    // With a value that far out there is no time of day to keep, so the claim falls back to
    // exactly 86400 seconds after `now`. A finite, usable date has to come out, or the task could
    // not be scheduled again.
    QTest::newRow("a date no calendar holds runs again tomorrow")
        << "daily" << -1e300 << local("2026-06-10 09:00") << local("2026-06-10 09:00") + 86400;
}

void ScheduledRecordsTest::claim()
{
    QFETCH(QString, recurrence);
    QFETCH(double, nextRun);
    QFETCH(double, now);
    QFETCH(double, expected);

    ScheduledTask task(QStringLiteral("Tâche"), QStringLiteral("Question"));
    task.recurrence = recurrence;
    task.nextRun = nextRun;
    // One call does the whole transition: it moves nextRun, stamps lastRun with the claim time,
    // sets the state to running and assigns a run ID. The checks below cover these together for
    // every row.
    task.claim(now);

    // Compared with == because QCOMPARE on doubles is approximate, to about one part in 10^12. For
    // values near 800000000 that allows about 0.0008 s, more than the 0.000456789 s lost if the
    // fraction row were cut to milliseconds.
    QVERIFY2(task.nextRun == expected, qPrintable(QStringLiteral("%1 != %2 (%3)")
                                                      .arg(task.nextRun, 0, 'f', 9)
                                                      .arg(expected, 0, 'f', 9)
                                                      .arg(RecordDate::toDateTime(task.nextRun).toString())));
    // A one-time task is switched off by its own claim. Its date stays in the past, so the enabled
    // flag is what keeps it from being due again.
    QCOMPARE(task.enabled, recurrence != QLatin1String("once"));
    QCOMPARE(task.lastRun, std::optional<double>(now));
    QCOMPARE(task.lastState, std::optional<QString>(QStringLiteral("running")));
    QVERIFY(task.runID && !task.runID->isNull());
}

// A run set inside the hour the spring change skips comes at the shifted
// moment on that day only; the autumn change's repeated hour changes
// nothing. One claim a row after another, each claim at `delay` seconds
// past the due moment, so both the single step and the catch-up are run.
void ScheduledRecordsTest::clockChangeKeepsTheTimeOfDay_data()
{
    QTest::addColumn<QString>("recurrence");
    QTest::addColumn<double>("nextRun");
    QTest::addColumn<double>("recorded"); // the kept time of day; -1: none
    QTest::addColumn<QList<double>>("delays");
    QTest::addColumn<QList<double>>("expected");

    // A delay of one minute is shorter than any period, so the claim makes a single step. The
    // delays of many hours pass at least one further due moment and exercise the catch-up.
    const double minute = 60;
    // 02:30 does not exist on 29 March, so that run comes at 03:30. The next claim starts from
    // 03:30 yet must return to 02:30, which is possible only if the intended time of day is stored
    // beside the shifted moment.
    QTest::newRow("daily in the spring gap, then back")
        << "daily" << local("2026-03-28 02:30") << -1.0 << QList<double>{minute, minute, minute}
        << QList<double>{local("2026-03-29 03:30"), local("2026-03-30 02:30"), local("2026-03-31 02:30")};
    // Thirty elapsed hours after 02:30 on the 28th is 09:30 on the 29th. The shifted 03:30 run has
    // passed by then, so the catch-up goes on to the 30th and must not carry the shift along.
    QTest::newRow("daily caught up over the spring gap")
        << "daily" << local("2026-03-28 02:30") << -1.0 << QList<double>{30 * 3600.0, minute}
        << QList<double>{local("2026-03-30 02:30"), local("2026-03-31 02:30")};
    // Thirty hours after 02:30 on the 27th is 08:30 on the 28th, so here the catch-up ends on the
    // day of the gap itself and has to apply the shift.
    QTest::newRow("daily caught up onto the spring gap")
        << "daily" << local("2026-03-27 02:30") << -1.0 << QList<double>{30 * 3600.0, minute}
        << QList<double>{local("2026-03-29 03:30"), local("2026-03-30 02:30")};
    // 28 days and 2 hours of elapsed time lead to 05:30 summer time on 29 March, two hours after
    // that day's shifted run, so the next one is on the 30th.
    QTest::newRow("daily a long way behind the spring gap")
        << "daily" << local("2026-03-01 02:30") << -1.0 << QList<double>{28 * 86400.0 + 2 * 3600.0, minute}
        << QList<double>{local("2026-03-30 02:30"), local("2026-03-31 02:30")};
    QTest::newRow("weekly in the spring gap, then back")
        << "weekly" << local("2026-03-22 02:30") << -1.0 << QList<double>{minute, minute}
        << QList<double>{local("2026-03-29 03:30"), local("2026-04-05 02:30")};
    // 02:30 on 25 October names two moments. The claim must choose the same one that local() gets
    // from QDateTime, and the following day must come back to a plain 02:30.
    QTest::newRow("daily through the autumn repeated hour")
        << "daily" << local("2026-10-24 02:30") << -1.0 << QList<double>{minute, minute, minute}
        << QList<double>{local("2026-10-25 02:30"), local("2026-10-26 02:30"), local("2026-10-27 02:30")};
    QTest::newRow("daily caught up over the autumn repeated hour")
        << "daily" << local("2026-10-24 02:30") << -1.0 << QList<double>{40 * 3600.0}
        << QList<double>{local("2026-10-26 02:30")};
    QTest::newRow("weekly through the autumn repeated hour")
        << "weekly" << local("2026-10-18 02:30") << -1.0 << QList<double>{minute, minute}
        << QList<double>{local("2026-10-25 02:30"), local("2026-11-01 02:30")};
    // A file of an earlier build holds only the shifted moment: it keeps
    // the time it shows.
    QTest::newRow("shifted moment without a kept time of day")
        << "daily" << local("2026-03-29 03:30") << -1.0 << QList<double>{minute}
        << QList<double>{local("2026-03-30 03:30")};
    // 9000 seconds is 02:30 counted from midnight. On this date 02:30 shifts to 03:30, which
    // agrees with nextRun, so the kept time is believed and the next run returns to 02:30.
    QTest::newRow("shifted moment with its kept time of day")
        << "daily" << local("2026-03-29 03:30") << 9000.0 << QList<double>{minute}
        << QList<double>{local("2026-03-30 02:30")};
    // A kept 02:30 would show as 03:30 on this day, not 08:00, so the date was set anew
    // afterwards. The kept value is then stale and nextRun's own time of day wins.
    QTest::newRow("date changed since the time of day was kept")
        << "daily" << local("2026-03-29 08:00") << 9000.0 << QList<double>{minute}
        << QList<double>{local("2026-03-30 08:00")};
}

void ScheduledRecordsTest::clockChangeKeepsTheTimeOfDay()
{
    QFETCH(QString, recurrence);
    QFETCH(double, nextRun);
    QFETCH(double, recorded);
    QFETCH(QList<double>, delays);
    QFETCH(QList<double>, expected);

    ScheduledTask task(QStringLiteral("Tâche"), QStringLiteral("Question"));
    task.recurrence = recurrence;
    task.nextRun = nextRun;
    if (recorded >= 0)
        task.localTimeOfDay = recorded;
    for (qsizetype i = 0; i < delays.size(); ++i) {
        // The delay counts from the nextRun left by the preceding claim, so a row is a chain: a
        // wrong step would shift the later ones too, and the check below stops at the first
        // mismatch.
        task.claim(task.nextRun + delays.at(i));
        // Through the file each time, as the scheduler reads it back.
        task = ScheduledTask::fromJson(task.toJson());
        QVERIFY2(task.nextRun == expected.at(i),
                 qPrintable(QStringLiteral("claim %1: %2, expected %3")
                                .arg(i + 1)
                                .arg(RecordDate::toDateTime(task.nextRun).toString(Qt::ISODate),
                                     RecordDate::toDateTime(expected.at(i)).toString(Qt::ISODate))));
    }
}

// The run ID must differ between two claims of the same task, because a result file is named after
// it; a repeated ID would let a later run's result meet the earlier one's file.
void ScheduledRecordsTest::everyClaimIsANewRun()
{
    ScheduledTask task(QStringLiteral("Tâche"), QStringLiteral("Question"));
    task.recurrence = QStringLiteral("hourly");
    task.claim(task.nextRun);
    const QUuid first = *task.runID;
    task.claim(task.nextRun);
    QVERIFY(*task.runID != first);
}

void ScheduledRecordsTest::newTaskWritesNoOptionalKey()
{
    const double before = RecordDate::now();
    const ScheduledTask task{QString(), QString()};
    // Compares the complete key list, so a new optional field that is written while still empty
    // fails here. The keys are sorted on both sides to keep their order out of the comparison.
    QStringList keys = task.toJson().keys();
    keys.sort();
    QCOMPARE(keys,
             QStringList({"actions", "enabled", "engine", "id", "model", "name", "nextRun", "prompt", "recurrence"}));
    QCOMPARE(task.engine, QStringLiteral("apple"));
    QCOMPARE(task.model, QStringLiteral("apple"));
    QCOMPARE(task.recurrence, QStringLiteral("once"));
    QVERIFY(task.enabled && !task.actions);
    // The default date is 300 seconds after construction. Clock readings taken before and after
    // the constructor bracket it, so the check does not depend on how long the test takes.
    QVERIFY(task.nextRun >= before + 300 && task.nextRun <= RecordDate::now() + 300);
}

// Each row departs from a record that decodes, so a refusal can be put down to that one change.
// Optional keys may be absent or unknown, but a value of the wrong type is refused even where the
// key itself is optional.
void ScheduledRecordsTest::taskDecoding_data()
{
    QTest::addColumn<QByteArray>("json");
    QTest::addColumn<bool>("decodes");

    QTest::newRow("complete") << taskJson() << true;
    QTest::newRow("lower-case id") << taskJson("0E4B1C49", "0e4b1c49") << true;
    QTest::newRow("extra key") << taskJson(",\"actions\"", ",\"colour\":\"red\",\"actions\"") << true;
    QTest::newRow("lastState null") << taskJson(",\"actions\"", ",\"lastState\":null,\"actions\"") << true;
    QTest::newRow("codexSettings null") << taskJson(",\"actions\"", ",\"codexSettings\":null,\"actions\"") << true;
    QTest::newRow("missing actions") << taskJson(",\"actions\":false", "") << false;
    QTest::newRow("enabled as text") << taskJson("\"enabled\":true", "\"enabled\":\"true\"") << false;
    QTest::newRow("nextRun as text") << taskJson("800000000.5", "\"x\"") << false;
    QTest::newRow("nextRun null") << taskJson("800000000.5", "null") << false;
    // Dates are bounded when they are read: a number that is valid JSON but beyond the calendar is
    // refused, for lastRun as well as nextRun. The year 9999 row shows that far dates inside the
    // calendar still pass.
    QTest::newRow("nextRun past any calendar") << taskJson("800000000.5", "1e300") << false;
    QTest::newRow("nextRun before year 1") << taskJson("800000000.5", "-1e20") << false;
    QTest::newRow("lastRun past any calendar") << taskJson(",\"actions\"", ",\"lastRun\":1e19,\"actions\"") << false;
    QTest::newRow("lastRun in the year 9999")
        << taskJson(",\"actions\"", ",\"lastRun\":252423993599,\"actions\"") << true;
    // QUuid parses the braced form without complaint, so the decoder has to be stricter than QUuid
    // to refuse this row.
    QTest::newRow("braced id") << taskJson("\"0E4B1C49-5C1E-4C43-9F2A-6F0D8D1B2C3A\"",
                                           "\"{0E4B1C49-5C1E-4C43-9F2A-6F0D8D1B2C3A}\"")
                               << false;
    QTest::newRow("short id") << taskJson("-6F0D8D1B2C3A", "-6F0D8D1B2C") << false;
    QTest::newRow("codexSettings not an object")
        << taskJson(",\"actions\"", ",\"codexSettings\":\"fast\",\"actions\"") << false;
    QTest::newRow("kept time of day") << taskJson(",\"actions\"", ",\"localTimeOfDay\":9000,\"actions\"") << true;
    QTest::newRow("kept time of day as text")
        << taskJson(",\"actions\"", ",\"localTimeOfDay\":\"02:30\",\"actions\"") << false;
    QTest::newRow("claiming process") << taskJson(",\"actions\"",
                                                  ",\"workerProcess\":4242,\"workerStarted\":987654,\"actions\"")
                                      << true;
    QTest::newRow("claiming process as text")
        << taskJson(",\"actions\"", ",\"workerProcess\":\"4242\",\"actions\"") << false;
    QTest::newRow("where the claim was made")
        << taskJson(",\"actions\"",
                    ",\"workerMachine\":\"3d1219c7c4c5404aaa1f6d2a48adfda4\",\"workerBoot\":"
                    "\"c3bae700-af3f-4050-887f-e5e2473e24ef\",\"workerPIDNamespace\":4026531836,\"actions\"")
        << true;
    QTest::newRow("PID namespace as text")
        << taskJson(",\"actions\"", ",\"workerPIDNamespace\":\"pid:[4026531836]\",\"actions\"") << false;
    QTest::newRow("runID malformed") << taskJson(",\"actions\"", ",\"runID\":\"run-1\",\"actions\"") << false;
}

void ScheduledRecordsTest::taskDecoding()
{
    QFETCH(QByteArray, json);
    QFETCH(bool, decodes);

    const QJsonObject object = QJsonDocument::fromJson(json).object();
    // Malformed text would parse to an empty object, and its refusal would look like a correct
    // one. This makes sure that the row's edit left valid JSON.
    QVERIFY(!object.isEmpty());
    try {
        const ScheduledTask task = ScheduledTask::fromJson(object);
        // Reached only when decoding did not throw, so a record that should have been refused
        // fails here. The catch branch makes the opposite check.
        QVERIFY(decodes);
        // The two null rows also come through here: an explicit null must read as an absent value,
        // just like a missing key.
        QVERIFY(!task.lastState && !task.codexSettings);
        QCOMPARE(task.nextRun, 800000000.5);
        // Unknown keys are not carried back out.
        QVERIFY(!task.toJson().contains(QStringLiteral("colour")));
    } catch (const DecodingError &) {
        QVERIFY(!decodes);
    }
}

// Fills the optional fields and compares the JSON written before and after a decode, so a key that
// is written but not read back, or read into a narrower type, shows up as a difference.
void ScheduledRecordsTest::taskKeepsEveryFieldThroughJson()
{
    ScheduledTask task(QStringLiteral("Revue"), QStringLiteral("Résume"));
    task.engine = QStringLiteral("codex");
    task.model = QStringLiteral("gpt-5-codex");
    task.codexSettings = CodexRunSettings{QStringLiteral("gpt-5-codex"), QStringLiteral("high"), std::nullopt};
    task.agentID = QUuid::createUuid();
    task.recurrence = QStringLiteral("weekly");
    task.actions = true;
    // The claim supplies lastRun, lastState and runID. The quarter second gives lastRun a fraction
    // that must survive the trip.
    task.claim(task.nextRun + 0.25);
    task.workerProcess = 4242;
    task.workerStarted = 987654;
    task.workerMachine = QStringLiteral("3d1219c7c4c5404aaa1f6d2a48adfda4");
    task.workerBoot = QStringLiteral("c3bae700-af3f-4050-887f-e5e2473e24ef");
    // Larger than 2147483647, so the value would not survive being stored as a signed 32-bit
    // integer on the way.
    task.workerPIDNamespace = 4026531836;

    const QJsonObject written = task.toJson();
    QCOMPARE(written.value(QStringLiteral("id")).toString(), RecordJson::uuidText(task.id));
    QVERIFY(!written.value(QStringLiteral("id")).toString().contains(QLatin1Char('{')));
    QCOMPARE(ScheduledTask::fromJson(written).toJson(), written);
}

// The keys of a result fall into two groups: without recovered, agentID or error it still decodes,
// while the three keys in the last rows are required.
void ScheduledRecordsTest::resultDecoding_data()
{
    QTest::addColumn<QString>("removedKey");
    QTest::addColumn<bool>("decodes");

    QTest::newRow("complete") << QString() << true;
    QTest::newRow("no recovered") << "recovered" << true;
    QTest::newRow("no agentID") << "agentID" << true;
    QTest::newRow("no error") << "error" << true;
    QTest::newRow("no waitingApproval") << "waitingApproval" << false;
    QTest::newRow("no completedAt") << "completedAt" << false;
    QTest::newRow("no taskID") << "taskID" << false;
}

void ScheduledRecordsTest::resultDecoding()
{
    QFETCH(QString, removedKey);
    QFETCH(bool, decodes);

    ScheduledResult result;
    result.id = QUuid::createUuid();
    result.taskID = QUuid::createUuid();
    result.name = QStringLiteral("Revue");
    result.prompt = QStringLiteral("Résume");
    result.text = QStringLiteral("Échec");
    result.engine = QStringLiteral("gpt");
    result.agentID = QUuid::createUuid();
    result.error = QStringLiteral("Échec");
    result.completedAt = 812345678.125;
    result.recovered = true;
    QJsonObject object = result.toJson();
    // Present in every row, so an unknown key must be ignored both when the record decodes and
    // when it is compared with the original.
    object.insert(QStringLiteral("extra"), 1);
    object.remove(removedKey);
    try {
        const ScheduledResult decoded = ScheduledResult::fromJson(object);
        QVERIFY(decodes);
        if (removedKey.isEmpty())
            QCOMPARE(decoded, result);
        // The original has recovered set to true, so false here can only come from the default for
        // a missing key.
        if (removedKey == QLatin1String("recovered"))
            QVERIFY(!decoded.recovered);
    } catch (const DecodingError &) {
        QVERIFY(!decodes);
    }
}

// Absent values are left out rather than written as null, and a false recovered is left out as
// well. waitingApproval is different: it is required on reading, so it has to be written.
void ScheduledRecordsTest::resultWithoutAgentOrErrorWritesNeither()
{
    ScheduledResult result;
    result.id = QUuid::createUuid();
    result.taskID = QUuid::createUuid();
    result.waitingApproval = true;
    const QJsonObject object = result.toJson();
    QVERIFY(!object.contains(QStringLiteral("agentID")));
    QVERIFY(!object.contains(QStringLiteral("error")));
    QVERIFY(!object.contains(QStringLiteral("recovered")));
    QCOMPARE(object.value(QStringLiteral("waitingApproval")), QJsonValue(true));
}

// Written out instead of using a Qt Test main macro because the zone must be in place before the
// first local time is converted; tzset() makes the C library read the changed variable. The data
// functions run inside qExec(), after both calls.
int main(int argc, char **argv)
{
    // Fixed zone with both clock changes, whatever the machine's.
    qputenv("TZ", "Europe/Paris");
    ::tzset();
    QCoreApplication application(argc, argv);
    ScheduledRecordsTest test;
    return QTest::qExec(&test, argc, argv);
}

#include "ScheduledRecordsTest.moc"
