/*
 * Reads typed values out of a JSON object and throws on what does not fit. The required readers go
 * through present(), which refuses a missing or null key before the type is looked at. The
 * optional ones turn both cases into an absent value, yet still throw on a wrong type. Both
 * integer readers leave it to integer() to decide what a whole number is.
 */
#include "Tavrel/usage/SnapshotJson.h"

#include <cmath>

namespace {

QJsonValue present(const QJsonObject &object, QLatin1StringView key)
{
    const QJsonValue value = object.value(key);
    if (value.isUndefined() || value.isNull())
        throw DecodingError(key);
    return value;
}

} // namespace

namespace SnapshotJson {

std::optional<qint64> integer(const QJsonValue &value)
{
    if (!value.isDouble())
        return std::nullopt;
    // toInteger() gives its default for fractions and for whole values out
    // of range; two different defaults tell that apart from a stored value.
    const qint64 a = value.toInteger(0);
    // 2.5 gives 0 and then 1, so it is refused; 7 gives 7 twice, and a stored 0 gives 0 twice and
    // stays valid.
    const qint64 b = value.toInteger(1);
    if (a != b)
        return std::nullopt;
    return a;
}

QString requireString(const QJsonObject &object, QLatin1StringView key)
{
    const QJsonValue value = present(object, key);
    if (!value.isString())
        throw DecodingError(key);
    return value.toString();
}

double requireNumber(const QJsonObject &object, QLatin1StringView key)
{
    const QJsonValue value = present(object, key);
    if (!value.isDouble() || !std::isfinite(value.toDouble()))
        throw DecodingError(key);
    return value.toDouble();
}

qint64 requireInteger(const QJsonObject &object, QLatin1StringView key)
{
    const std::optional<qint64> value = integer(present(object, key));
    if (!value)
        throw DecodingError(key);
    return *value;
}

bool requireBool(const QJsonObject &object, QLatin1StringView key)
{
    const QJsonValue value = present(object, key);
    // Nothing is converted: toBool() alone would quietly turn 1 or "true" into false.
    if (!value.isBool())
        throw DecodingError(key);
    return value.toBool();
}

std::optional<qint64> optionalInteger(const QJsonObject &object, QLatin1StringView key)
{
    const QJsonValue value = object.value(key);
    if (value.isUndefined() || value.isNull())
        return std::nullopt;
    const std::optional<qint64> result = integer(value);
    if (!result)
        throw DecodingError(key);
    return result;
}

std::optional<double> optionalNumber(const QJsonObject &object, QLatin1StringView key)
{
    const QJsonValue value = object.value(key);
    if (value.isUndefined() || value.isNull())
        return std::nullopt;
    if (!value.isDouble())
        throw DecodingError(key);
    return value.toDouble();
}

} // namespace SnapshotJson
