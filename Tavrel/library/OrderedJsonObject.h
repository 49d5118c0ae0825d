#pragma once

#include <QByteArray>
#include <QJsonObject>
#include <QJsonValue>
#include <QList>
#include <QString>

#include <memory>

// A JSON object written with its members in the order they were added, for
// readers that give the order a meaning: a model server builds its grammar
// from a schema in the order of its properties, so the model writes them in
// that order. (QJsonObject sorts its keys.)
class OrderedJsonObject {
public:
    OrderedJsonObject &add(const QString &key, const QJsonValue &value);
    OrderedJsonObject &add(const QString &key, const OrderedJsonObject &value);

    // Compact JSON text, members in their order.
    QByteArray toJson() const;
    // The same object as a QJsonObject (keys sorted).
    QJsonObject toObject() const;

private:
    struct Member {
        QString key;
        QJsonValue value;
        std::shared_ptr<const OrderedJsonObject> object; // set instead of value
    };
    QList<Member> m_members;
};
