/*
 * Feeds sleep, activity and lock changes heard on D-Bus into the setters of the base class. The
 * constructor subscribes to what needs no session, then a chain of asynchronous calls finds the
 * session, subscribes to it and reads its state, with ready() at the end of every branch. Later
 * signals arrive in the private slots. Two flags, one from logind and one from the screen saver,
 * are merged by updateLocked().
 */
#include "Tavrel/platform/LogindSessionEvents.h"

#include <QDBusMessage>
#include <QDBusObjectPath>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QDBusVariant>

#include <unistd.h>

namespace {

const QString service = QStringLiteral("org.freedesktop.login1");
const QString managerPath = QStringLiteral("/org/freedesktop/login1");
const QString managerInterface = QStringLiteral("org.freedesktop.login1.Manager");
const QString sessionInterface = QStringLiteral("org.freedesktop.login1.Session");
const QString logindPropertiesInterface = QStringLiteral("org.freedesktop.DBus.Properties");
// A call left unanswered ends as an error after ten seconds, so the chain moves on and ready() is
// still emitted.
constexpr int callTimeoutMs = 10'000;

} // namespace

LogindSessionEvents::LogindSessionEvents(QDBusConnection system, QDBusConnection session, QObject *parent)
    : SessionEvents(parent), m_system(std::move(system)), m_session(std::move(session))
{
    // The empty service name accepts the signal from whichever program sends it. This comes before
    // the system bus check, so that screen locks are noticed even without logind.
    if (m_session.isConnected())
        m_session.connect({}, QStringLiteral("/org/freedesktop/ScreenSaver"),
                          QStringLiteral("org.freedesktop.ScreenSaver"), QStringLiteral("ActiveChanged"), this,
                          SLOT(screenSaverChanged(bool)));
    if (!m_system.isConnected()) {
        // Queued, because nobody can have connected to ready() while the constructor is still
        // running.
        QMetaObject::invokeMethod(this, &LogindSessionEvents::ready, Qt::QueuedConnection);
        return;
    }
    // Sleep is announced by the manager, not by a session, so this need not wait for
    // findSession().
    m_system.connect(service, managerPath, managerInterface, QStringLiteral("PrepareForSleep"), this,
                     SLOT(prepareForSleep(bool)));
    // The method expects an unsigned 32-bit number, and D-Bus arguments are typed: a plain int
    // would not match its signature.
    findSession(QStringLiteral("GetSessionByPID"), QVariant::fromValue(quint32(::getpid())), false);
}

void LogindSessionEvents::findSession(const QString &method, const QVariant &argument, bool lastAttempt)
{
    QDBusMessage call = QDBusMessage::createMethodCall(service, managerPath, managerInterface, method);
    call << argument;
    // This object is both the watcher's parent and the connection's context, so a reply that comes
    // after its destruction runs nothing.
    auto *watcher = new QDBusPendingCallWatcher(m_system.asyncCall(call, callTimeoutMs), this);
    connect(watcher, &QDBusPendingCallWatcher::finished, this, [this, lastAttempt](QDBusPendingCallWatcher *finished) {
        finished->deleteLater();
        const QDBusPendingReply<QDBusObjectPath> reply = *finished;
        if (!reply.isError()) {
            watchSession(reply.value().path());
            return;
        }
        // A process outside any session (started by a service manager) still
        // belongs to the user's graphical session: logind resolves "auto".
        if (!lastAttempt)
            findSession(QStringLiteral("GetSession"), QStringLiteral("auto"), true);
        else
            Q_EMIT ready();
    });
}

void LogindSessionEvents::watchSession(const QString &path)
{
    m_sessionPath = path;
    // Subscribed before the state is read: a change between a read and a later subscription would
    // go unnoticed.
    m_system.connect(service, path, logindPropertiesInterface, QStringLiteral("PropertiesChanged"), this,
                     SLOT(sessionPropertiesChanged(QString, QVariantMap, QStringList)));
    m_system.connect(service, path, sessionInterface, QStringLiteral("Lock"), this, SLOT(sessionLocked()));
    m_system.connect(service, path, sessionInterface, QStringLiteral("Unlock"), this, SLOT(sessionUnlocked()));
    readSessionState();
}

void LogindSessionEvents::readSessionState()
{
    QDBusMessage call =
        QDBusMessage::createMethodCall(service, m_sessionPath, logindPropertiesInterface, QStringLiteral("GetAll"));
    call << sessionInterface;
    auto *watcher = new QDBusPendingCallWatcher(m_system.asyncCall(call, callTimeoutMs), this);
    connect(watcher, &QDBusPendingCallWatcher::finished, this, [this](QDBusPendingCallWatcher *finished) {
        finished->deleteLater();
        const QDBusPendingReply<QVariantMap> reply = *finished;
        // GetAll's map has the shape of a change notice, so the same slot applies it. The empty
        // invalidated list keeps that slot from starting another read. On an error the previous
        // state stands.
        if (!reply.isError())
            sessionPropertiesChanged(sessionInterface, reply.value(), {});
        // Emitted after every read, including those started by an invalidated property, so ready()
        // can come more than once.
        Q_EMIT ready();
    });
}

void LogindSessionEvents::prepareForSleep(bool sleeping)
{
    setSleeping(sleeping);
}

void LogindSessionEvents::sessionPropertiesChanged(const QString &interface, const QVariantMap &changed,
                                                   const QStringList &invalidated)
{
    // The signal covers any interface of the session object, and the others may use the same
    // property names.
    if (interface != sessionInterface)
        return;
    // logind announces these two with their values; an invalidated one is
    // read again rather than guessed.
    if (invalidated.contains(QStringLiteral("Active")) || invalidated.contains(QStringLiteral("LockedHint"))) {
        // The values in `changed` can be dropped here, as GetAll brings the full set.
        readSessionState();
        return;
    }
    const auto active = changed.constFind(QStringLiteral("Active"));
    // An absent property leaves the state as it was. The type is checked because toBool() would
    // also convert numbers and strings.
    if (active != changed.constEnd() && active->metaType() == QMetaType::fromType<bool>())
        setActive(active->toBool());
    const auto hint = changed.constFind(QStringLiteral("LockedHint"));
    if (hint != changed.constEnd() && hint->metaType() == QMetaType::fromType<bool>()) {
        m_lockedHint = hint->toBool();
        updateLocked();
    }
}

void LogindSessionEvents::sessionLocked()
{
    // The same flag as LockedHint, so whichever of the signal and the property arrives last
    // decides.
    m_lockedHint = true;
    updateLocked();
}

void LogindSessionEvents::sessionUnlocked()
{
    m_lockedHint = false;
    updateLocked();
}

void LogindSessionEvents::screenSaverChanged(bool active)
{
    m_screenSaver = active;
    updateLocked();
}

void LogindSessionEvents::updateLocked()
{
    // Either source is enough to lock, and both must clear to unlock: after logind's Unlock, an
    // active screen saver still keeps the state locked.
    setLocked(m_lockedHint || m_screenSaver);
}
