#include "Tavrel/usage/widgets/UsageStatisticsView.h"

#include "Tavrel/engines/widgets/WindowText.h"
#include "Tavrel/platform/Localization.h"
#include "Tavrel/usage/UsageJournal.h"
#include "Tavrel/usage/widgets/UsageDashboardView.h"

#include <QLabel>
#include <QVBoxLayout>

UsageStatisticsView::UsageStatisticsView(UsageJournal *journal, QWidget *parent)
    : QWidget(parent), m_journal(journal ? journal : &UsageJournal::shared()), m_dashboard(new UsageDashboardView)
{
    setObjectName(QStringLiteral("usageStatistics"));
    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    // Until the journal's file is read, a page of zeros would be a lie. Even
    // once read, a year of events is counted in a turn of its own, after
    // the page has opened.
    m_loading = WindowText::label(L("Chargement…"), WindowText::Style::caption);
    m_loading->setObjectName(QStringLiteral("usageLoading"));
    m_loading->setAlignment(Qt::AlignCenter);
    layout->addWidget(m_loading, 1);
    layout->addWidget(m_dashboard, 1);
    m_dashboard->setVisible(false);
    m_dashboard->setEventSource([journal = m_journal]() -> const QList<UsageEvent> & { return journal->events(); });
    connect(m_journal, &UsageJournal::eventsChanged, this, &UsageStatisticsView::scheduleReload);
    connect(m_journal, &UsageJournal::errorChanged, this, &UsageStatisticsView::scheduleReload);
    connect(m_journal, &UsageJournal::loaded, this, &UsageStatisticsView::scheduleReload);
    scheduleReload();
}

bool UsageStatisticsView::isLoading() const
{
    return m_loading->isVisibleTo(this);
}

void UsageStatisticsView::scheduleReload()
{
    // A burst of appends (a merge, several engines answering) redraws once.
    if (m_reloadPending || !m_journal->isLoaded())
        return;
    m_reloadPending = true;
    QMetaObject::invokeMethod(this, &UsageStatisticsView::reload, Qt::QueuedConnection);
}

void UsageStatisticsView::reload()
{
    m_reloadPending = false;
    const QList<UsageEvent> &events = m_journal->events();
    // An append counts only what it added: recounting the year would hold
    // the interface for each call made while the page is open.
    if (m_filled && m_givenReplacements == m_journal->replacements() && m_given <= events.size())
        m_dashboard->appendEvents(events.mid(m_given), m_journal->error());
    else
        m_dashboard->eventsReplaced(m_journal->error());
    m_filled = true;
    m_given = events.size();
    m_givenReplacements = m_journal->replacements();
    m_loading->setVisible(false);
    m_dashboard->setVisible(true);
}
