/*
 * Makes an Ed25519 key pair in memory and produces feed documents signed with it. Both keys are
 * filled at construction, so signing needs no further setup. A manifest is first turned into
 * compact JSON, then takes the same path as a raw payload: the bytes are signed, and payload and
 * signature are wrapped as Base64 text.
 */
#pragma once

#include <QByteArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QString>

#include <sodium.h>

// A publisher made at test time: a fresh Ed25519 key pair that signs feed
// documents the way the release tooling does.
class UpdateFeedSigner {
public:
    UpdateFeedSigner()
    {
        // A repeated call returns 1 and is fine, so several signers can live in one process.
        if (sodium_init() < 0)
            qFatal("libsodium");
        m_public.resize(crypto_sign_PUBLICKEYBYTES);
        m_secret.resize(crypto_sign_SECRETKEYBYTES);
        crypto_sign_keypair(reinterpret_cast<unsigned char *>(m_public.data()),
                            reinterpret_cast<unsigned char *>(m_secret.data()));
    }

    const QByteArray &publicKey() const { return m_public; }

    QByteArray sign(const QByteArray &message) const
    {
        // An Ed25519 signature has a fixed length, so the buffer is sized beforehand and the
        // length output can stay null.
        QByteArray signature(crypto_sign_BYTES, '\0');
        crypto_sign_detached(reinterpret_cast<unsigned char *>(signature.data()), nullptr,
                             reinterpret_cast<const unsigned char *>(message.constData()), quint64(message.size()),
                             reinterpret_cast<const unsigned char *>(m_secret.constData()));
        return signature;
    }

    // The feed document of a payload: {"payload": Base64, "signature": Base64}.
    QByteArray document(const QByteArray &payload) const
    {
        // The signature covers the raw payload bytes, not their Base64 text.
        return QJsonDocument(QJsonObject{{QStringLiteral("payload"), QString::fromLatin1(payload.toBase64())},
                                         {QStringLiteral("signature"), QString::fromLatin1(sign(payload).toBase64())}})
            .toJson(QJsonDocument::Compact);
    }

    QByteArray document(const QJsonObject &manifest) const
    {
        return document(QJsonDocument(manifest).toJson(QJsonDocument::Compact));
    }

private:
    QByteArray m_public;
    QByteArray m_secret;
};
