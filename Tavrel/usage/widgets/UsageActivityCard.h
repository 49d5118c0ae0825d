#pragma once

#include "Tavrel/usage/ActivityBucket.h"
#include "Tavrel/usage/UsageCalendar.h"
#include "Tavrel/usage/UsageGrouping.h"
#include "Tavrel/usage/widgets/UsageCardFrame.h"

#include <QList>
#include <QPixmap>
#include <QPointF>
#include <QRegion>

#include <functional>
#include <optional>

class BarChart;
class QAbstractButton;
class QComboBox;
class QGraphicsView;
class QLabel;
class QPaintEvent;
class QStackedWidget;
class UsageBucketDetail;
class UsageCardHeader;
class UsageChartOverlay;
class TavrelChartHoverView;

// The dashboard's activity card: calls or reported tokens per day, week or
// month, with the bucket under the pointer marked and detailed. It shows
// what it is given and reports what the user asks for; the dashboard view
// holds the state.
class UsageActivityCard : public UsageCardFrame {
    Q_OBJECT
public:
    static constexpr int chartHeight = 230;
    static constexpr int noticeHeight = 220;

    explicit UsageActivityCard(QWidget *parent = nullptr);
    ~UsageActivityCard() override;

    // The buckets and how to draw them; `tokens` is the period's reported
    // total (absent: the tokens notice replaces the chart).
    void setData(const QList<ActivityBucket> &buckets, const QString &metric, UsageGrouping grouping,
                 std::optional<qint64> tokens, const UsageCalendar &calendar);
    // The date under the pointer, as the view holds it.
    void setSelection(std::optional<double> date);
    void setNumberFormat(std::function<QString(std::optional<qint64>)> number);

    // The bucket whose calendar interval holds the selected date.
    std::optional<ActivityBucket> selectedBucket() const;
    // The pointer at `point` (chart view coordinates) or gone: selects the
    // bucket under it inside the plot, nothing elsewhere.
    void pointerAt(std::optional<QPointF> point);
    QRectF plotArea() const;
    // The detail box's width over a plot: 16 points narrower, within 180…250.
    static int detailWidth(double plotWidth);
    // Where a bucket's bar stands, in chart view coordinates.
    std::optional<QPointF> barCentre(qsizetype index) const;
    // The dates under the chart, as shown.
    QStringList axisLabels() const;
    bool showsNotice() const;
    bool controlsBeside() const;
    bool legendVisible() const;
    int seriesCount() const;
    UsageBucketDetail *detail() const { return m_detail; }
    // Whether the detail was made ready, once the chart was first drawn,
    // for the pointer's first move, with the texts of the buckets shown.
    bool selectionPrepared() const { return m_prepared && m_textsPrepared; }
    // Whether the plot is kept as a picture, drawn in its place while the
    // pointer moves the rule and the detail over it; the view draws its
    // changes into it, and until then it is not.
    bool plotPictured() const;
    QGraphicsView *chartView() const { return m_chartView; }
    const BarChart *chart() const { return m_chart; }

Q_SIGNALS:
    void selectionRequested(std::optional<double> date);
    void metricRequested(const QString &metric);
    void groupingRequested(UsageGrouping grouping);

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    void rebuildChart();
    bool updateBars();
    // The bars' heights per set for the metric shown, and the highest stack.
    QList<QList<double>> heights(double *highest) const;
    void placeOverlay();
    void prepareSelection();
    void drawPlotPart(const QRegion &area);
    bool drawPlotPicture(QPaintEvent *event);
    std::optional<ActivityBucket> selectedBucket(double date) const;

    QList<ActivityBucket> m_buckets;
    QString m_metric = QStringLiteral("tokens");
    UsageGrouping m_grouping = UsageGrouping::day;
    std::optional<qint64> m_tokens;
    UsageCalendar m_calendar;
    std::optional<double> m_selection;
    std::function<QString(std::optional<qint64>)> m_number;
    // Each bucket's interval start, found once per data: the selected bucket
    // is looked up at every pointer move.
    mutable QList<std::optional<double>> m_bucketStarts;

    UsageCardHeader *m_header = nullptr;
    QLabel *m_title = nullptr;
    QWidget *m_controls = nullptr;
    QAbstractButton *m_tokensButton = nullptr;
    QAbstractButton *m_callsButton = nullptr;
    QComboBox *m_groupingPicker = nullptr;
    QStackedWidget *m_body = nullptr;
    QWidget *m_notice = nullptr;
    // Made by the charts part, opened with the first card.
    BarChart *m_chart = nullptr;
    QGraphicsView *m_chartView = nullptr;
    UsageChartOverlay *m_overlay = nullptr;
    TavrelChartHoverView *m_hover = nullptr;
    UsageBucketDetail *m_detail = nullptr;
    // What the chart was built for, beside the bars' heights.
    QString m_shownMetric;
    UsageGrouping m_shownGrouping = UsageGrouping::day;
    QList<double> m_shownDates;
    QString m_shownLocale;
    QByteArray m_shownZone;
    qint64 m_shownPalette = 0;
    bool m_prepared = false;
    // The detail holds the texts of these buckets: new figures are written
    // again while idle, or the next moves would format them.
    bool m_textsPrepared = false;
    bool m_preparing = false;
    // The plot as last drawn, kept at the view's size and scale: a pointer
    // move then draws the rule and the detail over it, not the bars, axes
    // and texts under them.
    QPixmap m_plotPicture;
    // Where the scene changed since the picture was drawn there.
    QRegion m_staleArea;
    // What the rule and the detail made to be drawn again since the chart's
    // last drawing.
    QRegion m_ownArea;
};
