#include "Tavrel/host/SingleInstance.h"

#include "Tavrel/usage/ZefraWidgetRoute.h"
#include "Tavrel/platform/AtomicFile.h"
#include "Tavrel/platform/DataPaths.h"
#include "Tavrel/platform/WindowActivation.h"

#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QLocalSocket>
#include <QThread>
#include <QTimer>

#include <sys/socket.h>
#include <unistd.h>

namespace {

// A forwarding peer that stays silent is dropped after this.
constexpr int readDeadlineMs = 2000;

// What the primary answers once it took a launch's links.
const QByteArray answerLine = QByteArrayLiteral("ok\n");

// The line that carries a launch's activation token: no link starts so.
const QByteArray tokenPrefix = QByteArrayLiteral("activation-token ");

// Only a process of this same user may hand us links.
bool peerIsSameUser(QLocalSocket *socket)
{
    struct ucred credentials {};
    socklen_t length = sizeof credentials;
    const int fd = int(socket->socketDescriptor());
    if (fd < 0 || getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &credentials, &length) != 0)
        return false;
    return credentials.uid == getuid();
}

} // namespace

SingleInstance::SingleInstance(QString lockPath, QString socketPath, QObject *parent)
    : QObject(parent), m_lockPath(std::move(lockPath)), m_socketPath(std::move(socketPath))
{
    m_defaultPaths = m_lockPath.isEmpty();
    if (m_lockPath.isEmpty())
        m_lockPath = DataPaths::dataFolder() + QStringLiteral("/tavrel.lock");
    if (m_socketPath.isEmpty())
        m_socketPath = DataPaths::runtimeFolder() + QStringLiteral("/app.zefra.local.socket");
    m_server.setSocketOptions(QLocalServer::UserAccessOption);
    connect(&m_server, &QLocalServer::newConnection, this, &SingleInstance::accept);
}

SingleInstance::~SingleInstance()
{
    m_server.close();
    if (!m_lock)
        return;
    // The application object outlives the window and the store, so this is
    // the quit's very last step: no second instance starts while the last
    // save is written.
    const QString folder = QFileInfo(m_lockPath).absolutePath();
    // An erase of everything took the file (and its folder) away while we
    // held it: an empty one put back lets the lock end without complaint.
    if (!QFileInfo::exists(m_lockPath)) {
        QDir().mkpath(folder);
        QFile placeholder(m_lockPath);
        placeholder.open(QIODevice::WriteOnly);
    }
    m_lock.reset();
    // Folders the erase emptied do not stay behind; others are not empty.
    QDir().rmdir(folder);
    if (m_defaultPaths)
        QDir().rmdir(DataPaths::configFolder());
}

bool SingleInstance::tryBecomePrimary()
{
    if (m_primary)
        return true;
    try {
        AtomicFile::ensureFolder(QFileInfo(m_lockPath).absolutePath());
    } catch (...) {
        // The lock below then fails and reports no primary.
    }
    m_lock = std::make_unique<QLockFile>(m_lockPath);
    // A live primary keeps its lock however long it runs; the lock of a
    // process that died is taken over.
    m_lock->setStaleLockTime(0);
    m_primary = m_lock->tryLock(0);
    if (!m_primary) {
        m_lock.reset();
        return false;
    }
    // Private like every other file of ours.
    QFile::setPermissions(m_lockPath, QFileDevice::ReadOwner | QFileDevice::WriteOwner);
    return m_primary;
}

void SingleInstance::stopListening()
{
    m_server.close();
    const QList<QLocalSocket *> unanswered = m_buffers.keys();
    m_buffers.clear();
    for (QLocalSocket *socket : unanswered) {
        socket->abort();
        socket->deleteLater();
    }
}

bool SingleInstance::listen()
{
    if (!m_primary)
        return false;
    if (m_server.isListening())
        return true;
    try {
        AtomicFile::ensureFolder(QFileInfo(m_socketPath).absolutePath());
    } catch (...) {
    }
    // We hold the lock, so a socket file left here belongs to a dead process.
    QLocalServer::removeServer(m_socketPath);
    return m_server.listen(m_socketPath);
}

QStringList SingleInstance::applicationLinks(const QStringList &arguments)
{
    QStringList links;
    for (qsizetype i = 1; i < arguments.size(); ++i) {
        if (ZefraWidgetRoutes::isApplicationLink(arguments.at(i)))
            links.append(arguments.at(i));
    }
    return links;
}

QString SingleInstance::launchActivationToken()
{
    // GLib hands both to the programs it launches on Wayland, with one value.
    for (const char *name : {"XDG_ACTIVATION_TOKEN", "DESKTOP_STARTUP_ID"}) {
        const QString token = qEnvironmentVariable(name);
        if (!token.isEmpty())
            return WindowActivation::acceptable(token) ? token : QString();
    }
    return {};
}

QByteArray SingleInstance::messageOf(const QStringList &arguments)
{
    QByteArray message;
    if (const QString token = launchActivationToken(); !token.isEmpty())
        message += tokenPrefix + token.toUtf8() + '\n';
    for (const QString &link : applicationLinks(arguments)) {
        const QByteArray line = link.toUtf8();
        if (line.contains('\n') || message.size() + line.size() + 2 > messageCap)
            continue;
        message += line + '\n';
    }
    // An empty line ends the message and asks for an answer.
    return message + '\n';
}

bool SingleInstance::forwardOnce(const QString &socketPath, const QByteArray &message, const QDeadlineTimer &deadline)
{
    auto remaining = [&deadline] { return int(qMax<qint64>(1, deadline.remainingTime())); };
    QLocalSocket socket;
    socket.connectToServer(socketPath);
    if (!socket.waitForConnected(remaining()))
        return false;
    socket.write(message);
    while (socket.bytesToWrite() > 0 && socket.state() == QLocalSocket::ConnectedState && !deadline.hasExpired())
        socket.waitForBytesWritten(remaining());
    // Only the answer says the links were taken: a primary that quits
    // closes the connection without one.
    QByteArray answer;
    while (!answer.contains('\n') && !deadline.hasExpired()) {
        if (socket.bytesAvailable() == 0 && !socket.waitForReadyRead(remaining()))
            break;
        answer += socket.read(16);
    }
    socket.abort();
    return answer.startsWith(answerLine);
}

bool SingleInstance::forward(const QString &socketPath, const QStringList &arguments, int timeoutMs)
{
    const QByteArray message = messageOf(arguments);
    const QDeadlineTimer deadline(timeoutMs);
    while (!deadline.hasExpired()) {
        if (forwardOnce(socketPath, message, deadline))
            return true;
        // The primary holds the lock but may not listen yet.
        QThread::msleep(50);
    }
    return false;
}

SingleInstance::Start SingleInstance::becomePrimaryOrForward(const QStringList &arguments, int patienceMs)
{
    const QByteArray message = messageOf(arguments);
    const QDeadlineTimer deadline(patienceMs);
    while (true) {
        if (tryBecomePrimary())
            return Start::primary;
        // The lock holder serves the launch, or it is still starting, or it
        // is quitting and frees the lock at its exit.
        if (forwardOnce(m_socketPath, message, QDeadlineTimer(qMin<qint64>(5000, qMax<qint64>(1, deadline.remainingTime())))))
            return Start::forwarded;
        if (deadline.hasExpired())
            return Start::gaveUp;
        QThread::msleep(50);
    }
}

void SingleInstance::accept()
{
    while (QLocalSocket *socket = m_server.nextPendingConnection()) {
        if (!peerIsSameUser(socket)) {
            socket->abort();
            socket->deleteLater();
            continue;
        }
        m_buffers.insert(socket, {});
        connect(socket, &QLocalSocket::readyRead, this, [this, socket] { readFrom(socket); });
        connect(socket, &QLocalSocket::disconnected, this, [this, socket] { finish(socket, false); });
        QTimer::singleShot(readDeadlineMs, socket, [this, socket] {
            m_buffers.remove(socket);
            socket->abort();
            socket->deleteLater();
        });
        readFrom(socket);
        if (socket->state() == QLocalSocket::UnconnectedState)
            finish(socket, false);
    }
}

void SingleInstance::readFrom(QLocalSocket *socket)
{
    auto buffer = m_buffers.find(socket);
    if (buffer == m_buffers.end())
        return;
    buffer->append(socket->read(messageCap + 1 - buffer->size()));
    if (buffer->size() > messageCap) {
        m_buffers.erase(buffer);
        socket->abort();
        socket->deleteLater();
        return;
    }
    // A launch that ends its message with an empty line waits for the
    // answer; a peer without one (the desktop widgets) just closes.
    if (*buffer == "\n" || buffer->endsWith("\n\n"))
        finish(socket, true);
}

void SingleInstance::finish(QLocalSocket *socket, bool answer)
{
    if (!m_buffers.contains(socket))
        return;
    if (!answer)
        readFrom(socket);
    const auto buffer = m_buffers.find(socket);
    if (buffer == m_buffers.end())
        return;
    const QByteArray message = *buffer;
    m_buffers.erase(buffer);
    if (answer) {
        socket->write(answerLine);
        socket->flush();
        socket->disconnectFromServer();
    }
    socket->deleteLater();
    QStringList links;
    QString token;
    for (const QByteArray &line : message.split('\n')) {
        if (line.startsWith(tokenPrefix)) {
            const QString candidate = QString::fromUtf8(line.mid(tokenPrefix.size()));
            if (WindowActivation::acceptable(candidate))
                token = candidate;
            continue;
        }
        const QString link = QString::fromUtf8(line);
        // Anything but a link (a forwarded "--scheduler" above all) is ignored.
        if (ZefraWidgetRoutes::isApplicationLink(link))
            links.append(link);
    }
    Q_EMIT activationRequested(links, token);
}
