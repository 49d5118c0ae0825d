#pragma once

#include "Tavrel/sync/SyncRecord.h"

#include <QByteArray>
#include <QHash>
#include <QList>
#include <QString>

// Encodes envelopes of one computer's records again and again, as the state
// file after every capture: each record's JSON (its data in Base64, as large
// as the item) is kept until the record changes, so an unchanged library is
// copied, not encoded again. The bytes are those of SyncCodec::encode.
class SyncEnvelopeEncoder {
public:
    QByteArray encode(const QList<SyncRecord> &records);

private:
    struct Encoded {
        SyncRecord record;
        QByteArray bytes;
    };
    QHash<QString, Encoded> m_encoded;
};
