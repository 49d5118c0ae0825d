#include "Tavrel/usage/widgets/UsageStatisticsView.h"

#include "Tavrel/usage/UsageJournal.h"
#include "Tavrel/usage/widgets/UsageDashboardView.h"

#include <QVBoxLayout>

UsageStatisticsView::UsageStatisticsView(UsageJournal *journal, QWidget *parent)
    : QWidget(parent), m_journal(journal ? journal : &UsageJournal::shared()),
      m_dashboard(new UsageDashboardView(m_journal->events(), m_journal->error()))
{
    setObjectName(QStringLiteral("usageStatistics"));
    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(m_dashboard);
    connect(m_journal, &UsageJournal::eventsChanged, this, &UsageStatisticsView::scheduleReload);
    connect(m_journal, &UsageJournal::errorChanged, this, &UsageStatisticsView::scheduleReload);
}

void UsageStatisticsView::scheduleReload()
{
    // A burst of appends (a merge, several engines answering) redraws once.
    if (m_reloadPending)
        return;
    m_reloadPending = true;
    QMetaObject::invokeMethod(this, &UsageStatisticsView::reload, Qt::QueuedConnection);
}

void UsageStatisticsView::reload()
{
    m_reloadPending = false;
    m_dashboard->setContent(m_journal->events(), m_journal->error());
}
