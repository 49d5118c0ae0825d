/*
 * Checks how a quota reply is decoded from JSON and how its windows and credits become short texts
 * for display. Most tests are tables: a slot ending in _data lists the rows, and the slot of the
 * same name fetches one row by column name and compares the result. The expected texts are French
 * because init sets that language before every row; only the amounts test replaces it.
 */
#include "Tavrel/engines/QuotaTexts.h"
#include "Tavrel/engines/QuotaSnapshot.h"
#include "Tavrel/library/RecordJson.h"
#include "Tavrel/platform/Preferences.h"
#include "tests/support/TempXdg.h"

#include <QJsonDocument>
#include <QTest>

class QuotaTextsTest : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void init();
    void windowsAreLabelledByLength_data();
    void windowsAreLabelledByLength();
    void amountsAreStrictDecimals_data();
    void amountsAreStrictDecimals();
    void summaryTakesTheFirstRuleThatApplies_data();
    void summaryTakesTheFirstRuleThatApplies();
    void quotaReplyIsReadWhole();

private:
    std::unique_ptr<TempXdg> m_xdg;
};

void QuotaTextsTest::init()
{
    m_xdg = std::make_unique<TempXdg>();
    Preferences::standard().set(QStringLiteral("interfaceLanguage"), QStringLiteral("fr"));
}

// Labels depend on the exact length. 300 minutes are 5 h and 10080 are 7 × 24 × 60, one week; 299
// and 301 already fall back to "Quota", and so does 60, although it is a round hour.
void QuotaTextsTest::windowsAreLabelledByLength_data()
{
    QTest::addColumn<std::optional<qint64>>("minutes");
    QTest::addColumn<QString>("label");
    QTest::addColumn<qint64>("id");
    // Qt Test turns a streamed string literal into a QString, which matches the label column.
    QTest::newRow("300") << std::optional<qint64>(300) << "5 h" << qint64(300);
    QTest::newRow("10080") << std::optional<qint64>(10080) << "Hebdo" << qint64(10080);
    QTest::newRow("60") << std::optional<qint64>(60) << "Quota" << qint64(60);
    QTest::newRow("299") << std::optional<qint64>(299) << "Quota" << qint64(299);
    QTest::newRow("301") << std::optional<qint64>(301) << "Quota" << qint64(301);
    // A window without a length takes 0 as its id.
    QTest::newRow("absent") << std::optional<qint64>() << "Quota" << qint64(0);
}

void QuotaTextsTest::windowsAreLabelledByLength()
{
    QFETCH(std::optional<qint64>, minutes);
    QFETCH(QString, label);
    QFETCH(qint64, id);
    QuotaSnapshot::Window window;
    window.minutes = minutes;
    QCOMPARE(QuotaTexts::windowLabel(window), label);
    QCOMPARE(QuotaTexts::windowID(window), id);
}

// A balance is accepted as an optional minus, digits, and optionally a point followed by more
// digits. Everything else gives no amount instead of a best guess.
void QuotaTextsTest::amountsAreStrictDecimals_data()
{
    QTest::addColumn<QString>("language");
    QTest::addColumn<std::optional<QString>>("balance");
    QTest::addColumn<std::optional<QString>>("amount");
    // Typed as the column expects; a bare std::nullopt would have another type.
    const std::optional<QString> none;
    QTest::newRow("whole") << "fr" << std::optional<QString>("12") << std::optional<QString>("12");
    // The input uses a point in both languages; only the output follows the interface language.
    QTest::newRow("French comma") << "fr" << std::optional<QString>("-3.5") << std::optional<QString>("-3,5");
    QTest::newRow("English point") << "en" << std::optional<QString>("-3.5") << std::optional<QString>("-3.5");
    // Zeros that carry no value go at both ends: "0012.500" becomes "12.5".
    QTest::newRow("trailing zeros") << "en" << std::optional<QString>("0012.500") << std::optional<QString>("12.5");
    // These 29 digits exceed the roughly 17 that a double can hold, so the amount must never pass
    // through one.
    QTest::newRow("beyond double precision") << "en" << std::optional<QString>("12345678901234567890.123456789")
                                             << std::optional<QString>("12345678901234567890.123456789");
    QTest::newRow("exponent") << "fr" << std::optional<QString>("1e3") << none;
    QTest::newRow("leading space") << "fr" << std::optional<QString>(" 7") << none;
    QTest::newRow("trailing space") << "fr" << std::optional<QString>("7 ") << none;
    // In many regular expression dialects a dollar sign also matches before a final line feed, so
    // a pattern ending in one would let this row through.
    QTest::newRow("trailing line feed") << "fr" << std::optional<QString>("7\n") << none;
    QTest::newRow("point last") << "fr" << std::optional<QString>("12.") << none;
    QTest::newRow("point first") << "fr" << std::optional<QString>(".5") << none;
    QTest::newRow("empty") << "fr" << std::optional<QString>("") << none;
    QTest::newRow("plus") << "fr" << std::optional<QString>("+5") << none;
    QTest::newRow("comma") << "fr" << std::optional<QString>("5,5") << none;
    // Length is limited too: 81 digits are refused although each is valid.
    QTest::newRow("81 digits") << "fr" << std::optional<QString>(QString(81, QLatin1Char('1'))) << none;
    QTest::newRow("absent") << "fr" << none << none;
}

void QuotaTextsTest::amountsAreStrictDecimals()
{
    QFETCH(QString, language);
    QFETCH(std::optional<QString>, balance);
    QFETCH(std::optional<QString>, amount);
    // Replaces the French set by init, and must come before creditsAmount is called.
    Preferences::standard().set(QStringLiteral("interfaceLanguage"), language);
    QuotaSnapshot::Credits credits;
    credits.balance = balance;
    QCOMPARE(QuotaTexts::creditsAmount(credits), amount);
}

// The rules run in this order: unlimited, a readable balance, hasCredits, nothing. The "amount"
// row shows that a balance of 12 is displayed even when hasCredits is false.
void QuotaTextsTest::summaryTakesTheFirstRuleThatApplies_data()
{
    QTest::addColumn<bool>("hasCredits");
    QTest::addColumn<bool>("unlimited");
    QTest::addColumn<std::optional<QString>>("balance");
    QTest::addColumn<QString>("summary");
    QTest::newRow("unlimited wins") << true << true << std::optional<QString>("12") << "Crédits illimités";
    QTest::newRow("amount") << false << false << std::optional<QString>("12") << "12 crédits";
    // "n/a" is no decimal, so the balance rule does not apply and hasCredits decides.
    QTest::newRow("credits, unknown balance")
        << true << false << std::optional<QString>("n/a") << "Crédits disponibles · solde non communiqué";
    QTest::newRow("nothing") << false << false << std::optional<QString>() << "Aucun crédit supplémentaire disponible";
}

void QuotaTextsTest::summaryTakesTheFirstRuleThatApplies()
{
    QFETCH(bool, hasCredits);
    QFETCH(bool, unlimited);
    QFETCH(std::optional<QString>, balance);
    QFETCH(QString, summary);
    // The values are positional and the first two are both bool, so swapping them would still
    // compile.
    QCOMPARE(QuotaTexts::creditsSummary(QuotaSnapshot::Credits{hasCredits, unlimited, balance}), summary);
}

void QuotaTextsTest::quotaReplyIsReadWhole()
{
    // QJsonDocument does not throw on malformed text; a typo in a literal would arrive here as an
    // empty object.
    const auto read = [](const char *json) { return QuotaSnapshot::fromJson(QJsonDocument::fromJson(json).object()); };
    const QuotaSnapshot empty = read(R"({"windows": []})");
    QVERIFY(empty.windows.isEmpty());
    QVERIFY(!empty.allowed && !empty.credits && !empty.resetCredits);
    // A null length and a missing one are treated alike, so both windows get id 0: ids are not
    // unique within a snapshot. The half second in resetsAt must survive.
    const QuotaSnapshot two = read(
        R"({"windows": [{"minutes": null, "remaining": 40, "resetsAt": 1700000000},
                                                    {"remaining": 10, "resetsAt": 1700000000.5}]})");
    QCOMPARE(QuotaTexts::windowID(two.windows.at(0)), 0);
    QCOMPARE(QuotaTexts::windowID(two.windows.at(1)), 0);
    QCOMPARE(two.windows.at(1).resetsAt, std::optional<double>(1700000000.5));
    // One bad part rejects the whole reply. A window holding only minutes, one holding only a
    // fractional remaining, and credits holding only hasCredits each raise DecodingError instead
    // of being skipped or filled with defaults.
    QVERIFY_THROWS_EXCEPTION(DecodingError, read(R"({"windows": [{"minutes": 300}]})"));
    QVERIFY_THROWS_EXCEPTION(DecodingError, read(R"({"windows": [{"remaining": 12.5}]})"));
    QVERIFY_THROWS_EXCEPTION(DecodingError, read(R"({"windows": [], "credits": {"hasCredits": true}})"));
}

QTEST_GUILESS_MAIN(QuotaTextsTest)
#include "QuotaTextsTest.moc"
