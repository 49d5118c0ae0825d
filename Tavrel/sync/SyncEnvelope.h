#pragma once

#include "Tavrel/sync/SyncRecord.h"

#include <QByteArray>
#include <QList>

// The content of a sync file and of the local state file. Every writer uses
// schema 1; a reader of the shared folder refuses other schemas itself.
struct SyncEnvelope {
    qint64 schema = 1;
    QList<SyncRecord> records;

    bool operator==(const SyncEnvelope &) const = default;

    // Both keys required; one record that does not decode fails the whole
    // envelope. Throws DecodingError.
    static SyncEnvelope fromJson(const QJsonObject &object);
    static SyncEnvelope decode(const QByteArray &bytes);
    void write(JsonWriter &out) const;
};
