/*
 * Draws the events from a generator with a fixed seed, which is what makes them repeat.
 */
#include "bench/support/UsageBenchYear.h"

#include "Tavrel/library/RecordDate.h"

#include <QRandomGenerator>
#include <QStringList>

namespace UsageBenchYear {

QList<UsageEvent> events()
{
    QRandomGenerator random(11);
    const QStringList engines{"gpt", "claude", "gemini", "apple", "deepseek", "codex"};
    const QStringList models{"gpt-5.6-sol", "claude-sonnet-5-5", "gemini-3.8-flash",
                             "Apple",       "deepseek-flash",    "gpt-6-luna"};
    // Read once, so that all events are dated back from the same moment.
    const double now = RecordDate::now();
    QList<UsageEvent> events;
    events.reserve(70'000);
    for (int i = 0; i < 70'000; ++i) {
        // One index serves both lists, which must stay in step: 1 pairs the second engine with the
        // second model.
        const int e = int(random.bounded(6));
        events << UsageEvent(engines[e], models[e], std::optional<qint64>(random.bounded(4000)),
                             std::optional<qint64>(random.bounded(1500)), std::nullopt, random.bounded(8.0), true,
                             QUuid::createUuid(), now - random.bounded(365.0 * 86400));
    }
    return events;
}

} // namespace UsageBenchYear
