#pragma once

#include <QByteArray>
#include <QDeadlineTimer>
#include <QHash>
#include <QLocalServer>
#include <QLockFile>
#include <QObject>
#include <QString>
#include <QStringList>

#include <memory>

class QLocalSocket;

// One application process per user: a lock file in the data folder decides
// which process is the primary one, and the primary listens on a local
// socket in the runtime folder. A later launch hands its links to the
// primary and ends. The scheduler modes never use this.
class SingleInstance : public QObject {
    Q_OBJECT
public:
    // Empty paths: "tavrel.lock" in DataPaths::dataFolder() and
    // "app.zefra.local.socket" in DataPaths::runtimeFolder().
    explicit SingleInstance(QString lockPath = {}, QString socketPath = {}, QObject *parent = nullptr);
    ~SingleInstance() override;

    QString lockPath() const { return m_lockPath; }
    QString socketPath() const { return m_socketPath; }

    // Takes the lock; false when another live process holds it. Needs no
    // application object.
    bool tryBecomePrimary();
    bool isPrimary() const { return m_primary; }
    // Starts serving forwarded launches (after the application object exists).
    bool listen();
    // Serves no more launches: the first step of the quit. A launch whose
    // message was not answered yet is dropped, so that it waits for the lock
    // rather than count on a process that is going away.
    void stopListening();

    // A launch either becomes the primary or hands its links to it.
    enum class Start { primary, forwarded, gaveUp };
    // Forwards `arguments` to the primary; when none serves it (one that is
    // still starting listens soon, one that quits closed its server and
    // releases the lock at its exit), takes the lock as soon as it is free.
    // Past `patience` gives up. Blocking; needs no event loop.
    Start becomePrimaryOrForward(const QStringList &arguments, int patienceMs = 60000);

    // From a later launch: sends the application links among `arguments` (an
    // empty message when there are none, which brings the window forward) to
    // the primary. Retries while the primary is still starting; true once the
    // primary answered that it took them, false when none did within
    // `timeoutMs` (a primary that quits closes without answering). Blocking;
    // needs no event loop.
    static bool forward(const QString &socketPath, const QStringList &arguments, int timeoutMs = 3000);
    // The links of `arguments` that are forwarded, in order.
    static QStringList applicationLinks(const QStringList &arguments);
    // The activation token this launch was handed (XDG_ACTIVATION_TOKEN,
    // else DESKTOP_STARTUP_ID), forwarded with the links so that the primary
    // may raise its window; empty when there is none or it is not one
    // printable word of reasonable size.
    static QString launchActivationToken();

    // A forwarded message is read up to this size; a longer one is dropped.
    static constexpr qint64 messageCap = 64 * 1024;

Q_SIGNALS:
    // A later launch asked to be shown, with its links (possibly none) and
    // its activation token (empty when it had none).
    void activationRequested(const QStringList &links, const QString &activationToken);

private:
    // One attempt: true once the primary answered.
    static bool forwardOnce(const QString &socketPath, const QByteArray &message, const QDeadlineTimer &deadline);
    static QByteArray messageOf(const QStringList &arguments);
    void accept();
    void readFrom(QLocalSocket *socket);
    // `answer`: the message is whole and its sender waits for the answer.
    void finish(QLocalSocket *socket, bool answer);

    QString m_lockPath;
    QString m_socketPath;
    std::unique_ptr<QLockFile> m_lock;
    bool m_defaultPaths = false;
    QLocalServer m_server;
    QHash<QLocalSocket *, QByteArray> m_buffers;
    bool m_primary = false;
};
