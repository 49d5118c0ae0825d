#pragma once

#include <QJsonObject>
#include <QList>
#include <QString>

#include <optional>

// The Codex account's rate-limit windows, permission flag and credits.
struct QuotaSnapshot {
    struct Window {
        std::optional<qint64> minutes;
        qint64 remaining = 0; // percent of the window still available
        std::optional<double> resetsAt;
        bool operator==(const Window &) const = default;
    };
    struct Credits {
        bool hasCredits = false;
        bool unlimited = false;
        std::optional<QString> balance;
        bool operator==(const Credits &) const = default;
    };

    QList<Window> windows;
    std::optional<bool> allowed;
    std::optional<Credits> credits;
    std::optional<qint64> resetCredits;

    // Throws DecodingError; JSON null counts as absent.
    static QuotaSnapshot fromJson(const QJsonObject &object);
    QJsonObject toJson() const;
    bool operator==(const QuotaSnapshot &) const = default;
};
