/*
 * Answers what the current Linux desktop session lets the application do: read accessibility
 * state, capture the screen, send synthetic input, open a settings panel. Callers reach one object
 * through a shared accessor that a replacement can override. The display server decides the
 * capture and input answers, while accessibility comes from a cached state refreshed by
 * asynchronous D-Bus calls. Slow work, a bus reply or a capture dialog, runs in the background on
 * shared state objects that outlive the caller, and its outcome is announced through
 * PermissionAnswers so that listeners read again.
 */
#include "Tavrel/platform/LinuxSessionPermissions.h"

#include "Tavrel/platform/Async.h"
#include "Tavrel/platform/BridgeError.h"
#include "Tavrel/platform/DesktopSession.h"
#include "Tavrel/platform/PermissionAnswers.h"
#include "Tavrel/platform/ScreenCapture.h"

#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusPendingCall>
#include <QDBusPendingCallWatcher>
#include <QDBusVariant>
#include <QProcess>
#include <QStandardPaths>

namespace {

const QString a11yService = QStringLiteral("org.a11y.Bus");
const QString a11yPath = QStringLiteral("/org/a11y/bus");
const QString a11yStatus = QStringLiteral("org.a11y.Status");
const QString sessionPropertiesInterface = QStringLiteral("org.freedesktop.DBus.Properties");
// The row refreshes every two seconds: a silent bus must not leave a
// question pending for long.
constexpr int busTimeoutMs = 400;

// Returned by reference so that setShared can assign through it; null means no replacement is
// installed.
SessionPermissions *&sharedOverride()
{
    static SessionPermissions *instance = nullptr;
    return instance;
}

QDBusMessage statusRead(const QString &property)
{
    QDBusMessage call =
        QDBusMessage::createMethodCall(a11yService, a11yPath, sessionPropertiesInterface, QStringLiteral("Get"));
    call << a11yStatus << property;
    return call;
}

// An error reply, which is also how a timeout arrives, counts as off. Properties.Get wraps its
// value in a variant, hence the unwrapping before the bool is read.
bool statusOn(const QDBusPendingCall &call)
{
    const QDBusMessage reply = call.reply();
    if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().isEmpty())
        return false;
    return reply.arguments().constFirst().value<QDBusVariant>().variant().toBool();
}

struct SettingsTool {
    QString program;
    QStringList arguments;
};

// The first candidate found on the PATH wins: with both gnome-control-center and systemsettings
// installed, the former is returned with "universal-access".
std::optional<SettingsTool> settingsTool()
{
    const QList<SettingsTool> candidates{
        {QStringLiteral("gnome-control-center"), {QStringLiteral("universal-access")}},
        {QStringLiteral("systemsettings"), {QStringLiteral("kcm_access")}},
        {QStringLiteral("xfce4-accessibility-settings"), {}},
    };
    for (const SettingsTool &tool : candidates) {
        const QString path = QStandardPaths::findExecutable(tool.program);
        if (!path.isEmpty())
            return SettingsTool{path, tool.arguments};
    }
    return std::nullopt;
}

} // namespace

// The replacement is looked up on every call, so references obtained earlier keep pointing at the
// previous object. The real one is built on the first call made without a replacement.
SessionPermissions &SessionPermissions::shared()
{
    if (SessionPermissions *instance = sharedOverride())
        return *instance;
    static LinuxSessionPermissions real;
    return real;
}

// Takes no ownership: the object must outlive its installation, and null brings the real session
// back.
void SessionPermissions::setShared(SessionPermissions *permissions)
{
    sharedOverride() = permissions;
}

LinuxSessionPermissions::LinuxSessionPermissions() : m_accessibility(std::make_shared<AccessibilityState>()) {}

// The given environment only replaces the display server lookup; accessibility still goes through
// the real session bus.
LinuxSessionPermissions::LinuxSessionPermissions(QProcessEnvironment environment)
    : m_environment(std::move(environment)), m_accessibility(std::make_shared<AccessibilityState>())
{}

LinuxSessionPermissions::~LinuxSessionPermissions()
{
    // The detached task holds its own reference to the question, so cancelling here is enough and
    // its later writes stay valid.
    if (m_screenQuestion)
        m_screenQuestion->stop.cancel();
}

namespace {

// XWayland counts as Wayland, so such a session needs the capture permission and reports no
// synthetic input.
SessionPermissions::DisplayServer serverOf(DesktopSession::Display display)
{
    switch (display) {
    case DesktopSession::Display::x11:
        return SessionPermissions::DisplayServer::x11;
    case DesktopSession::Display::xwayland:
    case DesktopSession::Display::wayland:
        return SessionPermissions::DisplayServer::wayland;
    case DesktopSession::Display::none:
        break;
    }
    return SessionPermissions::DisplayServer::none;
}

} // namespace

SessionPermissions::DisplayServer LinuxSessionPermissions::displayServerOf(const QProcessEnvironment &environment)
{
    return serverOf(DesktopSession::readEnvironment(environment, {}).display);
}

SessionPermissions::DisplayServer LinuxSessionPermissions::displayServer() const
{
    return m_environment ? displayServerOf(*m_environment) : serverOf(DesktopSession::current().display());
}

bool LinuxSessionPermissions::accessibilityEnabled() const
{
    // Replies arrive later through the event loop, so the value returned below normally dates from
    // an earlier round; the very first read gives false.
    refresh(m_accessibility);
    return m_accessibility->enabled;
}

// Both status properties are asked without waiting; their answers update
// what the next read returns. One refresh at a time.
void LinuxSessionPermissions::refresh(const std::shared_ptr<AccessibilityState> &state)
{
    if (state->asking)
        return;
    QDBusConnection bus = QDBusConnection::sessionBus();
    if (!bus.isConnected()) {
        state->enabled = false;
        return;
    }
    state->asking = true;
    // Must equal the number of properties in the loop below: a larger value would leave asking set
    // forever, a smaller one would publish before every answer is in.
    state->pending = 2;
    state->anyOn = false;
    for (const QString &property : {QStringLiteral("IsEnabled"), QStringLiteral("ScreenReaderEnabled")}) {
        auto *watcher = new QDBusPendingCallWatcher(bus.asyncCall(statusRead(property), busTimeoutMs));
        // Captures the state rather than the object, so a late reply still has valid memory to
        // write to.
        QObject::connect(watcher, &QDBusPendingCallWatcher::finished, watcher, [state, watcher] {
            // Either property is enough: IsEnabled false and ScreenReaderEnabled true end the
            // round with enabled true.
            state->anyOn = state->anyOn || statusOn(*watcher);
            watcher->deleteLater();
            if (--state->pending == 0) {
                const bool changed = state->enabled != state->anyOn;
                state->enabled = state->anyOn;
                state->asking = false;
                // Announced only on a change, since a listener that reads again starts a new round
                // and would otherwise loop; asking is already cleared so that round can start.
                if (changed)
                    PermissionAnswers::shared().announce();
            }
        });
    }
}

bool LinuxSessionPermissions::screenCaptureAvailable() const
{
    switch (displayServer()) {
    case DisplayServer::x11:
        return true;
    case DisplayServer::wayland:
        return ScreenCapture::shared().permission().allowed;
    case DisplayServer::none:
        break;
    }
    return false;
}

bool LinuxSessionPermissions::canRequestScreenCapture() const
{
    return displayServer() == DisplayServer::wayland && ScreenCapture::shared().canRequestPermission();
}

// The desktop's dialog is answered by the user in its own time: nothing
// waits for it here, and the row reads the outcome when it is announced.
bool LinuxSessionPermissions::requestScreenCapture()
{
    if (!canRequestScreenCapture())
        return false;
    // A repeated request joins the open question instead of raising a second dialog.
    if (m_screenQuestion && m_screenQuestion->asking)
        return true;
    m_screenQuestion = std::make_shared<ScreenQuestion>();
    // The question is passed as a parameter, not captured: parameters are kept in the coroutine
    // frame, whereas captures would die with the temporary lambda at the first suspension.
    Async::detach(
        [](std::shared_ptr<ScreenQuestion> question) -> QCoro::Task<void> {
            std::exception_ptr failure;
            try {
                auto request = ScreenCapture::shared().requestPermission(question->stop.token());
                co_await std::move(request);
            } catch (...) {
                // Kept aside so that success and failure both clear asking and announce before the
                // error goes on to the handler.
                failure = std::current_exception();
            }
            question->asking = false;
            PermissionAnswers::shared().announce();
            if (failure)
                std::rethrow_exception(failure);
        }(m_screenQuestion),
        [](std::exception_ptr failure) {
            try {
                std::rethrow_exception(failure);
            } catch (const BridgeError &error) {
                qWarning().noquote() << "Screen capture was not allowed:" << error.message();
            } catch (...) {
            }
        });
    return true;
}

bool LinuxSessionPermissions::syntheticInputAvailable() const
{
    return displayServer() == DisplayServer::x11;
}

// True means the call was sent, not that the bus accepted it.
bool LinuxSessionPermissions::requestAccessibility()
{
    QDBusConnection bus = QDBusConnection::sessionBus();
    if (!bus.isConnected())
        return false;
    QDBusMessage call =
        QDBusMessage::createMethodCall(a11yService, a11yPath, sessionPropertiesInterface, QStringLiteral("Set"));
    // Properties.Set expects a variant, so the bool is wrapped; a bare one would not match the
    // method's signature.
    call << a11yStatus << QStringLiteral("IsEnabled") << QVariant::fromValue(QDBusVariant(true));
    // Sent without waiting; the state is read again once it was taken.
    auto *watcher = new QDBusPendingCallWatcher(bus.asyncCall(call, busTimeoutMs));
    QObject::connect(watcher, &QDBusPendingCallWatcher::finished, watcher, [state = m_accessibility, watcher] {
        watcher->deleteLater();
        refresh(state);
    });
    return true;
}

bool LinuxSessionPermissions::openAccessibilitySettings()
{
    const auto tool = settingsTool();
    // False covers both no tool found and a failed launch.
    return tool && QProcess::startDetached(tool->program, tool->arguments);
}

bool LinuxSessionPermissions::canOpenAccessibilitySettings() const
{
    return settingsTool().has_value();
}
