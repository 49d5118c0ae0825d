#pragma once

#include "Tavrel/library/CodexRunSettings.h"
#include "Tavrel/library/TavrelDocument.h"
#include "Tavrel/library/ChatMessage.h"
#include "Tavrel/library/MessageList.h"
#include "Tavrel/library/RecordJson.h"

#include <QList>
#include <QMap>
#include <QString>
#include <QStringList>
#include <QUuid>

#include <optional>

// One conversation and the state of it that must survive a restart.
struct Conversation {
    QUuid id;
    QString title;
    MessageList messages;
    double updated = 0;
    std::optional<QUuid> projectID;
    std::optional<QString> source;
    std::optional<QString> sourceID;
    std::optional<QString> engine;
    std::optional<QStringList> memoryTitles;
    std::optional<QString> failure;
    std::optional<double> duration;
    std::optional<bool> archived;
    std::optional<double> trashedAt;
    std::optional<QUuid> agentID;
    std::optional<QUuid> scheduledTaskID;
    std::optional<bool> pendingComputerApproval;
    std::optional<CodexRunSettings> codexSettings;
    std::optional<QString> providerModel;
    std::optional<QList<TavrelDocument>> documents;
    std::optional<QMap<QString, QString>> apiModels;
    std::optional<QMap<QString, bool>> automaticModels;
    std::optional<bool> automaticEngine;

    // A new conversation: fresh id, the localised default title, now.
    Conversation();
    explicit Conversation(BlankRecord) {}

    bool isArchived() const { return archived.value_or(false); }
    bool isTrashed() const { return trashedAt.has_value(); }
    bool isAutomatic() const { return automaticEngine.value_or(false); }

    static Conversation fromJson(const QJsonObject &object);
    // Throws DecodingError when a number (`duration`, a date) is not finite:
    // JSON has no form for it.
    QJsonObject toJson() const;
    bool operator==(const Conversation &) const = default;
};
