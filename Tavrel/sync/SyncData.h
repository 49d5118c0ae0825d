#pragma once

#include <QByteArray>
#include <QByteArrayView>

#include <memory>
#include <optional>

struct Conversation;

// The data of a sync record, or none for a deletion. Either bytes as they
// came, or a conversation of this computer's library whose bytes
// (SyncCodec::encode) are made again each time they are read: the engine
// keeps one record per conversation for the whole session, and holding each
// one's encoding would be a second copy of the library. Reads like the
// std::optional<QByteArray> it stands for; safe to read on any thread.
class SyncData {
public:
    SyncData() = default;
    SyncData(std::nullopt_t) {}
    SyncData(QByteArray bytes) : m_present(true), m_bytes(std::move(bytes)) {}
    SyncData(std::optional<QByteArray> bytes);

    // `encoded` is SyncCodec::encode(conversation), which this keeps only a
    // fingerprint of.
    static SyncData ofConversation(const Conversation &conversation, const QByteArray &encoded);
    // The same, encoded only once its size or fingerprint is first needed
    // (the first read makes the fingerprint on the way). For a conversation
    // that Library::writable() takes.
    static SyncData ofConversation(const Conversation &conversation);

    bool has_value() const { return m_present; }
    explicit operator bool() const { return m_present; }
    // The bytes (made again for a conversation). Only with a value.
    QByteArray operator*() const;
    QByteArray value() const { return **this; }
    struct Bytes {
        QByteArray bytes;
        const QByteArray *operator->() const { return &bytes; }
    };
    Bytes operator->() const { return Bytes{**this}; }
    qsizetype size() const;
    // The size where it is known without encoding, else nothing.
    std::optional<qsizetype> knownSize() const;
    void reset() { *this = SyncData(); }
    // The conversation these bytes are made from, if they are.
    const Conversation *conversation() const;

    // Whether both hold the same bytes: bytes shared or data from the same
    // conversation are equal unread; a conversation against bytes compares
    // their fingerprints (128 bits, seeded afresh by each process) rather
    // than encoding the conversation again.
    static bool same(const SyncData &a, const SyncData &b);
    // Byte for byte.
    bool operator==(const SyncData &other) const;

    // What same() compares where the bytes are not at hand; also used to
    // tell whether a file about to be written is the one written last.
    struct Fingerprint {
        qsizetype size = 0;
        size_t first = 0;
        size_t second = 0;
        bool operator==(const Fingerprint &) const = default;
    };
    static Fingerprint fingerprint(QByteArrayView bytes);

private:
    struct Source;
    const Fingerprint &fingerprintOfSource() const;

    bool m_present = false;
    QByteArray m_bytes;
    std::shared_ptr<const Source> m_source;
};
