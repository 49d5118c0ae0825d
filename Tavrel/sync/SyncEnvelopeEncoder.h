#pragma once

#include "Tavrel/sync/SyncRecord.h"

#include <QByteArray>
#include <QHash>
#include <QList>
#include <QString>

// Encodes envelopes of one computer's records again and again, as the state
// file after every capture: each record's JSON around its data is kept until
// the record changes, so an unchanged library is copied, not encoded again.
// The data's Base64, a third larger than the item, is made anew at each write
// rather than held for the whole session. The bytes are those of
// SyncCodec::encode.
class SyncEnvelopeEncoder {
public:
    QByteArray encode(const QList<SyncRecord> &records);
    // The size encode() would give, without making the data's Base64.
    qsizetype size(const QList<SyncRecord> &records) const;

    struct Encoded {
        SyncRecord record;
        QByteArray head; // up to the opening quote of the data's text; a deletion whole
        QByteArray tail; // from the data's closing quote
    };

private:
    QHash<QString, Encoded> m_encoded;
};
