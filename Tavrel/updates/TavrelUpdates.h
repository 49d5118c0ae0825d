#pragma once

#include "Tavrel/platform/Cancellation.h"
#include "Tavrel/updates/TavrelUpdateConfiguration.h"
#include "Tavrel/updates/TavrelUpdateManifest.h"
#include "Tavrel/updates/TavrelUpdateNetwork.h"

#include <QCoroTask>
#include <QDateTime>
#include <QObject>
#include <QPointer>
#include <QTimer>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>

class ZefraNetwork;

// The self-update's one service: decides when the signed feed is fetched,
// checks it, downloads and verifies a newer package, and opens a verified
// package with the desktop's handler when the user asks. It never installs
// anything and starts no privileged process; nothing unverified is ever
// opened. Every published value changes on the main thread and is announced
// by changed().
class TavrelUpdates : public QObject {
    Q_OBJECT
public:
    // What tests replace; empty members mean the real system.
    struct Environment {
        ZefraNetwork *network = nullptr;
        std::function<QDateTime()> now;
        std::function<QString()> systemVersion;
        std::optional<TavrelUpdateNetwork::Configuration> transfer;
        std::chrono::milliseconds hourly = std::chrono::hours(1);
        // The program that reads dpkg's record of the installed package.
        QString packageQuery;
    };

    TavrelUpdates();
    explicit TavrelUpdates(Environment environment, QObject *parent = nullptr);
    ~TavrelUpdates() override;

    static TavrelUpdates &shared();

    // The least time between two automatic checks, in seconds.
    static constexpr qint64 interval = 86'400;
    // The feed is read into memory up to this size.
    static constexpr qint64 feedLimit = 1'000'000;
    // Where downloads go, one folder per download.
    static QString cache();
    // The "updateAutomaticChecks" preference; off when missing.
    static bool automaticallyChecks();
    static bool due(bool automatic, bool online, bool busy, const QDateTime &lastAttempt, const QDateTime &now);

    const std::optional<TavrelUpdateManifest> &available() const { return m_available; }
    const std::optional<QString> &status() const { return m_status; }
    bool busy() const { return m_busy; }
    const std::optional<QString> &verifiedDownload() const { return m_verifiedDownload; }
    const std::optional<QDateTime> &lastCheck() const { return m_lastCheck; }
    // Whether this system meets the available release's minimum version.
    bool canInstall() const;
    // Whether automatic checking runs.
    bool started() const { return m_timer != nullptr; }

    // Automatic checking, only in the installed copy of the shipped build
    // (never in a copy run from elsewhere); a second call does nothing.
    void start();
    // Cancels the running job and ends automatic checking.
    void stop();
    void checkIfDue();
    void check();
    void download();
    void cancel();
    // Checks the verified package's digest again and opens it with the
    // desktop's handler for Debian packages. A press while the digest is being
    // checked is ignored.
    void openVerified();
    // Whether the build carries the feed settings and the publisher's key.
    static bool configured();
    // The shell command that installs `path`, the path quoted for the shell.
    static QString installCommand(const QString &path);

    // The sentences the manager publishes.
    static QString waitingText();
    static QString notConfiguredText();
    static QString checkingText();
    static QString upToDateText();
    static QString availableText();
    static QString needsNewerSystemText();
    static QString checkFailedText();
    static QString downloadingText();
    static QString verifiedText();
    static QString downloadFailedText();
    static QString cancelledText();
    static QString notOpenedText();

Q_SIGNALS:
    void changed();
    // A verified package passed its second digest check and went to the
    // desktop's handler; `handled` is what the desktop answered.
    void opened(const QString &path, bool handled);

private:
    ZefraNetwork &network() const;
    QDateTime now() const;
    void setStatus(const QString &text);
    void onlineReported(bool online);
    void finishJob();
    QCoro::Task<void> runCheck(TavrelUpdateConfiguration configuration, QByteArray key, Cancellation::Token token);
    QCoro::Task<void> runDownload(TavrelUpdateManifest manifest, Cancellation::Token token);
    QCoro::Task<void> runOpen(QString path, TavrelUpdateManifest manifest, Cancellation::Token token);

    Environment m_environment;
    std::optional<TavrelUpdateManifest> m_available;
    std::optional<QString> m_status;
    bool m_busy = false;
    std::optional<QString> m_verifiedDownload;
    std::optional<QDateTime> m_lastCheck;
    std::unique_ptr<Cancellation> m_job;
    // The second digest check before opening, cancelled with the manager.
    std::unique_ptr<Cancellation> m_opening;
    std::unique_ptr<QTimer> m_timer;
    QMetaObject::Connection m_observation;
    std::optional<bool> m_lastOnline;
    // A check asked for before the network's first report, run on it.
    bool m_checkAwaitsNetwork = false;
};
