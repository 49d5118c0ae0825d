/*
 * Holds a record's data either as bytes or as a shared conversation that is encoded only when its
 * bytes or size are needed. Copies share one source, so a fingerprint measured through one copy
 * serves the others. Comparisons try presence, shared source and size before anything dearer.
 */
#include "Tavrel/sync/SyncData.h"

#include "Tavrel/library/Conversation.h"
#include "Tavrel/sync/SyncCodec.h"

#include <QHashFunctions>
#include <QRandomGenerator>

#include <atomic>
#include <mutex>

namespace {

// Copies of a QByteArray share a buffer, so equal size and address settle it without reading the
// bytes.
bool sameBytes(const QByteArray &a, const QByteArray &b)
{
    return (a.size() == b.size() && a.constData() == b.constData()) || a == b;
}

} // namespace

struct SyncData::Source {
    explicit Source(const Conversation &conversation) : conversation(conversation) {}

    // Made once, by whichever thread needs it first.
    void measure(QByteArrayView encoded) const
    {
        // A thread that arrives during the measurement waits here, so the fingerprint is complete
        // once measure() returns.
        std::call_once(measured, [&] {
            fingerprint = SyncData::fingerprint(encoded);
            // Set after the fingerprint: the release pairs with the acquire loads, so a reader
            // that sees true also sees the finished fingerprint.
            known.store(true, std::memory_order_release);
        });
    }

    Conversation conversation;
    mutable std::once_flag measured;
    mutable Fingerprint fingerprint;
    mutable std::atomic<bool> known = false;
};

SyncData::Fingerprint SyncData::fingerprint(QByteArrayView bytes)
{
    // Seeded per process: a file from elsewhere cannot be made to match.
    static const std::pair<size_t, size_t> seeds = [] {
        QRandomGenerator *random = QRandomGenerator::system();
        return std::pair<size_t, size_t>(size_t(random->generate64()), size_t(random->generate64()));
    }();
    // Size and two separately seeded hashes; comparable only within this process, so not to be
    // stored.
    return {bytes.size(), qHashBits(bytes.data(), size_t(bytes.size()), seeds.first),
            qHashBits(bytes.data(), size_t(bytes.size()), seeds.second)};
}

SyncData::SyncData(std::optional<QByteArray> bytes)
{
    if (bytes) {
        m_present = true;
        m_bytes = std::move(*bytes);
    }
}

// `encoded` must be the bytes SyncCodec::encode gives for this conversation: they are measured,
// not kept or checked.
SyncData SyncData::ofConversation(const Conversation &conversation, const QByteArray &encoded)
{
    SyncData data = ofConversation(conversation);
    data.m_source->measure(encoded);
    return data;
}

SyncData SyncData::ofConversation(const Conversation &conversation)
{
    SyncData data;
    data.m_present = true;
    data.m_source = std::make_shared<const Source>(conversation);
    return data;
}

const SyncData::Fingerprint &SyncData::fingerprintOfSource() const
{
    if (!m_source->known.load(std::memory_order_acquire))
        m_source->measure(SyncCodec::encode(m_source->conversation));
    return m_source->fingerprint;
}

QByteArray SyncData::operator*() const
{
    if (!m_source)
        return m_bytes;
    // The same value gives the same bytes, whenever encoded.
    QByteArray bytes = SyncCodec::encode(m_source->conversation);
    // Measures the bytes already at hand, which spares a later size() a second encoding.
    if (!m_source->known.load(std::memory_order_acquire))
        m_source->measure(bytes);
    return bytes;
}

qsizetype SyncData::size() const
{
    return m_source ? fingerprintOfSource().size : m_bytes.size();
}

std::optional<qsizetype> SyncData::knownSize() const
{
    // Absent data gives 0 here; nullopt means only a conversation not measured yet.
    if (!m_source)
        return m_bytes.size();
    if (!m_source->known.load(std::memory_order_acquire))
        return std::nullopt;
    return m_source->fingerprint.size;
}

const Conversation *SyncData::conversation() const
{
    return m_source ? &m_source->conversation : nullptr;
}

bool SyncData::same(const SyncData &a, const SyncData &b)
{
    if (a.m_present != b.m_present)
        return false;
    if (!a.m_present)
        return true;
    // Before the sizes: data not measured yet is not encoded for this.
    if (a.m_source && a.m_source == b.m_source)
        return true;
    // May encode a conversation not measured yet; afterwards its fingerprint is reused.
    if (a.size() != b.size())
        return false;
    if (a.m_source && b.m_source)
        return a.fingerprintOfSource() == b.fingerprintOfSource();
    // One side has only bytes, so these are hashed on each call.
    if (a.m_source)
        return a.fingerprintOfSource() == fingerprint(b.m_bytes);
    if (b.m_source)
        return b.fingerprintOfSource() == fingerprint(a.m_bytes);
    return sameBytes(a.m_bytes, b.m_bytes);
}

bool SyncData::operator==(const SyncData &other) const
{
    if (m_present != other.m_present)
        return false;
    if (!m_present || (m_source && m_source == other.m_source))
        return true;
    if (size() != other.size())
        return false;
    // Unlike same(), compares the actual bytes, encoding again each side that holds a
    // conversation.
    return sameBytes(**this, *other);
}
