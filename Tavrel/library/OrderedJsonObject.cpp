/*
 * Collects members in a list and writes JSON text by walking it, calling itself for nested
 * objects, so the order holds at each depth. A key added twice appears twice in the text, while
 * toObject() keeps its last value.
 */
#include "Tavrel/library/OrderedJsonObject.h"

#include <QJsonArray>
#include <QJsonDocument>

namespace {

// Qt writes a lone value only inside a document: write it in an array and
// take the brackets off.
QByteArray compact(const QJsonValue &value)
{
    const QByteArray text = QJsonDocument(QJsonArray{value}).toJson(QJsonDocument::Compact);
    // The string "a" is written as ["a"], 5 bytes, and mid(1, 3) leaves "a" with its quotes.
    return text.mid(1, text.size() - 2);
}

} // namespace

OrderedJsonObject &OrderedJsonObject::add(const QString &key, const QJsonValue &value)
{
    m_members.append(Member{key, value, nullptr});
    return *this;
}

OrderedJsonObject &OrderedJsonObject::add(const QString &key, const OrderedJsonObject &value)
{
    // The nested object is copied, so later additions to the caller's do not show here.
    m_members.append(Member{key, QJsonValue(), std::make_shared<const OrderedJsonObject>(value)});
    return *this;
}

QByteArray OrderedJsonObject::toJson() const
{
    QByteArray text = "{";
    for (const Member &member : m_members) {
        if (text.size() > 1)
            text += ',';
        text += compact(member.key) + ':' + (member.object ? member.object->toJson() : compact(member.value));
    }
    return text + '}';
}

QJsonObject OrderedJsonObject::toObject() const
{
    QJsonObject object;
    for (const Member &member : m_members)
        object.insert(member.key, member.object ? QJsonValue(member.object->toObject()) : member.value);
    return object;
}
