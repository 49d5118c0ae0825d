#pragma once

#include "Tavrel/usage/ActivityBucket.h"
#include "Tavrel/usage/UsageCalendar.h"

#include <QFont>
#include <QHash>
#include <QPixmap>
#include <QWidget>

#include <functional>
#include <memory>
#include <optional>

class QTextLayout;

// The figures of the chart's selected bucket, floating over the plot. It
// never takes the pointer: hover and clicks reach the chart beneath.
//
// One widget draws the box and its texts: the date, then one row per
// figure, its name on the left and the figure on the right, as a column of
// labels would show them. A label per text cost each pointer move a paint
// of its own, and the opening their styling and repeated measuring.
class UsageBucketDetail : public QWidget {
    Q_OBJECT
public:
    explicit UsageBucketDetail(QWidget *parent = nullptr);
    ~UsageBucketDetail() override;

    // The figures' font, and the date's drawn from it.
    static QFont bodyFont();
    static QFont dateFontOf(const QFont &body);

    void show(const ActivityBucket &bucket, const QString &metric,
              const std::function<QString(std::optional<qint64>)> &number, const UsageCalendar &calendar);
    // Writes ahead the texts that `buckets` would show (their dates and
    // figures formatted), so that showing one of them formats nothing. Each
    // is laid out when first shown: a few texts per move, where laying out a
    // period's texts ahead held the page's opening.
    void prepare(const QList<ActivityBucket> &buckets, const QString &metric,
                 const std::function<QString(std::optional<qint64>)> &number, const UsageCalendar &calendar);
    // "label=value" per row, date first; for tests and accessibility.
    QStringList rows() const;
    // The height that shows every row: its rows are one line each, so it
    // changes with their count and the fonts, not with their texts.
    int wholeHeight() const;
    QSize sizeHint() const override;

    // A text as drawn: where, in which font and how aligned (the date's
    // first, then each row's name and figure).
    struct ShownText {
        QString text;
        QRect area;
        QFont font;
        Qt::Alignment alignment;
    };
    QList<ShownText> shownTexts() const;

protected:
    void paintEvent(QPaintEvent *event) override;
    void changeEvent(QEvent *event) override;
    void resizeEvent(QResizeEvent *event) override;

private:
    // The date, then each row's name and figure.
    static QStringList textsOf(const ActivityBucket &bucket, const QString &metric,
                               const std::function<QString(std::optional<qint64>)> &number,
                               const UsageCalendar &calendar);
    // The texts of `bucket`, those laid out ahead when its figures, the
    // metric and the calendar are still the same.
    QStringList textsFor(const ActivityBucket &bucket, const QString &metric,
                         const std::function<QString(std::optional<qint64>)> &number, const UsageCalendar &calendar);
    QFont dateFont() const;
    // The texts' single-line layouts, once per text and font.
    const QTextLayout &layoutOf(const QString &text, bool date) const;
    // Where each shown text goes at this width; kept until the width, the
    // texts or the fonts change.
    void placeTexts() const;
    const QList<QRect> &areas() const;
    QPixmap background() const;

    // The date, then each row's name and figure.
    QStringList m_texts;
    mutable QList<QRect> m_areas;
    mutable int m_placedWidth = -1;
    // A line's height in the date's font and the rows', known once per font.
    mutable int m_dateFontLine = -1;
    mutable int m_fontLine = -1;
    mutable QHash<QString, std::shared_ptr<QTextLayout>> m_dateLayouts;
    mutable QHash<QString, std::shared_ptr<QTextLayout>> m_rowLayouts;
    // The rounded box, drawn once per size, palette and scale: a pointer
    // move repaints the detail each time and an antialiased path is the
    // dearest part of it.
    mutable QPixmap m_background;
    mutable qint64 m_backgroundPalette = 0;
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
