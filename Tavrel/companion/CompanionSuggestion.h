#pragma once

#include "Tavrel/companion/CompanionIntent.h"

#include <QJsonObject>
#include <QJsonValue>
#include <QString>

// What the local model proposes to the companion: the routine's next
// activity and an optional quiet greeting.
struct CompanionSuggestion {
    CompanionIntent intent = CompanionIntent::rest;
    QString greeting;

    // {"intent": one of the six names, "greeting": a string}, both required.
    static QJsonObject schema();
    // The same schema as sent to the model, "intent" before "greeting".
    static QByteArray schemaText();
    // Throws DecodingError for a value that is not such an object: a
    // property missing or mistyped, or an intent outside the six.
    static CompanionSuggestion fromJson(const QJsonValue &value);
    QJsonObject toJson() const;
};
