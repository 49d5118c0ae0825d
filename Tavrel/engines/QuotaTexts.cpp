/*
 * Turns quota windows and credit balances into short interface texts. creditsSummary asks
 * creditsAmount for a tidied balance and falls back to the hasCredits flag when there is none.
 */
#include "Tavrel/engines/QuotaTexts.h"

#include "Tavrel/platform/AppLanguage.h"
#include "Tavrel/platform/Localization.h"

#include <QRegularExpression>

namespace QuotaTexts {

qint64 windowID(const QuotaSnapshot::Window &window)
{
    return window.minutes.value_or(0);
}

QString windowLabel(const QuotaSnapshot::Window &window)
{
    if (window.minutes == 300)
        return L("5 h");
    // 10080 minutes are 7 × 24 × 60, one week. An empty optional equals neither number and gets
    // the general label.
    if (window.minutes == 10080)
        return L("Hebdo");
    return L("Quota");
}

std::optional<QString> creditsAmount(const QuotaSnapshot::Credits &credits)
{
    if (!credits.balance || credits.balance->size() > 80)
        return std::nullopt;
    static const QRegularExpression decimal(
        QRegularExpression::anchoredPattern(QStringLiteral("(-?)([0-9]+)(?:\\.([0-9]+))?")));
    const QRegularExpressionMatch match = decimal.match(*credits.balance);
    if (!match.hasMatch())
        return std::nullopt;
    // Worked on the digits themselves: the balance is never a floating-point
    // value.
    QString whole = match.captured(2);
    QString fraction = match.captured(3);
    // With a decimal comma, "-007.50" becomes "-7,5": leading zeros go but the last digit stays,
    // then the trailing zeros of the fraction go.
    while (whole.size() > 1 && whole.startsWith(QLatin1Char('0')))
        whole.remove(0, 1);
    while (fraction.endsWith(QLatin1Char('0')))
        fraction.chop(1);
    // Tested after the trimming, so "-0.00" comes out as "0" without a sign.
    const bool zero = whole == QLatin1String("0") && fraction.isEmpty();
    QString amount = (!zero && !match.captured(1).isEmpty()) ? QStringLiteral("-") : QString();
    amount += whole;
    if (!fraction.isEmpty())
        amount += AppLanguage::locale().decimalPoint() + fraction;
    return amount;
}

QString creditsSummary(const QuotaSnapshot::Credits &credits)
{
    if (credits.unlimited)
        return L("Crédits illimités");
    if (const auto amount = creditsAmount(credits))
        return L("%@ crédits", *amount);
    if (credits.hasCredits)
        return L("Crédits disponibles · solde non communiqué");
    return L("Aucun crédit supplémentaire disponible");
}

} // namespace QuotaTexts
