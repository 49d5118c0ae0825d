#pragma once

#include <QJsonObject>
#include <QString>

#include <optional>

// The Codex model, reasoning effort and service tier chosen for one conversation.
struct CodexRunSettings {
    std::optional<QString> model;
    std::optional<QString> effort;
    std::optional<QString> serviceTier;

    static CodexRunSettings fromJson(const QJsonObject &object);
    QJsonObject toJson() const;
    bool operator==(const CodexRunSettings &) const = default;
};
