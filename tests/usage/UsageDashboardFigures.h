#pragma once

#include "Tavrel/platform/BarChart.h"
#include "Tavrel/usage/UsageEvent.h"
#include "Tavrel/usage/UsageJournal.h"
#include "Tavrel/usage/widgets/UsageActivityCard.h"
#include "Tavrel/usage/widgets/UsageBucketDetail.h"
#include "Tavrel/usage/widgets/UsageDashboardView.h"
#include "Tavrel/usage/widgets/UsageModelCard.h"
#include "Tavrel/usage/widgets/UsageSummaryTiles.h"

#include <QComboBox>
#include <QDebug>
#include <QLabel>
#include <QTest>
#include <QUuid>

#include <functional>
#include <optional>

// What the statistics page tests read off a dashboard, and the calls they
// give it.

inline UsageEvent call(double date, QString engine = QStringLiteral("gpt"), QString model = QStringLiteral("gpt-5"),
                       std::optional<qint64> input = std::nullopt, std::optional<qint64> output = std::nullopt,
                       std::optional<double> seconds = std::nullopt, bool successful = true)
{
    return UsageEvent(std::move(engine), std::move(model), input, output, std::nullopt, seconds, successful,
                      QUuid::createUuid(), date);
}

inline QStringList pickerItems(const UsageDashboardView &view, const char *name)
{
    QStringList items;
    auto *picker = view.findChild<QComboBox *>(QString::fromLatin1(name));
    for (int i = 0; i < picker->count(); ++i)
        items << picker->itemText(i);
    return items;
}

inline QString labelText(const QWidget &parent, const char *name)
{
    const auto *label = parent.findChild<QLabel *>(QString::fromLatin1(name));
    return label ? label->text() : QString();
}

// Everything the page writes: tiles, services, model rows, notes, and the
// detail of each bar of the chart.
inline QStringList figures(UsageDashboardView &view)
{
    QStringList all = view.tiles()->values();
    all += pickerItems(view, "servicePicker");
    for (const QLabel *label : view.modelCard()->findChildren<QLabel *>()) {
        if (label->isVisibleTo(view.modelCard()))
            all << label->text();
    }
    for (const char *line : {"completeLine", "failuresLine", "previousLine", "errorLine"})
        all << labelText(view, line);
    UsageActivityCard *card = view.activityCard();
    // The bars as drawn, and the scale beside them.
    for (const BarChart::Set &set : card->chart()->sets()) {
        QStringList values;
        for (const double value : set.values)
            values << QString::number(value);
        all << set.name + QLatin1Char(':') + values.join(QLatin1Char(','));
    }
    const QList<double> scale = card->chart()->scale();
    if (!scale.isEmpty())
        all << QStringLiteral("scale %1-%2/%3").arg(scale.first()).arg(scale.last()).arg(scale.size());
    for (qsizetype bar = 0; card->barCentre(bar); ++bar) {
        card->pointerAt(card->barCentre(bar));
        all += card->detail()->rows();
    }
    card->pointerAt(std::nullopt);
    return all;
}

// Whether `shown` writes what a page given every event of `journal` at
// once writes with the same choices; `prepare` readies that page first,
// `what` names the comparison when it fails.
inline bool showsWhatAFreshPageShows(UsageDashboardView &shown, const UsageJournal &journal, const QString &what = {},
                                     const std::function<void(UsageDashboardView &)> &prepare = {})
{
    UsageDashboardView fresh(journal.events(), journal.error());
    if (prepare)
        prepare(fresh);
    fresh.setPeriod(shown.period());
    fresh.setProvider(shown.provider());
    fresh.setMetric(shown.metric());
    fresh.resize(900, 1200);
    // Only read, never looked at: drawing it was most of its cost.
    fresh.setUpdatesEnabled(false);
    fresh.show();
    if (!QTest::qWaitForWindowExposed(&fresh, TAVREL_TEST_WAIT_MS))
        return false;
    const QStringList expected = figures(fresh);
    const QStringList actual = figures(shown);
    if (actual != expected)
        qWarning() << what << actual << expected;
    return actual == expected;
}
