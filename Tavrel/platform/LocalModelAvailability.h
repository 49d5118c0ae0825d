#pragma once

#include "Tavrel/platform/ModelAvailability.h"

#include <QNetworkAccessManager>
#include <QPointer>
#include <QTimer>
#include <QUrl>

#include <chrono>
#include <optional>

class QNetworkReply;

// The on-device engine on this desktop: a local model server speaking the
// llama.cpp server protocol. Its availability comes from "GET /health":
// 200 is ready, 503 is still loading (checked again every few seconds until
// it is ready), a refused connection is a server switched off, anything
// else is not available. A server that is off or cannot be used is checked
// again too, a few seconds later at first, then less and less often, so
// that one started or mended after Tavrel is found without a click. A
// request not answered within the time-out is made once more before the
// check concludes: a loaded machine's server answers late now and then. A
// ready server's "GET /props" (which, unlike the
// health check, needs the server's API key) tells a server that asks for a
// key, and a router, which is usable when "GET /v1/models" lists exactly
// one model.
class LocalModelAvailability : public ModelAvailability {
    Q_OBJECT
public:
    // `baseUrl` nothing = no server configured. `loadingRecheck` is the
    // pace of checks while loading, and the first wait while unavailable.
    explicit LocalModelAvailability(std::optional<QUrl> baseUrl,
                                    std::chrono::milliseconds timeout = std::chrono::milliseconds(3000),
                                    QObject *parent = nullptr,
                                    std::chrono::milliseconds loadingRecheck = std::chrono::milliseconds(3000));
    ~LocalModelAvailability() override;

    Status status() const override { return m_status; }
    void refresh() override;
    bool probing() const override { return !m_reply.isNull(); }
    // How long after the last check the next one comes while the model is
    // unavailable.
    std::chrono::milliseconds recheckInterval() const { return m_recheck->intervalAsDuration(); }

    // TAVREL_LOCAL_MODEL_BASE_URL, "http://127.0.0.1:8080" when unset.
    // Nothing when it is set empty or is no http(s) address; an address off
    // this computer is returned, and refused by the users of it.
    static std::optional<QUrl> configuredBaseUrl();
    // Whether a base address may be used: http or https on a loopback host.
    static bool isAcceptable(const QUrl &url);
    // An http(s) address whose host is not this computer.
    static bool isOffThisComputer(const QUrl &url);

private:
    enum class Step { health, props, models };

    static QString pathOf(Step step);
    void ask(Step step);
    void finish(QNetworkReply *reply, Step step);
    void conclude(Status status);
    void setStatus(Status status);
    static bool isRechecked(Status status);

    std::optional<QUrl> m_baseUrl;
    std::chrono::milliseconds m_timeout;
    QNetworkAccessManager *m_network = nullptr;
    QPointer<QNetworkReply> m_reply;
    QTimer *m_recheck = nullptr;
    std::chrono::milliseconds m_firstRecheck;
    bool m_unavailableStreak = false; // the last check found it unavailable and asked again
    bool m_askedAgain = false;        // the check under way already asked again after a late answer
    Status m_status = Status::checking;
};
