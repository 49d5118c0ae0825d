#pragma once

#include "Tavrel/usage/widgets/UsageDashboardView.h"

#include <QFutureWatcher>
#include <QWidget>

#include <functional>
#include <optional>

class QLabel;
class UsageJournal;

// The in-application statistics page: the dashboard over a live journal,
// brought up to date whenever the journal's events or error change. A
// loading line stands in its place until the journal's file is read and
// its events counted; the dashboard's parts are made meanwhile, in turns
// of their own, and the events counted on a worker.
class UsageStatisticsView : public QWidget {
    Q_OBJECT
public:
    // `journal` defaults to the shared journal; it must outlive the page.
    explicit UsageStatisticsView(UsageJournal *journal = nullptr, QWidget *parent = nullptr);

    UsageDashboardView *dashboard() const { return m_dashboard; }
    bool isLoading() const;
    // Whether the events are being counted (again) on the worker.
    bool isCounting() const;

    // Holds the count of every page on its worker until `gate` returns
    // (empty: no hold). For tests.
    static void setCountGateForTesting(std::function<void()> gate);

    // The fonts the page draws in, for loading them ahead of its opening.
    static QList<QFont> fonts();

private:
    void buildStep();
    void layOut();
    void scheduleReload();
    void reload();
    void recount();
    void startCount();
    void counted();
    void finish();

    UsageJournal *m_journal;
    UsageDashboardView *m_dashboard;
    QLabel *m_loading = nullptr;
    bool m_reloadPending = false;
    bool m_revealed = false;
    bool m_laidOut = false;
    // What the dashboard was given: the journal's first events, up to then.
    bool m_filled = false;
    qsizetype m_given = 0;
    quint64 m_givenReplacements = 0;
    // The count on the worker, what it was given, and its result while the
    // dashboard is still being made.
    QFutureWatcher<void> m_fonts;
    QFutureWatcher<UsageDashboardView::Count> m_watcher;
    bool m_counting = false;
    qsizetype m_countSize = 0;
    quint64 m_countReplacements = 0;
    std::optional<UsageDashboardView::Count> m_count;
};
