#pragma once

#include "Tavrel/sync/SyncRecord.h"

#include <QByteArray>
#include <QByteArrayView>
#include <QHash>
#include <QList>
#include <QString>

#include <functional>

// Encodes envelopes of one computer's records again and again, as the state
// file after every capture: each record's JSON around its data is kept until
// the record changes, so an unchanged library is copied, not encoded again.
// The data's Base64, a third larger than the item, is made anew at each write
// rather than held for the whole session. The bytes are those of
// SyncCodec::encode.
class SyncEnvelopeEncoder {
public:
    // Reads `length` bytes at `at` of what encode() last gave into `into`;
    // false when it cannot.
    using LastOutput = std::function<bool(qint64 at, char *into, qsizetype length)>;
    // With `last` (the last output, as written to a file), the records
    // unchanged since are copied from it instead of being made again.
    QByteArray encode(const QList<SyncRecord> &records, const LastOutput &last = {});
    // The same bytes in consecutive parts, for a file: data whose size is
    // not known yet (a conversation not encoded yet) is encoded once, for
    // its part, rather than also beforehand to size a single buffer.
    QList<QByteArray> encodeParts(const QList<SyncRecord> &records, const LastOutput &last = {});
    // Receives the output piece by piece, each valid during the call only.
    using Sink = std::function<void(QByteArrayView)>;
    // The same bytes handed to `sink` in pieces of about a megabyte, so that
    // the output is never whole in memory. False when `last` could not be
    // read: `sink` has had part of the output, and the call is to be made
    // again without `last`. Whatever `sink` throws goes through.
    bool encodeTo(const QList<SyncRecord> &records, const LastOutput &last, const Sink &sink);
    // The size encode() would give, without making the data's Base64.
    qsizetype size(const QList<SyncRecord> &records) const;
    // Records whose text encode() made rather than copied, on any thread.
    // For tests.
    static qint64 recordsMadeForTesting();

    struct Encoded {
        SyncRecord record;
        QByteArray head; // up to the opening quote of the data's text; a deletion whole
        QByteArray tail; // from the data's closing quote
        qint64 at = -1;  // where its text began in the last output
        qsizetype length = 0;
    };

private:
    // Into `sink` when given, else into `pieces`; false as encodeTo().
    bool encodeInto(const QList<SyncRecord> &records, const LastOutput &last, const Sink *sink,
                    QList<QByteArray> *pieces);

    QHash<QString, Encoded> m_encoded;
};
