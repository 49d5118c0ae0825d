#pragma once

#include "Tavrel/library/MessageText.h"
#include "Tavrel/library/OptionalText.h"
#include "Tavrel/library/RecordJson.h"

#include <QJsonObject>
#include <QString>
#include <QUuid>

#include <optional>

// One message of a conversation. Only answers carry the engine fields, so
// those take a pointer each while absent: a large library holds hundreds of
// thousands of messages, and their records are built before the window shows.
struct ChatMessage {
    QUuid id;
    std::optional<double> createdAt;
    QString role; // "user" is the person; every other role is shown as an answer
    MessageText text;
    OptionalText engine;
    OptionalText model;
    OptionalText reasoningEffort;
    OptionalText routingReason;
    std::optional<bool> automaticModel;

    // A new message: a fresh id and the current time.
    ChatMessage(QString role, MessageText text, QUuid id = QUuid::createUuid());
    explicit ChatMessage(BlankRecord) {}

    bool isUser() const { return role == QLatin1String("user"); }

    static ChatMessage fromJson(const QJsonObject &object);
    QJsonObject toJson() const;
    bool operator==(const ChatMessage &) const = default;
};
