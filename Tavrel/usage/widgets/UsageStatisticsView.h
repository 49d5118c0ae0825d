#pragma once

#include <QWidget>

class QLabel;
class UsageDashboardView;
class UsageJournal;

// The in-application statistics page: the dashboard over a live journal,
// brought up to date whenever the journal's events or error change. A
// loading line stands in its place until the journal's file is read.
class UsageStatisticsView : public QWidget {
    Q_OBJECT
public:
    // `journal` defaults to the shared journal; it must outlive the page.
    explicit UsageStatisticsView(UsageJournal *journal = nullptr, QWidget *parent = nullptr);

    UsageDashboardView *dashboard() const { return m_dashboard; }
    bool isLoading() const;

private:
    void scheduleReload();
    void reload();

    UsageJournal *m_journal;
    UsageDashboardView *m_dashboard;
    QLabel *m_loading = nullptr;
    bool m_reloadPending = false;
    // What the dashboard was given: the journal's first events, up to then.
    bool m_filled = false;
    qsizetype m_given = 0;
    quint64 m_givenReplacements = 0;
};
