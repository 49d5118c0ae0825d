#include "Tavrel/usage/widgets/UsageActivityCard.h"

#include "Tavrel/engines/widgets/WindowText.h"
#include "Tavrel/platform/AppLanguage.h"
#include "Tavrel/platform/Localization.h"
#include "Tavrel/library/RecordDate.h"
#include "Tavrel/platform/widgets/BarCharts.h"
#include "Tavrel/shell/widgets/TavrelChartHoverView.h"
#include "Tavrel/usage/widgets/UsageBucketDetail.h"
#include "Tavrel/usage/widgets/UsageDashboardView.h"
#include "Tavrel/usage/widgets/UsagePlaceholder.h"
#include "Tavrel/usage/widgets/UsageRegionPaint.h"

#include <QBoxLayout>
#include <QButtonGroup>
#include <QComboBox>
#include <QCoreApplication>
#include <QGraphicsItem>
#include <QGraphicsScene>
#include <QGraphicsView>
#include <QImage>
#include <QLabel>
#include <QMouseEvent>
#include <QPaintEvent>
#include <QPainter>
#include <QPushButton>
#include <QStackedWidget>

#include <algorithm>
#include <cmath>

// Draws the rule of the selected bucket over the chart; takes no pointer.
class UsageChartOverlay : public QWidget {
public:
    explicit UsageChartOverlay(QWidget *parent) : QWidget(parent)
    {
        setAttribute(Qt::WA_TransparentForMouseEvents);
        setAttribute(Qt::WA_NoSystemBackground);
    }
    // Returns the area drawn again.
    QRegion setRule(std::optional<double> x, QRectF plot)
    {
        if (x == m_x && plot == m_plot)
            return {};
        // Only the strips of the old and new rule: all of the chart under
        // this overlay would be drawn again otherwise.
        QRegion changed(strip());
        m_x = x;
        m_plot = plot;
        changed += strip();
        update(changed);
        return changed;
    }

protected:
    void paintEvent(QPaintEvent *event) override
    {
        // Called for every repaint of the chart below, the detail's too.
        if (!m_x || !event->rect().intersects(strip()))
            return;
        QPainter painter(this);
        painter.setClipRect(event->rect());
        QColor rule = palette().color(QPalette::PlaceholderText);
        rule.setAlphaF(0.4);
        painter.setPen(QPen(rule, 1.5));
        painter.drawLine(QPointF(*m_x, m_plot.top()), QPointF(*m_x, m_plot.bottom()));
    }

private:
    QRect strip() const
    {
        if (!m_x)
            return {};
        return QRectF(*m_x - 2, m_plot.top() - 2, 4, m_plot.height() + 4).toAlignedRect();
    }

    std::optional<double> m_x;
    QRectF m_plot;
};

// The card's title and controls: side by side when they fit, the controls
// under the title otherwise. Its minimum leaves the card free to shrink.
class UsageCardHeader : public QWidget {
public:
    explicit UsageCardHeader(QWidget *parent) : QWidget(parent)
    {
        m_layout = new QBoxLayout(QBoxLayout::LeftToRight, this);
        m_layout->setContentsMargins(0, 0, 0, 0);
        m_layout->setSpacing(12);
    }
    // `title` and `controls` are made in the header.
    void setParts(QWidget *title, QWidget *controls)
    {
        m_title = title;
        m_controls = controls;
        m_layout->addWidget(title);
        m_layout->addStretch();
        m_layout->addWidget(controls);
    }
    bool beside() const { return m_layout->direction() == QBoxLayout::LeftToRight; }
    QSize minimumSizeHint() const override
    {
        if (!m_title)
            return QWidget::minimumSizeHint();
        return QSize(m_title->minimumSizeHint().width(), QWidget::minimumSizeHint().height());
    }

protected:
    void resizeEvent(QResizeEvent *event) override
    {
        QWidget::resizeEvent(event);
        if (!m_title)
            return;
        const bool fits = width() >= m_title->sizeHint().width() + 12 + m_controls->sizeHint().width();
        if (fits != beside()) {
            m_layout->setDirection(fits ? QBoxLayout::LeftToRight : QBoxLayout::TopToBottom);
            m_layout->setAlignment(m_controls, fits ? Qt::Alignment() : Qt::AlignLeft);
            updateGeometry();
        }
    }

private:
    QWidget *m_title = nullptr;
    QWidget *m_controls = nullptr;
    QBoxLayout *m_layout;
};

namespace {

QPushButton *segment(const QString &text, QWidget *parent)
{
    auto *button = new QPushButton(text, parent);
    button->setCheckable(true);
    button->setAutoDefault(false);
    button->setFocusPolicy(Qt::TabFocus);
    return button;
}

// Empties a paint event on its way: what it asked to draw was drawn.
struct EmptiedPaint : QPaintEvent {
    static void empty(QPaintEvent *event)
    {
        event->*(&EmptiedPaint::m_region) = QRegion();
        event->*(&EmptiedPaint::m_rect) = QRect();
    }
};

QString axisLabel(double date, UsageGrouping grouping, const UsageCalendar &calendar)
{
    // The calendar the buckets were cut in: the process's zone may differ.
    const QDate day = calendar.dateOf(date);
    return AppLanguage::locale().toString(day, grouping == UsageGrouping::month ? QStringLiteral("MMM yyyy")
                                                                                : QStringLiteral("d MMM"));
}

} // namespace

UsageActivityCard::UsageActivityCard(QWidget *parent) : UsageCardFrame(18, 0.2, parent)
{
    setObjectName(QStringLiteral("activityCard"));
    m_number = [](std::optional<qint64> value) {
        return value ? AppLanguage::locale().toString(*value) : QStringLiteral("—");
    };
    auto *column = new QVBoxLayout(this);
    column->setContentsMargins(20, 20, 20, 20);
    column->setSpacing(18);

    // Every part is made where it stays: made apart, each would be styled
    // again as it joins the card and the card its page (the picker then
    // makes its popup list), in the step that makes the card.
    m_header = new UsageCardHeader(this);
    m_title = WindowText::label(L("Activité"), WindowText::Style::headline, m_header);
    m_controls = new QWidget(m_header);
    auto *controls = new QHBoxLayout(m_controls);
    controls->setContentsMargins(0, 0, 0, 0);
    controls->setSpacing(12);
    auto *measure = new QWidget(m_controls);
    measure->setObjectName(QStringLiteral("measureControl"));
    measure->setAccessibleName(L("Mesure"));
    measure->setFixedWidth(170);
    auto *segments = new QHBoxLayout(measure);
    segments->setContentsMargins(0, 0, 0, 0);
    segments->setSpacing(0);
    m_tokensButton = segment(L("Tokens"), measure);
    m_tokensButton->setObjectName(QStringLiteral("measureTokens"));
    m_callsButton = segment(L("Appels"), measure);
    m_callsButton->setObjectName(QStringLiteral("measureCalls"));
    auto *group = new QButtonGroup(measure);
    group->addButton(m_tokensButton);
    group->addButton(m_callsButton);
    segments->addWidget(m_tokensButton);
    segments->addWidget(m_callsButton);
    connect(m_tokensButton, &QAbstractButton::clicked, this,
            [this] { Q_EMIT metricRequested(QStringLiteral("tokens")); });
    connect(m_callsButton, &QAbstractButton::clicked, this,
            [this] { Q_EMIT metricRequested(QStringLiteral("calls")); });
    m_groupingPicker = new QComboBox(m_controls);
    m_groupingPicker->setObjectName(QStringLiteral("groupingPicker"));
    m_groupingPicker->setAccessibleName(L("Regrouper par"));
    m_groupingPicker->setFixedWidth(115);
    for (UsageGrouping grouping : UsageGroupings::allCases)
        m_groupingPicker->addItem(UsageGroupings::title(grouping), UsageGroupings::rawValue(grouping));
    connect(m_groupingPicker, &QComboBox::activated, this, [this](int index) {
        if (const auto grouping = UsageGroupings::fromRawValue(m_groupingPicker->itemData(index).toString()))
            Q_EMIT groupingRequested(*grouping);
    });
    controls->addWidget(measure);
    controls->addWidget(m_groupingPicker);
    m_header->setParts(m_title, m_controls);
    column->addWidget(m_header);

    m_body = new QStackedWidget(this);
    m_notice = new UsagePlaceholder(UsageDashboardView::chartSymbol(), L("Tokens non communiqués"),
                                    L("Le nombre d’appels reste disponible."), m_body);
    m_notice->setObjectName(QStringLiteral("tokensNotice"));
    m_notice->setFixedHeight(noticeHeight);
    // Axis figures grouped as the interface language writes them.
    m_chart = BarCharts::make({QStringLiteral("activityChart"), chartHeight, true}, m_body);
    m_chartView = m_chart->view();
    m_chartView->viewport()->installEventFilter(this);
    m_chartView->installEventFilter(this);
    // Told before the view draws the change; an empty list is a change
    // announced that touched nothing.
    connect(m_chartView->scene(), &QGraphicsScene::changed, this, [this](const QList<QRectF> &areas) {
        // Where the view will draw them (with its margin for antialiasing):
        // the picture is drawn again there, at the view's next drawing.
        const QTransform toView = m_chartView->viewportTransform();
        const QRect shown = m_chartView->viewport()->rect();
        for (const QRectF &area : areas)
            m_staleArea += toView.mapRect(area).toAlignedRect().adjusted(-2, -2, 2, 2) & shown;
    });
    m_overlay = new UsageChartOverlay(m_chartView);
    m_hover = new TavrelChartHoverView(m_chartView);
    m_hover->setChanged([this](std::optional<QPointF> point) { pointerAt(point); });
    m_detail = new UsageBucketDetail(m_chartView);
    m_detail->hide();
    m_body->addWidget(m_chartView);
    m_body->addWidget(m_notice);
    column->addWidget(m_body);
    m_chart->setPlotAreaChanged([this] { placeOverlay(); });
}

UsageActivityCard::~UsageActivityCard()
{
    m_hover->detach();
}

void UsageActivityCard::setNumberFormat(std::function<QString(std::optional<qint64>)> number)
{
    m_number = std::move(number);
    // Texts written by the former format are none of the detail's to keep.
    m_detail->prepare({}, m_metric, m_number, m_calendar);
    m_textsPrepared = false;
}

void UsageActivityCard::setData(const QList<ActivityBucket> &buckets, const QString &metric, UsageGrouping grouping,
                                std::optional<qint64> tokens, const UsageCalendar &calendar)
{
    if (buckets != m_buckets || metric != m_metric || calendar.timeZone() != m_calendar.timeZone() ||
        calendar.firstWeekday() != m_calendar.firstWeekday())
        m_textsPrepared = false;
    m_buckets = buckets;
    m_bucketStarts.clear();
    m_metric = metric;
    m_grouping = grouping;
    m_tokens = tokens;
    m_calendar = calendar;
    const bool calls = metric == QLatin1String("calls");
    m_callsButton->setChecked(calls);
    m_tokensButton->setChecked(!calls);
    m_groupingPicker->setCurrentIndex(m_groupingPicker->findData(UsageGroupings::rawValue(grouping)));
    if (!updateBars())
        rebuildChart();
}

bool UsageActivityCard::updateBars()
{
    // The same bars with other heights (a call counted while the page is
    // open) move only the bars that changed; a new chart would be laid out
    // and drawn whole.
    const bool calls = m_metric == QLatin1String("calls");
    const QString locale = AppLanguage::locale().name();
    const QList<double> dates = [this] {
        QList<double> result;
        for (const ActivityBucket &bucket : std::as_const(m_buckets))
            result.append(bucket.date);
        return result;
    }();
    const bool same = !showsNotice() && m_shownMetric == m_metric && m_shownGrouping == m_grouping &&
                      m_shownDates == dates && m_shownLocale == locale && m_shownZone == m_calendar.timeZone().id() &&
                      m_shownPalette == palette().cacheKey() && m_chart->setCount() == (calls ? 1 : 2);
    if (!same)
        return false;
    double highest = 0;
    const QList<QList<double>> bars = heights(&highest);
    if (!m_chart->setHeights(bars, highest))
        return false;
    // A new scale lays the chart's axes out again, in a turn of their own:
    // laid out now, the chart is drawn once for the new figures.
    for (QGraphicsItem *item : m_chartView->scene()->items()) {
        if (!item->parentItem() && item->isWidget())
            QCoreApplication::sendPostedEvents(item->toGraphicsObject(), QEvent::LayoutRequest);
    }
    placeOverlay();
    return true;
}

QList<QList<double>> UsageActivityCard::heights(double *highest) const
{
    // A bucket whose calls reported no tokens has no bar at all.
    *highest = 0;
    if (m_metric == QLatin1String("calls")) {
        QList<double> calls;
        for (const ActivityBucket &bucket : m_buckets) {
            calls.append(double(bucket.calls));
            *highest = std::max(*highest, double(bucket.calls));
        }
        return {calls};
    }
    QList<double> input;
    QList<double> output;
    for (const ActivityBucket &bucket : m_buckets) {
        const bool reported = bucket.tokens().has_value();
        input.append(reported ? double(bucket.input) : 0.0);
        output.append(reported ? double(bucket.output) : 0.0);
        if (reported)
            *highest = std::max(*highest, double(bucket.input) + double(bucket.output));
    }
    return {input, output};
}

void UsageActivityCard::rebuildChart()
{
    const bool notice = showsNotice();
    m_body->setCurrentWidget(notice ? m_notice : static_cast<QWidget *>(m_chartView));
    m_body->setFixedHeight(notice ? noticeHeight : chartHeight);
    if (notice) {
        m_chart->clear();
        placeOverlay();
        return;
    }
    const bool calls = m_metric == QLatin1String("calls");
    BarChart::Content content;
    content.barWidth = 0.8;
    const QList<QList<double>> bars = heights(&content.highest);
    if (calls) {
        QLinearGradient gradient(0, 0, 0, 1);
        gradient.setCoordinateMode(QGradient::ObjectMode);
        gradient.setColorAt(0, UsageColors::teal().lighter(115));
        gradient.setColorAt(1, UsageColors::teal().darker(110));
        content.sets = {{L("Appels"), QBrush(gradient), bars.value(0)}};
    } else {
        content.sets = {{L("Entrants"), QBrush(UsageColors::teal()), bars.value(0)},
                        {L("Sortants"), QBrush(UsageColors::indigo()), bars.value(1)}};
    }
    content.categories = m_buckets.size();
    content.label = [this](qsizetype i) { return axisLabel(m_buckets[i].date, m_grouping, m_calendar); };
    content.ticks = 5;
    content.labelColor = palette().color(QPalette::PlaceholderText);
    QColor grid = palette().color(QPalette::PlaceholderText);
    grid.setAlphaF(0.2);
    content.gridColor = grid;
    content.axisLines = false;
    content.legend = !calls;
    content.legendColor = palette().color(QPalette::WindowText);
    content.locale = AppLanguage::locale();
    m_chart->show(content);
    m_shownMetric = m_metric;
    m_shownGrouping = m_grouping;
    m_shownDates.clear();
    for (const ActivityBucket &bucket : std::as_const(m_buckets))
        m_shownDates.append(bucket.date);
    m_shownLocale = AppLanguage::locale().name();
    m_shownZone = m_calendar.timeZone().id();
    m_shownPalette = palette().cacheKey();
    placeOverlay();
}

QStringList UsageActivityCard::axisLabels() const
{
    return m_chart->axisLabels();
}

bool UsageActivityCard::showsNotice() const
{
    return m_metric != QLatin1String("calls") && !m_tokens;
}

bool UsageActivityCard::legendVisible() const
{
    return !showsNotice() && m_chart->legendVisible();
}

int UsageActivityCard::seriesCount() const
{
    return int(m_chart->setCount());
}

QRectF UsageActivityCard::plotArea() const
{
    return m_chart->plotArea();
}

int UsageActivityCard::detailWidth(double plotWidth)
{
    return int(std::lround(std::min(250.0, std::max(180.0, plotWidth - 16))));
}

std::optional<QPointF> UsageActivityCard::barCentre(qsizetype index) const
{
    if (!m_chart->setCount() || index < 0 || index >= m_buckets.size())
        return std::nullopt;
    const QPointF point = m_chart->mapToPosition(QPointF(double(index), 0));
    return QPointF(point.x(), plotArea().center().y());
}

void UsageActivityCard::pointerAt(std::optional<QPointF> point)
{
    std::optional<double> date;
    const QRectF plot = plotArea();
    if (point && m_chart->setCount() && !showsNotice() && plot.contains(*point)) {
        const double x = m_chart->mapToValue(*point).x();
        const double index = std::floor(x + 0.5);
        if (index >= 0 && index < double(m_buckets.size()))
            date = m_buckets[qsizetype(index)].date;
    }
    if (date != m_selection)
        Q_EMIT selectionRequested(date);
}

std::optional<ActivityBucket> UsageActivityCard::selectedBucket() const
{
    if (!m_selection)
        return std::nullopt;
    return selectedBucket(*m_selection);
}

std::optional<ActivityBucket> UsageActivityCard::selectedBucket(double date) const
{
    // The chart selects a bucket by its own date: found without a calendar
    // conversion at each pointer move.
    for (const ActivityBucket &bucket : m_buckets) {
        if (bucket.date == date)
            return bucket;
    }
    const UsageCalendar::Unit unit = UsageGroupings::component(m_grouping);
    const std::optional<double> interval = m_calendar.startOf(unit, date);
    if (!interval)
        return std::nullopt;
    if (m_bucketStarts.size() != m_buckets.size()) {
        m_bucketStarts.clear();
        for (const ActivityBucket &bucket : m_buckets)
            m_bucketStarts.append(m_calendar.startOf(unit, bucket.date));
    }
    for (qsizetype i = 0; i < m_buckets.size(); ++i) {
        if (m_bucketStarts[i] == interval)
            return m_buckets[i];
    }
    return std::nullopt;
}

void UsageActivityCard::setSelection(std::optional<double> date)
{
    m_selection = date;
    placeOverlay();
}

void UsageActivityCard::placeOverlay()
{
    m_overlay->setGeometry(m_chartView->rect());
    m_hover->setGeometry(m_chartView->rect());
    // What the rule and the detail draw again, the plot's picture can show.
    if (m_detail->isVisible())
        m_ownArea += m_detail->geometry();
    const std::optional<ActivityBucket> bucket = showsNotice() ? std::nullopt : selectedBucket();
    if (!bucket) {
        m_ownArea += m_overlay->setRule(std::nullopt, {});
        m_detail->hide();
        return;
    }
    const QRectF plot = plotArea();
    const qsizetype index = m_buckets.indexOf(*bucket);
    const std::optional<QPointF> centre = barCentre(index);
    m_ownArea += m_overlay->setRule(centre ? std::optional<double>(centre->x()) : std::nullopt, plot);
    m_detail->show(*bucket, m_metric, m_number, m_calendar);
    const int width = detailWidth(plot.width());
    const int height = m_detail->wholeHeight();
    const QPointF middle(plot.center().x(), plot.top() + 72);
    // Drawn whole: kept inside the chart whatever its size.
    const int left =
        std::clamp(int(std::lround(middle.x() - width / 2.0)), 0, std::max(0, m_chartView->width() - width));
    const int top =
        std::clamp(int(std::lround(middle.y() - height / 2.0)), 0, std::max(0, m_chartView->height() - height));
    m_detail->setGeometry(left, top, width, height);
    m_ownArea += m_detail->geometry();
    m_detail->QWidget::show();
    m_detail->raise();
}

void UsageActivityCard::prepareSelection()
{
    // The detail's first showing (its texts measured, its box and labels
    // first drawn) would fall on the pointer's first move: done here, in a
    // turn of their own after the chart is first drawn, that move costs what
    // the next ones do.
    m_preparing = false;
    if (!m_chart->setCount() || showsNotice() || m_buckets.isEmpty())
        return;
    const QRectF plot = plotArea();
    if (plot.isEmpty())
        return;
    if (!m_textsPrepared) {
        m_textsPrepared = true;
        m_detail->prepare(m_buckets, m_metric, m_number, m_calendar);
    }
    if (m_prepared || m_detail->isVisible())
        return;
    m_prepared = true;
    m_detail->show(m_buckets.last(), m_metric, m_number, m_calendar);
    m_detail->resize(detailWidth(plot.width()), m_detail->wholeHeight());
    const qreal scale = m_detail->devicePixelRatioF();
    QImage picture(m_detail->size() * scale, QImage::Format_ARGB32_Premultiplied);
    picture.setDevicePixelRatio(scale);
    picture.fill(Qt::transparent);
    m_detail->render(&picture);
    // Shown and hidden before anything is drawn: its layouts are made now.
    m_detail->QWidget::show();
    m_detail->hide();
    m_ownArea += m_detail->geometry();
    selectedBucket(m_buckets.last().date);
}

bool UsageActivityCard::plotPictured() const
{
    const QWidget *viewport = m_chartView->viewport();
    return !m_plotPicture.isNull() && m_staleArea.isEmpty() &&
           m_plotPicture.devicePixelRatio() == viewport->devicePixelRatioF() &&
           m_plotPicture.deviceIndependentSize() == QSizeF(viewport->size());
}

void UsageActivityCard::drawPlotPart(const QRegion &area)
{
    QPainter painter(&m_plotPicture);
    painter.setRenderHints(m_chartView->renderHints());
    // The view's own drawing of its scene, without the rule, the detail and
    // the card beneath: they are drawn over and under it as before. Each
    // rectangle apart: the view clips its drawing to the rectangle it is
    // given, and what lies outside the area is kept as drawn.
    for (const QRect &part : area) {
        painter.setClipRect(part);
        painter.setCompositionMode(QPainter::CompositionMode_Source);
        painter.fillRect(part, Qt::transparent);
        painter.setCompositionMode(QPainter::CompositionMode_SourceOver);
        m_chartView->render(&painter, QRectF(part), part, Qt::IgnoreAspectRatio);
    }
}

bool UsageActivityCard::drawPlotPicture(QPaintEvent *event)
{
    // The view's scene is drawn into the picture, then the picture is shown:
    // a change is drawn once, and the rule and the detail show the plot
    // beneath them from the picture. What the view asks beyond theirs, or
    // where the scene changed, is drawn again; their parts are only copied.
    QWidget *viewport = m_chartView->viewport();
    if (!m_chart->setCount() || showsNotice() || viewport->size().isEmpty()) {
        // Drawn by the view alone meanwhile: the picture would not follow.
        m_plotPicture = QPixmap();
        return false;
    }
    QRegion area = (event->region() - m_ownArea) + (event->region() & m_staleArea);
    const qreal scale = viewport->devicePixelRatioF();
    if (m_plotPicture.isNull() || m_plotPicture.devicePixelRatio() != scale ||
        m_plotPicture.deviceIndependentSize() != QSizeF(viewport->size())) {
        m_plotPicture = QPixmap(viewport->size() * scale);
        m_plotPicture.setDevicePixelRatio(scale);
        // Made with an alpha channel: the card shows through the plot.
        m_plotPicture.fill(Qt::transparent);
        m_staleArea = QRegion();
        area = viewport->rect();
    }
    // Each rectangle costs a pass over the scene's items: a scattered area
    // is drawn as the one rectangle around it.
    if (area.rectCount() > 4)
        area = area.boundingRect();
    m_staleArea -= area;
    if (!area.isEmpty())
        drawPlotPart(area);
    QPainter painter(viewport);
    UsageRegionPaint::eachBand(painter, event->region(), [&](const QRect &part) {
        const QRectF target(part);
        painter.drawPixmap(target, m_plotPicture, QRectF(target.topLeft() * scale, target.size() * scale));
    });
    return true;
}

bool UsageActivityCard::controlsBeside() const
{
    return m_header->beside();
}

bool UsageActivityCard::eventFilter(QObject *watched, QEvent *event)
{
    if (watched == m_chartView && event->type() == QEvent::Resize)
        placeOverlay();
    // Showing or hiding the detail asks the view to lay its scroll bars and
    // viewport out again (their size hints through the style, at the
    // pointer's entering and leaving): it has no scroll bar, and its
    // viewport follows its size, placed at each resize.
    if (watched == m_chartView && event->type() == QEvent::LayoutRequest)
        return true;
    if (watched == m_chartView->viewport() && event->type() == QEvent::Leave)
        pointerAt(std::nullopt);
    if (watched == m_chartView->viewport() && event->type() == QEvent::Paint) {
        auto *paint = static_cast<QPaintEvent *>(event);
        const bool ownOnly = (paint->region() - m_ownArea).isEmpty();
        const bool pictured = drawPlotPicture(paint);
        m_ownArea = QRegion();
        if (!selectionPrepared() && !m_preparing) {
            m_preparing = true;
            QMetaObject::invokeMethod(this, &UsageActivityCard::prepareSelection, Qt::QueuedConnection);
        }
        // Asked for by the rule and the detail alone: nothing of the view's.
        if (pictured && ownOnly)
            return true;
        // Otherwise the view still takes its paint event, with nothing left
        // in it to draw: it clears there the whole-view drawing it holds
        // pending, and until then it lets the scene's next changes go
        // without asking for a drawing.
        if (pictured)
            EmptiedPaint::empty(paint);
    }
    return UsageCardFrame::eventFilter(watched, event);
}
