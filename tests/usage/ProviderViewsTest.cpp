/*
 * Builds the quota, credits and report chart widgets and checks the French texts, links and
 * numbers they present. The quota tests put data into the shared ProviderMetrics, by recording a
 * response or by a refresh against a loopback server, and read the view back, mostly through
 * texts(). The chart tests hand over a report with a fixed clock, so today's date plays no part.
 * Metrics, keychain, preferences and link opener are shared by the process, which is why init()
 * sets them up again before each test and cleanup() resets the metrics, keychain and opener.
 */
#include "Tavrel/engines/QuotaSnapshot.h"
#include "Tavrel/engines/ProviderVault.h"
#include "Tavrel/engines/widgets/ExternalLinks.h"
#include "Tavrel/platform/MemoryKeychain.h"
#include "Tavrel/platform/Preferences.h"
#include "Tavrel/providers/ProviderMetrics.h"
#include "Tavrel/providers/widgets/ExternalReportChart.h"
#include "Tavrel/providers/widgets/ProviderCreditsView.h"
#include "Tavrel/providers/widgets/ProviderQuotaView.h"
#include "tests/support/LoopbackHttpServer.h"
#include "tests/support/TempXdg.h"

#include <QAbstractButton>
#include <QLayout>
#include <QLabel>
#include <QProgressBar>
#include <QTest>

#include <ctime>


namespace {

using Rate = ProviderUsage::Rate;

// The shown texts in reading order, once layouts have settled.
QStringList texts(QWidget &widget)
{
    // Label positions are only meaningful after layout: pending events are delivered first, then
    // the top layout is made to compute its geometry.
    QCoreApplication::processEvents();
    if (QLayout *layout = widget.layout())
        layout->activate();
    // findChildren() follows the object tree, not the screen, so each text is kept with its
    // position for sorting.
    QList<QPair<QPoint, QString>> found;
    for (const QLabel *label : widget.findChildren<QLabel *>()) {
        // isVisibleTo() asks whether the label would show once the widget is shown, so this also
        // works for a view that was never shown, as in quotaBars().
        if (!label->text().isEmpty() && label->isVisibleTo(&widget))
            found.append({label->mapTo(&widget, QPoint(0, 0)), label->text()});
    }
    // Top to bottom, then left to right, by top-left corner. Tops that differ by a single pixel
    // count as different rows; labels at the same point keep their tree order.
    std::stable_sort(found.begin(), found.end(), [](const auto &a, const auto &b) {
        return a.first.y() != b.first.y() ? a.first.y() < b.first.y() : a.first.x() < b.first.x();
    });
    QStringList result;
    for (const auto &[position, text] : found)
        result << text;
    return result;
}

double utc(const char *text)
{
    // The trailing Z in the text makes this a UTC time. Without it Qt would read local time, which
    // is Los Angeles here.
    return RecordDate::fromDateTime(QDateTime::fromString(QString::fromLatin1(text), Qt::ISODate));
}

// A report fetched at the very end of the period it covers: `end` fills both `end` and
// `fetchedAt`.
ExternalUsageReport reportOf(QList<ExternalUsageRow> rows, const char *start, const char *end)
{
    ExternalUsageReport report;
    report.rows = std::move(rows);
    report.start = utc(start);
    report.end = utc(end);
    report.fetchedAt = utc(end);
    report.scope = QStringLiteral("organization");
    return report;
}

} // namespace

// Qt Test runs initTestCase() once, and init() and cleanup() around each test function and each
// row of a _data() table, so rows do not see each other's metrics or opened links.
class ProviderViewsTest : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void initTestCase();
    void init();
    void cleanup();

    void quotaViewStates_data();
    void quotaViewStates();
    void quotaBars();
    void deepseekBalanceOnly();
    void resetTooltipIsPlainText();
    void creditsViews_data();
    void creditsViews();
    void creditsLinks();

    void reportChartKeepsUtcDays();
    void reportChartPeriodAndTotals();
    void reportChartEmptyPeriod();

private:
    std::unique_ptr<TempXdg> m_xdg;
    // Links the widgets asked to open, in click order; the opener set in init() fills it in place
    // of a browser.
    QList<QUrl> m_opened;
};

void ProviderViewsTest::initTestCase()
{
    // West of UTC, where a local-time reading would move every day back.
    qputenv("TZ", "America/Los_Angeles");
    // The C library keeps the zone it has already read, so it must be told to read TZ again after
    // the change.
    tzset();
}

void ProviderViewsTest::init()
{
    // Created before the other steps and released last in cleanup(), so it outlives what the test
    // sets up.
    m_xdg = std::make_unique<TempXdg>();
    // The expected texts are French, whatever the language of the machine.
    Preferences::standard().set(QStringLiteral("interfaceLanguage"), QStringLiteral("fr"));
    Keychain::setShared(std::make_shared<MemoryKeychain>());
    // A response recorded by an earlier test would otherwise appear in the next view; the "no
    // record" row depends on this being empty.
    ProviderMetrics::shared().resetForTesting();
    m_opened.clear();
    ExternalLinks::setOpener([this](const QUrl &url) { m_opened << url; });
}

void ProviderViewsTest::cleanup()
{
    // Drops the lambda that captured `this`, so a later link cannot reach m_opened.
    ExternalLinks::setOpener({});
    ProviderMetrics::shared().resetForTesting();
    Keychain::setShared(nullptr);
    m_xdg.reset();
}

void ProviderViewsTest::quotaViewStates_data()
{
    // `record` decides whether a response is recorded before the view is built, `rates` become
    // that response's headers, and `expected` is the full list of texts in reading order.
    QTest::addColumn<AIEngine>("engine");
    QTest::addColumn<bool>("record");
    QTest::addColumn<QList<Rate>>("rates");
    QTest::addColumn<QStringList>("expected");
    QTest::newRow("no record") << AIEngine(AIEngine::gpt) << false << QList<Rate>{}
                               << QStringList{"Les limites disponibles apparaîtront après une demande.",
                                              "Crédits supplémentaires", "Solde non communiqué par le service."};
    // Only "requests" carries a limit, yet its text has the same form as the others: "5 restant",
    // without the 10. MODEL stands for the line that quotaViewStates() replaces.
    QTest::newRow("anthropic kinds in order") << AIEngine(AIEngine::claude) << true
                                              << QList<Rate>{{"requests", 5, 10, {}},
                                                             {"tokens", 6, {}, {}},
                                                             {"input-tokens", 7, {}, {}},
                                                             {"output-tokens", 8, {}, {}}}
                                              << QStringList{"Requêtes API",
                                                             "5 restant",
                                                             "Tokens API",
                                                             "6 restant",
                                                             "Tokens entrants",
                                                             "7 restant",
                                                             "Tokens sortants",
                                                             "8 restant",
                                                             "MODEL",
                                                             "Crédits supplémentaires",
                                                             "Solde non communiqué par le service."};
    // A response was recorded but held no rates, which gives another message than having no record
    // at all.
    QTest::newRow("gemini without rates or balance")
        << AIEngine(AIEngine::gemini) << true << QList<Rate>{}
        << QStringList{"Quota restant non fourni par le service.", "Crédits supplémentaires",
                       "Solde non communiqué par le service."};
}

void ProviderViewsTest::quotaViewStates()
{
    QFETCH(AIEngine, engine);
    QFETCH(bool, record);
    QFETCH(QList<Rate>, rates);
    QFETCH(QStringList, expected);
    if (record) {
        ProviderEvents::Response response{200, {}};
        for (const Rate &rate : rates) {
            const QByteArray kind = rate.id.toLatin1();
            // Turns a rate back into the headers a service would send: {"requests", 5, 10} becomes
            // anthropic-ratelimit-requests-remaining: 5 and anthropic-ratelimit-requests-limit:
            // 10.
            response.headers.append({"anthropic-ratelimit-" + kind + "-remaining", QByteArray::number(rate.remaining)});
            if (rate.limit)
                response.headers.append({"anthropic-ratelimit-" + kind + "-limit", QByteArray::number(*rate.limit)});
        }
        ProviderMetrics::shared().record(engine, QStringLiteral("claude-sonnet-5-5"), "{}", response, std::nullopt);
    }
    ProviderQuotaView view(engine);
    view.show();
    QStringList shown = texts(view);
    // Only the start of the model line is checked. What follows the separator is not fixed by the
    // table, so the whole line is swapped for a constant before comparing.
    for (QString &text : shown) {
        if (text.startsWith(QStringLiteral("Claude Sonnet 5.5 · ")))
            text = QStringLiteral("MODEL");
    }
    QCOMPARE(shown, expected);
    // The refresh button exists for DeepSeek alone; for the other engines the accessor must return
    // null.
    QCOMPARE(view.refreshButton() != nullptr, engine == AIEngine::deepseek);
}

void ProviderViewsTest::quotaBars()
{
    // Two odd limits: more requests remaining than the limit allows, and a token limit of zero.
    ProviderEvents::Response response{200,
                                      {{"x-ratelimit-remaining-requests", "1500"},
                                       {"x-ratelimit-limit-requests", "1000"},
                                       {"x-ratelimit-remaining-tokens", "5"},
                                       {"x-ratelimit-limit-tokens", "0"}}};
    ProviderMetrics::shared().record(AIEngine::gpt, QStringLiteral("gpt-5"), "{}", response, std::nullopt);
    ProviderQuotaView view(AIEngine::gpt);
    auto *full = view.findChild<QProgressBar *>(QStringLiteral("rateBar-requests"));
    QVERIFY(full);
    // 1500 of 1000 must fill the bar and no more, while the label still gives the real 1500.
    QCOMPARE(full->value(), full->maximum());
    QVERIFY(texts(view).contains(QStringLiteral("1500 restant")));
    // A limit of 0 leaves no share to draw, so there must be no bar for tokens.
    QVERIFY(!view.findChild<QProgressBar *>(QStringLiteral("rateBar-tokens")));
}

void ProviderViewsTest::deepseekBalanceOnly()
{
    LoopbackHttpServer server;
    // Set before the refresh click, so that the balance request goes to the loopback server.
    qputenv("TAVREL_DEEPSEEK_BASE_URL", server.baseUrl().toString().toUtf8());
    ProviderVault::save(QStringLiteral("ds"), AIEngine::deepseek);
    // Each currency leaves out a different field: USD has no granted_balance, CNY no
    // topped_up_balance. The view must skip the line for the absent one.
    server.respond("GET", "/user/balance",
                   LoopbackHttpServer::Reply::json(
                       200, QByteArray(R"({"balance_infos":[{"currency":"USD","total_balance":"3.00",)"
                                       R"("topped_up_balance":"2.00"},{"currency":"CNY","total_balance":"20",)"
                                       R"("granted_balance":"5"}]})")));
    ProviderQuotaView view(AIEngine::deepseek);
    view.show();
    QVERIFY(view.refreshButton()->isEnabled());
    view.refreshButton()->click();
    // The answer arrives asynchronously. The first wait ends when the balance is in the shared
    // metrics, the second when the button is enabled again and can take another click.
    QTRY_VERIFY_WITH_TIMEOUT(ProviderMetrics::shared().usage().contains(QStringLiteral("deepseek")), 20000);
    QTRY_VERIFY_WITH_TIMEOUT(view.refreshButton()->isEnabled(), 20000);
    const QStringList shown = texts(view);
    // CNY comes before USD although the answer lists USD first, and amounts keep the text they
    // were sent with: "3.00", not 3.
    QCOMPARE(shown.mid(0, 4), (QStringList{"Solde : 20 CNY", "Crédits offerts : 5 CNY", "Solde : 3.00 USD",
                                           "Crédits achetés : 2.00 USD"}));
    QVERIFY(!texts(view).contains(QStringLiteral("Quota restant non fourni par le service.")));
    QVERIFY(!texts(view).contains(QStringLiteral("Crédits supplémentaires")));
    // The same route now fails, so the second click must end in a message that carries the status
    // 500.
    server.respond("GET", "/user/balance", LoopbackHttpServer::Reply::json(500, QByteArray("{}")));
    view.refreshButton()->click();
    // The macro evaluates texts() again at each try, so the labels are read afresh until the error
    // is the last one.
    QTRY_COMPARE_WITH_TIMEOUT(texts(view).last(), QStringLiteral("DeepSeek n’a pas terminé la demande (500)."), 20000);
    qunsetenv("TAVREL_DEEPSEEK_BASE_URL");
}

void ProviderViewsTest::resetTooltipIsPlainText()
{
    // The reset value is text chosen by the server, here with markup in it.
    ProviderEvents::Response response{
        200, {{"x-ratelimit-remaining-requests", "3"}, {"x-ratelimit-reset-requests", "<b>bold</b>"}}};
    ProviderMetrics::shared().record(AIEngine::gpt, QStringLiteral("gpt-5"), "{}", response, std::nullopt);
    ProviderQuotaView view(AIEngine::gpt);
    const QString tip = view.findChild<QWidget *>(QStringLiteral("rate-requests"))->toolTip();
    // The tags must reach the tooltip as escaped characters, so that the user reads them instead
    // of seeing bold text.
    QVERIFY(tip.contains(QStringLiteral("&lt;b&gt;bold&lt;/b&gt;")));
    // Qt must also take the tooltip for rich text; as plain text it would display the &lt;
    // entities literally.
    QVERIFY(Qt::mightBeRichText(tip));
}

void ProviderViewsTest::creditsViews_data()
{
    QTest::addColumn<std::optional<QuotaSnapshot>>("snapshot");
    QTest::addColumn<QStringList>("expected");
    QuotaSnapshot unlimited;
    // Unlimited credits together with an amount of "12": the expected texts show only "Crédits
    // illimités", so the amount must not appear.
    unlimited.credits = QuotaSnapshot::Credits{true, true, QStringLiteral("12")};
    unlimited.resetCredits = 0;
    QuotaSnapshot negative;
    // A negative count is treated as not given and produces no line, whereas the 0 above is a real
    // value and is shown.
    negative.resetCredits = -1;
    QuotaSnapshot two;
    two.resetCredits = 2;
    QTest::newRow("no snapshot") << std::optional<QuotaSnapshot>()
                                 << QStringList{"Crédits supplémentaires", "Solde non communiqué par le service."};
    QTest::newRow("unlimited, resets 0") << std::optional<QuotaSnapshot>(unlimited)
                                         << QStringList{"Crédits supplémentaires", "Crédits illimités",
                                                        "Réinitialisations disponibles : 0"};
    QTest::newRow("negative resets") << std::optional<QuotaSnapshot>(negative)
                                     << QStringList{"Crédits supplémentaires", "Solde non communiqué par le service."};
    QTest::newRow("no credits, 2 resets")
        << std::optional<QuotaSnapshot>(two)
        << QStringList{"Crédits supplémentaires", "Solde non communiqué par le service.",
                       "Réinitialisations disponibles : 2"};
}

void ProviderViewsTest::creditsViews()
{
    QFETCH(std::optional<QuotaSnapshot>, snapshot);
    QFETCH(QStringList, expected);
    CodexCreditsView view(snapshot);
    view.show();
    QCOMPARE(texts(view), expected);
    view.findChild<QAbstractButton *>(QStringLiteral("creditsLink"))->click();
    // The whole list is compared, so one click must open this page once and nothing else.
    QCOMPARE(m_opened, QList<QUrl>{QUrl(QStringLiteral("https://chatgpt.com/codex/settings/usage"))});
}

void ProviderViewsTest::creditsLinks()
{
    ProviderCreditsView deepseek(AIEngine::deepseek);
    deepseek.show();
    // The DeepSeek view has no label texts but still offers its link, which is a button and so is
    // not collected by texts().
    QVERIFY(texts(deepseek).isEmpty());
    deepseek.findChild<QAbstractButton *>(QStringLiteral("creditsLink"))->click();
    ProviderCreditsView claude(AIEngine::claude);
    claude.show();
    QCOMPARE(texts(claude), (QStringList{"Crédits supplémentaires", "Solde non communiqué par le service."}));
    claude.findChild<QAbstractButton *>(QStringLiteral("creditsLink"))->click();
    // Both clicks land in the same list, DeepSeek first, because both views use the one shared
    // opener.
    QCOMPARE(m_opened, (QList<QUrl>{QUrl(QStringLiteral("https://platform.deepseek.com/top_up")),
                                    QUrl(QStringLiteral("https://console.anthropic.com/settings/billing"))}));
    QCOMPARE(ProviderQuotaView::console(AIEngine::gemini), QUrl(QStringLiteral("https://aistudio.google.com/usage")));
}

void ProviderViewsTest::reportChartKeepsUtcDays()
{
    const double now = utc("2025-03-10T12:00:00Z");
    // Midnight UTC on 4 March is 16:00 on 3 March in Los Angeles. Read in local time, the row
    // would fall before the seven days 4 to 10 March and vanish from the chart.
    const ExternalUsageReport report = reportOf({{utc("2025-03-04T00:00:00Z"), QStringLiteral("m"), 10, 20, 1}},
                                                "2025-03-04T00:00:00Z", "2025-03-10T12:00:00Z");
    // The last argument is the chart's clock; it fixes the end of the seven days at 10 March.
    ExternalReportChart chart(report, 7, nullptr, [now] { return now; });
    QCOMPARE(chart.bars().size(), 7);
    QCOMPARE(chart.bars().first().date, QDate(2025, 3, 4));
    QCOMPARE(chart.bars().first().input, qint64(10));
    QCOMPARE(chart.bars().first().output, qint64(20));
    QCOMPARE(chart.footnotes().at(0), QStringLiteral("Jours en UTC."));
    QVERIFY2(chart.footnotes().at(1).startsWith(QStringLiteral("Période du rapport : 4 mars 2025")),
             qPrintable(chart.footnotes().at(1)));
}

void ProviderViewsTest::reportChartPeriodAndTotals()
{
    const double now = utc("2025-03-30T12:00:00Z");
    QList<ExternalUsageRow> rows;
    // One row for each UTC day from 1 to 30 March. Adding 86400 seconds per day is exact because
    // UTC has no clock changes.
    for (int day = 1; day <= 30; ++day)
        rows.append({utc("2025-03-01T00:00:00Z") + (day - 1) * 86400.0, QStringLiteral("m"), 1000, 500, 2});
    ExternalReportChart chart(reportOf(rows, "2025-03-01T00:00:00Z", "2025-03-30T12:00:00Z"), 7, nullptr,
                              [now] { return now; });
    QCOMPARE(chart.rows().size(), 7);
    // Only 24 to 30 March count: 7 × 1000 input, 7 × 500 output and 7 × 2 requests, out of the 30
    // days in the report.
    QCOMPARE(chart.totals(), (QStringList{"7000", "3500", "14"}));
    // The note names the report's own start, 1 March, not the chart's first day, 24 March.
    QVERIFY(chart.footnotes().at(1).startsWith(QStringLiteral("Période du rapport : 1 mars 2025")));

    // The Google metric: output only; a row without requests leaves "—".
    QList<ExternalUsageRow> output{{utc("2025-03-29T00:00:00Z"), QStringLiteral("g"), std::nullopt, 12},
                                   {utc("2025-03-30T00:00:00Z"), QStringLiteral("g"), std::nullopt, 30}};
    ExternalReportChart google(reportOf(output, "2025-03-24T00:00:00Z", "2025-03-30T12:00:00Z"), 7, nullptr,
                               [now] { return now; });
    // 12 + 30 gives 42 for output. Input and requests are absent from both rows, so their totals
    // are a dash and not 0.
    QCOMPARE(google.totals(), (QStringList{"—", "42", "—"}));
    // The flags keep "not reported" apart from a reported zero, which a plain number could not do.
    QVERIFY(!google.bars().last().hasInput && google.bars().last().hasOutput);
    QVERIFY(google.legendVisible());
}

void ProviderViewsTest::reportChartEmptyPeriod()
{
    const double now = utc("2025-03-30T12:00:00Z");
    // The report has a row, but on 1 March, outside the 24 to 30 March shown, so the chart must
    // act as empty although the report is not.
    ExternalReportChart chart(reportOf({{utc("2025-03-01T00:00:00Z"), QStringLiteral("m"), 5, 5, 5}},
                                       "2025-03-01T00:00:00Z", "2025-03-30T12:00:00Z"),
                              7, nullptr, [now] { return now; });
    chart.show();
    QCOMPARE(chart.totals(), (QStringList{"—", "—", "—"}));
    QVERIFY(texts(chart).contains(QStringLiteral("Aucune utilisation pour cette période")));
    QCOMPARE(chart.footnotes().size(), 3);
}

// Widgets need a full application object, which this main creates. The .moc include is needed
// because the Q_OBJECT class is defined in a .cpp file.
QTEST_MAIN(ProviderViewsTest)
#include "ProviderViewsTest.moc"
