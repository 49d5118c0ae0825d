#pragma once

#include <QByteArray>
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

    // From a later launch: sends the application links among `arguments` (an
    // empty message when there are none, which brings the window forward) to
    // the primary. Retries while the primary is still starting; false when no
    // primary answered within `timeoutMs`. Blocking; needs no event loop.
    static bool forward(const QString &socketPath, const QStringList &arguments, int timeoutMs = 3000);
    // The links of `arguments` that are forwarded, in order.
    static QStringList applicationLinks(const QStringList &arguments);

    // A forwarded message is read up to this size; a longer one is dropped.
    static constexpr qint64 messageCap = 64 * 1024;

Q_SIGNALS:
    // A later launch asked to be shown, with its links (possibly none).
    void activationRequested(const QStringList &links);

private:
    void accept();
    void readFrom(QLocalSocket *socket);
    void finish(QLocalSocket *socket);

    QString m_lockPath;
    QString m_socketPath;
    std::unique_ptr<QLockFile> m_lock;
    bool m_defaultPaths = false;
    QLocalServer m_server;
    QHash<QLocalSocket *, QByteArray> m_buffers;
    bool m_primary = false;
};
