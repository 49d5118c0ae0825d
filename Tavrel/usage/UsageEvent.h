#pragma once

#include "Tavrel/library/RecordDate.h"

#include <QJsonObject>
#include <QString>
#include <QUuid>

#include <optional>

// One model call on any engine: what the journal stores, sync carries and the
// statistics count. Its JSON form is read and written key for key by every
// one of them.
struct UsageEvent {
    QUuid id;
    double date = 0; // seconds since 2001-01-01 UTC, when the call ended
    QString engine;  // "localModel", "codex", "gpt", "claude", "gemini", "deepseek"
    QString model;
    std::optional<qint64> input;
    std::optional<qint64> output;
    std::optional<qint64> cached;
    std::optional<double> seconds;
    // False only for a hosted reply whose status lies outside 200…299.
    bool successful = true;

    // A blank event for decoders.
    UsageEvent() = default;
    // A new event: a fresh identifier and the current time unless given.
    UsageEvent(QString engine, QString model, std::optional<qint64> input, std::optional<qint64> output,
               std::optional<qint64> cached, std::optional<double> seconds, bool successful = true,
               QUuid id = QUuid::createUuid(), double date = RecordDate::now());

    // Input plus output when both are present; absent when either is, or
    // when the sum leaves the 64-bit range.
    std::optional<qint64> tokens() const;

    // Keys are the field names; the optional counts and "seconds" are
    // written only when present. Reading is strict about the required keys
    // and the types (a count must be a whole number within 64 bits), reads a
    // missing or null optional as absent and ignores other keys. Throws
    // DecodingError.
    static UsageEvent fromJson(const QJsonObject &object);
    QJsonObject toJson() const;

    bool operator==(const UsageEvent &other) const = default;
};
