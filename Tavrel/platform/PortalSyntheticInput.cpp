/*
 * Clicks, wheel steps and key presses are sent here as D-Bus calls on one remote-desktop session
 * that is started on demand and then kept. click(), scroll() and key() first pass through
 * readyFor(), which checks the portal, obtains the session and waits for the target's window to be
 * active; notify() then sends the events one at a time. The held session is shared by concurrent
 * coroutines: m_starting lets one of them start it while the rest wait on sessionChanged(), and
 * m_alive tells a resumed one that the object is gone. Trouble is reported in two ways: an Outcome
 * for an event not sent, a BridgeError with a sentence for the user when the session cannot be
 * had.
 */
#include "Tavrel/platform/PortalSyntheticInput.h"

#include "Tavrel/platform/AccessibilityTree.h"
#include "Tavrel/platform/Async.h"
#include "Tavrel/platform/BridgeError.h"
#include "Tavrel/platform/DesktopSession.h"
#include "Tavrel/platform/Localization.h"
#include "Tavrel/platform/PortalRequest.h"

#include <QDBusArgument>
#include <QDBusObjectPath>
#include <QDBusVariant>

#include <QCoroSignal>

#include <cmath>
#include <vector>

namespace {

const QString remoteDesktop = DesktopSession::remoteDesktopPortal;
const QString screenCast = DesktopSession::screenCastPortal;

// Named here: g++ 12 cannot build a coroutine that writes a QStringLiteral
// inside a co_await expression.
const QString createSession = QStringLiteral("CreateSession");
const QString selectDevices = QStringLiteral("SelectDevices");
const QString selectSources = QStringLiteral("SelectSources");
const QString startMethod = QStringLiteral("Start");
const QString sessionHandleToken = QStringLiteral("session_handle_token");
const QString sessionHandle = QStringLiteral("session_handle");
const QString typesOption = QStringLiteral("types");
const QString multipleOption = QStringLiteral("multiple");
const QString devicesResult = QStringLiteral("devices");
const QString streamsResult = QStringLiteral("streams");
const QString closedSignal = QStringLiteral("Closed");
const QString pointerMotion = QStringLiteral("NotifyPointerMotionAbsolute");
const QString pointerRelativeMotion = QStringLiteral("NotifyPointerMotion");
const QString pointerButton = QStringLiteral("NotifyPointerButton");
const QString pointerAxis = QStringLiteral("NotifyPointerAxisDiscrete");
const QString keyboardKeycode = QStringLiteral("NotifyKeyboardKeycode");

// SelectDevices's "types" and Start's "devices".
constexpr uint keyboardDevice = 1;
// A bit mask together with the keyboard's: both devices make 1 | 2 = 3, the value asked for and
// later tested.
constexpr uint pointerDevice = 2;
// SelectSources's "types": one monitor.
constexpr uint monitorSource = 1;

constexpr int buttonLeft = 0x110; // BTN_LEFT
constexpr int buttonRight = 0x111;
constexpr uint pressed = 1;
constexpr uint released = 0;
constexpr uint verticalAxis = 0;

// The compositor's new keyboard reaches the windows a moment after Start:
// how long a fresh session waits for the target to show as active.
constexpr std::chrono::milliseconds freshSessionSettle{1500};
// Gives at most about 30 looks at the window within the 1500 ms above.
constexpr std::chrono::milliseconds focusPoll{50};

struct RemoteStream {
    quint32 node = 0;
    QSizeF size;
};

// Reads a D-Bus structure of two integers. A missing or differently wrapped value gives a default
// QSize, which counts as empty, so that callers need only test isEmpty().
QSize pairOf(const QVariant &value)
{
    if (!value.canConvert<QDBusArgument>())
        return {};
    const QDBusArgument argument = value.value<QDBusArgument>();
    int first = 0;
    int second = 0;
    argument.beginStructure();
    argument >> first >> second;
    argument.endStructure();
    return QSize(first, second);
}

// Start's "streams", a(ua{sv}): the monitor asked for.
std::optional<RemoteStream> firstStream(const QVariant &streams)
{
    if (!streams.canConvert<QDBusArgument>())
        return std::nullopt;
    const QDBusArgument argument = streams.value<QDBusArgument>();
    std::optional<RemoteStream> found;
    argument.beginArray();
    // Entries after the first are read too, though dropped: the array must be consumed to its end
    // before endArray().
    while (!argument.atEnd()) {
        quint32 node = 0;
        QVariantMap properties;
        argument.beginStructure();
        argument >> node >> properties;
        argument.endStructure();
        // A stream without a "size" is still returned, with an empty size; startSession() turns it
        // down.
        if (!found)
            found = RemoteStream{node, QSizeF(pairOf(properties.value(QStringLiteral("size"))))};
    }
    argument.endArray();
    return found;
}

// The portal's answer; a call the portal refused or left unanswered past the
// deadline is an ended answer, which the steps below turn into the input's
// own sentences. Cancellation goes through.
QCoro::Task<PortalRequest::Response> ask(QDBusConnection bus, QString interface, QString method,
                                         QList<QVariant> arguments, QVariantMap options, QDeadlineTimer deadline,
                                         Cancellation::Token token)
{
    try {
        co_return co_await PortalRequest::call(std::move(bus), std::move(interface), std::move(method),
                                               std::move(arguments), std::move(options), deadline, std::move(token));
    } catch (const PortalRequest::Error &) {
        co_return PortalRequest::Response{};
    }
}

// For a step the user or the portal declined; throwNotOpened() is for a session that never came to
// be usable. Both sentences reach the user, so the choice between them matters.
[[noreturn]] void throwRefused()
{
    throw BridgeError(L("Le bureau a refusé la commande à distance : les clics, le défilement et les touches n’ont "
                        "pas été envoyés. Ils le seront si vous l’acceptez à la prochaine action."));
}

[[noreturn]] void throwNotOpened()
{
    throw BridgeError(L("Le bureau n’a pas ouvert de session de commande à distance : les clics, le défilement et "
                        "les touches ne sont pas disponibles."));
}

} // namespace

PortalSyntheticInput::PortalSyntheticInput(QDBusConnection bus) : PortalSyntheticInput(DesktopSession::current(), bus)
{}

PortalSyntheticInput::PortalSyntheticInput(DesktopSession &session, QDBusConnection bus)
    : m_desktop(session), m_bus(std::move(bus))
{
    // Asked for at construction, ahead of the first action; startSession() still waits for the
    // answer if it has not come by then.
    m_desktop.askPortals();
}

PortalSyntheticInput::~PortalSyntheticInput()
{
    *m_alive = false;
    // The flag is cleared before this because suspended session() calls keep their own pointer to
    // it: one that resumes from now on must stop before it reads a member.
    endSession();
}

// Tells only whether the portal exists. A granted answer does not mean that the user has
// consented: that is asked when a session starts.
InterfacePermission PortalSyntheticInput::permission()
{
    // Until the portal list is read, the first action finds out.
    if (!m_desktop.portalsKnown() || m_desktop.hasPortal(remoteDesktop))
        return InterfacePermission::granted();
    return InterfacePermission::refused(
        "Ce bureau n’offre pas le portail de bureau à distance (org.freedesktop.portal.RemoteDesktop) : les clics, "
        "le défilement et les touches ne peuvent pas y être envoyés.");
}

bool PortalSyntheticInput::activate(qint32 pid)
{
    return AccessibilityTree::processRuns(pid);
}

// Any desktop other than GNOME is given positions in the stream's size.
PortalSyntheticInput::PositionUnit PortalSyntheticInput::positionUnitOf(const DesktopSession &desktop)
{
    return desktop.desktop() == DesktopSession::Desktop::gnome ? PositionUnit::framePixels : PositionUnit::streamSize;
}

// Example: a 1920x1080 picture, a 1280x720 stream and a pixel at offset (1500, 900). By stream
// size, the absolute position is (1000, 600) and nothing remains. By frame pixels, the position is
// held at (1279, 719); the remaining (221, 181) pixels, times 2/3, become a relative move of about
// (147.3, 120.7).
std::optional<PortalSyntheticInput::PointerMove> PortalSyntheticInput::pointerMove(ScreenPoint point, QSizeF streamSize,
                                                                                   PositionUnit unit)
{
    // An empty display must be turned away before the divisions below, and an empty stream has no
    // position to give.
    if (point.display.isEmpty() || !point.display.contains(point.pixel) || streamSize.isEmpty())
        return std::nullopt;
    const QPointF offset(point.pixel - point.display.topLeft());
    const QSizeF logicalPerPixel(streamSize.width() / point.display.width(),
                                 streamSize.height() / point.display.height());
    if (unit == PositionUnit::streamSize)
        return PointerMove{QPointF(offset.x() * logicalPerPixel.width(), offset.y() * logicalPerPixel.height()), {}};
    // Positions count from 0, so the last one accepted is the size less one. Each axis is limited
    // by itself; on an unscaled monitor neither is, and the rest is zero.
    const QPointF accepted(std::min(offset.x(), streamSize.width() - 1), std::min(offset.y(), streamSize.height() - 1));
    const QPointF rest = offset - accepted;
    return PointerMove{accepted, QPointF(rest.x() * logicalPerPixel.width(), rest.y() * logicalPerPixel.height())};
}

int PortalSyntheticInput::evdevCode(Key key)
{
    // No default case, so that the compiler can warn when Key gains a value that has no code here.
    switch (key) {
    case Key::Return:
        return 28;
    case Key::Escape:
        return 1;
    case Key::Tab:
        return 15;
    case Key::Space:
        return 57;
    case Key::Backspace:
        return 14;
    case Key::Up:
        return 103;
    case Key::Down:
        return 108;
    case Key::Left:
        return 105;
    case Key::Right:
        return 106;
    }
    // Zero is the kernel's reserved code, which stands for no key.
    return 0;
}

void PortalSyntheticInput::endSession()
{
    if (!m_session)
        return;
    // The portal is told first, while the handle is still held; forgetSession() discards it.
    PortalRequest::closeObject(m_bus, m_session->handle, PortalRequest::sessionInterface);
    forgetSession();
}

void PortalSyntheticInput::forgetSession()
{
    if (!m_session)
        return;
    // These arguments must match the connect() in session(), and the handle is needed for it, so
    // this comes before the reset.
    m_bus.disconnect(QString(), m_session->handle, PortalRequest::sessionInterface, closedSignal, this,
                     SLOT(sessionClosed(QDBusMessage)));
    m_session.reset();
    // Emitted last: a listener that asks holdsSession() already gets false.
    Q_EMIT sessionChanged();
}

void PortalSyntheticInput::sessionClosed(const QDBusMessage &message)
{
    // The path is compared because a Closed signal of an earlier session must not drop the one
    // held now.
    if (m_session && message.path() == m_session->handle)
        forgetSession();
}

QCoro::Task<PortalSyntheticInput::Session> PortalSyntheticInput::session(Call call)
{
    // A copy in the coroutine's own frame: the member itself cannot be read once the object is
    // destroyed.
    const std::shared_ptr<bool> alive = m_alive;
    // One dialog at a time: a second action waits for the first one's answer.
    while (m_starting) {
        // The signal ends the wait early; the 200 ms limit makes the loop look again without one,
        // so that a cancelled action does not sit out another's dialog.
        co_await qCoro(this, &PortalSyntheticInput::sessionChanged, std::chrono::milliseconds(200));
        // Must come before the loop's condition is evaluated again, since that reads a member.
        if (!*alive)
            throw CancellationError();
        call.cancellation.throwIfCancelled();
    }
    if (m_session) {
        // A copy first: g++ 12 moves from the member named in a co_return,
        // which left the held session without its handle.
        const Session held = *m_session;
        co_return held;
    }
    // Set before the first suspension of the start, so that another call entering meanwhile waits
    // instead of opening a second dialog.
    m_starting = true;
    try {
        Session started = co_await startSession(call);
        if (!*alive)
            throw CancellationError();
        m_starting = false;
        m_session = started;
        // Any sender: naming the portal would have the bus asked, blocking.
        m_bus.connect(QString(), started.handle, PortalRequest::sessionInterface, closedSignal, this,
                      SLOT(sessionClosed(QDBusMessage)));
        // By now m_starting is false and the session is stored, so a waiting call that wakes here
        // finds it and returns a copy.
        Q_EMIT sessionChanged();
        co_return started;
    } catch (...) {
        // Waiting calls are woken after a failure too. The first to resume finds no session and
        // starts one itself, so a refusal given to one action is not passed on to the next.
        if (*alive) {
            m_starting = false;
            Q_EMIT sessionChanged();
        }
        throw;
    }
}

QCoro::Task<PortalSyntheticInput::Session> PortalSyntheticInput::startSession(Call call)
{
    // permission() grants while the portal list is unread, so the list is awaited here and
    // permission() asked again below for its real answer.
    if (!co_await m_desktop.portalsRead(call.deadline))
        throw BridgeError(L("Le portail du bureau ne répond pas : les clics, le défilement et les touches ne sont pas "
                            "disponibles."));
    const InterfacePermission allowed = permission();
    if (!allowed.allowed)
        throw BridgeError(allowed.reason());

    const QVariantMap sessionOptions{{sessionHandleToken, PortalRequest::newToken()}};
    const QList<QVariant> noArguments;
    const PortalRequest::Response created = co_await ask(m_bus, remoteDesktop, createSession, noArguments,
                                                         sessionOptions, call.deadline, call.cancellation);
    const QString handle = created.results.value(sessionHandle).toString();
    // A missing handle reads as an empty string, and without a handle none of the next steps could
    // name the session.
    if (!created.succeeded() || handle.isEmpty())
        throwNotOpened();
    // From here on the session is the desktop's until closed: closed on
    // every way out but success.
    try {
        // Wrapped as an object path: D-Bus gives it another type than a plain string, and the
        // portal's methods expect that type.
        const QVariant sessionPath = QVariant::fromValue(QDBusObjectPath(handle));
        // Named, as every list below: g++ 12 cannot build a coroutine with a
        // braced list inside a co_await expression.
        const QList<QVariant> onSession{sessionPath};
        const QVariantMap deviceOptions{{typesOption, keyboardDevice | pointerDevice}};
        const PortalRequest::Response devices = co_await ask(m_bus, remoteDesktop, selectDevices, onSession,
                                                             deviceOptions, call.deadline, call.cancellation);
        if (!devices.succeeded())
            throwRefused();
        // Absolute pointer positions are measured on a screen-cast stream of
        // the same session.
        const QVariantMap sourceOptions{{typesOption, monitorSource}, {multipleOption, false}};
        const PortalRequest::Response sources =
            co_await ask(m_bus, screenCast, selectSources, onSession, sourceOptions, call.deadline, call.cancellation);
        if (!sources.succeeded())
            throwRefused();
        // The desktop's dialog: the user's own time, not the action's.
        const QList<QVariant> startArguments{sessionPath, QString()};
        const PortalRequest::Response started =
            co_await ask(m_bus, remoteDesktop, startMethod, startArguments, QVariantMap(),
                         QDeadlineTimer(consentDeadline), call.cancellation);
        // Tested before the general failure, as a cancelled dialog is also not a success and would
        // otherwise get the wrong sentence.
        if (started.code == PortalRequest::Response::cancelledByUser)
            throwRefused();
        if (!started.succeeded())
            throwNotOpened();
        // An absent result reads as 0 and fails the test below.
        const uint granted = started.results.value(devicesResult).toUInt();
        // Both bits are required: a pointer alone gives 2 & 3 = 2 and is turned down, while
        // further bits are ignored, as in 7 & 3 = 3.
        if ((granted & (keyboardDevice | pointerDevice)) != (keyboardDevice | pointerDevice))
            throw BridgeError(L("Le bureau n’a pas accordé le clavier et la souris : autorisez l’interaction à "
                                "distance dans sa demande pour cliquer, faire défiler ou envoyer des touches."));
        const std::optional<RemoteStream> stream = firstStream(started.results.value(streamsResult));
        // Without a size pointerMove() could place no click, so the session would be of no use for
        // the pointer.
        if (!stream || stream->size.isEmpty())
            throwNotOpened();
        Session session{handle, stream->node, stream->size, {}, std::nullopt};
        // Started after the dialog was answered, so that the user's time in it does not use up the
        // settling time in inFront().
        session.age.start();
        co_return session;
    } catch (...) {
        PortalRequest::closeObject(m_bus, handle, PortalRequest::sessionInterface);
        throw;
    }
}

QCoro::Task<bool> PortalSyntheticInput::inFront(qint32 pid, const Session &session, Call call)
{
    AccessibilityTree &tree = AccessibilityTree::shared();
    // What is left of the settling time: a session 400 ms old gets 1100 ms more. Past 1500 ms this
    // is negative and is raised to 0, which leaves a single look at the window.
    const auto fresh = freshSessionSettle - std::chrono::milliseconds(session.age.elapsed());
    const QDeadlineTimer settled(std::max(fresh, std::chrono::milliseconds(0)));
    while (true) {
        const std::optional<bool> active = co_await tree.windowActive(pid, call.deadline);
        // An unknown state counts as not active: no event is sent on a guess.
        if (active.value_or(false))
            co_return true;
        // Tested after the look, so that even an expired wait has checked the window once.
        if (settled.hasExpired() || call.deadline.hasExpired())
            co_return false;
        co_await Async::delay(focusPoll, call.cancellation);
    }
}

QCoro::Task<PortalSyntheticInput::Ready> PortalSyntheticInput::readyFor(qint32 pid, Call call)
{
    // Returns an outcome instead of throwing when the portal is known to be absent; a list not yet
    // read passes here and is settled in startSession().
    if (!permission().allowed)
        co_return Ready{std::nullopt, Outcome::unavailable};
    const Session held = co_await session(call);
    // Comes after the session is obtained because the wait depends on its age.
    if (!co_await inFront(pid, held, call))
        co_return Ready{std::nullopt, Outcome::notFocused};
    co_return Ready{held, Outcome::sent};
}

// True means that the portal took the call without an error, not that the window reacted. Only
// portal errors become false; a cancellation passes through to the caller.
QCoro::Task<bool> PortalSyntheticInput::notify(QString method, QList<QVariant> arguments, Call call)
{
    try {
        co_await PortalRequest::callDirect(m_bus, remoteDesktop, std::move(method), std::move(arguments), call.deadline,
                                           call.cancellation);
        co_return true;
    } catch (const PortalRequest::Error &) {
        co_return false;
    }
}

QCoro::Task<SyntheticInput::Outcome> PortalSyntheticInput::click(qint32 pid, ScreenPoint point, Button button,
                                                                 Call call)
{
    const Ready ready = co_await readyFor(pid, call);
    if (!ready.session)
        co_return ready.refusal;
    const Session &held = *ready.session;
    const std::optional<PointerMove> move = pointerMove(point, held.streamSize, positionUnitOf(m_desktop));
    // A pixel outside the display gets the same outcome as a window that is not in front, before
    // any event is sent.
    if (!move)
        co_return Outcome::notFocused;
    const QVariant sessionPath = QVariant::fromValue(QDBusObjectPath(held.handle));
    const int code = button == Button::right ? buttonRight : buttonLeft;
    // One after the other: the portal handles each call on a thread of its
    // own, so calls sent together reach the compositor in any order (a
    // release before its press was seen, leaving the button held). Each
    // task is made before it is awaited: g++ 12 cannot build a braced list
    // inside a co_await expression.
    auto moved =
        notify(pointerMotion, {sessionPath, QVariantMap(), held.stream, move->absolute.x(), move->absolute.y()}, call);
    if (!co_await std::move(moved))
        co_return Outcome::failed;
    // The relative move starts from where the absolute one left the pointer, so it is sent second,
    // and before the press.
    if (!move->relative.isNull()) {
        auto rest =
            notify(pointerRelativeMotion, {sessionPath, QVariantMap(), move->relative.x(), move->relative.y()}, call);
        if (!co_await std::move(rest))
            co_return Outcome::failed;
    }
    auto down = notify(pointerButton, {sessionPath, QVariantMap(), code, pressed}, call);
    if (!co_await std::move(down))
        co_return Outcome::failed;
    auto up = notify(pointerButton, {sessionPath, QVariantMap(), code, released}, call);
    if (!co_await std::move(up))
        co_return Outcome::failed;
    // The session may have ended or been replaced during the awaits above. The handle is compared
    // so that the note goes to the session that made the click, as scroll() relies on it.
    if (m_session && m_session->handle == held.handle)
        m_session->pointerOn = pid;
    co_return Outcome::sent;
}

QCoro::Task<SyntheticInput::Outcome> PortalSyntheticInput::scroll(qint32 pid, int lines, Call call)
{
    const Ready ready = co_await readyFor(pid, call);
    if (!ready.session)
        co_return ready.refusal;
    const Session &held = *ready.session;
    // Zero lines still go through the checks above, so this call can start a session or report a
    // window that is not in front.
    if (lines == 0)
        co_return Outcome::sent;
    // The wheel goes to the window under the pointer, which no Wayland client
    // can see: only where a click of ours put it on the target.
    if (held.pointerOn != pid)
        throw BridgeError(L("Sous Wayland, la molette agit sous le pointeur : cliquez d’abord (clickPoint) dans la "
                            "partie à faire défiler."));
    // Discrete steps count down the screen; lines count up.
    const QList<QVariant> steps{QVariant::fromValue(QDBusObjectPath(held.handle)), QVariantMap(), verticalAxis, -lines};
    // Scrolling up by 3 lines is sent as -3 steps, and down by 3, given as -3, as 3.
    if (!co_await notify(pointerAxis, steps, call))
        co_return Outcome::failed;
    co_return Outcome::sent;
}

QCoro::Task<SyntheticInput::Outcome> PortalSyntheticInput::key(qint32 pid, Key key, Call call)
{
    // Unlike scroll(), no earlier click is needed: keys follow the focus, which readyFor() has
    // just checked.
    const Ready ready = co_await readyFor(pid, call);
    if (!ready.session)
        co_return ready.refusal;
    const Session &held = *ready.session;
    const QVariant sessionPath = QVariant::fromValue(QDBusObjectPath(held.handle));
    const int code = evdevCode(key);
    // In order, as the click's.
    auto down = notify(keyboardKeycode, {sessionPath, QVariantMap(), code, pressed}, call);
    if (!co_await std::move(down))
        co_return Outcome::failed;
    // Sent only once the press was accepted; a refused press ends the call above with nothing to
    // release.
    auto up = notify(keyboardKeycode, {sessionPath, QVariantMap(), code, released}, call);
    if (!co_await std::move(up))
        co_return Outcome::failed;
    co_return Outcome::sent;
}
