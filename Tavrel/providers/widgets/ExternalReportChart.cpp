#include "Tavrel/providers/widgets/ExternalReportChart.h"

#include "Tavrel/engines/widgets/WindowText.h"
#include "Tavrel/platform/AppLanguage.h"
#include "Tavrel/platform/Localization.h"
#include "Tavrel/library/RecordDate.h"
#include "Tavrel/providers/ExternalUsageAPI.h"

#include <QBarSet>
#include <QCategoryAxis>
#include <QChart>
#include <QChartView>
#include <QGraphicsLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLegend>
#include <QStackedBarSeries>
#include <QValueAxis>
#include <QVBoxLayout>

#include <cmath>

namespace {

QDate utcDay(double date)
{
    return RecordDate::toDateTime(date).toUTC().date();
}

QLabel *reportFootnote(const QString &text)
{
    QLabel *label = WindowText::label(text, WindowText::Style::caption);
    QFont smaller = label->font();
    smaller.setPointSizeF(smaller.pointSizeF() * 0.92);
    label->setFont(smaller);
    WindowText::secondary(label);
    label->setWordWrap(true);
    return label;
}

} // namespace

ExternalReportChart::ExternalReportChart(const ExternalUsageReport &report, int days, QWidget *parent,
                                         std::function<double()> clock)
    : QWidget(parent)
{
    setObjectName(QStringLiteral("externalReportChart"));
    const double now = clock ? clock() : RecordDate::now();
    const double start = ExternalUsageAPI::start(days, now);
    for (const ExternalUsageRow &row : report.rows) {
        if (row.date >= start)
            m_rows.append(row);
    }
    // Report days are UTC days: each bar stands on its row's UTC date,
    // whatever the computer's time zone.
    const QDate first = utcDay(start);
    for (int i = 0; i < days; ++i)
        m_days.append(Day{first.addDays(i)});
    for (const ExternalUsageRow &row : std::as_const(m_rows)) {
        const qint64 index = first.daysTo(utcDay(row.date));
        if (index < 0 || index >= m_days.size())
            continue;
        Day &day = m_days[index];
        if (row.input) {
            day.input = ExternalUsageAPI::sum({day.input, row.input}).value_or(day.input);
            day.hasInput = true;
        }
        if (row.output) {
            day.output = ExternalUsageAPI::sum({day.output, row.output}).value_or(day.output);
            day.hasOutput = true;
        }
    }

    auto *column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(12);
    auto *totals = new QHBoxLayout;
    totals->setSpacing(24);
    const auto values = [this](auto field) {
        QList<std::optional<qint64>> list;
        for (const ExternalUsageRow &row : std::as_const(m_rows))
            list.append(row.*field);
        return list;
    };
    const QList<QPair<QString, QList<std::optional<qint64>>>> blocks{
        {L("Tokens entrants"), values(&ExternalUsageRow::input)},
        {L("Tokens sortants"), values(&ExternalUsageRow::output)},
        {L("Appels aux modèles"), values(&ExternalUsageRow::requests)}};
    for (const auto &[title, list] : blocks) {
        auto *block = new QVBoxLayout;
        block->setSpacing(5);
        QLabel *caption = WindowText::label(title, WindowText::Style::caption);
        WindowText::secondary(caption);
        block->addWidget(caption);
        QLabel *value = WindowText::label(total(list), WindowText::Style::title3);
        value->setObjectName(QStringLiteral("reportTotal"));
        block->addWidget(value);
        m_totals.append(value);
        totals->addLayout(block);
    }
    totals->addStretch();
    column->addLayout(totals);

    m_chart = new QChart;
    m_chart->setBackgroundVisible(false);
    m_chart->setMargins(QMargins(0, 0, 0, 0));
    m_chart->layout()->setContentsMargins(0, 0, 0, 0);
    auto *series = new QStackedBarSeries;
    auto *input = new QBarSet(L("Entrants"));
    auto *output = new QBarSet(L("Sortants"));
    input->setColor(QColor(0x00, 0x7A, 0xFF));
    output->setColor(QColor(0x30, 0xB0, 0xC7));
    input->setPen(Qt::NoPen);
    output->setPen(Qt::NoPen);
    double highest = 0;
    for (const Day &day : std::as_const(m_days)) {
        input->append(double(day.input));
        output->append(double(day.output));
        highest = std::max(highest, double(day.input) + double(day.output));
    }
    series->append(input);
    series->append(output);
    m_chart->addSeries(series);
    auto *x = new QCategoryAxis;
    x->setLabelsPosition(QCategoryAxis::AxisLabelsPositionOnValue);
    const qsizetype step = std::max<qsizetype>(1, (m_days.size() + 4) / 5);
    for (qsizetype i = 0; i < m_days.size(); i += step)
        x->append(AppLanguage::locale().toString(m_days[i].date, QStringLiteral("d MMM")), double(i));
    x->setRange(-0.5, double(m_days.size()) - 0.5);
    x->setGridLineVisible(false);
    x->setLabelsColor(palette().color(QPalette::PlaceholderText));
    auto *y = new QValueAxis;
    y->setRange(0, highest > 0 ? highest : 1);
    y->setTickCount(4);
    y->applyNiceNumbers();
    y->setLabelFormat(QStringLiteral("%.0f"));
    y->setLabelsColor(palette().color(QPalette::PlaceholderText));
    m_chart->addAxis(x, Qt::AlignBottom);
    m_chart->addAxis(y, Qt::AlignLeft);
    series->attachAxis(x);
    series->attachAxis(y);
    m_chart->legend()->setAlignment(Qt::AlignBottom);
    m_chart->legend()->setLabelColor(palette().color(QPalette::WindowText));
    auto *view = new QChartView(m_chart);
    view->setObjectName(QStringLiteral("reportChart"));
    view->setRenderHint(QPainter::Antialiasing);
    view->setFixedHeight(chartHeight);
    view->setFrameShape(QFrame::NoFrame);
    view->setStyleSheet(QStringLiteral("QChartView#reportChart { background: transparent; }"));
    column->addWidget(view);

    if (m_rows.isEmpty()) {
        QLabel *empty = WindowText::note(L("Aucune utilisation pour cette période"));
        empty->setObjectName(QStringLiteral("noUsage"));
        column->addWidget(empty);
    }
    const QLocale locale = AppLanguage::locale();
    const auto utcText = [&locale](double date) { return locale.toString(utcDay(date), QStringLiteral("d MMM yyyy")); };
    const QDateTime fetched = RecordDate::toDateTime(report.fetchedAt).toLocalTime();
    for (const QString &text :
         {L("Jours en UTC."), L("Période du rapport : %@ – %@", utcText(report.start), utcText(report.end)),
          L("Dernière vérification : %@", locale.toString(fetched.date(), QStringLiteral("d MMM yyyy")) +
                                              QLatin1Char(' ') +
                                              locale.toString(fetched.time(), QLocale::ShortFormat))}) {
        QLabel *label = reportFootnote(text);
        m_footnotes.append(label);
        column->addWidget(label);
    }
}

QString ExternalReportChart::total(const QList<std::optional<qint64>> &values)
{
    if (values.isEmpty())
        return QStringLiteral("—");
    const std::optional<qint64> sum = ExternalUsageAPI::sum(values);
    return sum ? QString::number(*sum) : QStringLiteral("—");
}

QStringList ExternalReportChart::totals() const
{
    QStringList result;
    for (const QLabel *label : m_totals)
        result << label->text();
    return result;
}

QStringList ExternalReportChart::footnotes() const
{
    QStringList result;
    for (const QLabel *label : m_footnotes)
        result << label->text();
    return result;
}

bool ExternalReportChart::legendVisible() const
{
    return m_chart->legend()->isVisible();
}
