#include "Tavrel/library/RecordJson.h"

namespace RecordJson {

QString uuidText(const QUuid &uuid) { return uuid.toString(QUuid::WithoutBraces).toUpper(); }

std::optional<QUuid> parseUuid(QStringView text)
{
    if (text.size() != 36)
        return std::nullopt;
    for (qsizetype i = 0; i < 36; ++i) {
        const char16_t c = text[i].unicode();
        const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
        if (dash ? c != u'-' : !((c >= u'0' && c <= u'9') || (c >= u'a' && c <= u'f') || (c >= u'A' && c <= u'F')))
            return std::nullopt;
    }
    const QUuid uuid = QUuid::fromString(text);
    if (uuid.isNull() && text != u"00000000-0000-0000-0000-000000000000")
        return std::nullopt;
    return uuid;
}

void fail(const QString &key, const char *problem) { throw DecodingError(key + QStringLiteral(": ") + QLatin1String(problem)); }

QJsonValue required(const QJsonObject &object, const QString &key)
{
    const auto it = object.constFind(key);
    if (it == object.constEnd())
        fail(key, "missing");
    if (it.value().isNull())
        fail(key, "null");
    return it.value();
}

std::optional<QJsonValue> optional(const QJsonObject &object, const QString &key)
{
    const auto it = object.constFind(key);
    if (it == object.constEnd() || it.value().isNull())
        return std::nullopt;
    return it.value();
}

QString stringValue(const QJsonValue &value, const QString &key)
{
    if (!value.isString())
        fail(key, "not a string");
    return value.toString();
}

QUuid uuidValue(const QJsonValue &value, const QString &key)
{
    const auto uuid = parseUuid(stringValue(value, key));
    if (!uuid)
        fail(key, "not a UUID");
    return *uuid;
}

QString requireString(const QJsonObject &object, const QString &key) { return stringValue(required(object, key), key); }

QUuid requireUuid(const QJsonObject &object, const QString &key) { return uuidValue(required(object, key), key); }

double requireNumber(const QJsonObject &object, const QString &key)
{
    const QJsonValue value = required(object, key);
    if (!value.isDouble())
        fail(key, "not a number");
    return value.toDouble();
}

qint64 requireInteger(const QJsonObject &object, const QString &key)
{
    required(object, key);
    return *optionalInteger(object, key);
}

bool requireBool(const QJsonObject &object, const QString &key)
{
    const QJsonValue value = required(object, key);
    if (!value.isBool())
        fail(key, "not a boolean");
    return value.toBool();
}

QJsonArray requireArray(const QJsonObject &object, const QString &key)
{
    const QJsonValue value = required(object, key);
    if (!value.isArray())
        fail(key, "not an array");
    return value.toArray();
}

QJsonObject requireObject(const QJsonValue &value, const QString &key)
{
    if (!value.isObject())
        fail(key, value.isNull() ? "null" : "not an object");
    return value.toObject();
}

std::optional<QString> optionalString(const QJsonObject &object, const QString &key)
{
    const auto value = optional(object, key);
    return value ? std::optional<QString>(stringValue(*value, key)) : std::nullopt;
}

std::optional<QUuid> optionalUuid(const QJsonObject &object, const QString &key)
{
    const auto value = optional(object, key);
    return value ? std::optional<QUuid>(uuidValue(*value, key)) : std::nullopt;
}

std::optional<double> optionalNumber(const QJsonObject &object, const QString &key)
{
    const auto value = optional(object, key);
    if (!value)
        return std::nullopt;
    if (!value->isDouble())
        fail(key, "not a number");
    return value->toDouble();
}

std::optional<qint64> optionalInteger(const QJsonObject &object, const QString &key)
{
    const auto number = optionalNumber(object, key);
    if (!number)
        return std::nullopt;
    if (!(*number >= -9.0e15 && *number <= 9.0e15) || double(qint64(*number)) != *number)
        fail(key, "not an integer");
    return qint64(*number);
}

std::optional<bool> optionalBool(const QJsonObject &object, const QString &key)
{
    const auto value = optional(object, key);
    if (!value)
        return std::nullopt;
    if (!value->isBool())
        fail(key, "not a boolean");
    return value->toBool();
}

std::optional<QJsonArray> optionalArray(const QJsonObject &object, const QString &key)
{
    const auto value = optional(object, key);
    if (!value)
        return std::nullopt;
    if (!value->isArray())
        fail(key, "not an array");
    return value->toArray();
}

std::optional<QJsonObject> optionalObject(const QJsonObject &object, const QString &key)
{
    const auto value = optional(object, key);
    if (!value)
        return std::nullopt;
    if (!value->isObject())
        fail(key, "not an object");
    return value->toObject();
}

std::optional<QStringList> optionalStringList(const QJsonObject &object, const QString &key)
{
    const auto array = optionalArray(object, key);
    if (!array)
        return std::nullopt;
    QStringList list;
    list.reserve(array->size());
    for (const QJsonValue &item : *array)
        list.append(stringValue(item, key));
    return list;
}

std::optional<QMap<QString, QString>> optionalStringMap(const QJsonObject &object, const QString &key)
{
    const auto map = optionalObject(object, key);
    if (!map)
        return std::nullopt;
    QMap<QString, QString> result;
    for (auto it = map->constBegin(); it != map->constEnd(); ++it)
        result.insert(it.key(), stringValue(it.value(), key + QLatin1Char('.') + it.key()));
    return result;
}

std::optional<QMap<QString, bool>> optionalBoolMap(const QJsonObject &object, const QString &key)
{
    const auto map = optionalObject(object, key);
    if (!map)
        return std::nullopt;
    QMap<QString, bool> result;
    for (auto it = map->constBegin(); it != map->constEnd(); ++it) {
        if (!it.value().isBool())
            fail(key + QLatin1Char('.') + it.key(), "not a boolean");
        result.insert(it.key(), it.value().toBool());
    }
    return result;
}

QList<QUuid> requireUuidList(const QJsonObject &object, const QString &key)
{
    const QJsonArray array = requireArray(object, key);
    QList<QUuid> list;
    list.reserve(array.size());
    for (const QJsonValue &item : array)
        list.append(uuidValue(item, key));
    return list;
}

void putUuid(QJsonObject &object, const QString &key, const std::optional<QUuid> &value)
{
    if (value)
        object.insert(key, uuidText(*value));
}

QJsonArray stringArray(const QStringList &list)
{
    QJsonArray array;
    for (const QString &item : list)
        array.append(item);
    return array;
}

QJsonArray uuidArray(const QList<QUuid> &list)
{
    QJsonArray array;
    for (const QUuid &item : list)
        array.append(uuidText(item));
    return array;
}

} // namespace RecordJson
