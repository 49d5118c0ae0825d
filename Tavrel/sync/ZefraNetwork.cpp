/*
 * Republishes a reachability source's reports as a flag and a signal. The source is connected at
 * construction when given, otherwise built and connected by the first watch().
 */
#include "Tavrel/sync/ZefraNetwork.h"

#include <QCoroSignal>

ZefraNetwork::ZefraNetwork(std::unique_ptr<NetworkReachability> source, QObject *parent)
    : QObject(parent), m_source(std::move(source))
{
    follow();
}

ZefraNetwork::ZefraNetwork(SourceMaker makeSource, QObject *parent)
    : QObject(parent), m_makeSource(std::move(makeSource))
{}

ZefraNetwork::~ZefraNetwork() = default;

ZefraNetwork &ZefraNetwork::shared()
{
    static ZefraNetwork *network =
        new ZefraNetwork(SourceMaker([] { return std::make_unique<QtNetworkReachability>(); }));
    return *network;
}

void ZefraNetwork::watch()
{
    // Also returns for an object built with a source, whose empty m_makeSource would throw if
    // called.
    if (m_source)
        return;
    m_source = m_makeSource();
    follow();
}

QCoro::Task<void> ZefraNetwork::firstReport()
{
    watch();
    if (!m_reported)
        co_await qCoro(this, &ZefraNetwork::onlineChanged);
}

void ZefraNetwork::follow()
{
    // Queued: a report made while this object is being built still arrives
    // from the event loop, after readers saw the initial false.
    connect(
        m_source.get(), &NetworkReachability::updated, this,
        [this](bool online) {
            // Both fields are set before the signal, so slots and a resumed firstReport() read the
            // new state.
            m_online = online;
            m_reported = true;
            Q_EMIT onlineChanged(online);
        },
        Qt::QueuedConnection);
}
