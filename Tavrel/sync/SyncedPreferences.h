#pragma once

#include <QJsonObject>
#include <QString>

// The shared preferences, the item of the record "preferences:global".
// `permissive` is always written false and never applied, but required.
struct SyncedPreferences {
    QString instructions;
    QString context;
    QString language;
    bool permissive = false;
    double temperature = 0;

    bool operator==(const SyncedPreferences &) const = default;

    // Every key required. Throws DecodingError.
    static SyncedPreferences fromJson(const QJsonObject &object);
    QJsonObject toJson() const;
};
