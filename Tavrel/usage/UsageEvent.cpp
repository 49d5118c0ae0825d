/*
 * Adds up an event's tokens and turns events into JSON objects and back. The reader and the writer
 * share one set of keys, so a key changed in one must change in the other. The writer always puts
 * in the five keys the reader requires and leaves out the optional ones that hold no value, which
 * the reader takes as absent again.
 */
#include "Tavrel/usage/UsageEvent.h"

#include "Tavrel/library/RecordUuid.h"
#include "Tavrel/usage/SaturatingCount.h"
#include "Tavrel/usage/SnapshotJson.h"

#include <cmath>

UsageEvent::UsageEvent(QString engine, QString model, std::optional<qint64> input, std::optional<qint64> output,
                       std::optional<qint64> cached, std::optional<double> seconds, bool successful, QUuid id,
                       double date)
    : id(id), date(date), engine(std::move(engine)), model(std::move(model)), input(input), output(output),
      cached(cached), seconds(seconds), successful(successful)
{}

std::optional<qint64> UsageEvent::tokens() const
{
    // Tests presence, not value: an input of 0 with an output of 5 gives 5, while a missing input
    // gives no total.
    if (!input || !output)
        return std::nullopt;
    return SaturatingCount::checkedAdd(*input, *output);
}

UsageEvent UsageEvent::fromJson(const QJsonObject &object)
{
    using namespace SnapshotJson;
    // Filled field by field in a local, so a throw part way hands the caller no half-read event.
    UsageEvent event;
    // Text that is present but does not parse as a UUID fails under the same key.
    const std::optional<QUuid> id = RecordJson::parseUuid(requireString(object, QLatin1StringView("id")));
    if (!id)
        throw DecodingError(QStringLiteral("id"));
    event.id = *id;
    event.date = requireNumber(object, QLatin1StringView("date"));
    event.engine = requireString(object, QLatin1StringView("engine"));
    event.model = requireString(object, QLatin1StringView("model"));
    event.input = optionalInteger(object, QLatin1StringView("input"));
    event.output = optionalInteger(object, QLatin1StringView("output"));
    event.cached = optionalInteger(object, QLatin1StringView("cached"));
    event.seconds = optionalNumber(object, QLatin1StringView("seconds"));
    event.successful = requireBool(object, QLatin1StringView("successful"));
    return event;
}

QJsonObject UsageEvent::toJson() const
{
    QJsonObject object{{QStringLiteral("id"), RecordJson::uuidText(id)},
                       {QStringLiteral("date"), date},
                       {QStringLiteral("engine"), engine},
                       {QStringLiteral("model"), model},
                       {QStringLiteral("successful"), successful}};
    // A count of 0 is written too, which keeps it distinct from an unknown one.
    if (input)
        object.insert(QStringLiteral("input"), *input);
    if (output)
        object.insert(QStringLiteral("output"), *output);
    if (cached)
        object.insert(QStringLiteral("cached"), *cached);
    // JSON has no form for infinity or NaN: such a duration is not known.
    if (seconds && std::isfinite(*seconds))
        object.insert(QStringLiteral("seconds"), *seconds);
    return object;
}
