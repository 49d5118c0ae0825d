#pragma once

#include "Tavrel/usage/ActivityBucket.h"
#include "Tavrel/usage/UsageCalendar.h"

#include <QHash>
#include <QPixmap>
#include <QWidget>

#include <functional>
#include <optional>

class QGridLayout;
class QLabel;
class UsageDetailText;

// The figures of the chart's selected bucket, floating over the plot. It
// never takes the pointer: hover and clicks reach the chart beneath.
class UsageBucketDetail : public QWidget {
    Q_OBJECT
public:
    explicit UsageBucketDetail(QWidget *parent = nullptr);

    void show(const ActivityBucket &bucket, const QString &metric,
              const std::function<QString(std::optional<qint64>)> &number, const UsageCalendar &calendar);
    // Lays out ahead the texts that `buckets` would show, so that showing
    // one of them only draws.
    void prepare(const QList<ActivityBucket> &buckets, const QString &metric,
                 const std::function<QString(std::optional<qint64>)> &number, const UsageCalendar &calendar);
    // "label=value" per row, date first; for tests and accessibility.
    QStringList rows() const;
    // The height that shows every row: its rows are one line each, so it
    // changes with their count and the fonts, not with their texts.
    int wholeHeight() const;

protected:
    void paintEvent(QPaintEvent *event) override;
    void changeEvent(QEvent *event) override;
    void resizeEvent(QResizeEvent *event) override;

private:
    static UsageDetailText *text();
    // The date, then each row's name and figure.
    static QStringList textsOf(const ActivityBucket &bucket, const QString &metric,
                               const std::function<QString(std::optional<qint64>)> &number,
                               const UsageCalendar &calendar);
    QPixmap background() const;
    void fitRows();
    // The texts of `bucket`, those laid out ahead when its figures, the
    // metric and the calendar are still the same.
    QStringList textsFor(const ActivityBucket &bucket, const QString &metric,
                         const std::function<QString(std::optional<qint64>)> &number, const UsageCalendar &calendar);

    QLabel *m_date;
    QGridLayout *m_grid;
    // One label and one value per row, made once: labels made while the
    // detail is on screen would show only after the event loop turns, and
    // the size read meanwhile would leave them out.
    QList<std::pair<QLabel *, QLabel *>> m_rows;
    // The rounded box, drawn once per size, palette and scale: a pointer
    // move repaints the detail each time and an antialiased path is the
    // dearest part of it.
    mutable QPixmap m_background;
    mutable qint64 m_backgroundPalette = 0;
    int m_shownRows = 0;
    mutable QHash<int, int> m_heights;
    // The labels have fixed sizes, set for these row names at this width:
    // a new figure then changes one label's text, not the layout.
    QStringList m_names;
    int m_fittedWidth = -1;
    // The texts laid out ahead, by bucket start: a move then neither formats
    // dates and figures nor looks up names, the most of its own time.
    struct Prepared {
        ActivityBucket bucket;
        QStringList texts;
    };
    QHash<double, Prepared> m_prepared;
    QString m_preparedMetric;
    QTimeZone m_preparedZone;
    Qt::DayOfWeek m_preparedWeekday = Qt::Monday;
};
