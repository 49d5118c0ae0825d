#include "Tavrel/usage/widgets/UsageStatisticsView.h"

#include "Tavrel/engines/widgets/WindowText.h"
#include "Tavrel/platform/Localization.h"
#include "Tavrel/platform/widgets/BarCharts.h"
#include "Tavrel/shell/widgets/TavrelIcons.h"
#include "Tavrel/usage/UsageJournal.h"
#include "Tavrel/usage/widgets/UsageBucketDetail.h"
#include "Tavrel/usage/widgets/UsageCardFrame.h"
#include "Tavrel/usage/widgets/UsagePlaceholder.h"
#include "Tavrel/usage/widgets/UsageSummaryTiles.h"

#include <QApplication>
#include <QFontDatabase>
#include <QFontMetrics>
#include <QLabel>
#include <QPointer>
#include <QThreadPool>
#include <QVBoxLayout>
#include <QtConcurrent/QtConcurrentRun>

namespace {

std::function<void()> &countGate()
{
    static std::function<void()> gate;
    return gate;
}

// The page's work runs on a thread of its own: Qt's painting splits large
// images over the shared pool and waits for the pieces, which would queue
// behind a year being counted there.
QThreadPool *pagePool()
{
    static QPointer<QThreadPool> pool;
    if (!pool) {
        pool = new QThreadPool(QCoreApplication::instance());
        pool->setMaxThreadCount(1);
    }
    return pool;
}

} // namespace

UsageStatisticsView::UsageStatisticsView(UsageJournal *journal, QWidget *parent)
    : QWidget(parent), m_journal(journal ? journal : &UsageJournal::shared()),
      m_dashboard(new UsageDashboardView(UsageDashboardView::Staged{}))
{
    setObjectName(QStringLiteral("usageStatistics"));
    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    // Until the journal's file is read and counted, a page of zeros would
    // be a lie.
    m_loading = WindowText::label(L("Chargement…"), WindowText::Style::caption);
    m_loading->setObjectName(QStringLiteral("usageLoading"));
    m_loading->setAlignment(Qt::AlignCenter);
    // Shown in a turn of its own: the first text measured in the process
    // loads the fonts.
    m_loading->setVisible(false);
    layout->addWidget(m_loading, 1);
    layout->addWidget(m_dashboard, 1);
    m_dashboard->setVisible(false);
    m_dashboard->setEventSource([journal = m_journal]() -> const UsageEventList & { return journal->events(); });
    // Another period or service counts the year again on the worker too.
    m_dashboard->setCounter([this] { recount(); });
    connect(&m_watcher, &QFutureWatcherBase::finished, this, &UsageStatisticsView::counted);
    connect(m_journal, &UsageJournal::eventsChanged, this, &UsageStatisticsView::scheduleReload);
    connect(m_journal, &UsageJournal::errorChanged, this, &UsageStatisticsView::scheduleReload);
    connect(m_journal, &UsageJournal::loaded, this, &UsageStatisticsView::scheduleReload);
    // The first text measured in a process reads the font list and finds
    // the fallbacks of the family: done on the worker, they are shared, and
    // the page's first text waits for them there rather than here.
    connect(&m_fonts, &QFutureWatcherBase::finished, this, &UsageStatisticsView::buildStep);
    m_fonts.setFuture(QtConcurrent::run(pagePool(), [font = m_loading->font(), text = m_loading->text()] {
        QFontDatabase::families();
        QFontMetrics(font).horizontalAdvance(text);
    }));
    // The symbols of the parts made in the next turns, drawn on a worker
    // meanwhile: each part then finds its symbol drawn.
    const qreal ratio = qApp->devicePixelRatio();
    const QColor dim = palette().color(QPalette::PlaceholderText);
    TavrelIcons::prepare(UsageSummaryTiles::symbols(),
                         QSize(UsageSummaryTiles::symbolSize, UsageSummaryTiles::symbolSize), ratio,
                         UsageColors::teal());
    TavrelIcons::prepare({UsageDashboardView::chartSymbol()},
                         QSize(UsagePlaceholder::symbolSize, UsagePlaceholder::symbolSize), ratio, dim);
    TavrelIcons::prepare({UsageDashboardView::explanationSymbol()},
                         QSize(UsageDashboardView::explanationSymbolSize, UsageDashboardView::explanationSymbolSize),
                         ratio, dim);
    scheduleReload();
}

QList<QFont> UsageStatisticsView::fonts()
{
    using WindowText::Style;
    // The page writes figures in the application's font, where the main window
    // has drawn only its own texts' glyphs.
    return {QApplication::font(),
            WindowText::font(Style::caption),
            WindowText::font(Style::caption, QFont::Medium),
            WindowText::font(Style::callout),
            WindowText::font(Style::callout, QFont::Medium),
            WindowText::font(Style::headline),
            WindowText::font(Style::title3),
            UsageBucketDetail::dateFontOf(UsageBucketDetail::bodyFont()),
            UsageSummaryTiles::valueFont(QApplication::font())};
}

void UsageStatisticsView::setCountGateForTesting(std::function<void()> gate)
{
    countGate() = std::move(gate);
}

bool UsageStatisticsView::isLoading() const
{
    return !m_revealed;
}

bool UsageStatisticsView::isCounting() const
{
    return m_counting || m_count.has_value();
}

void UsageStatisticsView::buildStep()
{
    if (!m_revealed && m_loading->isHidden()) {
        // The first chart of a process opens the charts part: opened on the
        // worker while the steps before it run, that step only makes the
        // chart. Not sooner: the click that makes the window would share the
        // processor with it.
        pagePool()->start([] { BarCharts::open(); });
        m_loading->setVisible(true);
        QMetaObject::invokeMethod(this, &UsageStatisticsView::buildStep, Qt::QueuedConnection);
        return;
    }
    // The last part made, the dashboard is laid out, then a count waiting
    // is shown, each in a turn of its own.
    QMetaObject::invokeMethod(this,
                              m_dashboard->buildNext() ? &UsageStatisticsView::buildStep : &UsageStatisticsView::layOut,
                              Qt::QueuedConnection);
}

void UsageStatisticsView::layOut()
{
    // The first time, the page is laid out at the size it takes once shown,
    // in a turn of its own.
    if (!m_revealed)
        m_dashboard->layOutAhead(m_loading->geometry(), m_count ? &*m_count : nullptr);
    m_laidOut = true;
    QMetaObject::invokeMethod(this, &UsageStatisticsView::finish, Qt::QueuedConnection);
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
    // A count under way, or one waiting for the dashboard, takes what came
    // meanwhile into account when it is shown.
    if (m_counting || m_count)
        return;
    const UsageEventList &events = m_journal->events();
    // An append counts only what it added: recounting the year would hold
    // the interface for each call made while the page is open.
    if (m_filled && m_givenReplacements == m_journal->replacements() && m_given <= events.size()) {
        m_dashboard->appendEvents(events.mid(m_given), m_journal->error());
        m_given = events.size();
        return;
    }
    startCount();
}

void UsageStatisticsView::recount()
{
    // A count under way is checked against the choices when it ends; before
    // the journal is read, its first count takes them.
    if (m_counting || m_count || !m_journal->isLoaded())
        return;
    startCount();
}

void UsageStatisticsView::startCount()
{
    m_counting = true;
    m_countSize = m_journal->events().size();
    m_countReplacements = m_journal->replacements();
    UsageDashboardView::Count request = m_dashboard->countRequest();
    request.sorted = m_journal->sortedCount();
    // The engines of what the page was given, or of what the journal read,
    // stand: only the events after them are read for new ones.
    if (m_filled && m_givenReplacements == m_countReplacements && m_given <= m_countSize) {
        request.enginesFrom = m_given;
        request.knownEngines = m_dashboard->engines();
    } else if (UsageJournal::KnownEngines known = m_journal->knownEngines(); known.count <= m_countSize) {
        request.enginesFrom = known.count;
        request.knownEngines = std::move(known.names);
    }
    // The worker holds the list as it is now; the appends meanwhile write
    // after its events and are counted once it is shown.
    m_watcher.setFuture(QtConcurrent::run(
        pagePool(), [count = std::move(request), events = m_journal->events(), gate = countGate()]() mutable {
            if (gate)
                gate();
            count.run(events);
            // Released here: the last copy of a replaced year may be this one.
            events = {};
            return count;
        }));
}

void UsageStatisticsView::counted()
{
    m_counting = false;
    // Taken out of the future: a copy would leave it holding the period's
    // events too, and the first call counted would copy them all here.
    m_count = m_watcher.future().takeResult();
    finish();
}

void UsageStatisticsView::finish()
{
    if (!m_count || !m_laidOut)
        return;
    UsageDashboardView::Count count = std::move(*m_count);
    m_count.reset();
    // A merge replaced the events the worker counted, or the choices changed
    // meanwhile: count again.
    if (m_journal->replacements() != m_countReplacements || m_journal->events().size() < m_countSize ||
        !m_dashboard->isCurrent(count)) {
        startCount();
        return;
    }
    m_dashboard->showCount(std::move(count), m_journal->error());
    m_filled = true;
    m_given = m_countSize;
    m_givenReplacements = m_countReplacements;
    // What was appended while the worker counted.
    reload();
    // The figures and the cards that show them appear together.
    m_revealed = true;
    m_loading->setVisible(false);
    m_dashboard->setVisible(true);
}
