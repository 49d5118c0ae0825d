/*
 * Exercises the catalog of Codex models against a fake child process that plays a scripted reply
 * to the listing request. A test writes a credential file, gives the fake its script, then starts
 * a load with refresh() or ensureLoaded() and looks at the list, the loading state, the error and
 * the log of started children. The script has to be set before the load it is meant for. The last
 * tests use the loaded list to resolve stored run settings and to pick a model by difficulty.
 */
#include "Tavrel/codex/ZefraCodexSession.h"
#include "Tavrel/platform/AppLanguage.h"
#include "Tavrel/platform/Async.h"
#include "Tavrel/platform/Preferences.h"
#include "Tavrel/routing/AutomaticModelRouter.h"
#include "Tavrel/routing/CodexModelCatalog.h"
#include "tests/codex/CodexTestSupport.h"
#include "tests/support/CodexModelListing.h"
#include "tests/support/TempXdg.h"

#include <QCoroTask>
#include <QDir>
#include <QJsonArray>
#include <QJsonObject>
#include <QTest>

#include <memory>

using namespace std::chrono_literals;

namespace {

using CodexModelListing::failingListing;
using CodexModelListing::listing;

// The defaults describe a visible model that is not the default one, offers low and high effort
// and has no service tier. The display name is the identifier in capitals.
QJsonObject optionJson(const QString &model, bool hidden = false, bool isDefault = false,
                       const QStringList &efforts = {QStringLiteral("low"), QStringLiteral("high")},
                       const QStringList &tiers = {})
{
    return CodexModelListing::option(model, model.toUpper(), hidden, isDefault, efforts, tiers);
}

// The child receives the listing request and never answers, so a load stays open until it is
// cleared or reaches its deadline.
QJsonObject silentListing()
{
    return QJsonObject{{"app-server", QJsonObject{{"model/list", QJsonArray{QJsonObject{{"silent", true}}}}}}};
}

// Keeps the catalog's order, so comparisons check the order as well as the content.
QStringList modelsOf(const CodexModelCatalog &catalog)
{
    QStringList models;
    for (const CodexModelOption &option : catalog.models())
        models.append(option.model);
    return models;
}

// Tells a test that a detached task has ended. It is shared between the test and the coroutine, so
// either may finish first.
struct CodexProgress {
    bool done = false;
};

// Both parameters are taken by value because they must live in the coroutine's frame: the caller
// has returned long before the awaited task ends.
QCoro::Task<void> followCodex(QCoro::Task<void> task, std::shared_ptr<CodexProgress> progress)
{
    co_await std::move(task);
    progress->done = true;
}

// Starts following a task without blocking the test, which can then act while the task is still
// waiting.
std::shared_ptr<CodexProgress> beginCodex(QCoro::Task<void> task)
{
    auto progress = std::make_shared<CodexProgress>();
    Async::detach(followCodex(std::move(task), progress));
    return progress;
}

// An empty JSON object is enough for the catalog to count as signed in. Without this call no child
// is started, as signedOutStartsNothing() checks.
void signIn()
{
    QDir().mkpath(ZefraCodexSession::directory());
    QFile file(ZefraCodexSession::credentialFile());
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.write("{}");
}

} // namespace

class CodexModelCatalogTest : public QObject {
    Q_OBJECT

private Q_SLOTS:
    // Fixes the language so that the French error text compared below does not depend on the
    // machine.
    void initTestCase() { AppLanguage::setPreferredLanguagesForTesting(QStringList{QStringLiteral("fr")}); }
    // The deadline is static and shared by all catalogs. It is restored after each test, even a
    // failed one, or the 300 ms set by the deadline test would carry over.
    void cleanup() { CodexModelCatalog::setLoadDeadline(60'000ms); }

    void twoRefreshesStartOneChild();
    void ensureLoadedDoesNotReloadAFilledList();
    void signedOutStartsNothing();
    void allHiddenGivesAnEmptyListWithoutError();
    void failureKeepsThePreviousList();
    void clearedLoadCannotEndANewerOne();
    void callerThatStopsWaitingReturnsAtOnce();
    void loadHasAnOverallDeadline();
    void optionAndResolvedFollowTheList();
    void automaticChoiceUsesTheLoadedList();
};

// The second refresh finds a load in progress and joins it, and ensureLoaded() waits for that same
// load, so the log shows a single start. The hidden model is left out and the others keep their
// order.
void CodexModelCatalogTest::twoRefreshesStartOneChild()
{
    TempXdg xdg;
    FakeCodex fake;
    signIn();
    fake.play(listing(QJsonArray{optionJson("gpt-5-codex", false, true), optionJson("gpt-5-secret", true),
                                 optionJson("gpt-5-mini")}));
    CodexModelCatalog catalog;
    catalog.refresh();
    QVERIFY(catalog.loading());
    catalog.refresh();
    QCoro::waitFor(catalog.ensureLoaded());

    QCOMPARE(fake.log(QStringLiteral("start")).size(), 1);
    QCOMPARE(modelsOf(catalog), (QStringList{"gpt-5-codex", "gpt-5-mini"}));
    QVERIFY(!catalog.loading());
    QVERIFY(!catalog.error());
}

void CodexModelCatalogTest::ensureLoadedDoesNotReloadAFilledList()
{
    TempXdg xdg;
    FakeCodex fake;
    signIn();
    fake.play(listing(QJsonArray{optionJson("gpt-5-codex")}));
    CodexModelCatalog catalog;
    QCoro::waitFor(catalog.ensureLoaded());
    // The list is already filled, so this returns without a second child. Only refresh() loads
    // again.
    QCoro::waitFor(catalog.ensureLoaded());
    QCOMPARE(fake.log(QStringLiteral("start")).size(), 1);
    QCOMPARE(modelsOf(catalog), QStringList{"gpt-5-codex"});
}

void CodexModelCatalogTest::signedOutStartsNothing()
{
    TempXdg xdg;
    FakeCodex fake;
    // The script would give a model if a child ran, so the empty list below shows that none did.
    fake.play(listing(QJsonArray{optionJson("gpt-5-codex")}));
    CodexModelCatalog catalog;
    catalog.refresh();
    QVERIFY(!catalog.loading());
    QCoro::waitFor(catalog.ensureLoaded());
    QVERIFY(catalog.models().isEmpty());
    QVERIFY(!catalog.error());
    QVERIFY(fake.log(QStringLiteral("start")).isEmpty());
}

// An empty result is a valid one: the load succeeds with nothing to offer, which is not reported
// as a failure. The second identifier starts with a dash and would be read as an option.
void CodexModelCatalogTest::allHiddenGivesAnEmptyListWithoutError()
{
    TempXdg xdg;
    FakeCodex fake;
    signIn();
    // A model whose identifier could not go onto a command line is left out too.
    fake.play(listing(QJsonArray{optionJson("gpt-5-codex", true), optionJson("--config=evil")}));
    CodexModelCatalog catalog;
    QCoro::waitFor(catalog.ensureLoaded());
    QVERIFY(catalog.models().isEmpty());
    QVERIFY(!catalog.error());
    QVERIFY(!catalog.loading());
}

void CodexModelCatalogTest::failureKeepsThePreviousList()
{
    TempXdg xdg;
    FakeCodex fake;
    signIn();
    fake.play(listing(QJsonArray{optionJson("gpt-5-codex")}));
    CodexModelCatalog catalog;
    QCoro::waitFor(catalog.ensureLoaded());

    fake.play(failingListing());
    catalog.refresh();
    // Starting a load sets no error. It appears only when the load has ended.
    QVERIFY(!catalog.error());
    QTRY_VERIFY(!catalog.loading());
    QCOMPARE(catalog.error(), std::optional<QString>(QStringLiteral("Modèles indisponibles")));
    QCOMPARE(modelsOf(catalog), QStringList{"gpt-5-codex"});

    // An undecodable reply fails the same way.
    QJsonObject broken = optionJson("gpt-5-codex");
    // One option without its hidden field makes the whole reply fail. The catalog does not skip
    // the entry, and the earlier list stays.
    broken.remove(QStringLiteral("hidden"));
    fake.play(listing(QJsonArray{broken}));
    catalog.refresh();
    QTRY_VERIFY(!catalog.loading());
    QCOMPARE(catalog.error(), std::optional<QString>(QStringLiteral("Modèles indisponibles")));
    QCOMPARE(modelsOf(catalog), QStringList{"gpt-5-codex"});

    // The failure is said in the language of the moment.
    Preferences::standard().set(QStringLiteral("interfaceLanguage"), QStringLiteral("en"));
    // No new load has run since the failure, so the text is chosen when error() is called, not
    // stored when the load failed.
    QCOMPARE(catalog.error(), std::optional<QString>(QStringLiteral("Models unavailable")));
    // Later tests compare the French text again.
    Preferences::standard().set(QStringLiteral("interfaceLanguage"), QStringLiteral("fr"));
}

void CodexModelCatalogTest::clearedLoadCannotEndANewerOne()
{
    TempXdg xdg;
    FakeCodex fake;
    signIn();
    fake.play(silentListing());
    CodexModelCatalog catalog;
    catalog.refresh();
    // Waits for the first load, which clear() is about to abandon.
    const auto firstEnded = beginCodex(catalog.ensureLoaded());
    // Three messages logged by the child show that the exchange is well under way, so clear()
    // interrupts a real load and not one about to start.
    QTRY_COMPARE(fake.log(QStringLiteral("received")).size(), 3);

    catalog.clear();
    QVERIFY(!catalog.loading());
    catalog.refresh();
    QVERIFY(catalog.loading());
    // The caller waiting on the abandoned load is released although the child never answered.
    QTRY_VERIFY(firstEnded->done);
    // The late end of the first load must not touch the state of the second: it is still loading,
    // with no list and no error taken from the old one.
    QVERIFY2(catalog.loading(), qPrintable(catalog.error().value_or(QStringLiteral("no error"))));
    QVERIFY(catalog.models().isEmpty());
    QVERIFY(!catalog.error());

    catalog.clear();
    QVERIFY(!catalog.loading());
    // Clearing also ends the child processes, checked by the pid each one logged at its start.
    for (const QJsonObject &start : fake.log(QStringLiteral("start")))
        QTRY_VERIFY(processGone(start.value(QStringLiteral("pid")).toInteger()));
}

void CodexModelCatalogTest::callerThatStopsWaitingReturnsAtOnce()
{
    TempXdg xdg;
    FakeCodex fake;
    signIn();
    fake.play(silentListing());
    CodexModelCatalog catalog;
    Cancellation stop;
    const auto waiting = beginCodex(catalog.ensureLoaded(stop.token()));
    QVERIFY(catalog.loading());
    // Cancelling ends only this caller's wait. The load belongs to the catalog and goes on, since
    // others may be waiting for it, until clear() stops it.
    stop.cancel();
    QTRY_VERIFY(waiting->done);
    QVERIFY(catalog.loading());
    catalog.clear();
    for (const QJsonObject &start : fake.log(QStringLiteral("start")))
        QTRY_VERIFY(processGone(start.value(QStringLiteral("pid")).toInteger()));
}

void CodexModelCatalogTest::loadHasAnOverallDeadline()
{
    TempXdg xdg;
    FakeCodex fake;
    signIn();
    fake.play(silentListing());
    // Must be set before the load starts. The child never answers, so only the deadline can end
    // the wait, and it does so as an ordinary failure with the child gone.
    CodexModelCatalog::setLoadDeadline(300ms);
    CodexModelCatalog catalog;
    QCoro::waitFor(catalog.ensureLoaded());
    QVERIFY(!catalog.loading());
    QCOMPARE(catalog.error(), std::optional<QString>(QStringLiteral("Modèles indisponibles")));
    for (const QJsonObject &start : fake.log(QStringLiteral("start")))
        QTRY_VERIFY(processGone(start.value(QStringLiteral("pid")).toInteger()));
}

void CodexModelCatalogTest::optionAndResolvedFollowTheList()
{
    TempXdg xdg;
    FakeCodex fake;
    signIn();
    // The default model is second on purpose, so falling back to it cannot be mistaken for taking
    // the first entry. Only the third offers a tier.
    fake.play(listing(QJsonArray{optionJson("gpt-5-mini"), optionJson("gpt-5-codex", false, true),
                                 optionJson("gpt-5-fast", false, false, {"low", "high"}, {"priority"})}));
    CodexModelCatalog catalog;
    const CodexRunSettings untouched{QStringLiteral("gpt-5-fast"), QStringLiteral("high"), QStringLiteral("priority")};
    QVERIFY(!catalog.option(untouched));
    // With no list to check against, settings come back unchanged, so a stored choice is not lost
    // before the first load.
    QCOMPARE(catalog.resolved(untouched), untouched);

    QCoro::waitFor(catalog.ensureLoaded());
    QCOMPARE(catalog.option(untouched)->model, QStringLiteral("gpt-5-fast"));
    // A model that is no longer listed, or none at all as in the next line, falls back to the
    // default option.
    QCOMPARE(catalog.option(CodexRunSettings{QStringLiteral("gone"), {}, {}})->model, QStringLiteral("gpt-5-codex"));
    QCOMPARE(catalog.option(CodexRunSettings())->model, QStringLiteral("gpt-5-codex"));

    QCOMPARE(catalog.resolved(untouched), untouched);
    // Each field is checked against the chosen model: the model is listed and stays, the unknown
    // effort "turbo" becomes "medium", and the tier "flex" is dropped.
    QCOMPARE(catalog.resolved(
                 CodexRunSettings{QStringLiteral("gpt-5-fast"), QStringLiteral("turbo"), QStringLiteral("flex")}),
             (CodexRunSettings{QStringLiteral("gpt-5-fast"), QStringLiteral("medium"), std::nullopt}));
    // A tier valid for one model is not carried to another: "priority" belongs to gpt-5-fast and
    // is dropped for gpt-5-mini. The missing effort is filled in as "medium".
    QCOMPARE(catalog.resolved(CodexRunSettings{QStringLiteral("gpt-5-mini"), std::nullopt, QStringLiteral("priority")}),
             (CodexRunSettings{QStringLiteral("gpt-5-mini"), QStringLiteral("medium"), std::nullopt}));
    // A stored model that could not go onto a command line counts as none.
    QCOMPARE(catalog.resolved(CodexRunSettings{QStringLiteral("-c evil"), QStringLiteral("low"), std::nullopt}),
             (CodexRunSettings{QStringLiteral("gpt-5-codex"), QStringLiteral("low"), std::nullopt}));

    catalog.clear();
    QVERIFY(catalog.models().isEmpty());
    QVERIFY(!catalog.option(untouched));
}

// The router sees only what the catalog kept, so the hidden gpt-5-pro is never a candidate. From
// the two left, with no stored settings, a simple request gets gpt-5-mini at low effort and a
// complex one gets the default gpt-5-codex at high.
void CodexModelCatalogTest::automaticChoiceUsesTheLoadedList()
{
    TempXdg xdg;
    FakeCodex fake;
    signIn();
    fake.play(listing(
        QJsonArray{optionJson("gpt-5-mini"), optionJson("gpt-5-codex", false, true), optionJson("gpt-5-pro", true)}));
    CodexModelCatalog catalog;
    QCoro::waitFor(catalog.ensureLoaded());
    const auto simple = AutomaticModelRouter::codex(catalog.models(), CodexRunSettings(), RequestDifficulty::simple);
    QCOMPARE(simple,
             std::optional(CodexRunSettings{QStringLiteral("gpt-5-mini"), QStringLiteral("low"), std::nullopt}));
    const auto complex = AutomaticModelRouter::codex(catalog.models(), CodexRunSettings(), RequestDifficulty::complex);
    QCOMPARE(complex,
             std::optional(CodexRunSettings{QStringLiteral("gpt-5-codex"), QStringLiteral("high"), std::nullopt}));
}

QTEST_GUILESS_MAIN(CodexModelCatalogTest)
#include "CodexModelCatalogTest.moc"
