#pragma once

#include "Tavrel/platform/Cancellation.h"

#include <QByteArray>
#include <QCoroTask>
#include <QList>
#include <QNetworkRequest>
#include <QPair>
#include <QString>

#include <chrono>
#include <functional>
#include <optional>

// A finished HTTP exchange with a provider.
struct ProviderReply {
    int status = 0;
    QList<QPair<QByteArray, QByteArray>> headers;
    QByteArray body;

    // First value of a header, compared without case.
    QByteArray header(const QByteArray &name) const;
};

// Sends one request to a provider the way every keyed request must go: no
// redirect is ever followed (a 3xx comes back as the reply, so the key never
// travels to another host), the transfer gives up after `timeout` without
// progress (and, when a deadline is set, once it has run that long in all),
// and the body is refused once it grows past `maximumBytes`: the transfer
// stops there, so at most one read buffer more than the cap is ever held.
// The exchange runs on a thread of its own; the caller's thread is woken for
// its ending and, when streamed, for its pieces.
namespace ProviderHttp {

inline constexpr qint64 defaultMaximumBytes = 20'000'000;

struct Options {
    // Without a byte for this long, the exchange ends as timed out.
    std::chrono::milliseconds timeout{30'000};
    Cancellation::Token token;
    // Named in the time-out message ("%@ n’a pas répondu à temps.").
    QString serviceName;
    qint64 maximumBytes = defaultMaximumBytes;
    // When set, a status outside 200-299 (a refused redirect included) throws
    // this text as soon as the head arrives, whatever the body's size.
    std::optional<QString> refusedText;
    // The text for a body past `maximumBytes` ("La réponse de <serviceName>
    // est trop volumineuse." when not set).
    std::optional<QString> tooLargeText;
    // Streaming: each piece of a 2xx body goes here as it arrives instead of
    // into the reply's body (the cap still counts every byte). Returning
    // false ends the exchange there and the reply comes back at once; what
    // it throws ends the exchange and is rethrown. The body of any other
    // status is kept whole, for its error message.
    std::function<bool(const QByteArray &piece)> onPiece;
    // Streaming: what arrives is handed to `onPiece` at most this often (a
    // display frame, for a reader that shows it), so a server that sends a
    // small piece every millisecond wakes the caller's thread once a frame,
    // not once a piece. What comes meanwhile is gathered on the exchange's
    // thread; half a read buffer of it, and the end, are handed over at once.
    std::optional<std::chrono::milliseconds> pieceInterval;
    // However the bytes trickle in, the exchange ends as timed out this long
    // after it started. None by default: a streamed answer may go on for as
    // long as it keeps talking.
    std::optional<std::chrono::milliseconds> deadline;
};

// A reply with any HTTP status is returned. Throws CancellationError when the
// token is cancelled, ProviderHttpError (a BridgeError) for a transport
// failure, a time-out or an oversized body, and BridgeError with
// `refusedText`. An exchange that `onPiece` stopped comes back without error.
QCoro::Task<ProviderReply> send(QNetworkRequest request, QByteArray verb, QByteArray body, Options options);

} // namespace ProviderHttp
