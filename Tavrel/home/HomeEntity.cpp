/*
 * Turns the JSON state list of Home Assistant into HomeEntity values and derives from each id what
 * the application may do with it. listFromJson checks the outer array and hands each element to
 * fromJson, which reads the two required strings and the attributes object. domain() cuts the kind
 * out of the id and services() maps that kind to service names, so a change in one moves the
 * other.
 */
#include "Tavrel/home/HomeEntity.h"

#include "Tavrel/library/RecordJson.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonParseError>

QString HomeEntity::name() const
{
    return attributes.friendly_name.value_or(entity_id);
}

QString HomeEntity::domain() const
{
    const qsizetype dot = entity_id.indexOf(QLatin1Char('.'));
    return dot < 0 ? entity_id : entity_id.left(dot);
}

// An empty list marks an entity the application cannot act on: HomeEntityFilter hides it and
// HomeHub::run refuses it. "light.kitchen" gives turn_on and turn_off, while "sensor.door" falls
// through to the empty list.
QStringList HomeEntity::services() const
{
    const QString kind = domain();
    if (kind == QLatin1String("light") || kind == QLatin1String("switch") || kind == QLatin1String("fan") ||
        kind == QLatin1String("input_boolean"))
        return {QStringLiteral("turn_on"), QStringLiteral("turn_off")};
    if (kind == QLatin1String("scene") || kind == QLatin1String("script"))
        return {QStringLiteral("turn_on")};
    if (kind == QLatin1String("cover"))
        return {QStringLiteral("open_cover"), QStringLiteral("close_cover"), QStringLiteral("stop_cover")};
    return {};
}

HomeEntity HomeEntity::fromJson(const QJsonObject &object)
{
    HomeEntity entity;
    entity.entity_id = RecordJson::requireString(object, QStringLiteral("entity_id"));
    entity.state = RecordJson::requireString(object, QStringLiteral("state"));
    const QJsonObject attributes = RecordJson::requireObject(RecordJson::required(object, QStringLiteral("attributes")),
                                                             QStringLiteral("attributes"));
    // The attributes object itself must be present, but the friendly name in it may be missing;
    // name() then falls back to the id.
    entity.attributes.friendly_name = RecordJson::optionalString(attributes, QStringLiteral("friendly_name"));
    return entity;
}

// All or nothing: one element that does not decode rejects the whole list, while an empty array is
// valid and gives an empty list.
QList<HomeEntity> HomeEntity::listFromJson(const QByteArray &json)
{
    QJsonParseError error;
    const QJsonDocument document = QJsonDocument::fromJson(json, &error);
    if (error.error != QJsonParseError::NoError || !document.isArray())
        throw DecodingError(QStringLiteral("states"));
    const QJsonArray array = document.array();
    QList<HomeEntity> entities;
    entities.reserve(array.size());
    for (qsizetype index = 0; index < array.size(); ++index) {
        const QJsonValue value = array.at(index);
        // toObject() on another kind of value would quietly give an empty object, so the kind is
        // checked first and the error carries the index.
        if (!value.isObject())
            RecordJson::fail(RecordJson::elementPath(QStringLiteral("states"), index), "is not an object");
        entities.append(fromJson(value.toObject()));
    }
    return entities;
}
