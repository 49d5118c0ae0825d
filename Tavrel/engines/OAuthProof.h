#pragma once

#include <QByteArray>
#include <QMap>
#include <QString>

// The stateless pieces of a Google sign-in with a PKCE proof (RFC 7636,
// method "S256"): the verifier and state values, the challenge, the form
// encoding of token requests and the judge of a loopback redirect.
namespace OAuthProof {

inline constexpr const char *callbackPath = "/oauth/callback";
// A code must stay under this many UTF-8 bytes.
inline constexpr qsizetype maximumCodeBytes = 4096;

struct Callback {
    enum class Kind {
        code,    // carries the authorisation code
        invalid, // not an acceptable callback
        denied,  // a callback for this sign-in reporting an error
    };

    Kind kind = Kind::invalid;
    QString code; // only for Kind::code

    static Callback ofCode(QString code) { return {Kind::code, std::move(code)}; }
    static Callback invalid() { return {Kind::invalid, {}}; }
    static Callback denied() { return {Kind::denied, {}}; }

    friend bool operator==(const Callback &a, const Callback &b)
    {
        return a.kind == b.kind && (a.kind != Kind::code || a.code == b.code);
    }
};

// RFC 4648 base64url without padding.
QString base64URL(const QByteArray &bytes);
// 32 bytes from the system's secure generator, as 43 base64url characters.
// Throws BridgeError when the generator fails.
QString random();
// The S256 challenge of a verifier: 43 characters.
QString challenge(const QString &verifier);
// Pairs sorted by key, percent-encoded (only the unreserved characters stay;
// a space is %20), joined with "=" and "&".
QByteArray form(const QMap<QString, QString> &pairs);
// Judges one raw request received by the loopback listener on `port`.
Callback callback(const QString &request, const QString &state, quint16 port);

} // namespace OAuthProof
