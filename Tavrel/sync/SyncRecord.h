#pragma once

#include "Tavrel/sync/SyncData.h"

#include <QByteArray>
#include <QJsonObject>
#include <QList>
#include <QString>

#include <optional>

class JsonWriter;

// One versioned item of the exchange between computers: a conversation,
// project, agent, usage event or the shared preferences, with the clock and
// peer that order its versions. A record without data is a deletion that keeps
// the key alive so that it wins over older copies elsewhere.
struct SyncRecord {
    QString kind;
    QString id;
    qint64 clock = 0;
    QString peer;
    SyncData data;

    SyncRecord() = default;
    SyncRecord(QString kind, QString id, qint64 clock, QString peer, SyncData data = {})
        : kind(std::move(kind)), id(std::move(id)), clock(clock), peer(std::move(peer)), data(std::move(data))
    {}

    // "kind:id", one item within a list of records.
    QString key() const { return kind + QLatin1Char(':') + id; }
    bool isDeletion() const { return !data.has_value(); }

    // The greater clock wins; on a tie the greater peer (code-point order).
    // Equal clocks and peers: false both ways, and callers keep what they hold.
    bool newer(const SyncRecord &other) const;

    bool operator==(const SyncRecord &) const = default;
    // The same, with data shared between the two taken as equal unread.
    bool identical(const SyncRecord &other) const;
    // Whether a's key comes before b's in code-point order, without building
    // either key.
    static bool keyLess(const SyncRecord &a, const SyncRecord &b);
    // Bytes shared between the two are equal unread.
    static bool sameBytes(const QByteArray &a, const QByteArray &b)
    {
        return (a.size() == b.size() && a.constData() == b.constData()) || a == b;
    }

    // The position of the record of `key` ("kind:id") in a list in key order
    // with one record per key; none when it holds none.
    static std::optional<qsizetype> positionIn(const QList<SyncRecord> &records, const QString &key);

    // `kind` as one text shared by every record of a known kind: a copy of a
    // list of records then touches one string less per record.
    static QString sharedKind(QStringView kind);

    // "clock" must be an exact integer and "data" padded standard Base64;
    // a missing or null "data" reads as a deletion. Throws DecodingError.
    static SyncRecord fromJson(const QJsonObject &object);
    // Keys in ascending order; a deletion is written without "data".
    void write(JsonWriter &out) const;
};
