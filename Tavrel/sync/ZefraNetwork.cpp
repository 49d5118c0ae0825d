#include "Tavrel/sync/ZefraNetwork.h"

ZefraNetwork::ZefraNetwork(std::unique_ptr<NetworkReachability> source, QObject *parent)
    : QObject(parent), m_source(std::move(source))
{
    // Queued: a report made while this object is being built still arrives
    // from the event loop, after readers saw the initial false.
    connect(
        m_source.get(), &NetworkReachability::updated, this,
        [this](bool online) {
            m_online = online;
            Q_EMIT onlineChanged(online);
        },
        Qt::QueuedConnection);
}

ZefraNetwork::~ZefraNetwork() = default;

ZefraNetwork &ZefraNetwork::shared()
{
    static ZefraNetwork *network = new ZefraNetwork(std::make_unique<QtNetworkReachability>());
    return *network;
}
