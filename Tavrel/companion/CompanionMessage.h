#pragma once

#include <QJsonObject>
#include <QString>
#include <QUuid>

// One message of the companion's dialogue.
struct CompanionMessage {
    QUuid id = QUuid::createUuid();
    QString role; // "user" or "assistant"
    QString text;
    QString engine; // the engine chosen when the message was made

    bool operator==(const CompanionMessage &) const = default;

    // Every key required; throws DecodingError.
    static CompanionMessage fromJson(const QJsonObject &object);
    QJsonObject toJson() const;
};
