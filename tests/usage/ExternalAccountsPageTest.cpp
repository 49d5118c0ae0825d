/*
 * Drives the external accounts page, the key entry block and the source switch as a user would,
 * against a loopback server and a keychain held in memory. Each test starts from init, connects
 * services and stores keys, then opens the page, which begins to load by itself; what follows is
 * read from the visible labels and from the requests the server received. The stores behind the
 * page are shared by the whole process, so init and cleanup both reset them. Most results arrive
 * through the event loop and are therefore waited for. The expected texts are French because init
 * sets that language.
 */
#include "Tavrel/codex/BridgeJobs.h"
#include "Tavrel/engines/GoogleSignIn.h"
#include "Tavrel/engines/ProviderVault.h"
#include "Tavrel/platform/AppLanguage.h"
#include "Tavrel/store/AssistantStore.h"
#include "Tavrel/platform/MemoryKeychain.h"
#include "Tavrel/platform/Preferences.h"
#include "Tavrel/platform/RecordingSleepInhibitor.h"
#include "Tavrel/platform/ScriptedModelAvailability.h"
#include "Tavrel/providers/ExternalUsageStore.h"
#include "Tavrel/providers/ProviderMetrics.h"
#include "Tavrel/providers/UsageAccessVault.h"
#include "Tavrel/providers/widgets/ExternalAccountStatisticsView.h"
#include "Tavrel/providers/widgets/ExternalReportChart.h"
#include "Tavrel/providers/widgets/UsageReportAccessView.h"
#include "Tavrel/providers/widgets/ZefraStatisticsSettings.h"
#include "Tavrel/services/TavrelWakeLock.h"
#include "Tavrel/usage/widgets/UsageStatisticsView.h"
#include "tests/support/LoopbackHttpServer.h"
#include "tests/support/TempXdg.h"

#include <QAbstractButton>
#include <QLabel>
#include <QLineEdit>
#include <QPointer>
#include <QProgressBar>
#include <QTest>

namespace {

using Reply = LoopbackHttpServer::Reply;
const QString gptPath = QStringLiteral("/v1/organization/usage/completions");
const QString claudePath = QStringLiteral("/v1/organizations/usage_report/messages");

// One day's report for today: the integer division rounds the time down to midnight UTC. For
// 1700000000 that is 19675 whole days, or 1699920000.
Reply gptReport(int delayMs = 0)
{
    return Reply::json(
               200,
               QByteArray(R"({"data":[{"start_time":)") +
                   QByteArray::number(qint64(QDateTime::currentSecsSinceEpoch() / 86400 * 86400)) +
                   R"(,"results":[{"model":"gpt-x","input_tokens":4,"output_tokens":2,"num_model_requests":1}]}]})")
        .withDelay(delayMs);
}

// Runs no events: QTRY checks its condition once more after its loop saw it
// hold, and events run in between could undo what the loop saw.
QStringList shownTexts(QWidget *widget)
{
    QStringList result;
    for (const QLabel *label : widget->findChildren<QLabel *>()) {
        // isVisibleTo asks whether the label would show if the given widget did, so labels in
        // hidden rows are left out whatever the state of the window around it.
        if (!label->text().isEmpty() && label->isVisibleTo(widget))
            result << label->text();
    }
    return result;
}

} // namespace

class ExternalAccountsPageTest : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void init();
    void cleanup();

    void localModelOnly();
    void codexWindowsAndQuotaError();
    void balanceEndsBeforeReports();
    void periodChangesAndRefresh();
    void failedFetchUnderEarlierChart();
    void accessViewStates();
    void blankKeyAndRefusal();
    void savingFetchesRemovingBringsBackTheEntry();
    void removalWaitsForTheSaveAndReadsBack();
    void removalWaitsForThePresenceRead();
    void sourceSwitch();

private:
    // Opens the page at a fixed size and shows it. Connections and stored keys that the first load
    // should see must be in place before the call.
    std::unique_ptr<ExternalAccountStatisticsView> page();
    // Marks a service as connected both in the preferences and in the store, since both carry that
    // state.
    void connect(const QString &engine);

    std::unique_ptr<TempXdg> m_xdg;
    std::shared_ptr<MemoryKeychain> m_keychain;
    std::unique_ptr<LoopbackHttpServer> m_server;
    std::unique_ptr<ScriptedModelAvailability> m_availability;
    std::unique_ptr<TavrelWakeLock> m_wakeLock;
    std::unique_ptr<AssistantStore> m_store;
};

void ExternalAccountsPageTest::init()
{
    // The temporary folders come first and go last in cleanup, so they outlast the objects made in
    // between.
    m_xdg = std::make_unique<TempXdg>();
    AppLanguage::setPreferredLanguagesForTesting(QStringList{QStringLiteral("fr")});
    Preferences::standard().set(QStringLiteral("interfaceLanguage"), QStringLiteral("fr"));
    // Shared with the process-wide keychain, so a test can tell this very object to refuse
    // operations.
    m_keychain = std::make_shared<MemoryKeychain>();
    Keychain::setShared(m_keychain);
    GoogleSignIn::setCurrent(nullptr);
    // No Codex program: every quota request fails.
    BridgeJobs::setExecutableForTesting(m_xdg->root() + QStringLiteral("/no-codex"));
    m_server = std::make_unique<LoopbackHttpServer>();
    // Sends the three services' requests to the loopback server, which makes its request count a
    // measure of what the page asked for.
    for (const char *name : {"TAVREL_GPT_BASE_URL", "TAVREL_CLAUDE_BASE_URL", "TAVREL_DEEPSEEK_BASE_URL"})
        qputenv(name, m_server->baseUrl().toString().toUtf8());
    // Reports and balances from an earlier test would otherwise appear on this one's page.
    ExternalUsageStore::shared().resetForTesting();
    ProviderMetrics::shared().resetForTesting();
    m_availability = std::make_unique<ScriptedModelAvailability>(ModelAvailability::Status::available);
    m_wakeLock = std::make_unique<TavrelWakeLock>(std::make_unique<RecordingSleepInhibitor>());
    // The environment receives plain pointers to the availability and wake lock objects, which
    // stay owned by the test.
    AssistantStore::Environment environment;
    environment.preferences = &Preferences::standard();
    environment.availability = m_availability.get();
    environment.wakeLock = m_wakeLock.get();
    // Each engine counts as having credentials, so the stored keys alone decide what a test can
    // fetch.
    environment.credentials = [](AIEngine) { return true; };
    m_store = std::make_unique<AssistantStore>(environment);
}

void ExternalAccountsPageTest::cleanup()
{
    // Loads still running would meet a stopped server or freshly reset stores, so they are left to
    // finish before anything is taken down.
    QTRY_VERIFY_WITH_TIMEOUT(
        ExternalUsageStore::shared().loading().isEmpty() && !ProviderMetrics::shared().refreshing(), 20000);
    // The store goes first because it was given pointers to the two objects released after it.
    m_store.reset();
    m_wakeLock.reset();
    m_availability.reset();
    for (const char *name : {"TAVREL_GPT_BASE_URL", "TAVREL_CLAUDE_BASE_URL", "TAVREL_DEEPSEEK_BASE_URL"})
        qunsetenv(name);
    m_server.reset();
    ExternalUsageStore::shared().resetForTesting();
    ProviderMetrics::shared().resetForTesting();
    BridgeJobs::setExecutableForTesting(std::nullopt);
    Keychain::setShared(nullptr);
    m_xdg.reset();
}

void ExternalAccountsPageTest::connect(const QString &engine)
{
    Preferences::standard().set(engine + QStringLiteral("Connected"), true);
    // Codex and GPT have setters of their own. Other services share one set, and the new name is
    // added to it so that services connected earlier stay.
    if (engine == QLatin1String("codex"))
        m_store->setCodexConnected(true);
    else if (engine == QLatin1String("gpt"))
        m_store->setGptConnected(true);
    else
        m_store->setConnectedProviders(m_store->connectedProviders() + QSet<QString>{engine});
}

std::unique_ptr<ExternalAccountStatisticsView> ExternalAccountsPageTest::page()
{
    auto view = std::make_unique<ExternalAccountStatisticsView>(m_store.get());
    view->resize(800, 1200);
    // Showing the page starts its loading, so callers must expect requests from here on.
    view->show();
    return view;
}

void ExternalAccountsPageTest::localModelOnly()
{
    const auto view = page();
    // Nothing was connected, so the page shows its notice in place of cards, hides the scope text
    // and has nothing to request.
    QVERIFY(view->active().isEmpty());
    QVERIFY(view->findChild<QWidget *>(QStringLiteral("noExternalService"))->isVisible());
    QVERIFY(!view->findChild<QWidget *>(QStringLiteral("reportScopeText"))->isVisible());
    QCOMPARE(view->days(), 30);
    QCOMPARE(m_server->requestCount(), 0);
}

void ExternalAccountsPageTest::codexWindowsAndQuotaError()
{
    connect(QStringLiteral("codex"));
    QuotaSnapshot quota;
    // Windows are given in minutes with the percentage left: 300 minutes is shown as 5 h, and
    // 10080, seven days, as the weekly window.
    quota.windows = {QuotaSnapshot::Window{300, 80, std::nullopt}, QuotaSnapshot::Window{10080, 35, std::nullopt}};
    m_store->setQuota(quota);
    const auto view = page();
    QWidget *card = view->card(AIEngine::codex);
    QVERIFY(card);
    // The page's own refresh can rebuild the rows at any moment, and rebuilt
    // rows are shown one turn of the event loop later: wait, never look once.
    const auto showsWindows = [card] {
        // The labels are collected anew at each call, since a rebuild replaces them.
        const QStringList texts = shownTexts(card);
        return texts.contains(QStringLiteral("5 h")) && texts.contains(QStringLiteral("Hebdo")) &&
               texts.contains(QStringLiteral("80 % restant")) && texts.contains(QStringLiteral("35 % restant"));
    };
    QTRY_VERIFY_WITH_TIMEOUT(showsWindows(), 20000);
    const QList<QProgressBar *> bars = card->findChildren<QProgressBar *>(QStringLiteral("quotaBar"));
    QCOMPARE(bars.size(), 2);
    // The bars follow the order of the windows, so the last one is the weekly window with 35 left.
    QCOMPARE(bars.last()->value(), 35);
    // A QPointer becomes null when its widget is deleted, so the later check on it proves that the
    // row was kept and not replaced by an equal one.
    const QPointer<QWidget> row = card->findChild<QWidget *>(QStringLiteral("quotaWindow"));
    QVERIFY(row);
    // The page's refresh asked Codex again, which fails here: the rows stay,
    // the very ones drawn before, not redrawn for the error.
    QTRY_VERIFY_WITH_TIMEOUT(shownTexts(card).contains(QStringLiteral("Quotas indisponibles")), 20000);
    QVERIFY(row);
    QTRY_VERIFY_WITH_TIMEOUT(showsWindows(), 20000);
}

void ExternalAccountsPageTest::balanceEndsBeforeReports()
{
    connect(QStringLiteral("deepseek"));
    connect(QStringLiteral("gpt"));
    ProviderVault::save(QStringLiteral("ds"), AIEngine::deepseek);
    UsageAccessVault::save(QStringLiteral("admin"), AIEngine::gpt);
    m_server->respond(
        "GET", "/user/balance",
        Reply::json(200, QByteArray(R"({"balance_infos":[{"currency":"USD","total_balance":"1"}]})")).withDelay(200));
    // Reports asked for beside the balance would arrive while it is still
    // unknown: each report request looks at what the page knows then.
    bool balanceKnownAtReport = false;
    m_server->on("GET", gptPath, [&balanceKnownAtReport](const auto &) {
        balanceKnownAtReport = !ProviderMetrics::shared().usage().value(QStringLiteral("deepseek")).balance.isEmpty();
        return gptReport();
    });
    const auto view = page();
    // Both requests must have arrived before they are looked up by index, which follows their
    // order of arrival.
    QVERIFY(m_server->waitForRequests(2, 20000));
    QCOMPARE(m_server->request(0).path, QStringLiteral("/user/balance"));
    QCOMPARE(m_server->request(1).path, gptPath);
    QVERIFY(balanceKnownAtReport);
    QTRY_VERIFY_WITH_TIMEOUT(view->card(AIEngine::gpt)->findChild<ExternalReportChart *>(), 20000);
    QTRY_VERIFY_WITH_TIMEOUT(shownTexts(view->card(AIEngine::deepseek)).contains(QStringLiteral("Solde : 1 USD")),
                             20000);
}

void ExternalAccountsPageTest::periodChangesAndRefresh()
{
    connect(QStringLiteral("gpt"));
    UsageAccessVault::save(QStringLiteral("admin"), AIEngine::gpt);
    // This answer serves each request to the path, however many follow.
    m_server->respond("GET", gptPath, gptReport());
    const auto view = page();
    QTRY_VERIFY_WITH_TIMEOUT(ExternalUsageStore::shared().reports().contains(QStringLiteral("gpt")), 20000);
    QTRY_VERIFY_WITH_TIMEOUT(view->card(AIEngine::gpt)->findChild<ExternalReportChart *>(), 20000);
    // The opening cost one request; the later counts of 2 and 3 build on this.
    QCOMPARE(m_server->requestCount(), 1);
    // The 30 days already loaded contain the last 7, so the chart can shrink to 7 bars without a
    // new fetch.
    view->setDays(7);
    QTRY_COMPARE_WITH_TIMEOUT(view->card(AIEngine::gpt)->findChild<ExternalReportChart *>()->bars().size(), 7, 20000);
    // A fetch for 7 days would go before the one for 90 days, which waits
    // for it: the second request tells whether the first was sent.
    view->setDays(90);
    QVERIFY(m_server->waitForRequests(2, 20000));
    const auto startOf = [this](int index) {
        return m_server->request(index).queryItem(QStringLiteral("start_time")).toLongLong();
    };
    // A start 90 days back lies 60 days before one 30 days back, a difference of 5184000 seconds.
    // A request for 7 days would start 23 days later than the first and give a negative number.
    QCOMPARE(startOf(0) - startOf(1), qint64(60 * 86400));
    // An explicit refresh asks again even though the report for the period has been requested
    // already.
    view->findChild<QAbstractButton *>(QStringLiteral("refreshReports"))->click();
    QVERIFY(m_server->waitForRequests(3, 20000));
}

void ExternalAccountsPageTest::failedFetchUnderEarlierChart()
{
    connect(QStringLiteral("claude"));
    UsageAccessVault::save(QStringLiteral("admin"), AIEngine::claude);
    // The replies are used up in order: the opening gets a valid report without data, which still
    // draws a chart, and the refresh gets the 403.
    m_server->enqueue("GET", claudePath,
                      {Reply::json(200, QByteArray(R"({"data":[]})")), Reply::json(403, QByteArray("{}"))});
    const auto view = page();
    QTRY_VERIFY_WITH_TIMEOUT(view->card(AIEngine::claude)->findChild<ExternalReportChart *>(), 20000);
    view->findChild<QAbstractButton *>(QStringLiteral("refreshReports"))->click();
    const QString refused =
        QStringLiteral("L’accès au rapport a été refusé. Vérifiez les droits de lecture de l’usage de ce compte.");
    QTRY_VERIFY_WITH_TIMEOUT(shownTexts(view->card(AIEngine::claude)).contains(refused), 20000);
    // The error message is added to the card, and the chart of the earlier report stays visible
    // with it.
    QVERIFY(view->card(AIEngine::claude)->findChild<ExternalReportChart *>()->isVisible());
}

void ExternalAccountsPageTest::accessViewStates()
{
    UsageReportAccessView view(AIEngine::claude, 30);
    view.show();
    // On showing, the block looks up whether a key is stored and is busy until the answer comes.
    // Its texts and buttons are settled only after that.
    QTRY_VERIFY_WITH_TIMEOUT(!view.busy(), 20000);
    QCOMPARE(view.toggleButton()->text(), QStringLiteral("Configurer l’accès aux rapports"));
    QVERIFY(!view.removeButton()->isVisible() && !view.keyField()->isVisible());
    view.toggleButton()->click();
    QVERIFY(view.keyField()->isVisible());
    // The key is masked while it is typed.
    QCOMPARE(view.keyField()->echoMode(), QLineEdit::Password);
    QCOMPARE(view.keyField()->placeholderText(), QStringLiteral("Clé d’administration Claude"));
    view.toggleButton()->click();
    QVERIFY(!view.keyField()->isVisible());

    // A key stored earlier shows the "change" state as soon as the block is shown.
    UsageAccessVault::save(QStringLiteral("stored"), AIEngine::gpt);
    UsageReportAccessView stored(AIEngine::gpt, 30);
    stored.show();
    QTRY_VERIFY_WITH_TIMEOUT(stored.configured(), 20000);
    QCOMPARE(stored.toggleButton()->text(), QStringLiteral("Modifier l’accès aux rapports"));
    QVERIFY(stored.removeButton()->isVisible());
    stored.toggleButton()->click();
    // The stored key is not copied into the field, so opening the block does not reveal it.
    QCOMPARE(stored.keyField()->text(), QString());
}

void ExternalAccountsPageTest::blankKeyAndRefusal()
{
    UsageReportAccessView view(AIEngine::gpt, 30);
    view.show();
    QTRY_VERIFY_WITH_TIMEOUT(!view.busy(), 20000);
    view.toggleButton()->click();
    view.keyField()->setText(QStringLiteral("  \n "));
    // A text of nothing but white space counts as no key, so it cannot be saved.
    QVERIFY(!view.saveButton()->isEnabled());
    // Both ways of writing are refused, so the save fails whether the keychain would update an
    // entry or add one.
    m_keychain->refuse(MemoryKeychain::Operation::update);
    m_keychain->refuse(MemoryKeychain::Operation::add);
    view.keyField()->setText(QStringLiteral(" sk-admin "));
    QVERIFY(view.saveButton()->isEnabled());
    view.saveButton()->click();
    QTRY_VERIFY_WITH_TIMEOUT(view.error().has_value(), 20000);
    QCOMPARE(*view.error(), QStringLiteral("Le trousseau de clés a refusé l’enregistrement de la clé."));
    // After a refused save the block stays open and the field keeps the text exactly as typed,
    // spaces included, so that the user can try again. No report is requested with a key that was
    // not stored.
    QVERIFY(view.expanded() && !view.configured());
    QCOMPARE(view.keyField()->text(), QStringLiteral(" sk-admin "));
    QCOMPARE(m_server->requestCount(), 0);
}

void ExternalAccountsPageTest::savingFetchesRemovingBringsBackTheEntry()
{
    connect(QStringLiteral("gpt"));
    m_server->respond("GET", gptPath, gptReport());
    const auto view = page();
    // Fetched once and used to the end of the test: the card must keep this same block while its
    // chart comes and goes.
    auto *access = view->card(AIEngine::gpt)->findChild<UsageReportAccessView *>();
    QTRY_VERIFY_WITH_TIMEOUT(!access->busy(), 20000);
    // A connected service without a report key causes no request.
    QCOMPARE(m_server->requestCount(), 0);
    access->toggleButton()->click();
    // The spaces and the newline around the key are dropped before it is stored: the vault and the
    // request header below both hold plain "sk-admin".
    access->keyField()->setText(QStringLiteral("  sk-admin\n"));
    access->saveButton()->click();
    QTRY_VERIFY_WITH_TIMEOUT(view->card(AIEngine::gpt)->findChild<ExternalReportChart *>(), 20000);
    QCOMPARE(UsageAccessVault::load(AIEngine::gpt), std::optional<QString>(QStringLiteral("sk-admin")));
    QCOMPARE(m_server->lastRequest().header("Authorization"), QByteArray("Bearer sk-admin"));
    // Success closes the block and empties the field, and the toggle now offers to change the key.
    QVERIFY(!access->expanded() && access->configured());
    QCOMPARE(access->keyField()->text(), QString());
    QCOMPARE(access->toggleButton()->text(), QStringLiteral("Modifier l’accès aux rapports"));

    access->toggleButton()->click();
    access->removeButton()->click();
    QTRY_VERIFY_WITH_TIMEOUT(!access->configured(), 20000);
    // Removal leaves the block open with the toggle back at its first text, ready for another key.
    // The chart goes too, since it came from the removed access.
    QVERIFY(access->expanded());
    QCOMPARE(access->toggleButton()->text(), QStringLiteral("Configurer l’accès aux rapports"));
    QTRY_VERIFY_WITH_TIMEOUT(!view->card(AIEngine::gpt)->findChild<ExternalReportChart *>(), 20000);
    QVERIFY(!UsageAccessVault::load(AIEngine::gpt));
}

void ExternalAccountsPageTest::removalWaitsForTheSaveAndReadsBack()
{
    connect(QStringLiteral("gpt"));
    m_server->respond("GET", gptPath, gptReport());
    UsageAccessVault::save(QStringLiteral("sk-old"), AIEngine::gpt);
    const auto view = page();
    auto *access = view->card(AIEngine::gpt)->findChild<UsageReportAccessView *>();
    // Both conditions are needed: the key can be known while the block is still busy, and its
    // buttons are locked until it is done.
    QTRY_VERIFY_WITH_TIMEOUT(access->configured() && !access->busy(), 20000);
    // Waiting for the chart makes sure the fetch with the old key is over, so the last request
    // seen further down belongs to the new key.
    QTRY_VERIFY_WITH_TIMEOUT(view->card(AIEngine::gpt)->findChild<ExternalReportChart *>(), 20000);
    access->toggleButton()->click();
    access->keyField()->setText(QStringLiteral("sk-new"));
    access->saveButton()->click();
    // While the save runs, nothing else can change the key.
    QVERIFY(!access->removeButton()->isEnabled());
    QVERIFY(!access->toggleButton()->isEnabled());
    QVERIFY(!access->keyField()->isEnabled());
    // Clicking a disabled button does nothing, so the removal is also called directly. The block
    // itself has to turn it down while the save runs.
    access->removeButton()->click();
    access->removeAccess();
    QTRY_VERIFY_WITH_TIMEOUT(!access->busy(), 20000);
    QVERIFY(access->configured());
    QVERIFY(access->removeButton()->isEnabled() && access->toggleButton()->isEnabled());
    // The new key is still there, so neither attempt at removal was carried out late, after the
    // save.
    QCOMPARE(UsageAccessVault::load(AIEngine::gpt), std::optional<QString>(QStringLiteral("sk-new")));
    // The fetch with the new key starts after the save and arrives in its own time, so the header
    // is waited for.
    QTRY_COMPARE_WITH_TIMEOUT(m_server->lastRequest().header("Authorization"), QByteArray("Bearer sk-new"), 20000);

    // A removal the keychain refused leaves the key, and the view says so.
    m_keychain->refuse(MemoryKeychain::Operation::remove);
    access->removeButton()->click();
    // The button is locked as soon as the removal begins, before any answer from the keychain.
    QVERIFY(!access->removeButton()->isEnabled());
    QTRY_VERIFY_WITH_TIMEOUT(!access->busy(), 20000);
    // The state follows what the keychain still holds, not what was asked for, so a refused
    // removal leaves the block configured.
    QVERIFY(access->configured());
    QCOMPARE(access->toggleButton()->text(), QStringLiteral("Modifier l’accès aux rapports"));
}

void ExternalAccountsPageTest::removalWaitsForThePresenceRead()
{
    UsageAccessVault::save(QStringLiteral("sk-old"), AIEngine::gpt);
    UsageReportAccessView view(AIEngine::gpt, 30);
    view.show();
    QTRY_VERIFY_WITH_TIMEOUT(view.configured() && !view.busy(), 20000);
    QVERIFY(view.removeButton()->isEnabled());
    // Shown again: the key's presence is read again, and a removal asked
    // meanwhile would be dropped, so the button waits for the answer.
    view.hide();
    view.show();
    // No events have run since show(), so the read cannot have been answered yet and this sees the
    // state in between.
    QVERIFY(view.busy());
    // The earlier answer is kept during the new read, so the button stays in place and is merely
    // disabled.
    QVERIFY(view.removeButton()->isVisible());
    QVERIFY(!view.removeButton()->isEnabled());
    QTRY_VERIFY_WITH_TIMEOUT(!view.busy(), 20000);
    QVERIFY(view.removeButton()->isEnabled());
}

void ExternalAccountsPageTest::sourceSwitch()
{
    // The first round closes the section with the external page in front. The second must
    // nevertheless open on the in-app statistics, which shows that the choice is not carried over.
    for (int opening = 0; opening < 2; ++opening) {
        ZefraStatisticsSettings section(m_store.get());
        section.resize(1400, 900);
        section.show();
        QVERIFY(!section.external());
        // The cast gives null for a widget of another class, so this checks which page is actually
        // in place and not just the flag.
        QVERIFY(qobject_cast<UsageStatisticsView *>(section.content()));
        // The section is 1400 wide, which leaves the switch ample room to stretch beyond its limit
        // if nothing held it.
        QVERIFY(section.sourceSwitch()->width() <= ZefraStatisticsSettings::switchMaximumWidth);
        section.findChild<QAbstractButton *>(QStringLiteral("sourceExternal"))->click();
        QVERIFY(section.external());
        QVERIFY(qobject_cast<ExternalAccountStatisticsView *>(section.content()));
        // The way back is tried in the second round alone, because the first has to end on the
        // external page.
        if (opening == 1) {
            section.findChild<QAbstractButton *>(QStringLiteral("sourceInApp"))->click();
            QVERIFY(qobject_cast<UsageStatisticsView *>(section.content()));
        }
    }
}

// Supplies main() with an application object and runs the private slots as tests. The generated
// moc file is included below because the Q_OBJECT class is defined in this source file and not in
// a header.
QTEST_MAIN(ExternalAccountsPageTest)
#include "ExternalAccountsPageTest.moc"
