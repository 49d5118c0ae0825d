#pragma once

#include "Tavrel/platform/Cancellation.h"

#include <QByteArray>
#include <QCoroTask>
#include <QString>
#include <QUrl>

#include <optional>

// Everything needed to talk to the user's Home Assistant server: the address
// rule (plain HTTP only for local hosts), one authenticated REST request and
// the keychain item that keeps the long-lived token. Holds no state.
namespace HomeConnection {

inline constexpr auto keyService = "app.zefra.homeassistant";
inline constexpr auto keyAccount = "token";
inline constexpr qint64 maximumReplyBytes = 2'000'000;

// The base URL of a typed address, never ending with "/". Throws BridgeError
// "Adresse Home Assistant invalide." or "Utilisez HTTPS pour un serveur
// distant.".
QUrl baseURL(const QString &address);

// Whether a host (as typed, or as the URL parser rewrote it) is on the
// local network or the machine itself.
bool isLocalHost(const QString &host);

// The token as it may travel in a header: line breaks at its ends dropped;
// nothing when it still holds a control character (Qt would write it as
// extra header lines) or is blank.
std::optional<QString> sendableToken(const QString &token);

// GET (no body) or POST (JSON body) of `path` below `base` with the bearer
// token; the reply body. Redirects are never followed; the body is capped
// while read. Throws BridgeError with the refusal, size or transport text,
// CancellationError when `cancellation` fires.
QCoro::Task<QByteArray> request(QUrl base, QString token, QString path, std::optional<QByteArray> body,
                                Cancellation::Token cancellation = {});

// Keychain calls run off the calling thread. token() gives nothing for a
// missing, refused or non-UTF-8 item; save() throws BridgeError "Le trousseau de clés
// a refusé l’enregistrement de la clé."; remove() never fails.
QCoro::Task<std::optional<QString>> token();
QCoro::Task<void> save(QString token);
QCoro::Task<void> remove();

} // namespace HomeConnection
