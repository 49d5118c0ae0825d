#pragma once

#include "Tavrel/platform/ModelAvailability.h"

#include <QNetworkAccessManager>
#include <QPointer>
#include <QUrl>

#include <chrono>
#include <optional>

class QNetworkReply;

// The on-device engine on this desktop: a local model server speaking the
// llama.cpp server protocol. Its availability comes from "GET /health":
// 200 is ready, 503 is still loading, anything else (or no answer) is not
// available.
class LocalModelAvailability : public ModelAvailability {
    Q_OBJECT
public:
    // `baseUrl` nothing = no server configured.
    explicit LocalModelAvailability(std::optional<QUrl> baseUrl,
                                    std::chrono::milliseconds timeout = std::chrono::milliseconds(3000),
                                    QObject *parent = nullptr);
    ~LocalModelAvailability() override;

    Status status() const override { return m_status; }
    void refresh() override;
    // Whether a check is under way.
    bool probing() const { return !m_reply.isNull(); }

    // TAVREL_LOCAL_MODEL_BASE_URL, "http://127.0.0.1:8080" when unset.
    // Nothing when it is set empty or is no http(s) address; an address off
    // this computer is returned, and refused by the users of it.
    static std::optional<QUrl> configuredBaseUrl();
    // Whether a base address may be used: http or https on a loopback host.
    static bool isAcceptable(const QUrl &url);
    // An http(s) address whose host is not this computer.
    static bool isOffThisComputer(const QUrl &url);

private:
    void finish(QNetworkReply *reply);
    void setStatus(Status status);

    std::optional<QUrl> m_baseUrl;
    std::chrono::milliseconds m_timeout;
    QNetworkAccessManager *m_network = nullptr;
    QPointer<QNetworkReply> m_reply;
    Status m_status = Status::checking;
};
