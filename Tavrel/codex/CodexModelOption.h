#pragma once

#include "Tavrel/library/CodexRunSettings.h"

#include <QJsonObject>
#include <QList>
#include <QString>

#include <optional>

// One Codex model as the app server lists it.
struct CodexModelOption {
    struct Effort {
        QString reasoningEffort;
        QString description;
        QString id() const { return reasoningEffort; }
        static Effort fromJson(const QJsonObject &object);
        bool operator==(const Effort &) const = default;
    };
    struct Tier {
        QString id;
        QString name;
        QString description;
        static Tier fromJson(const QJsonObject &object);
        bool operator==(const Tier &) const = default;
    };

    QString id;
    QString model;
    QString displayName;
    bool hidden = false;
    bool isDefault = false;
    QString defaultReasoningEffort;
    QList<Effort> supportedReasoningEfforts;
    std::optional<QList<Tier>> serviceTiers;

    // Our own display name of `model`; the server's displayName plays no part.
    QString name() const;
    // `current` fitted to this model: its effort when offered, else the
    // default effort; its tier only when offered.
    CodexRunSettings settings(const CodexRunSettings &current) const;

    // Throws DecodingError; only serviceTiers may be missing or null.
    static CodexModelOption fromJson(const QJsonObject &object);
    bool operator==(const CodexModelOption &) const = default;
};
