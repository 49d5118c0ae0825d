#pragma once

#include "Tavrel/platform/NetworkReachability.h"

#include <QObject>

#include <memory>

// The process-wide online flag. False until the first report has reached
// the main thread; afterwards the last report. Every report is published
// through onlineChanged(), a repeated value included: subscribers that want
// only changes drop repeats themselves. Main thread only.
class ZefraNetwork : public QObject {
    Q_OBJECT
public:
    explicit ZefraNetwork(std::unique_ptr<NetworkReachability> source, QObject *parent = nullptr);
    ~ZefraNetwork() override;

    // The first use starts watching the system's network.
    static ZefraNetwork &shared();

    bool online() const { return m_online; }

Q_SIGNALS:
    void onlineChanged(bool online);

private:
    std::unique_ptr<NetworkReachability> m_source;
    bool m_online = false;
};
