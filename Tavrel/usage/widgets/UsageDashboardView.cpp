#include "Tavrel/usage/widgets/UsageDashboardView.h"

#include "Tavrel/engines/widgets/WindowGlyphs.h"
#include "Tavrel/engines/widgets/WindowText.h"
#include "Tavrel/library/AIEngine.h"
#include "Tavrel/platform/AppLanguage.h"
#include "Tavrel/platform/Localization.h"
#include "Tavrel/usage/widgets/UsageActivityCard.h"
#include "Tavrel/usage/widgets/UsageModelCard.h"
#include "Tavrel/usage/widgets/UsagePlaceholder.h"
#include "Tavrel/usage/widgets/UsageSummaryTiles.h"

#include <QComboBox>
#include <QCoreApplication>
#include <QEvent>
#include <QHBoxLayout>
#include <QImage>
#include <QLabel>
#include <QScrollArea>
#include <QSet>
#include <QVBoxLayout>

#include <algorithm>

namespace {

// Made in `page`, where the row goes: a picker made apart and styled again as
// it joins the page makes its list's popup at once, a dear part of the step.
QComboBox *labelledPicker(QWidget *page, QHBoxLayout *row, const QString &label, int maximumWidth, const char *name)
{
    auto *caption = new QLabel(label, page);
    caption->setTextFormat(Qt::PlainText);
    auto *picker = new QComboBox(page);
    picker->setObjectName(QString::fromLatin1(name));
    picker->setAccessibleName(label);
    picker->setMaximumWidth(maximumWidth - caption->sizeHint().width() - 6);
    caption->setBuddy(picker);
    row->addWidget(caption);
    row->addWidget(picker);
    return picker;
}

} // namespace

UsageDashboardView::UsageDashboardView(UsageEventList events, std::optional<QString> error, QWidget *parent)
    : QWidget(parent), m_events(std::move(events)), m_error(std::move(error))
{
    buildFrame();
    while (buildNext()) {
    }
    collectEngines();
    recompute();
}

UsageDashboardView::UsageDashboardView(Staged, QWidget *parent) : QWidget(parent), m_staged(true)
{
    buildFrame();
    recompute();
}

bool UsageDashboardView::buildNext()
{
    if (m_built)
        return false;
    // Polished and measured here rather than all at once when the page
    // first shows, each part's texts in a step after the one making it: the
    // first measure of a text loads its font.
    switch (m_builtParts++) {
    case 0:
        buildTop();
        return true;
    case 1:
        m_periodPicker->sizeHint();
        m_servicePicker->sizeHint();
        m_tiles->sizeHint();
        return true;
    case 2:
        // The placeholder of a period without calls is made when one shows:
        // hidden at the page's first frame, its title alone would load a
        // font on the interface thread.
        return true;
    case 3:
        // The first chart of a process is the dearest part: alone in its step.
        buildChart();
        return true;
    case 4:
        m_activity->sizeHint();
        return true;
    case 5:
        buildModels();
        return true;
    case 6:
        m_models->sizeHint();
        m_explanation->sizeHint();
        return true;
    case 7:
    case 8:
        // The model rows a count will fill, half a list per step.
        if (m_staged)
            m_models->prepareRows((m_builtParts - 7) * UsageModelCard::collapsedCount / 2);
        return true;
    default:
        // A page still to be counted has its chart made as it is laid out
        // ahead, at the width it shows with.
        m_built = true;
        showSummary();
        return false;
    }
}

void UsageDashboardView::layOutAhead(const QRect &geometry, const Count *count)
{
    if (isVisible() || !m_built || m_counted)
        return;
    setGeometry(geometry);
    // As many rows as the count gives, so that the page's height, and with
    // it the scroll bar and every width, is the one it shows with.
    qsizetype rows = UsageModelCard::collapsedCount;
    if (count)
        rows = m_allModels ? count->summary.models.size()
                           : std::min<qsizetype>(count->summary.models.size(), UsageModelCard::collapsedCount);
    m_models->placeRowsAhead(int(rows));
    // A hidden widget's layouts wait for it to show; drawing a point of it
    // lays it out now.
    QImage point(1, 1, QImage::Format_ARGB32_Premultiplied);
    render(&point, QPoint(), QRegion(0, 0, 1, 1));
    // The scroll area takes its scroll bar, which the page's height asks
    // for, in a turn of its own: taken now and the page laid out again
    // beside it, the chart is laid out at the width it shows with, not once
    // more as it shows.
    QCoreApplication::sendPostedEvents(m_scroll->viewport(), QEvent::LayoutRequest);
    QCoreApplication::sendPostedEvents(m_scroll, QEvent::LayoutRequest);
    render(&point, QPoint(), QRegion(0, 0, 1, 1));
    // The chart is made once its view has the width it shows with: made
    // sooner, its axes and bars would be laid out at every width the view
    // passes through. Over the count's buckets when it came, so that
    // showing the count changes nothing of it; over the period's days, bars
    // at zero, otherwise: the count then only sets their heights.
    if (count && count->grouping == m_grouping && isCurrent(*count))
        m_activity->setData(count->figures.buckets, m_metric, m_grouping, count->figures.tokens, m_calendar);
    else
        m_activity->setData(m_summary.buckets(m_grouping, m_calendar), m_metric, m_grouping, qint64(0), m_calendar);
}

void UsageDashboardView::buildFrame()
{
    setObjectName(QStringLiteral("usageDashboard"));
    // Everything scrolls: the cards keep their heights in a short window.
    auto *frame = new QVBoxLayout(this);
    frame->setContentsMargins(0, 0, 0, 0);
    m_scroll = new QScrollArea;
    m_scroll->setObjectName(QStringLiteral("usageScroll"));
    m_scroll->setWidgetResizable(true);
    m_scroll->setFrameShape(QFrame::NoFrame);
    m_scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    m_scroll->viewport()->setAutoFillBackground(false);
    auto *content = new QWidget;
    m_scroll->setWidget(content);
    // setWidget() fills the content's background; the page's own shows through.
    content->setAutoFillBackground(false);
    frame->addWidget(m_scroll);
    auto *outer = new QHBoxLayout(content);
    outer->setContentsMargins(0, 0, 0, 0);
    auto *page = new QWidget;
    page->setMaximumWidth(maximumWidth);
    // Wide windows keep the page at the leading edge, at most 1,100 wide.
    outer->addWidget(page, 1);
    outer->addStretch(0);
    auto *column = new QVBoxLayout(page);
    m_column = column;
    column->setContentsMargins(28, 22, 28, 22);
    column->setSpacing(22);
}

void UsageDashboardView::buildTop()
{
    QVBoxLayout *column = m_column;
    auto *filters = new QHBoxLayout;
    QWidget *page = column->parentWidget();
    m_periodPicker = labelledPicker(page, filters, L("Période"), 190, "periodPicker");
    const QList<QPair<QString, int>> periods{
        {L("Aujourd’hui"), 1}, {L("7 jours"), 7}, {L("30 jours"), 30}, {L("90 jours"), 90}};
    for (const auto &[label, days] : periods)
        m_periodPicker->addItem(label, days);
    filters->addStretch();
    m_servicePicker = labelledPicker(page, filters, L("Service"), 210, "servicePicker");
    column->addLayout(filters);
    connect(m_periodPicker, &QComboBox::activated, this,
            [this](int index) { setPeriod(m_periodPicker->itemData(index).toInt()); });
    connect(m_servicePicker, &QComboBox::activated, this,
            [this](int index) { setProvider(m_servicePicker->itemData(index).toString()); });

    m_tiles = new UsageSummaryTiles(page);
    m_tiles->setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
    column->addWidget(m_tiles);
    m_periodPicker->ensurePolished();
    m_servicePicker->ensurePolished();
    m_tiles->ensurePolished();
}

void UsageDashboardView::buildPlaceholder()
{
    m_placeholder = new UsagePlaceholder(chartSymbol(), L("Votre activité apparaîtra ici"),
                                         L("Les appels aux modèles sont enregistrés automatiquement dans Tavrel."));
    m_placeholder->setObjectName(QStringLiteral("usagePlaceholder"));
    m_placeholder->setMinimumHeight(240);
    // Where it stands among the cards, above the activity it replaces.
    m_column->insertWidget(m_column->indexOf(m_activity), m_placeholder);
}

void UsageDashboardView::buildChart()
{
    QVBoxLayout *column = m_column;
    m_activity = new UsageActivityCard(column->parentWidget());
    m_activity->setNumberFormat(&UsageDashboardView::number);
    m_activity->setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
    column->addWidget(m_activity);
    connect(m_activity, &UsageActivityCard::selectionRequested, this, &UsageDashboardView::setSelectedDate);
    connect(m_activity, &UsageActivityCard::metricRequested, this, &UsageDashboardView::setMetric);
    connect(m_activity, &UsageActivityCard::groupingRequested, this, &UsageDashboardView::setGrouping);

    m_activity->ensurePolished();
}

void UsageDashboardView::buildModels()
{
    QVBoxLayout *column = m_column;
    m_models = new UsageModelCard;
    m_models->setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
    column->addWidget(m_models);
    connect(m_models, &UsageModelCard::allModelsRequested, this, &UsageDashboardView::setAllModels);

    m_explanation = new QWidget;
    m_explanation->setObjectName(QStringLiteral("explanation"));
    auto *explanation = new QHBoxLayout(m_explanation);
    explanation->setContentsMargins(0, 0, 0, 0);
    explanation->setSpacing(12);
    auto *info = new QLabel;
    info->setPixmap(WindowGlyphs::icon(explanationSymbol(), palette().color(QPalette::PlaceholderText))
                        .pixmap(explanationSymbolSize, explanationSymbolSize));
    explanation->addWidget(info, 0, Qt::AlignTop);
    auto *lines = new QVBoxLayout;
    lines->setSpacing(5);
    m_complete = WindowText::label(QString(), WindowText::Style::caption);
    m_complete->setObjectName(QStringLiteral("completeLine"));
    m_complete->setFont(WindowText::font(WindowText::Style::caption, QFont::Medium));
    lines->addWidget(m_complete);
    QLabel *unknown = WindowText::note(L("Les tokens non communiqués par un moteur restent inconnus. Les valeurs "
                                         "affichées ne sont pas des estimations."));
    lines->addWidget(unknown);
    m_failures = WindowText::note(QString());
    m_failures->setObjectName(QStringLiteral("failuresLine"));
    lines->addWidget(m_failures);
    m_previous = WindowText::note(QString());
    m_previous->setObjectName(QStringLiteral("previousLine"));
    lines->addWidget(m_previous);
    explanation->addLayout(lines, 1);
    m_explanation->setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
    column->addWidget(m_explanation);

    m_errorLine = WindowText::note(QString());
    m_errorLine->setObjectName(QStringLiteral("errorLine"));
    column->addWidget(m_errorLine);
    column->addStretch();

    m_models->ensurePolished();
    m_explanation->ensurePolished();
    m_errorLine->ensurePolished();
}

UsageActivityCard *UsageDashboardView::activityCard()
{
    while (buildNext()) {
    }
    return m_activity;
}

UsageModelCard *UsageDashboardView::modelCard()
{
    while (buildNext()) {
    }
    return m_models;
}

UsageSummaryTiles *UsageDashboardView::tiles()
{
    while (buildNext()) {
    }
    return m_tiles;
}

QString UsageDashboardView::number(std::optional<qint64> value)
{
    return value ? AppLanguage::locale().toString(*value) : QStringLiteral("—");
}

QStringList UsageDashboardView::engines() const
{
    return m_engines;
}

void UsageDashboardView::collectEngines()
{
    m_engines = enginesOf(events());
}

QStringList UsageDashboardView::enginesOf(const UsageEventList &events, qsizetype from, QStringList seen)
{
    // A year holds a handful of engines among 70,000 events: a short list
    // searched from the last one found beats hashing every name. The journal
    // read shares each engine's text between its events: the same text is
    // known by its address before its letters are compared.
    const auto sameText = [](const QString &a, const QString &b) {
        return a.constData() == b.constData() && a.size() == b.size();
    };
    qsizetype last = -1;
    for (auto each = events.cbegin() + std::clamp<qsizetype>(from, 0, events.size()); each != events.cend(); ++each) {
        const UsageEvent &event = *each;
        if (last >= 0 && sameText(seen.at(last), event.engine))
            continue;
        last = -1;
        for (qsizetype i = 0; i < seen.size() && last < 0; ++i)
            if (sameText(seen.at(i), event.engine))
                last = i;
        if (last < 0)
            last = seen.indexOf(event.engine);
        if (last < 0) {
            seen.append(event.engine);
            last = seen.size() - 1;
        }
    }
    std::sort(seen.begin(), seen.end());
    return seen;
}

UsageDashboardView::Figures UsageDashboardView::Figures::of(const UsageDashboard &summary, UsageGrouping grouping,
                                                            const UsageCalendar &calendar)
{
    Figures figures;
    figures.calls = summary.calls();
    figures.failures = summary.failures();
    figures.complete = summary.complete();
    figures.tokens = summary.tokens();
    figures.median = summary.median();
    figures.grouping = grouping;
    figures.buckets = summary.buckets(grouping, calendar);
    return figures;
}

void UsageDashboardView::Count::run(const UsageEventList &events)
{
    summary = UsageDashboard::make(events, period, provider, now, calendar, sorted);
    // Taken here, off the interface thread, rather than as they show.
    figures = Figures::of(summary, grouping, calendar);
    engines = enginesOf(events, enginesFrom, std::move(knownEngines));
}

UsageDashboardView::Figures UsageDashboardView::figures() const
{
    if (m_figures && m_figures->grouping == m_grouping)
        return *m_figures;
    return Figures::of(m_summary, m_grouping, m_calendar);
}

UsageDashboardView::Count UsageDashboardView::countRequest() const
{
    Count count;
    count.period = m_period;
    count.provider = m_provider;
    count.grouping = m_grouping;
    count.now = m_clock ? m_clock() : RecordDate::now();
    count.calendar = m_calendar;
    return count;
}

bool UsageDashboardView::isCurrent(const Count &count) const
{
    return count.period == m_period && count.provider == m_provider;
}

void UsageDashboardView::setCounter(std::function<void()> counter)
{
    m_counter = std::move(counter);
}

void UsageDashboardView::showCount(Count count, std::optional<QString> error)
{
    if (!isCurrent(count)) {
        eventsReplaced(std::move(error));
        return;
    }
    m_counted = true;
    m_engines = std::move(count.engines);
    m_error = std::move(error);
    m_summary = std::move(count.summary);
    m_figures = std::move(count.figures);
    showSummary();
}

void UsageDashboardView::setClockForTesting(std::function<double()> clock, UsageCalendar calendar)
{
    m_clock = std::move(clock);
    m_calendar = std::move(calendar);
    recompute();
}

void UsageDashboardView::setContent(UsageEventList events, std::optional<QString> error)
{
    m_events = std::move(events);
    collectEngines();
    m_error = std::move(error);
    recompute();
}

void UsageDashboardView::setEventSource(std::function<const UsageEventList &()> source)
{
    m_source = std::move(source);
    m_events = {};
}

void UsageDashboardView::eventsReplaced(std::optional<QString> error)
{
    m_error = std::move(error);
    // A count brings its engines.
    if (!m_counter)
        collectEngines();
    recompute();
}

void UsageDashboardView::appendEvents(const QList<UsageEvent> &added, std::optional<QString> error)
{
    if (added.isEmpty() && error == m_error)
        return;
    if (!m_source)
        m_events.append(added);
    bool newEngine = false;
    for (const UsageEvent &event : added) {
        if (!m_engines.contains(event.engine)) {
            m_engines.append(event.engine);
            newEngine = true;
        }
    }
    if (newEngine)
        std::sort(m_engines.begin(), m_engines.end());
    m_error = std::move(error);
    const double now = m_clock ? m_clock() : RecordDate::now();
    if (!m_summary.extend(added, now, m_calendar)) {
        recompute();
        return;
    }
    m_figures.reset();
    showSummary();
}

void UsageDashboardView::setPeriod(int days)
{
    if (days == m_period)
        return;
    m_period = days;
    m_selectedDate.reset();
    recompute();
}

void UsageDashboardView::setProvider(const QString &provider)
{
    if (provider == m_provider)
        return;
    m_provider = provider;
    m_selectedDate.reset();
    recompute();
}

void UsageDashboardView::setGrouping(UsageGrouping grouping)
{
    if (grouping == m_grouping)
        return;
    m_grouping = grouping;
    m_selectedDate.reset();
    refreshActivity();
}

void UsageDashboardView::setMetric(const QString &metric)
{
    if (metric == m_metric)
        return;
    m_metric = metric;
    refreshActivity();
}

void UsageDashboardView::setSelectedDate(std::optional<double> date)
{
    if (date == m_selectedDate)
        return;
    m_selectedDate = date;
    // A pointer move only moves the rule and the detail.
    if (m_activity)
        m_activity->setSelection(date);
}

void UsageDashboardView::setAllModels(bool all)
{
    if (all == m_allModels)
        return;
    m_allModels = all;
    refreshModels(m_summary.calls());
}

void UsageDashboardView::recompute()
{
    if (m_counter) {
        m_counter();
        return;
    }
    const double now = m_clock ? m_clock() : RecordDate::now();
    m_summary = UsageDashboard::make(events(), m_period, m_provider, now, m_calendar);
    m_figures.reset();
    showSummary();
}

void UsageDashboardView::showSummary()
{
    if (!m_built)
        return;
    refreshFilters();
    // Each figure is a pass over the period's events: take each once.
    if (!m_figures || m_figures->grouping != m_grouping)
        m_figures = figures();
    const qint64 calls = m_figures->calls;
    const std::optional<double> median = m_figures->median;
    m_tokens = m_figures->tokens;
    m_tiles->setValues({number(calls), number(m_tokens),
                        median ? QString::asprintf("%.1f s", *median) : QStringLiteral("—"),
                        number(qint64(m_summary.models.size()))});
    refreshSection(calls);
    m_errorLine->setText(m_error.value_or(QString()));
    m_errorLine->setVisible(m_error.has_value());
}

void UsageDashboardView::refreshFilters()
{
    m_periodPicker->setCurrentIndex(m_periodPicker->findData(m_period));
    const QStringList known = engines();
    QStringList values{QStringLiteral("all")};
    values += known;
    bool same = m_servicePicker->count() == values.size();
    for (int i = 0; same && i < values.size(); ++i)
        same = m_servicePicker->itemData(i).toString() == values[i];
    if (!same) {
        m_servicePicker->clear();
        m_servicePicker->addItem(L("Tous les services"), QStringLiteral("all"));
        for (const QString &engine : known)
            m_servicePicker->addItem(UsageModelCard::engineLabel(engine), engine);
    }
    const int index = m_servicePicker->findData(m_provider);
    m_servicePicker->setCurrentIndex(index);
}

void UsageDashboardView::refreshSection(qint64 calls)
{
    // A page still to be counted is not shown: it holds the cards a count
    // with calls shows, so that they can be laid out ahead.
    const bool waiting = m_staged && !m_counted;
    const bool empty = calls == 0 && !waiting;
    if (empty && !m_placeholder)
        buildPlaceholder();
    if (m_placeholder)
        m_placeholder->setVisible(empty);
    m_activity->setVisible(!empty);
    m_models->setVisible(!empty);
    m_explanation->setVisible(!empty);
    if (waiting)
        return;
    if (empty) {
        // Rows placed ahead of a count of nothing go.
        refreshModels(calls);
        return;
    }
    refreshActivity();
    refreshModels(calls);
    const qint64 failures = m_figures->failures;
    // The counts as the tiles write them, grouped in the interface language.
    m_complete->setText(L("%d rapports complets sur %d appels", number(m_figures->complete), number(calls)));
    m_failures->setText(L("%d échecs enregistrés", number(failures)));
    m_failures->setVisible(failures > 0);
    m_previous->setText(L("Période précédente : %d appels", number(m_summary.previousCalls)));
}

void UsageDashboardView::refreshActivity()
{
    if (!m_built)
        return;
    if (m_figures && m_figures->grouping == m_grouping)
        m_activity->setData(m_figures->buckets, m_metric, m_grouping, m_tokens, m_calendar);
    else
        m_activity->setData(m_summary.buckets(m_grouping, m_calendar), m_metric, m_grouping, m_tokens, m_calendar);
    m_activity->setSelection(m_selectedDate);
}

void UsageDashboardView::refreshModels(qint64 calls)
{
    if (!m_built)
        return;
    m_models->setModels(m_summary.models, calls, m_allModels, &UsageDashboardView::number);
}
