/*
 * Builds the two credit blocks of the account cards: one for an engine given by name, one for
 * Codex from its quota snapshot. Both share the column, title and link helpers, are filled in
 * their constructors and do not change later. ExternalAccountStatisticsView therefore makes a new
 * CodexCreditsView whenever it redraws the quota.
 */
#include "Tavrel/providers/widgets/ProviderCreditsView.h"

#include "Tavrel/engines/QuotaTexts.h"
#include "Tavrel/engines/widgets/ExternalLinks.h"
#include "Tavrel/engines/widgets/WindowText.h"
#include "Tavrel/platform/Localization.h"

#include <QAbstractButton>
#include <QFontDatabase>
#include <QLabel>
#include <QVBoxLayout>

namespace {

QVBoxLayout *creditsColumn(QWidget *view)
{
    auto *column = new QVBoxLayout(view);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(5);
    return column;
}

QLabel *creditsTitle()
{
    QLabel *title = WindowText::label(L("Crédits supplémentaires"), WindowText::Style::caption);
    QFont medium = title->font();
    medium.setWeight(QFont::Medium);
    title->setFont(medium);
    return title;
}

void addCreditsLink(QVBoxLayout *column, const QUrl &url)
{
    QAbstractButton *link = WindowText::linkButton(L("Consulter les crédits"), WindowText::Style::caption);
    link->setObjectName(QStringLiteral("creditsLink"));
    link->setToolTip(url.toString());
    // The button is its own context and the address is copied, so the connection lasts just as
    // long as the button.
    QObject::connect(link, &QAbstractButton::clicked, link, [url] { ExternalLinks::open(url); });
    column->addWidget(link, 0, Qt::AlignLeft);
}

} // namespace

ProviderCreditsView::ProviderCreditsView(AIEngine provider, QWidget *parent) : QWidget(parent)
{
    setObjectName(QStringLiteral("providerCredits"));
    QVBoxLayout *column = creditsColumn(this);
    // DeepSeek gets the link alone: its balance can be fetched, so the sentence about an
    // undisclosed balance would be wrong for it.
    if (provider != AIEngine::deepseek) {
        column->addWidget(creditsTitle());
        column->addWidget(WindowText::note(L("Solde non communiqué par le service.")));
    }
    addCreditsLink(column, billing(provider));
}

QUrl ProviderCreditsView::billing(AIEngine provider)
{
    switch (provider) {
    case AIEngine::claude:
        return QUrl(QStringLiteral("https://console.anthropic.com/settings/billing"));
    case AIEngine::gemini:
        return QUrl(QStringLiteral("https://aistudio.google.com/billing"));
    case AIEngine::deepseek:
        return QUrl(QStringLiteral("https://platform.deepseek.com/top_up"));
    // Takes in every engine not named above, so a new one would open the OpenAI page until it gets
    // a case of its own.
    default:
        return QUrl(QStringLiteral("https://platform.openai.com/settings/organization/billing/overview"));
    }
}

CodexCreditsView::CodexCreditsView(const std::optional<QuotaSnapshot> &snapshot, QWidget *parent) : QWidget(parent)
{
    setObjectName(QStringLiteral("codexCredits"));
    QVBoxLayout *column = creditsColumn(this);
    column->addWidget(creditsTitle());
    // Two things can be missing, the snapshot or the credits inside it, and both lead to the same
    // sentence. The test must come before the dereference in the next statement.
    const bool known = snapshot && snapshot->credits;
    QLabel *line = WindowText::note(known ? QuotaTexts::creditsSummary(*snapshot->credits)
                                          : L("Solde non communiqué par le service."));
    line->setObjectName(QStringLiteral("creditsLine"));
    QFont digits = line->font();
    digits.setFamilies(QFontDatabase::systemFont(QFontDatabase::FixedFont).families());
    line->setFont(digits);
    column->addWidget(line);
    // Zero is a real answer and is shown as 0; a missing or negative count leaves the line out.
    if (snapshot && snapshot->resetCredits && *snapshot->resetCredits >= 0) {
        QLabel *resets = WindowText::note(L("Réinitialisations disponibles : %d", *snapshot->resetCredits));
        resets->setObjectName(QStringLiteral("resetsLine"));
        column->addWidget(resets);
    }
    // Added last and in every case, so the user can look up the credits even when the snapshot
    // tells nothing.
    addCreditsLink(column, usagePage());
}

QUrl CodexCreditsView::usagePage()
{
    return QUrl(QStringLiteral("https://chatgpt.com/codex/settings/usage"));
}
