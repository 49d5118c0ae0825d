/*
 * Reads typed values out of JSON records and builds the JSON for some of them, turning the first
 * wrong key into a DecodingError with a sentence to show. A require or optional function first
 * finds the key with findRequired or findOptional, then hands the iterator to a converter such as
 * stringAt, which checks the type; both families share the converters. The iterators point into
 * the caller's object, so they are used up within the call. Failures end in fail, which throws and
 * never returns. Only shared keeps state between calls, and that is per thread.
 */
#include "Tavrel/library/RecordJson.h"

#include "Tavrel/platform/Localization.h"
#include "Tavrel/library/RecordDate.h"

#include <cmath>

namespace {

// The sentence shown for a failed key; `problem` is one of the short codes
// the decoders pass to fail().
QString describe(const QString &key, const char *problem)
{
    // Wrapped so that the comparisons below are of the text, not of the pointers.
    const QLatin1StringView code(problem);
    if (code == "missing")
        return L("%@ : clé manquante", key);
    if (code == "null")
        return L("%@ : valeur nulle", key);
    if (code == "not a string")
        return L("%@ : texte attendu", key);
    if (code == "not a UUID")
        return L("%@ : identifiant UUID invalide", key);
    if (code == "not a number")
        return L("%@ : nombre attendu", key);
    if (code == "not an integer")
        return L("%@ : nombre entier attendu", key);
    if (code == "not a boolean")
        return L("%@ : booléen attendu", key);
    if (code == "not an array")
        return L("%@ : liste attendue", key);
    if (code == "not an object")
        return L("%@ : objet attendu", key);
    if (code == "not a finite number")
        return L("%@ : nombre non fini", key);
    if (code == "not a date")
        return L("%@ : date hors limites", key);
    // A code with no sentence of its own is shown as it stands, after the key.
    return key + QStringLiteral(" : ") + QString::fromUtf8(problem);
}

// Lookups go through the object's iterator: no QJsonValue is built for the
// hundreds of thousands of keys of a large library.
QJsonObject::const_iterator findRequired(const QJsonObject &object, const QString &key)
{
    const auto it = object.constFind(key);
    if (it == object.constEnd())
        RecordJson::fail(key, "missing");
    // Told apart from a missing key, so that the sentence shown says which of the two it was.
    if (it->isNull())
        RecordJson::fail(key, "null");
    return it;
}

// Folds null into missing: both come back as the object's end, so the callers have a single value
// to test for.
QJsonObject::const_iterator findOptional(const QJsonObject &object, const QString &key)
{
    const auto it = object.constFind(key);
    if (it == object.constEnd() || it->isNull())
        return object.constEnd();
    return it;
}

QString stringAt(QJsonObject::const_iterator it, const QString &key)
{
    if (!it->isString())
        RecordJson::fail(key, "not a string");
    return it->toString();
}

// Two failures are possible, in this order: a value that is not text, then text that parseUuid
// turns down.
QUuid uuidAt(QJsonObject::const_iterator it, const QString &key)
{
    const auto uuid = RecordJson::parseUuid(stringAt(it, key));
    if (!uuid)
        RecordJson::fail(key, "not a UUID");
    return *uuid;
}

double numberAt(QJsonObject::const_iterator it, const QString &key)
{
    if (!it->isDouble())
        RecordJson::fail(key, "not a number");
    return it->toDouble();
}

// The range is checked while decoding, so a record never takes in a date that RecordDate could not
// turn into a calendar date.
double dateAt(QJsonObject::const_iterator it, const QString &key)
{
    const double date = numberAt(it, key);
    if (!RecordDate::isRepresentable(date))
        RecordJson::fail(key, "not a date");
    return date;
}

qint64 integerAt(QJsonObject::const_iterator it, const QString &key)
{
    const double number = numberAt(it, key);
    // The range comes first because converting a double outside qint64's range is undefined;
    // written with a negation, it turns NaN away too. The way there and back then finds fractions:
    // 2.5 becomes 2, and 2.0 differs from 2.5. The bounds lie within 2^53, about 9.007e15, so
    // whole numbers up to them are exact in a double.
    if (!(number >= -9.0e15 && number <= 9.0e15) || double(qint64(number)) != number)
        RecordJson::fail(key, "not an integer");
    return qint64(number);
}

bool boolAt(QJsonObject::const_iterator it, const QString &key)
{
    if (!it->isBool())
        RecordJson::fail(key, "not a boolean");
    return it->toBool();
}

QJsonArray arrayAt(QJsonObject::const_iterator it, const QString &key)
{
    if (!it->isArray())
        RecordJson::fail(key, "not an array");
    return it->toArray();
}

QJsonObject objectAt(QJsonObject::const_iterator it, const QString &key)
{
    if (!it->isObject())
        RecordJson::fail(key, "not an object");
    return it->toObject();
}

} // namespace

namespace RecordJson {

// Looks for an equal text among this thread's eight slots and returns that copy; otherwise the
// value takes a slot itself. Being per thread, the slots need no lock, but two threads decoding
// the same role each keep a copy.
QString shared(QString value)
{
    // A few recent values per thread: messages repeat the same roles,
    // engines and models, and a shared copy saves one allocation each.
    thread_local QString recent[8];
    thread_local unsigned next = 0;
    for (const QString &candidate : recent)
        if (candidate.size() == value.size() && candidate == value)
            return candidate;
    // The slots are filled in turn and the oldest is replaced: after eight different values, the
    // ninth has next at 8 and goes to slot 0. A hit does not move a value, so a text in steady use
    // is replaced as well and stored again at its next miss.
    recent[next++ % 8] = value;
    return value;
}

// For key "messages" and index 3 this gives "messages[3]"; indexes count from 0.
QString elementPath(const QString &key, qsizetype index)
{
    return key + QLatin1Char('[') + QString::number(index) + QLatin1Char(']');
}

void rethrowInElement(const DecodingError &error, const QString &key, qsizetype index)
{
    const QString path = elementPath(key, index);
    // A failure of the element itself, raised by decodeList, already begins with its path and goes
    // on unchanged. One from inside the element gets the path in front: a text beginning with
    // "role" comes out beginning with "messages[3].role". Nested lists add one step at each level,
    // so the outermost key ends up first.
    if (error.description().startsWith(path))
        throw error;
    throw DecodingError(path + QLatin1Char('.') + error.description());
}

void fail(const QString &key, const char *problem)
{
    throw DecodingError(describe(key, problem));
}

// Checks presence only; the type is left to the caller, for instance through stringValue or
// uuidValue.
QJsonValue required(const QJsonObject &object, const QString &key)
{
    return *findRequired(object, key);
}

std::optional<QJsonValue> optional(const QJsonObject &object, const QString &key)
{
    const auto it = findOptional(object, key);
    if (it == object.constEnd())
        return std::nullopt;
    return QJsonValue(*it);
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

// The lookup runs before the type check, so a missing or null key is reported as such and not as a
// wrong type. The other require functions that take an object follow the same order.
QString requireString(const QJsonObject &object, const QString &key)
{
    return stringAt(findRequired(object, key), key);
}

QUuid requireUuid(const QJsonObject &object, const QString &key)
{
    return uuidAt(findRequired(object, key), key);
}

double requireNumber(const QJsonObject &object, const QString &key)
{
    return numberAt(findRequired(object, key), key);
}

double requireDate(const QJsonObject &object, const QString &key)
{
    return dateAt(findRequired(object, key), key);
}

qint64 requireInteger(const QJsonObject &object, const QString &key)
{
    return integerAt(findRequired(object, key), key);
}

bool requireBool(const QJsonObject &object, const QString &key)
{
    return boolAt(findRequired(object, key), key);
}

QJsonArray requireArray(const QJsonObject &object, const QString &key)
{
    return arrayAt(findRequired(object, key), key);
}

// Takes a value already looked up, so null is told apart from a wrong type here instead of in
// findRequired.
QJsonObject requireObject(const QJsonValue &value, const QString &key)
{
    if (!value.isObject())
        fail(key, value.isNull() ? "null" : "not an object");
    return value.toObject();
}

// Nothing is returned only for a missing or null key; a value that is there with the wrong type
// still throws. The same holds for the optional functions below.
std::optional<QString> optionalString(const QJsonObject &object, const QString &key)
{
    const auto it = findOptional(object, key);
    return it == object.constEnd() ? std::nullopt : std::optional<QString>(stringAt(it, key));
}

std::optional<QUuid> optionalUuid(const QJsonObject &object, const QString &key)
{
    const auto it = findOptional(object, key);
    return it == object.constEnd() ? std::nullopt : std::optional<QUuid>(uuidAt(it, key));
}

std::optional<double> optionalNumber(const QJsonObject &object, const QString &key)
{
    const auto it = findOptional(object, key);
    return it == object.constEnd() ? std::nullopt : std::optional<double>(numberAt(it, key));
}

std::optional<double> optionalDate(const QJsonObject &object, const QString &key)
{
    const auto it = findOptional(object, key);
    return it == object.constEnd() ? std::nullopt : std::optional<double>(dateAt(it, key));
}

std::optional<qint64> optionalInteger(const QJsonObject &object, const QString &key)
{
    const auto it = findOptional(object, key);
    return it == object.constEnd() ? std::nullopt : std::optional<qint64>(integerAt(it, key));
}

std::optional<bool> optionalBool(const QJsonObject &object, const QString &key)
{
    const auto it = findOptional(object, key);
    return it == object.constEnd() ? std::nullopt : std::optional<bool>(boolAt(it, key));
}

std::optional<QJsonArray> optionalArray(const QJsonObject &object, const QString &key)
{
    const auto it = findOptional(object, key);
    return it == object.constEnd() ? std::nullopt : std::optional<QJsonArray>(arrayAt(it, key));
}

std::optional<QJsonObject> optionalObject(const QJsonObject &object, const QString &key)
{
    const auto it = findOptional(object, key);
    return it == object.constEnd() ? std::nullopt : std::optional<QJsonObject>(objectAt(it, key));
}

// An empty array gives an empty list, not nothing. One element that is not text, null included,
// fails the whole list under its own path, such as "key[1]" for the second.
std::optional<QStringList> optionalStringList(const QJsonObject &object, const QString &key)
{
    const auto array = optionalArray(object, key);
    if (!array)
        return std::nullopt;
    QStringList list;
    list.reserve(array->size());
    qsizetype index = 0;
    for (const auto item : *array) {
        if (!item.isString())
            fail(elementPath(key, index), "not a string");
        list.append(item.toString());
        ++index;
    }
    return list;
}

// A wrong entry is named by the map's key and its own, as in "key.entry", and fails the whole map.
// An empty object gives an empty map.
std::optional<QMap<QString, QString>> optionalStringMap(const QJsonObject &object, const QString &key)
{
    const auto map = optionalObject(object, key);
    if (!map)
        return std::nullopt;
    QMap<QString, QString> result;
    for (auto it = map->constBegin(); it != map->constEnd(); ++it) {
        if (!it->isString())
            fail(key + QLatin1Char('.') + it.key(), "not a string");
        result.insert(it.key(), it->toString());
    }
    return result;
}

std::optional<QMap<QString, bool>> optionalBoolMap(const QJsonObject &object, const QString &key)
{
    const auto map = optionalObject(object, key);
    if (!map)
        return std::nullopt;
    QMap<QString, bool> result;
    for (auto it = map->constBegin(); it != map->constEnd(); ++it) {
        if (!it->isBool())
            fail(key + QLatin1Char('.') + it.key(), "not a boolean");
        result.insert(it.key(), it->toBool());
    }
    return result;
}

// Order and duplicates are kept as read. A null element has its own message here, unlike in
// optionalStringList, where it counts as not being text.
QList<QUuid> requireUuidList(const QJsonObject &object, const QString &key)
{
    const QJsonArray array = requireArray(object, key);
    QList<QUuid> list;
    list.reserve(array.size());
    qsizetype index = 0;
    for (const auto item : array) {
        const QString path = elementPath(key, index++);
        if (item.isNull())
            fail(path, "null");
        if (!item.isString())
            fail(path, "not a string");
        const auto uuid = parseUuid(item.toString());
        if (!uuid)
            fail(path, "not a UUID");
        list.append(*uuid);
    }
    return list;
}

// Apart from put so that identifiers go through uuidText and are written in the one form that
// records use.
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

// The counterpart of requireUuidList: same order, each identifier in the form parseUuid accepts.
QJsonArray uuidArray(const QList<QUuid> &list)
{
    QJsonArray array;
    for (const QUuid &item : list)
        array.append(uuidText(item));
    return array;
}

} // namespace RecordJson
