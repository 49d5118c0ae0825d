#pragma once

#include "Tavrel/platform/NetworkReachability.h"

#include <QCoroTask>
#include <QObject>

#include <functional>
#include <memory>

// The process-wide online flag. False until the first report has reached
// the main thread; afterwards the last report. Every report is published
// through onlineChanged(), a repeated value included: subscribers that want
// only changes drop repeats themselves. Main thread only.
//
// The system's network is watched from the first watch() on: loading the
// platform's network plug-ins costs the interface thread tens of
// milliseconds, which a user with sync and automatic update checks off
// never needs to pay.
class ZefraNetwork : public QObject {
    Q_OBJECT
public:
    using SourceMaker = std::function<std::unique_ptr<NetworkReachability>()>;

    // Watching `source` from the start.
    explicit ZefraNetwork(std::unique_ptr<NetworkReachability> source, QObject *parent = nullptr);
    // Watching from the first watch(), with a source `makeSource` builds then.
    explicit ZefraNetwork(SourceMaker makeSource, QObject *parent = nullptr);
    ~ZefraNetwork() override;

    // Not watching until its first watch().
    static ZefraNetwork &shared();

    // Starts watching the system's network; later calls do nothing.
    void watch();
    bool watching() const { return m_source != nullptr; }
    // Whether the first report has reached the main thread: before it,
    // online() is false whatever the network.
    bool reported() const { return m_reported; }
    // Watches, and ends once the first report has come (at once when it has).
    QCoro::Task<void> firstReport();

    bool online() const { return m_online; }

Q_SIGNALS:
    void onlineChanged(bool online);

private:
    void follow();

    SourceMaker m_makeSource;
    std::unique_ptr<NetworkReachability> m_source;
    bool m_online = false;
    bool m_reported = false;
};
