/*
 * Forwards Qt's reachability reports as updated() signals and queues the first one through the
 * event loop, so that whoever creates the object can connect before it arrives.
 */
#include "Tavrel/platform/NetworkReachability.h"

#include <QTimer>

QtNetworkReachability::QtNetworkReachability(QObject *parent) : NetworkReachability(parent)
{
    QNetworkInformation *information = nullptr;
    if (QNetworkInformation::loadBackendByFeatures(QNetworkInformation::Feature::Reachability))
        information = QNetworkInformation::instance();
    if (!information) {
        // With `this` as the timer's context, a report still pending when the object is destroyed
        // is dropped.
        QTimer::singleShot(0, this, [this] { Q_EMIT updated(true); });
        return;
    }
    connect(information, &QNetworkInformation::reachabilityChanged, this,
            [this](QNetworkInformation::Reachability reachability) { Q_EMIT updated(isOnline(reachability)); });
    QTimer::singleShot(0, this, [this, information] { Q_EMIT updated(isOnline(information->reachability())); });
}
