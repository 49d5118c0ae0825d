#include "Tavrel/sync/SyncData.h"

#include "Tavrel/library/Conversation.h"
#include "Tavrel/sync/SyncCodec.h"

#include <QHashFunctions>
#include <QRandomGenerator>

namespace {

bool sameBytes(const QByteArray &a, const QByteArray &b)
{
    return (a.size() == b.size() && a.constData() == b.constData()) || a == b;
}

} // namespace

struct SyncData::Source {
    Conversation conversation;
    Fingerprint fingerprint;
};

SyncData::Fingerprint SyncData::fingerprint(QByteArrayView bytes)
{
    // Seeded per process: a file from elsewhere cannot be made to match.
    static const std::pair<size_t, size_t> seeds = [] {
        QRandomGenerator *random = QRandomGenerator::system();
        return std::pair<size_t, size_t>(size_t(random->generate64()), size_t(random->generate64()));
    }();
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

SyncData SyncData::ofConversation(const Conversation &conversation, const QByteArray &encoded)
{
    SyncData data;
    data.m_present = true;
    data.m_source = std::make_shared<const Source>(Source{conversation, fingerprint(encoded)});
    return data;
}

QByteArray SyncData::operator*() const
{
    if (!m_source)
        return m_bytes;
    // Encoded once already, when captured: the same value gives the same bytes.
    return SyncCodec::encode(m_source->conversation);
}

qsizetype SyncData::size() const
{
    return m_source ? m_source->fingerprint.size : m_bytes.size();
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
    if (a.size() != b.size())
        return false;
    if (a.m_source && b.m_source)
        return a.m_source == b.m_source || a.m_source->fingerprint == b.m_source->fingerprint;
    if (a.m_source)
        return a.m_source->fingerprint == fingerprint(b.m_bytes);
    if (b.m_source)
        return b.m_source->fingerprint == fingerprint(a.m_bytes);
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
    return sameBytes(**this, *other);
}
