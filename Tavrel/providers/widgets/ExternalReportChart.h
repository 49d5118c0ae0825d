#pragma once

#include "Tavrel/providers/ExternalUsageReport.h"

#include <QDate>
#include <QList>
#include <QWidget>

#include <functional>
#include <optional>

class BarChart;
class QLabel;

// One provider's organisation usage report for the chosen period: three
// totals, input and output tokens per UTC day, and when the report was read.
class ExternalReportChart : public QWidget {
    Q_OBJECT
public:
    static constexpr int chartHeight = 190;

    struct Day {
        QDate date; // the UTC day
        qint64 input = 0;
        qint64 output = 0;
        bool hasInput = false;
        bool hasOutput = false;
    };

    ExternalReportChart(const ExternalUsageReport &report, int days, QWidget *parent = nullptr,
                        std::function<double()> clock = {});

    // The report's rows inside the period (the last `days` UTC days).
    const QList<ExternalUsageRow> &rows() const { return m_rows; }
    // One entry per UTC day of the period, oldest first.
    const QList<Day> &bars() const { return m_days; }
    // "—", or the plain sum (no grouping), of the values.
    static QString total(const QList<std::optional<qint64>> &values);
    QStringList totals() const;
    QStringList footnotes() const;
    bool legendVisible() const;

private:
    QList<ExternalUsageRow> m_rows;
    QList<Day> m_days;
    QList<QLabel *> m_totals;
    QList<QLabel *> m_footnotes;
    // Made by the charts part, opened with the first report.
    BarChart *m_chart = nullptr;
};
