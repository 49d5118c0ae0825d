#pragma once

#include <QUuid>

#include <optional>

// A request to the main window to show a conversation and, optionally, bring
// one of its messages into view. Each request has its own id, so two requests
// for the same place are different and observers see both.
struct TavrelSearchNavigation {
    QUuid id = QUuid::createUuid();
    QUuid conversationID;
    std::optional<QUuid> messageID;

    bool operator==(const TavrelSearchNavigation &) const = default;
};
