/*
 * Works out the display server and the desktop from the environment, and asks the desktop portal
 * over D-Bus which interfaces it offers and in which versions. current() creates the session and
 * starts the query without waiting; portalsRead() waits for its end, and portalVersion() reads
 * what is known so far. m_portals stays unset until there is an answer, while an empty map means
 * that no portal interface was found. m_asking keeps a second query from starting beside the
 * first, and m_alive tells a suspended coroutine that its session is gone.
 */
#include "Tavrel/platform/DesktopSession.h"

#include "Tavrel/platform/Async.h"

#include <QCoreApplication>
#include <QDBusMessage>
#include <QDBusPendingCall>
#include <QDBusVariant>
#include <QGuiApplication>
#include <QXmlStreamReader>

#include <QCoroDBusPendingCall>
#include <QCoroSignal>

#include <vector>

namespace {

const QString sessionPortalService = QStringLiteral("org.freedesktop.portal.Desktop");
const QString sessionPortalPath = QStringLiteral("/org/freedesktop/portal/desktop");
const QString sessionPortalPrefix = QStringLiteral("org.freedesktop.portal.");
// The portal is started by D-Bus activation on first use, and waits for its
// back ends: a first answer can take several seconds on a busy machine.
constexpr int portalIntrospectTimeoutMs = 25000;
// Applies to each version call separately; the calls run side by side.
constexpr int portalVersionTimeoutMs = 5000;

std::shared_ptr<DesktopSession> &testSession()
{
    static std::shared_ptr<DesktopSession> session;
    return session;
}

// Malformed XML also ends the loop, since the reader counts an error as the end; the names found
// before it are kept.
QStringList portalInterfaces(const QString &xml)
{
    QStringList names;
    QXmlStreamReader reader(xml);
    while (!reader.atEnd()) {
        if (reader.readNext() == QXmlStreamReader::StartElement && reader.name() == QLatin1String("interface")) {
            const QString name = reader.attributes().value(QLatin1String("name")).toString();
            // Drops the standard D-Bus interfaces, such as Properties, that the same object lists.
            if (name.startsWith(sessionPortalPrefix))
                names.append(name);
        }
    }
    return names;
}

} // namespace

DesktopSession::Environment DesktopSession::readEnvironment(const QProcessEnvironment &environment,
                                                            const QString &qtPlatform)
{
    Environment result;
    // The declared session type decides first; the display variables count alone only when it is
    // neither wayland nor x11, as with "tty" or no value. An x11 type without DISPLAY sets no
    // display, so the default in Environment stays.
    const QString type = environment.value(QStringLiteral("XDG_SESSION_TYPE")).trimmed().toLower();
    const bool hasWayland = !environment.value(QStringLiteral("WAYLAND_DISPLAY")).isEmpty();
    const bool hasX = !environment.value(QStringLiteral("DISPLAY")).isEmpty();
    bool wayland = false;
    bool x11 = false;
    if (type == QLatin1String("wayland")) {
        wayland = true;
    } else if (type == QLatin1String("x11")) {
        x11 = hasX;
    } else if (hasWayland) {
        // An X server inside a Wayland session (XWayland) sees only its own
        // clients: the session is Wayland's.
        wayland = true;
    } else {
        x11 = hasX;
    }
    if (wayland)
        result.display = qtPlatform == QLatin1String("xcb") ? Display::xwayland : Display::wayland;
    else if (x11)
        result.display = Display::x11;

    // "ubuntu:GNOME", "KDE", "sway": a list of names, the most specific first.
    const QStringList desktops =
        environment.value(QStringLiteral("XDG_CURRENT_DESKTOP")).split(u':', Qt::SkipEmptyParts);
    // Takes the first name that is GNOME or KDE: "ubuntu:GNOME" gives gnome with the name "GNOME".
    // With "sway" nothing matches, so the desktop keeps its default and the name becomes "sway".
    for (const QString &name : desktops) {
        if (name.compare(QLatin1String("GNOME"), Qt::CaseInsensitive) == 0) {
            result.desktop = Desktop::gnome;
            result.desktopName = name;
            break;
        }
        if (name.compare(QLatin1String("KDE"), Qt::CaseInsensitive) == 0) {
            result.desktop = Desktop::kde;
            result.desktopName = name;
            break;
        }
    }
    if (result.desktopName.isEmpty() && !desktops.isEmpty())
        result.desktopName = desktops.constFirst();
    return result;
}

DesktopSession::DesktopSession(Environment environment, std::optional<QMap<QString, uint>> portals, QDBusConnection bus)
    : m_environment(std::move(environment)), m_portals(std::move(portals)), m_bus(std::move(bus))
{}

// A coroutine waiting on the bus holds its own copy of this flag, which outlives the session. It
// must check the flag after each wait before touching a member.
DesktopSession::~DesktopSession()
{
    *m_alive = false;
}

DesktopSession &DesktopSession::current()
{
    // A session installed by setCurrent() is looked up on each call, so it takes effect even after
    // the real one was created.
    if (const std::shared_ptr<DesktopSession> &session = testSession())
        return *session;
    // Built once and never deleted, so references to it stay valid until the process ends. The
    // environment and the platform name are read only now, so the application object should exist
    // before the first call.
    static DesktopSession *real = [] {
        // platformName() has a meaning only with a QGuiApplication; a console program passes an
        // empty name.
        const QString platform =
            qobject_cast<QGuiApplication *>(QCoreApplication::instance()) ? QGuiApplication::platformName() : QString();
        auto *session = new DesktopSession(readEnvironment(QProcessEnvironment::systemEnvironment(), platform));
        session->askPortals();
        return session;
    }();
    return *real;
}

void DesktopSession::setCurrent(std::shared_ptr<DesktopSession> session)
{
    testSession() = std::move(session);
}

// Nothing is returned both when the portal has not answered yet and when it lacks the interface. A
// result of 0 means the interface is there but gave no version.
std::optional<uint> DesktopSession::portalVersion(const QString &interface) const
{
    if (!m_portals)
        return std::nullopt;
    const auto found = m_portals->constFind(interface);
    if (found == m_portals->constEnd())
        return std::nullopt;
    return *found;
}

void DesktopSession::askPortals()
{
    if (m_portals || m_asking)
        return;
    // Must be set before readPortals() is called. The coroutine runs at once up to its first wait,
    // and on a disconnected bus it finishes right there and clears the flag; setting it afterwards
    // would block later attempts.
    m_asking = true;
    Async::detach(readPortals());
}

QCoro::Task<bool> DesktopSession::portalsRead(QDeadlineTimer deadline)
{
    if (m_portals)
        co_return true;
    askPortals();
    // Copied before the first wait, because the session may be destroyed during it and m_alive
    // with it.
    const std::shared_ptr<bool> alive = m_alive;
    // The order matters: *alive is tested first, so m_asking is not read from a destroyed session.
    while (*alive && m_asking && !deadline.hasExpired()) {
        // The time left can fall to 0 after the check above; the floor of 1 keeps the timeout
        // positive. A wait that times out simply returns to the loop condition.
        const auto remaining = std::chrono::milliseconds(std::max<qint64>(1, deadline.remainingTime()));
        co_await qCoro(this, &DesktopSession::portalsAnswered, remaining);
    }
    co_return *alive && m_portals.has_value();
}

// The introspection names every interface of the portal; each one's version
// is asked at once, all in parallel. A portal that does not answer leaves the
// list unknown, and the next askPortals() tries again.
QCoro::Task<void> DesktopSession::readPortals()
{
    const std::shared_ptr<bool> alive = m_alive;
    std::optional<QMap<QString, uint>> found;
    if (m_bus.isConnected()) {
        const QDBusMessage introspect = QDBusMessage::createMethodCall(
            sessionPortalService, sessionPortalPath, QStringLiteral("org.freedesktop.DBus.Introspectable"), QStringLiteral("Introspect"));
        const QDBusMessage reply = co_await m_bus.asyncCall(introspect, portalIntrospectTimeoutMs);
        if (!*alive)
            co_return;
        if (reply.type() == QDBusMessage::ReplyMessage && !reply.arguments().isEmpty()) {
            // Set even before any name is read, so a portal that lists no interfaces counts as
            // answered.
            found.emplace();
            const QStringList names = portalInterfaces(reply.arguments().constFirst().toString());
            std::vector<QDBusPendingCall> versions;
            for (const QString &name : names) {
                QDBusMessage get = QDBusMessage::createMethodCall(sessionPortalService, sessionPortalPath,
                                                                  QStringLiteral("org.freedesktop.DBus.Properties"),
                                                                  QStringLiteral("Get"));
                get << name << QStringLiteral("version");
                // Each call is sent before the first answer is awaited. Twenty silent interfaces
                // thus cost about 5 seconds together, not 100.
                versions.push_back(m_bus.asyncCall(get, portalVersionTimeoutMs));
            }
            // The answers are awaited in the order of the names, so index ties each one to its
            // interface even if they arrive in another order.
            for (qsizetype index = 0; index < names.size(); ++index) {
                const QDBusMessage answer = co_await versions[size_t(index)];
                if (!*alive)
                    co_return;
                // An interface without a version property is still there.
                uint version = 0;
                // Properties.Get wraps its value in a variant, which is unwrapped first. An error
                // or a timeout leaves the version at 0.
                if (answer.type() == QDBusMessage::ReplyMessage && !answer.arguments().isEmpty())
                    version = answer.arguments().constFirst().value<QDBusVariant>().variant().toUInt();
                found->insert(names[index], version);
            }
        } else if (reply.errorName() == QLatin1String("org.freedesktop.DBus.Error.ServiceUnknown")) {
            // No portal in this session at all: that is an answer too.
            found.emplace();
        }
    }
    // The map is published only when complete, so portalVersion() does not see half a list. The
    // signal comes last, so that a waiter woken by it finds both the result and the cleared flag.
    // After a failure found is still unset, which leaves the way open for another query.
    m_portals = std::move(found);
    m_asking = false;
    Q_EMIT portalsAnswered();
}
