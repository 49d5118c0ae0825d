/*
 * Shows what is known of one hosted provider's usage in a column: a record area on top, then fixed
 * links, a credits block and, for DeepSeek, a balance refresh button and an error line. The
 * constructor builds the fixed parts once and ties three signals of the shared ProviderMetrics to
 * rebuild(). That method empties the record area and fills it again from the current metrics, so
 * the view holds no copy of the figures. The two DeepSeek widgets stay null for other providers,
 * and rebuild() tests for that.
 */
#include "Tavrel/providers/widgets/ProviderQuotaView.h"

#include "Tavrel/engines/widgets/ExternalLinks.h"
#include "Tavrel/engines/widgets/WindowText.h"
#include "Tavrel/platform/AppLanguage.h"
#include "Tavrel/platform/Localization.h"
#include "Tavrel/platform/Async.h"
#include "Tavrel/providers/ProviderMetrics.h"
#include "Tavrel/providers/widgets/ProviderCreditsView.h"

#include <QFontDatabase>
#include <QHBoxLayout>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QVBoxLayout>

namespace {

// Only the font families are replaced, so the size and weight set by the label's style stay. With
// a fixed pitch a number keeps its width as its digits change.
void monospacedDigits(QWidget *widget)
{
    QFont font = widget->font();
    font.setFamilies(QFontDatabase::systemFont(QFontDatabase::FixedFont).families());
    widget->setFont(font);
}

// takeAt() hands the item over to the caller, so each one must be deleted here, and a null item
// ends the loop. Deleting a layout item does not delete the widget it holds, hence the separate
// delete.
void clearLayout(QLayout *layout)
{
    while (QLayoutItem *item = layout->takeAt(0)) {
        if (QWidget *widget = item->widget())
            delete widget;
        else if (QLayout *inner = item->layout())
            clearLayout(inner);
        // For a nested layout the item is the layout itself, which is why its content had to be
        // cleared just before.
        delete item;
    }
}

} // namespace

// The refresh button and the error line must exist before the closing rebuild(), which sets their
// first state along with the first record.
ProviderQuotaView::ProviderQuotaView(AIEngine provider, QWidget *parent)
    : QWidget(parent), m_provider(provider), m_record(new QVBoxLayout)
{
    setObjectName(QStringLiteral("providerQuota"));
    auto *stack = new QVBoxLayout(this);
    stack->setContentsMargins(0, 0, 0, 0);
    stack->setSpacing(8);
    m_record->setContentsMargins(0, 0, 0, 0);
    m_record->setSpacing(8);
    // The record layout has no parent until this call; from then on the widgets that rebuild()
    // adds to it become children of this view.
    stack->addLayout(m_record);

    auto *links = new QHBoxLayout;
    QAbstractButton *link = WindowText::linkButton(L("Consulter l’usage et les quotas"), WindowText::Style::caption);
    link->setObjectName(QStringLiteral("consoleLink"));
    const QUrl address = console(provider);
    link->setToolTip(address.toString());
    // The address is captured by value because the local variable is gone when the click comes.
    connect(link, &QAbstractButton::clicked, this, [address] { ExternalLinks::open(address); });
    links->addWidget(link);
    links->addStretch();
    if (provider == AIEngine::deepseek) {
        auto *refresh = new QPushButton(L("Actualiser le solde"));
        refresh->setObjectName(QStringLiteral("refreshBalance"));
        // Inside a dialog, an auto-default button could be pressed by the Enter key.
        refresh->setAutoDefault(false);
        // The request is started without being awaited and captures nothing of the view, so it
        // does not depend on the view's lifetime. The handler changes no widget itself.
        connect(refresh, &QPushButton::clicked, this,
                [] { Async::detach(ProviderMetrics::shared().refreshBalance()); });
        m_refresh = refresh;
        links->addWidget(refresh);
    }
    stack->addLayout(links);
    stack->addWidget(new ProviderCreditsView(provider));
    if (provider == AIEngine::deepseek) {
        // Starts empty; rebuild() sets its text and visibility. It must remain a QLabel, since
        // rebuild() casts the stored QWidget pointer back to that type.
        auto *error = WindowText::note(QString());
        error->setObjectName(QStringLiteral("balanceError"));
        m_balanceError = error;
        stack->addWidget(error);
    }

    // The metrics object is shared, and with this view as the receiver Qt drops the connections
    // when the view is destroyed.
    ProviderMetrics &metrics = ProviderMetrics::shared();
    connect(&metrics, &ProviderMetrics::usageChanged, this, &ProviderQuotaView::rebuild);
    connect(&metrics, &ProviderMetrics::balanceErrorChanged, this, &ProviderQuotaView::rebuild);
    connect(&metrics, &ProviderMetrics::refreshingChanged, this, &ProviderQuotaView::rebuild);
    rebuild();
}

// Engines without a case of their own, such as gpt and codex, get the OpenAI page.
QString ProviderQuotaView::switchAddress(AIEngine provider)
{
    switch (provider) {
    case AIEngine::claude:
        return QStringLiteral("https://console.anthropic.com/settings/limits");
    case AIEngine::gemini:
        return QStringLiteral("https://aistudio.google.com/usage");
    case AIEngine::deepseek:
        return QStringLiteral("https://platform.deepseek.com/usage");
    default:
        return QStringLiteral("https://platform.openai.com/usage");
    }
}

QUrl ProviderQuotaView::console(AIEngine provider)
{
    return QUrl(switchAddress(provider));
}

// A kind that is not listed, "tokens" included, falls to the general token title.
QString ProviderQuotaView::label(const QString &kind)
{
    if (kind == QLatin1String("requests"))
        return L("Requêtes API");
    if (kind == QLatin1String("input-tokens"))
        return L("Tokens entrants");
    if (kind == QLatin1String("output-tokens"))
        return L("Tokens sortants");
    return L("Tokens API");
}

// The record rows are thrown away and made anew, while the button and the error line are only
// updated. Pointers to rows must therefore not be kept across calls.
void ProviderQuotaView::rebuild()
{
    clearLayout(m_record);
    const ProviderMetrics &metrics = ProviderMetrics::shared();
    if (m_refresh)
        m_refresh->setEnabled(!metrics.refreshing());
    if (m_balanceError) {
        auto *error = static_cast<QLabel *>(m_balanceError);
        error->setText(metrics.balanceError().value_or(QString()));
        error->setVisible(metrics.balanceError().has_value());
    }
    const auto found = metrics.usage().constFind(m_provider.rawValue());
    // Without an entry for this provider a single note stands for the record; the button and the
    // error line are already up to date by then.
    if (found == metrics.usage().constEnd()) {
        m_record->addWidget(WindowText::note(L("Les limites disponibles apparaîtront après une demande.")));
        return;
    }
    const ProviderUsage &usage = *found;
    // Row and bar names end in the rate's id, so each can be found by name. The paragraph tag put
    // before the escaped tooltip makes Qt read it as rich text and turn the escapes back into the
    // characters they stand for.
    for (const ProviderUsage::Rate &rate : usage.rates) {
        auto *row = new QWidget;
        row->setObjectName(QStringLiteral("rate-") + rate.id);
        auto *line = new QHBoxLayout(row);
        line->setContentsMargins(0, 0, 0, 0);
        line->addWidget(WindowText::label(label(rate.id), WindowText::Style::caption));
        line->addStretch();
        QLabel *remaining = WindowText::label(L("%d restant", rate.remaining), WindowText::Style::caption);
        monospacedDigits(remaining);
        line->addWidget(remaining);
        // The header text is the provider's: shown as plain text, never markup.
        row->setToolTip(rate.reset
                            ? L("Réinitialisation : %@", *rate.reset).toHtmlEscaped().prepend(QStringLiteral("<p>"))
                            : QString());
        m_record->addWidget(row);
        // A missing limit leaves the row without a bar, and a limit below 1 is kept out of the
        // division that follows.
        if (rate.limit && *rate.limit >= 1) {
            auto *bar = new QProgressBar;
            bar->setObjectName(QStringLiteral("rateBar-") + rate.id);
            bar->setTextVisible(false);
            bar->setMaximumHeight(6);
            // Thousandths of the limit: limits far beyond an int stay exact enough.
            bar->setRange(0, 1000);
            // The cap keeps the share at 1 or less: 250 left of 1000 gives 0.25 and a bar value of
            // 250, while 1200 left of 1000 gives 1 and a full bar.
            const double share = double(std::min(rate.remaining, *rate.limit)) / double(*rate.limit);
            bar->setValue(int(std::lround(share * 1000)));
            m_record->addWidget(bar);
        }
    }
    if (usage.input && usage.output)
        m_record->addWidget(
            WindowText::note(L("Dernière demande : %d tokens entrants · %d sortants", *usage.input, *usage.output)));
    // One block per currency. The bought and granted lines appear only where their own maps hold
    // that currency.
    for (auto currency = usage.balance.constBegin(); currency != usage.balance.constEnd(); ++currency) {
        auto *block = new QWidget;
        block->setObjectName(QStringLiteral("balance-") + currency.key());
        auto *lines = new QVBoxLayout(block);
        lines->setContentsMargins(0, 0, 0, 0);
        lines->setSpacing(3);
        QLabel *total =
            WindowText::label(L("Solde : %@ %@", currency.value(), currency.key()), WindowText::Style::caption);
        monospacedDigits(total);
        lines->addWidget(total);
        if (usage.toppedUpBalance.contains(currency.key()))
            lines->addWidget(WindowText::note(
                L("Crédits achetés : %@ %@", usage.toppedUpBalance.value(currency.key()), currency.key())));
        if (usage.grantedBalance.contains(currency.key()))
            lines->addWidget(WindowText::note(
                L("Crédits offerts : %@ %@", usage.grantedBalance.value(currency.key()), currency.key())));
        m_record->addWidget(block);
    }
    // The model and time caption belongs to the rates, so it is left out when only a balance is
    // known. The note below it appears when there are neither rates nor a balance.
    if (!usage.rates.isEmpty()) {
        const QString time = AppLanguage::locale().toString(
            RecordDate::toDateTime(usage.observedAt).toLocalTime().time(), QLocale::ShortFormat);
        QLabel *seen = WindowText::label(AIEngine::modelName(usage.model) + QStringLiteral(" · ") + time,
                                         WindowText::Style::caption);
        seen->setObjectName(QStringLiteral("modelAndTime"));
        WindowText::secondary(seen);
        m_record->addWidget(seen);
    } else if (usage.balance.isEmpty()) {
        m_record->addWidget(WindowText::note(L("Quota restant non fourni par le service.")));
    }
}
