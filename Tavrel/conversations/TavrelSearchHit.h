#pragma once

#include <QString>
#include <QUuid>

#include <optional>

// One result of the global search: what it points at and how to show it.
struct TavrelSearchHit {
    QString id; // unique within one result list
    QString title;
    QString excerpt;
    QString location;
    std::optional<QUuid> conversationID;
    std::optional<QUuid> messageID;
    std::optional<QUuid> projectID;
    std::optional<QUuid> documentID;

    bool operator==(const TavrelSearchHit &) const = default;
};
