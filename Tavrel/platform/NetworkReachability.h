#pragma once

#include <QNetworkInformation>
#include <QObject>

// Where the system's network state comes from. Implementations emit
// updated() on the main thread for every report, a repeated value included.
class NetworkReachability : public QObject {
    Q_OBJECT
public:
    using QObject::QObject;

    // The sync folder is local and the user's sync tool does the network
    // part, so only a known disconnection counts as offline; an unknown state
    // (or no backend) must not keep the sync from ever running.
    static bool isOnline(QNetworkInformation::Reachability reachability)
    {
        return reachability != QNetworkInformation::Reachability::Disconnected;
    }

Q_SIGNALS:
    void updated(bool online);
};

// The system's state through QNetworkInformation; without a backend, one
// report of "online". The first report comes from the event loop, never
// from the constructor.
class QtNetworkReachability : public NetworkReachability {
    Q_OBJECT
public:
    explicit QtNetworkReachability(QObject *parent = nullptr);
};

// Test double: reports what the test sets.
class SettableNetworkReachability : public NetworkReachability {
    Q_OBJECT
public:
    using NetworkReachability::NetworkReachability;
    void report(QNetworkInformation::Reachability reachability) { Q_EMIT updated(isOnline(reachability)); }
    void report(bool online) { Q_EMIT updated(online); }
};
