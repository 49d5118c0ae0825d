/*
 * Slots that keep what each call sent in `received` and answer from plain fields a test can read.
 */
#include "tests/support/FakeNotificationServer.h"

uint FakeNotificationServer::Notify(const QString &appName, uint, const QString &icon, const QString &summary,
                                    const QString &body, const QStringList &actions, const QVariantMap &hints, int)
{
    received.append({appName, icon, summary, body, actions, hints});
    // The first call leaves one entry, so it returns 1 + 40 = 41.
    return uint(received.size()) + 40;
}

QStringList FakeNotificationServer::GetCapabilities()
{
    return capabilities;
}

void FakeNotificationServer::CloseNotification(uint) {}
