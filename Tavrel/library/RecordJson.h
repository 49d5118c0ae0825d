#pragma once

#include "Tavrel/library/DecodingError.h"
#include "Tavrel/library/OptionalText.h"
#include "Tavrel/library/RecordUuid.h"

#include <QHash>
#include <QJsonArray>
#include <QJsonObject>
#include <QJsonValue>
#include <QMap>
#include <QString>
#include <QStringList>
#include <QUuid>

#include <exception>
#include <optional>

// The strict record encoding shared by every stored record: keys are field
// names, a required key must be present, non-null and of its type, optional
// keys may be missing or null, unknown keys are ignored.
namespace RecordJson {

// The same text as `value`, sharing the storage of an equal recently decoded
// value: for the short texts that repeat in every message (roles, engines,
// models), so that a large library keeps one copy of each.
QString shared(QString value);

[[noreturn]] void fail(const QString &key, const char *problem);

QJsonValue required(const QJsonObject &object, const QString &key);
// Nothing when the key is missing or null.
std::optional<QJsonValue> optional(const QJsonObject &object, const QString &key);

QString requireString(const QJsonObject &object, const QString &key);
QUuid requireUuid(const QJsonObject &object, const QString &key);
double requireNumber(const QJsonObject &object, const QString &key);
// A record date (RecordDate) that lies within the calendar.
double requireDate(const QJsonObject &object, const QString &key);
qint64 requireInteger(const QJsonObject &object, const QString &key);
bool requireBool(const QJsonObject &object, const QString &key);
QJsonArray requireArray(const QJsonObject &object, const QString &key);
QJsonObject requireObject(const QJsonValue &value, const QString &key);

std::optional<QString> optionalString(const QJsonObject &object, const QString &key);
std::optional<QUuid> optionalUuid(const QJsonObject &object, const QString &key);
std::optional<double> optionalNumber(const QJsonObject &object, const QString &key);
std::optional<double> optionalDate(const QJsonObject &object, const QString &key);
std::optional<qint64> optionalInteger(const QJsonObject &object, const QString &key);
std::optional<bool> optionalBool(const QJsonObject &object, const QString &key);
std::optional<QJsonArray> optionalArray(const QJsonObject &object, const QString &key);
std::optional<QJsonObject> optionalObject(const QJsonObject &object, const QString &key);
std::optional<QStringList> optionalStringList(const QJsonObject &object, const QString &key);
std::optional<QMap<QString, QString>> optionalStringMap(const QJsonObject &object, const QString &key);
std::optional<QMap<QString, bool>> optionalBoolMap(const QJsonObject &object, const QString &key);
QList<QUuid> requireUuidList(const QJsonObject &object, const QString &key);

QString stringValue(const QJsonValue &value, const QString &key);
QUuid uuidValue(const QJsonValue &value, const QString &key);

// Decodes every element of an array with `decode`; errors name the index.
// The element path is built only on failure: large libraries decode
// hundreds of thousands of elements.
QString elementPath(const QString &key, qsizetype index);
[[noreturn]] void rethrowInElement(const DecodingError &error, const QString &key, qsizetype index);

template <typename T, typename Decode> QList<T> decodeList(const QJsonArray &array, const QString &key, Decode decode)
{
    QList<T> result;
    result.reserve(array.size());
    qsizetype index = 0;
    for (const auto item : array) {
        try {
            if (!item.isObject())
                fail(elementPath(key, index), item.isNull() ? "null" : "not an object");
            result.append(decode(item.toObject()));
        } catch (const DecodingError &error) {
            rethrowInElement(error, key, index);
        }
        ++index;
    }
    return result;
}

template <typename T, typename Encode> QJsonArray encodeList(const QList<T> &list, Encode encode)
{
    QJsonArray array;
    for (const T &item : list)
        array.append(encode(item));
    return array;
}

// Writers: optional fields are written only when present, never as null.
template <typename T> void put(QJsonObject &object, const QString &key, const std::optional<T> &value)
{
    if (value)
        object.insert(key, QJsonValue(*value));
}
inline void put(QJsonObject &object, const QString &key, const OptionalText &value)
{
    if (value)
        object.insert(key, QJsonValue(*value));
}
void putUuid(QJsonObject &object, const QString &key, const std::optional<QUuid> &value);
QJsonArray stringArray(const QStringList &list);
QJsonArray uuidArray(const QList<QUuid> &list);

} // namespace RecordJson

// Constructs a record without its creation defaults (no fresh UUID, no
// current date, no localised title): the decoders fill every field themselves.
struct BlankRecord {
    explicit BlankRecord() = default;
};
