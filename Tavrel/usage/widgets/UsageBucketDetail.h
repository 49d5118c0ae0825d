#pragma once

#include "Tavrel/usage/ActivityBucket.h"
#include "Tavrel/usage/UsageCalendar.h"

#include <QWidget>

#include <functional>
#include <optional>

class QGridLayout;
class QLabel;

// The figures of the chart's selected bucket, floating over the plot. It
// never takes the pointer: hover and clicks reach the chart beneath.
class UsageBucketDetail : public QWidget {
    Q_OBJECT
public:
    explicit UsageBucketDetail(QWidget *parent = nullptr);

    void show(const ActivityBucket &bucket, const QString &metric,
              const std::function<QString(std::optional<qint64>)> &number, const UsageCalendar &calendar);
    // "label=value" per row, date first; for tests and accessibility.
    QStringList rows() const;

protected:
    void paintEvent(QPaintEvent *event) override;

private:
    QLabel *m_date;
    QGridLayout *m_grid;
    // One label and one value per row, made once: labels made while the
    // detail is on screen would show only after the event loop turns, and
    // the size read meanwhile would leave them out.
    QList<std::pair<QLabel *, QLabel *>> m_rows;
};
