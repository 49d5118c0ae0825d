#pragma once

#include "Tavrel/platform/Cancellation.h"

#include <QByteArray>
#include <QCoroTask>
#include <QList>
#include <QNetworkProxy>
#include <QSslCertificate>
#include <QString>
#include <QUrl>

#include <optional>

// Every network access of the self-update: one HTTPS GET of an update
// address with a hard cap on the body, into memory or streamed into a file.
namespace TavrelUpdateNetwork {

inline constexpr auto userAgent = "Tavrel-Updater/1";

// What tests pass to reach a loopback peer; the application passes none.
struct Configuration {
    std::optional<QNetworkProxy> proxy;
    QList<QSslCertificate> caCertificates;
};

// The body (or, with `file`, an empty result once the body is written there,
// fsynced, in a new 0600 file). Redirects are followed only on the first
// host. Throws TavrelUpdateSecurity's failure for a refused address or a body
// past `limit`, BridgeError "Le flux de mises à jour n’est pas disponible.
// Réessayez plus tard." for a refused status, redirect or declared length,
// BridgeError for transport failures, FileError for the file, and
// CancellationError. A partly written file is left for the caller.
QCoro::Task<QByteArray> transfer(QUrl url, qint64 limit, std::optional<QString> file,
                                 Cancellation::Token cancellation = {},
                                 std::optional<Configuration> configuration = std::nullopt);

} // namespace TavrelUpdateNetwork
