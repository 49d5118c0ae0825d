#pragma once

#include "Tavrel/companion/CompanionMessage.h"

#include <QList>
#include <QString>

// What the companion remembers: the user's notes and the latest messages.
struct CompanionMemory {
    QString notes;
    QList<CompanionMessage> messages;

    bool operator==(const CompanionMemory &) const = default;

    // Both keys required; throws DecodingError.
    static CompanionMemory fromJson(const QJsonObject &object);
    QJsonObject toJson() const;
};
