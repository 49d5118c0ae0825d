/*
 * Turns one usage report into three totals, a chart with one place per UTC day, and footnotes. The
 * constructor does all of it once: it keeps the rows of the period, adds them up in one Day per
 * date, then builds labels and chart from these lists. Nothing is updated afterwards, so a new
 * report or period needs a new object. The other methods only read back what the constructor left.
 */
#include "Tavrel/providers/widgets/ExternalReportChart.h"

#include "Tavrel/engines/widgets/WindowText.h"
#include "Tavrel/platform/AppLanguage.h"
#include "Tavrel/platform/Localization.h"
#include "Tavrel/library/RecordDate.h"
#include "Tavrel/platform/widgets/BarCharts.h"
#include "Tavrel/providers/ExternalUsageAPI.h"

#include <QGraphicsView>
#include <QHBoxLayout>
#include <QLabel>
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
    // Taken from the caption's own size, so it follows that style: 10 points become 9.2.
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
    // The clock lets a caller fix the present moment, and with it the period; an empty function
    // falls back to the real time.
    const double now = clock ? clock() : RecordDate::now();
    const double start = ExternalUsageAPI::start(days, now);
    for (const ExternalUsageRow &row : report.rows) {
        if (row.date >= start)
            m_rows.append(row);
    }
    // Report days are UTC days: each bar stands on its row's UTC date,
    // whatever the computer's time zone.
    const QDate first = utcDay(start);
    // All days are made first, also those without a row, so that a day's distance from the first
    // is its index. For 7 days from 1 March the list runs to 7 March, and a row of 4 March lands
    // at index 3.
    for (int i = 0; i < days; ++i)
        m_days.append(Day{first.addDays(i)});
    for (const ExternalUsageRow &row : std::as_const(m_rows)) {
        const qint64 index = first.daysTo(utcDay(row.date));
        // The filter above sets no upper limit, so a row dated after the last day can get here; it
        // must not index past the list.
        if (index < 0 || index >= m_days.size())
            continue;
        Day &day = m_days[index];
        if (row.input) {
            // Several rows may share a day: 100 and 50 make 150. If sum gives no result, the
            // subtotal reached so far is kept.
            day.input = ExternalUsageAPI::sum({day.input, row.input}).value_or(day.input);
            // Tells a day whose rows gave 0 from a day without any value, as both hold 0 in the
            // number itself.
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
    // Takes a pointer to a member, so one closure serves all three columns. Missing values stay
    // empty optionals and are not turned into 0 before total() sees them.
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

    BarChart::Content content;
    QList<double> input;
    QList<double> output;
    for (const Day &day : std::as_const(m_days)) {
        input.append(double(day.input));
        output.append(double(day.output));
        // The scale must hold both sets of a day together: 300 in and 200 out need 500, not 300.
        content.highest = std::max(content.highest, double(day.input) + double(day.output));
    }
    content.sets = {{L("Entrants"), QBrush(QColor(0x00, 0x7A, 0xFF)), input},
                    {L("Sortants"), QBrush(QColor(0x30, 0xB0, 0xC7)), output}};
    content.categories = m_days.size();
    // The closure reads m_days through this each time it is called, so the list must keep its size
    // while the chart is in use.
    content.label = [this](qsizetype i) {
        return AppLanguage::locale().toString(m_days[i].date, QStringLiteral("d MMM"));
    };
    content.ticks = 4;
    content.labelColor = palette().color(QPalette::PlaceholderText);
    content.legendColor = palette().color(QPalette::WindowText);
    m_chart = BarCharts::make({QStringLiteral("reportChart"), chartHeight}, this);
    m_chart->show(content);
    QGraphicsView *view = m_chart->view();
    column->addWidget(view);

    // The note is added below the chart, which is still drawn, with every day at zero.
    if (m_rows.isEmpty()) {
        QLabel *empty = WindowText::note(L("Aucune utilisation pour cette période"));
        empty->setObjectName(QStringLiteral("noUsage"));
        column->addWidget(empty);
    }
    const QLocale locale = AppLanguage::locale();
    const auto utcText = [&locale](double date) { return locale.toString(utcDay(date), QStringLiteral("d MMM yyyy")); };
    // Local time, unlike the report's days: with a computer at UTC+1, a check at 23:30 UTC on 4
    // March reads 00:30 on 5 March.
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
    // An empty list means no rows at all and gets the dash, as does a sum without a result; a real
    // sum of zero shows "0".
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
    return m_chart->legendVisible();
}
