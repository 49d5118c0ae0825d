/*
 * Builds the complete view of one timeline entry in the constructor: a header, then either an
 * invitation when the entry has no snapshot, or the day's figures with a chart where the size has
 * room. The labels are not updated afterwards; ZefraWidgetWindow creates a new object for the next
 * entry. Member pointers stay null for the parts that were not built, which the text accessors
 * turn into an empty string or 0. A left click released inside the widget opens the statistics.
 */
#include "TavrelWidgets/ZefraActivityContent.h"

#include "TavrelWidgets/FittedLabel.h"
#include "TavrelWidgets/SevenDayChart.h"
#include "TavrelWidgets/WidgetLanguage.h"
#include "TavrelWidgets/WidgetLinks.h"
#include "TavrelWidgets/WidgetStyle.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QLocale>
#include <QMouseEvent>
#include <QVBoxLayout>

namespace {

QWidget *header(QWidget *parent)
{
    auto *row = new QWidget(parent);
    auto *layout = new QHBoxLayout(row);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(WidgetStyle::symbolLabel(QStringLiteral("sparkles"), 18, row));
    layout->addWidget(WidgetStyle::textLabel(QStringLiteral("Tavrel"), QStringLiteral("headline"), false, row));
    layout->addStretch(1);
    layout->addWidget(WidgetStyle::symbolLabel(QStringLiteral("chart.bar"), 16, row));
    return row;
}

} // namespace

// The parameter is moved into m_entry, so the body must read the member; language() and the
// builders below depend on it too.
ZefraActivityContent::ZefraActivityContent(ZefraTimelineEntry entry, WidgetFamily family, QWidget *parent)
    : QWidget(parent), m_entry(std::move(entry)), m_family(family)
{
    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(16, 16, 16, 16);
    layout->setSpacing(12);
    layout->addWidget(header(this));
    // summary() and chartColumn() dereference the snapshot without a check, so they may be called
    // only from the other branches.
    if (!m_entry.snapshot) {
        m_invitation =
            WidgetStyle::textLabel(W(QStringLiteral("Ouvrez Tavrel pour afficher votre activité."), language()),
                                   QStringLiteral("callout"), true, this);
        m_invitation->setWordWrap(true);
        layout->addWidget(m_invitation);
    } else if (m_family == WidgetFamily::medium) {
        auto *row = new QHBoxLayout;
        row->setSpacing(16);
        // The token line fits beside the chart before it has to shrink.
        QWidget *figures = summary();
        figures->setMinimumWidth(160);
        row->addWidget(figures, 0, Qt::AlignVCenter);
        // The chart takes all the width left over. In a 364-pixel window the margins leave 332,
        // the spacing 316, and figures at their minimum of 160 leave 156 for the chart.
        row->addWidget(chartColumn(), 1, Qt::AlignVCenter);
        layout->addLayout(row);
    } else {
        layout->addWidget(summary());
        // The small size has the figures alone; the large one puts the chart below them at full
        // width.
        if (m_family == WidgetFamily::large)
            layout->addWidget(chartColumn());
    }
    layout->addStretch(1);
    setCursor(Qt::PointingHandCursor);
}

QString ZefraActivityContent::language() const
{
    return WidgetLanguage::of(m_entry);
}

QWidget *ZefraActivityContent::summary()
{
    // The day comes from the entry's date, so the entry dated next midnight shows the new day even
    // with an unchanged snapshot.
    const ZefraWidgetDay today = m_entry.snapshot->today(m_entry.date);
    // Figures follow the system's number format (the default locale), whatever
    // the widget language.
    const QLocale locale;
    auto *box = new QWidget(this);
    auto *layout = new QVBoxLayout(box);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(5);
    layout->addWidget(
        WidgetStyle::textLabel(W(QStringLiteral("Aujourd’hui"), language()), QStringLiteral("caption"), true, box));

    auto *figure = new QHBoxLayout;
    figure->setSpacing(6);
    m_calls = WidgetStyle::textLabel(locale.toString(today.calls), QString(), false, box);
    QFont big = m_calls->font();
    // The size is set in pixels, not points: callsPixelSize() reads it back, and QFont reports -1
    // for a font sized in points.
    big.setPixelSize(m_family == WidgetFamily::medium ? 30 : 34);
    big.setWeight(QFont::DemiBold);
    m_calls->setFont(big);
    // Baseline alignment makes the large number and the small word beside it stand on one line of
    // text.
    figure->addWidget(m_calls, 0, Qt::AlignBaseline);
    figure->addWidget(
        WidgetStyle::textLabel(W(QStringLiteral("appels"), language()), QStringLiteral("caption"), true, box), 0,
        Qt::AlignBaseline);
    figure->addStretch(1);
    layout->addLayout(figure);

    // A missing token count shows a dash, whereas a reported count of zero shows as 0.
    const QString tokens = today.tokens ? locale.toString(*today.tokens) : QStringLiteral("—");
    m_tokens = new FittedLabel(tokens + QLatin1Char(' ') + W(QStringLiteral("tokens rapportés"), language()),
                               WidgetStyle::font(QStringLiteral("caption")), box);
    // This label is not made by textLabel(), so it gets the dimmed colour by hand.
    QPalette palette = m_tokens->palette();
    palette.setColor(QPalette::WindowText, WidgetStyle::secondary(this));
    m_tokens->setPalette(palette);
    layout->addWidget(m_tokens);
    return box;
}

QWidget *ZefraActivityContent::chartColumn()
{
    QList<qint64> calls;
    // Only the counts reach the chart, in the order in which recentDays() gives them.
    for (const ZefraWidgetDay &day : m_entry.snapshot->recentDays(m_entry.date))
        calls.append(day.calls);
    auto *box = new QWidget(this);
    auto *layout = new QVBoxLayout(box);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(5);
    m_chart = new SevenDayChart(calls, m_family == WidgetFamily::large ? 140 : 50, box);
    // Table keys are case-sensitive: this "Appels" and the "appels" beside the figure are two
    // separate entries to translate.
    m_chart->setAccessibleName(W(QStringLiteral("Appels"), language()));
    layout->addWidget(m_chart);
    layout->addWidget(
        WidgetStyle::textLabel(W(QStringLiteral("7 jours"), language()), QStringLiteral("caption2"), true, box));
    return box;
}

QString ZefraActivityContent::callsText() const
{
    return m_calls ? m_calls->text() : QString();
}

QString ZefraActivityContent::tokensText() const
{
    return m_tokens ? m_tokens->fullText() : QString();
}

int ZefraActivityContent::callsPixelSize() const
{
    return m_calls ? m_calls->font().pixelSize() : 0;
}

void ZefraActivityContent::mousePressEvent(QMouseEvent *event)
{
    // An accepted press makes Qt send the matching release here too. QWidget's default ignores the
    // press, which would then go up to the window.
    event->accept();
}

void ZefraActivityContent::mouseReleaseEvent(QMouseEvent *event)
{
    // The release arrives even when the pointer has left the widget, so dragging out before
    // letting go cancels the click.
    if (event->button() == Qt::LeftButton && rect().contains(event->position().toPoint()))
        WidgetLinks::open(ZefraWidgetRoute::statistics, this);
}
