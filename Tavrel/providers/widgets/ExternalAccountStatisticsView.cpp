/*
 * Shows one card per connected remote engine, fed by AssistantStore and ExternalUsageStore. The
 * first showing or a new period starts a fetch whose results are not returned but read from the
 * stores: their signals run syncCards, which drops, builds and orders the cards, and updateCard
 * then fills each one. m_days is the shared period for fetches, charts and the key view. The
 * cards' changing parts are looked up by object name, so buildCard and updateCard must agree on
 * these names.
 */
#include "Tavrel/providers/widgets/ExternalAccountStatisticsView.h"

#include "Tavrel/engines/GoogleSignIn.h"
#include "Tavrel/engines/QuotaTexts.h"
#include "Tavrel/engines/widgets/EngineMark.h"
#include "Tavrel/engines/widgets/ExternalLinks.h"
#include "Tavrel/engines/widgets/WindowText.h"
#include "Tavrel/store/AssistantStore.h"
#include "Tavrel/platform/Localization.h"
#include "Tavrel/platform/Async.h"
#include "Tavrel/providers/ExternalUsageStore.h"
#include "Tavrel/providers/ProviderMetrics.h"
#include "Tavrel/providers/widgets/ExternalReportChart.h"
#include "Tavrel/providers/widgets/ProviderCreditsView.h"
#include "Tavrel/providers/widgets/ProviderQuotaView.h"
#include "Tavrel/providers/widgets/UsageReportAccessView.h"
#include "Tavrel/usage/widgets/UsagePlaceholder.h"

#include <QComboBox>
#include <QFontDatabase>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QJsonDocument>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QToolButton>
#include <QVBoxLayout>

namespace {

// Decides both which engines refreshAsync asks for a report and which cards updateCard treats as
// report cards. An engine added here must get a card with "chartSlot" and "reportError" from
// buildCard, because updateCard uses both without a null check.
bool reportEngine(AIEngine engine)
{
    return engine == AIEngine::gpt || engine == AIEngine::claude || engine == AIEngine::gemini;
}

// Gives a named container with a layout of its own, so that a part of a card can be emptied and
// filled again while the slot keeps its place in the card.
QWidget *emptySlot(const QString &name)
{
    auto *slot = new QWidget;
    slot->setObjectName(name);
    auto *layout = new QVBoxLayout(slot);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(14);
    return slot;
}

void emptyOut(QWidget *slot)
{
    // Direct children only: deleting a child also deletes its own children, so a recursive list
    // would soon hold dangling pointers. The layout is not a widget and stays, ready for the next
    // filling.
    const QList<QWidget *> children = slot->findChildren<QWidget *>(QString(), Qt::FindDirectChildrenOnly);
    for (QWidget *child : children)
        delete child;
}

// Rebuilds the quota rows and the credits of the Codex card from nothing. Without a quota the rows
// stay empty, but a CodexCreditsView is still made, since it has its own sentence for an unknown
// balance.
void drawQuota(QWidget *card, const std::optional<QuotaSnapshot> &quota)
{
    auto *rows = card->findChild<QWidget *>(QStringLiteral("quotaRows"));
    emptyOut(rows);
    if (quota) {
        for (const QuotaSnapshot::Window &window : quota->windows) {
            auto *line = new QWidget;
            line->setObjectName(QStringLiteral("quotaWindow"));
            auto *row = new QHBoxLayout(line);
            row->setContentsMargins(0, 0, 0, 0);
            row->addWidget(WindowText::label(QuotaTexts::windowLabel(window), WindowText::Style::callout));
            row->addStretch();
            QLabel *left = WindowText::label(L("%d %% restant", window.remaining), WindowText::Style::callout);
            QFont digits = left->font();
            // Only the font family changes; the size and weight of the callout style are kept.
            digits.setFamilies(QFontDatabase::systemFont(QFontDatabase::FixedFont).families());
            left->setFont(digits);
            row->addWidget(left);
            rows->layout()->addWidget(line);
            auto *bar = new QProgressBar;
            bar->setObjectName(QStringLiteral("quotaBar"));
            bar->setRange(0, 100);
            // The label above shows the number as received, while the bar needs one inside its
            // range: 120 fills it to 100 and -5 leaves it at 0.
            bar->setValue(int(std::clamp<qint64>(window.remaining, 0, 100)));
            bar->setTextVisible(false);
            bar->setMaximumHeight(6);
            rows->layout()->addWidget(bar);
        }
    }
    // An empty slot is hidden because a visible one would still take the column's spacing and
    // leave a gap in the card.
    rows->setVisible(quota && !quota->windows.isEmpty());
    auto *credits = card->findChild<QWidget *>(QStringLiteral("codexCreditsSlot"));
    emptyOut(credits);
    credits->layout()->addWidget(new CodexCreditsView(quota));
}

} // namespace

ExternalAccountStatisticsView::ExternalAccountStatisticsView(AssistantStore *store, QWidget *parent)
    : QWidget(parent), m_store(store), m_period(new QComboBox),
      m_placeholder(
          new UsagePlaceholder(QStringLiteral("system-users"), L("Aucun service externe connecté"), QString())),
      m_cardColumn(new QVBoxLayout)
{
    setObjectName(QStringLiteral("externalAccounts"));
    auto *column = new QVBoxLayout(this);
    column->setContentsMargins(28, 28, 28, 28);
    column->setSpacing(20);

    auto *controls = new QHBoxLayout;
    controls->addStretch();
    m_period->setObjectName(QStringLiteral("reportPeriod"));
    m_period->setAccessibleName(L("Période"));
    m_period->setFixedWidth(130);
    for (const auto &[label, value] :
         QList<QPair<QString, int>>{{L("7 jours"), 7}, {L("30 jours"), 30}, {L("90 jours"), 90}})
        m_period->addItem(label, value);
    // Index 1 is the 30-day entry and must match the initial value of m_days, or the box would
    // show another period than the one fetched.
    m_period->setCurrentIndex(1);
    // activated comes only from a choice by the user, so the setCurrentIndex call in setDays does
    // not lead back here.
    connect(m_period, &QComboBox::activated, this, [this](int index) { setDays(m_period->itemData(index).toInt()); });
    controls->addWidget(m_period);
    auto *refreshButton = new QPushButton(L("Actualiser"));
    refreshButton->setObjectName(QStringLiteral("refreshReports"));
    refreshButton->setAutoDefault(false);
    connect(refreshButton, &QPushButton::clicked, this, [this] { refresh(true); });
    controls->addWidget(refreshButton);
    column->addLayout(controls);

    auto *scope = new QToolButton;
    scope->setObjectName(QStringLiteral("reportScope"));
    scope->setText(L("Portée des rapports"));
    scope->setCheckable(true);
    scope->setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
    scope->setArrowType(Qt::RightArrow);
    scope->setAutoRaise(true);
    QLabel *scopeText = WindowText::note(
        L("Les rapports API incluent l’usage de toutes les applications du projet ou de l’organisation, y compris "
          "Tavrel. Ils ne s’ajoutent pas aux statistiques Tavrel."));
    scopeText->setObjectName(QStringLiteral("reportScopeText"));
    scopeText->setContentsMargins(0, 8, 0, 0);
    scopeText->hide();
    connect(scope, &QToolButton::toggled, this, [scope, scopeText](bool open) {
        scope->setArrowType(open ? Qt::DownArrow : Qt::RightArrow);
        scopeText->setVisible(open);
    });
    auto *scopeBox = new QVBoxLayout;
    scopeBox->setSpacing(0);
    scopeBox->addWidget(scope, 0, Qt::AlignLeft);
    scopeBox->addWidget(scopeText);
    column->addLayout(scopeBox);

    m_placeholder->setObjectName(QStringLiteral("noExternalService"));
    m_placeholder->setMinimumHeight(200);
    column->addWidget(m_placeholder);
    m_cardColumn->setSpacing(20);
    column->addLayout(m_cardColumn);
    column->addStretch();

    if (m_store)
        connect(m_store, &AssistantStore::connectionsChanged, this, &ExternalAccountStatisticsView::syncCards);
    connect(&ExternalUsageStore::shared(), &ExternalUsageStore::changed, this,
            &ExternalAccountStatisticsView::syncCards);
    // The signals tell only of later changes, so the cards for what the stores already hold are
    // made now. With a null store active() is empty and the placeholder shows.
    syncCards();
}

ExternalAccountStatisticsView::~ExternalAccountStatisticsView()
{
    // refreshAsync is static and holds no pointer to this view, so its run may end after the view
    // is gone; the cancel keeps it from going on to further engines.
    if (m_pageTask)
        m_pageTask->cancel();
}

QList<AIEngine> ExternalAccountStatisticsView::active() const
{
    QList<AIEngine> result;
    if (!m_store)
        return result;
    // The order of allCases() matters: syncCards uses the position in this list as the card's
    // position on the page.
    for (AIEngine engine : AIEngine::allCases()) {
        if (engine != AIEngine::localModel && m_store->isConnected(engine.rawValue()))
            result.append(engine);
    }
    return result;
}

void ExternalAccountStatisticsView::showEvent(QShowEvent *event)
{
    QWidget::showEvent(event);
    // m_pageTask is never reset to null, so hiding the page and showing it again fetches nothing.
    // A setDays() call before the first showing also counts as the first run.
    if (!m_pageTask)
        startPageRefresh();
}

void ExternalAccountStatisticsView::setDays(int days)
{
    // Choosing the current period again must stop here, or it would cancel a fetch in progress and
    // start the same one over.
    if (days == m_days)
        return;
    m_days = days;
    // Needed when code, not the box, calls setDays. A number of days that the box does not offer
    // gives index -1, which leaves the box without a selection.
    m_period->setCurrentIndex(m_period->findData(days));
    // Redraws at once from the reports already held, before the new fetch answers: going from 30
    // to 7 days changes the mark kept on each chart slot, so its chart is rebuilt for 7. m_days
    // must be set before this call.
    syncCards();
    startPageRefresh();
}

void ExternalAccountStatisticsView::startPageRefresh()
{
    // A new period cancels the run of the old one, and with it its fetch.
    if (m_pageTask)
        m_pageTask->cancel();
    // The old object is destroyed by this assignment, which is why its cancel has to come first.
    m_pageTask = std::make_unique<Cancellation>();
    Async::detach(refreshAsync(m_store, m_days, false, m_pageTask->token()));
}

void ExternalAccountStatisticsView::refresh(bool force)
{
    // No token is passed, so neither a new period nor the destructor cancels this run, and it may
    // overlap with the page's own.
    Async::detach(refreshAsync(m_store, m_days, force));
}

// Takes its arguments by value, as the coroutine lives on after its caller has returned. The store
// may be destroyed during any await, so the QPointer is tested again before each use that follows
// one.
QCoro::Task<void> ExternalAccountStatisticsView::refreshAsync(QPointer<AssistantStore> store, int days, bool force,
                                                              Cancellation::Token token)
{
    if (!store)
        co_return;
    // Not awaited, unlike the balance below: the reports do not wait for the quota, which
    // updateCard later reads from the store.
    if (store->isConnected(QStringLiteral("codex")))
        store->refreshQuota();
    if (store->isConnected(QStringLiteral("deepseek")))
        co_await ProviderMetrics::shared().refreshBalance();
    for (AIEngine engine : AIEngine::allCases()) {
        // Engines are asked one after the other, and this test comes before each, so a cancel or a
        // lost store during one engine's await leaves the remaining ones unasked.
        if (token.isCancelled() || !store)
            co_return;
        // The connection is read at this engine's turn rather than once at the start, so an engine
        // disconnected during an earlier await is skipped.
        if (!reportEngine(engine) || !store->isConnected(engine.rawValue()))
            continue;
        co_await ExternalUsageStore::shared().refresh(engine, days, force, token);
    }
}

// Brings the cards in line with the connected engines. It may run at any time and as often as a
// signal comes, because cards that stay are kept and only moved and updated.
void ExternalAccountStatisticsView::syncCards()
{
    const QList<AIEngine> engines = active();
    QStringList keep;
    for (AIEngine engine : engines)
        keep << engine.rawValue();
    for (auto it = m_cards.begin(); it != m_cards.end();) {
        if (!keep.contains(it.key())) {
            // m_cards does not own the widgets, the page does as their parent. Deleting a card and
            // erasing its entry must go together, or card() would return a dangling pointer; the
            // deletion also takes the card out of the layout.
            delete it.value();
            it = m_cards.erase(it);
        } else {
            ++it;
        }
    }
    for (qsizetype i = 0; i < engines.size(); ++i) {
        const QString key = engines[i].rawValue();
        QWidget *card = m_cards.value(key);
        if (!card) {
            card = buildCard(engines[i]);
            m_cards.insert(key, card);
        }
        // Taking each card out and putting it back at its index yields the engine order whatever
        // came before. With A and C shown and B connected between them, B goes in at 1 and C
        // returns at 2. For a new card the removal does nothing, and the insertion makes the page
        // its parent.
        m_cardColumn->removeWidget(card);
        m_cardColumn->insertWidget(int(i), card);
        updateCard(engines[i]);
    }
    m_placeholder->setVisible(engines.isEmpty());
}

// Makes the fixed parts of a card in one of three forms: Codex, DeepSeek, or an engine with a
// usage report. It runs once for as long as the card is kept; all that changes later is left to
// updateCard, which syncCards calls right after.
QWidget *ExternalAccountStatisticsView::buildCard(AIEngine engine)
{
    QGroupBox *card = WindowText::untitledGroup();
    card->setObjectName(QStringLiteral("card-") + engine.rawValue());
    auto *column = new QVBoxLayout(card);
    column->setContentsMargins(12, 12, 12, 12);
    column->setSpacing(14);

    auto *header = new QHBoxLayout;
    header->addWidget(new EngineMark(engine.rawValue()));
    header->addWidget(WindowText::label(engine.name(), WindowText::Style::headline));
    header->addStretch();
    auto *spinner = new QProgressBar;
    spinner->setObjectName(QStringLiteral("spinner"));
    // An equal minimum and maximum of 0 makes Qt show a busy bar without a percentage.
    spinner->setRange(0, 0);
    spinner->setFixedSize(48, 6);
    spinner->setTextVisible(false);
    header->addWidget(spinner);
    column->addLayout(header);

    if (engine == AIEngine::codex) {
        column->addWidget(WindowText::note(L("Quotas globaux du compte Codex, utilisation hors Tavrel incluse.")));
        column->addWidget(emptySlot(QStringLiteral("quotaRows")));
        column->addWidget(emptySlot(QStringLiteral("codexCreditsSlot")));
        QLabel *error = WindowText::note(QString());
        error->setObjectName(QStringLiteral("quotaError"));
        column->addWidget(error);
        column->addWidget(
            WindowText::note(L("L’historique de tokens du compte ChatGPT n’est pas fourni par cette connexion.")));
        return card;
    }
    // ProviderQuotaView looks after its own content: for this card updateCard only sets the
    // spinner and then returns.
    if (engine == AIEngine::deepseek) {
        column->addWidget(new ProviderQuotaView(engine));
        column->addWidget(
            WindowText::note(L("DeepSeek fournit le solde global ; son historique API se consulte sur son site.")));
        return card;
    }
    column->addWidget(emptySlot(QStringLiteral("chartSlot")));
    if (engine == AIEngine::gemini) {
        column->addWidget(WindowText::note(L("Projet Google Cloud : tokens sortants de l’API Gemini. Les entrées et "
                                             "requêtes ne sont pas fournies par cette métrique. L’application Gemini "
                                             "n’est pas incluse.")));
        // Read only while the card is built, so the note stays as it is until the engine is
        // disconnected and its card made anew.
        if (!GoogleSignIn::current().configured())
            column->addWidget(
                WindowText::note(L("Les métriques Google Cloud ne sont pas disponibles dans cette version. "
                                   "Consultez votre console Google ; vos statistiques Tavrel restent "
                                   "disponibles.")));
    } else {
        column->addWidget(new UsageReportAccessView(engine, m_days));
    }
    QLabel *error = WindowText::note(QString());
    error->setObjectName(QStringLiteral("reportError"));
    column->addWidget(error);
    column->addWidget(new ProviderCreditsView(engine));
    QAbstractButton *link = WindowText::linkButton(L("Consulter l’usage et les quotas"), WindowText::Style::caption);
    link->setObjectName(QStringLiteral("consoleLink"));
    // The address is copied into the closure, and the card is the connection's context, so the
    // link needs nothing from the page.
    const QUrl console = ProviderQuotaView::console(engine);
    link->setToolTip(console.toString());
    connect(link, &QAbstractButton::clicked, card, [console] { ExternalLinks::open(console); });
    column->addWidget(link, 0, Qt::AlignLeft);
    return card;
}

// Copies the stores' present state into one card and fetches nothing. The spinner is common to all
// three forms; after it the Codex branch returns early, and engines without a report stop before
// the chart.
void ExternalAccountStatisticsView::updateCard(AIEngine engine)
{
    QWidget *card = m_cards.value(engine.rawValue());
    if (!card)
        return;
    const ExternalUsageStore &external = ExternalUsageStore::shared();
    const QString key = engine.rawValue();
    card->findChild<QWidget *>(QStringLiteral("spinner"))->setVisible(external.loading().contains(key));

    if (engine == AIEngine::codex && m_store) {
        const std::optional<QuotaSnapshot> &quota = m_store->quota();
        auto *rows = card->findChild<QWidget *>(QStringLiteral("quotaRows"));
        // Redrawn only when the quota changed: rebuilt rows show one turn of
        // the event loop later, so a redraw for an error or for another
        // card's report would make them blink.
        const QByteArray drawn =
            quota ? QJsonDocument(quota->toJson()).toJson(QJsonDocument::Compact) : QByteArray("none");
        // A property not yet set reads as an empty array, which differs from "none", so the first
        // pass draws even without a quota and the credits block is there from the start.
        if (rows->property("drawn").toByteArray() != drawn) {
            drawQuota(card, quota);
            rows->setProperty("drawn", drawn);
        }
        auto *error = card->findChild<QLabel *>(QStringLiteral("quotaError"));
        error->setText(m_store->quotaError().value_or(QString()));
        error->setVisible(m_store->quotaError().has_value());
        return;
    }
    if (!reportEngine(engine))
        return;
    auto *slot = card->findChild<QWidget *>(QStringLiteral("chartSlot"));
    const auto report = external.reports().constFind(key);
    const bool hasReport = report != external.reports().constEnd();
    // Redrawn only when the report or the period changed.
    const QString drawn = hasReport ? QStringLiteral("%1|%2").arg(report->fetchedAt).arg(m_days) : QString();
    // Without a report the mark is empty, like a property never set, so a card that has had none
    // is left alone; when a report goes away, the mark differs once and the old chart is removed.
    if (slot->property("drawn").toString() != drawn) {
        emptyOut(slot);
        if (hasReport)
            slot->layout()->addWidget(new ExternalReportChart(*report, m_days));
        slot->setProperty("drawn", drawn);
    }
    slot->setVisible(hasReport);
    // The key view saves for the period now chosen.
    if (auto *access = card->findChild<UsageReportAccessView *>())
        access->setDays(m_days);
    auto *error = card->findChild<QLabel *>(QStringLiteral("reportError"));
    // Looked up apart from the report: when the store holds both, the sentence stands below the
    // chart and does not replace it.
    const auto sentence = external.errors().constFind(key);
    error->setText(sentence != external.errors().constEnd() ? *sentence : QString());
    error->setVisible(sentence != external.errors().constEnd());
}
