/*
 * Opens a remote-desktop session and a linked screen-cast stream over blocking D-Bus calls, then
 * sends keys, buttons, wheel steps and positions as notifications on that session. The constructor
 * goes through its steps in a fixed order, since each needs an id or object path from an earlier
 * one, and stops at the first that fails. Later input all passes through call(), which records a
 * refusal in m_failure. Nothing clears m_failure, so after one failure ready() stays false even if
 * later events succeed.
 */
#include "tests/support/MutterInput.h"

#include <QDBusMessage>
#include <QDBusReply>
#include <QDBusVariant>
#include <QDeadlineTimer>
#include <QEventLoop>
#include <QHash>
#include <QObject>
#include <QTimer>
#include <QVariantMap>

namespace {

const QString mutterRemoteDesktop = QStringLiteral("org.gnome.Mutter.RemoteDesktop");
const QString mutterScreenCast = QStringLiteral("org.gnome.Mutter.ScreenCast");
// Limits each D-Bus call and, separately, the wait for the stream to start.
constexpr int mutterCallTimeoutMs = 20000;

// Keys are in lower case because keysym() lowers the name before the lookup.
const QHash<QString, quint32> &mutterKeysyms()
{
    static const QHash<QString, quint32> names = [] {
        QHash<QString, quint32> table{
            {QStringLiteral("escape"), 0xff1b},    {QStringLiteral("return"), 0xff0d},
            {QStringLiteral("enter"), 0xff0d},     {QStringLiteral("tab"), 0xff09},
            {QStringLiteral("space"), 0x20},       {QStringLiteral("backspace"), 0xff08},
            {QStringLiteral("alt"), 0xffe9},       {QStringLiteral("ctrl"), 0xffe3},
            {QStringLiteral("control"), 0xffe3},   {QStringLiteral("shift"), 0xffe1},
            {QStringLiteral("super"), 0xffeb},     {QStringLiteral("left"), 0xff51},
            {QStringLiteral("up"), 0xff52},        {QStringLiteral("right"), 0xff53},
            {QStringLiteral("down"), 0xff54},      {QStringLiteral("delete"), 0xffff},
            {QStringLiteral("home"), 0xff50},      {QStringLiteral("end"), 0xff57},
            {QStringLiteral("page_up"), 0xff55},   {QStringLiteral("page_down"), 0xff56},
        };
        // The function keys are consecutive: f1 is 0xffbe, f12 is 0xffbe + 11 = 0xffc9.
        for (int number = 1; number <= 12; ++number)
            table.insert(QStringLiteral("f%1").arg(number), quint32(0xffbe + number - 1));
        return table;
    }();
    return names;
}

// Receives the stream's signal: QtDBus delivers signals to slots only.
class StreamAdded : public QObject {
    Q_OBJECT
public:
    // Kept beside the loop because quit() has no effect on a loop that is not running yet: the
    // waiting code checks this before exec().
    bool added = false;
    QEventLoop loop;
public Q_SLOTS:
    void streamAdded(uint)
    {
        added = true;
        loop.quit();
    }
};

QString mutterErrorOf(const QDBusMessage &reply)
{
    return reply.errorName() + QStringLiteral(": ") + reply.errorMessage();
}

} // namespace

// The table is tried first, ignoring case; a single character keeps its case, so "k" gives 0x6b
// and "K" gives 0x4b. An empty name or an unknown longer one gives 0.
quint32 MutterInput::keysym(const QString &name)
{
    const auto named = mutterKeysyms().constFind(name.toLower());
    if (named != mutterKeysyms().constEnd())
        return *named;
    if (name.size() == 1) {
        const char32_t c = name.at(0).unicode();
        // Latin-1 characters are their own keysym, others are offset by 0x01000000: "€" (U+20AC)
        // becomes 0x010020ac.
        return c < 0x100 ? quint32(c) : quint32(0x01000000 + c);
    }
    return 0;
}

MutterInput::MutterInput(QDBusConnection bus, QString connector) : m_bus(std::move(bus))
{
    QDBusMessage reply = m_bus.call(QDBusMessage::createMethodCall(mutterRemoteDesktop, QStringLiteral("/org/gnome/Mutter/RemoteDesktop"),
                                                                   mutterRemoteDesktop, QStringLiteral("CreateSession")),
                                    QDBus::Block, mutterCallTimeoutMs);
    if (reply.type() != QDBusMessage::ReplyMessage) {
        m_failure = QStringLiteral("no remote-desktop session: ") + mutterErrorOf(reply);
        return;
    }
    // From here on the destructor has a session to stop, even if a later step fails.
    m_session = qvariant_cast<QDBusObjectPath>(reply.arguments().value(0)).path();
    QDBusMessage get = QDBusMessage::createMethodCall(mutterRemoteDesktop, m_session, QStringLiteral("org.freedesktop.DBus.Properties"),
                                                      QStringLiteral("Get"));
    get << mutterRemoteDesktop + QStringLiteral(".Session") << QStringLiteral("SessionId");
    reply = m_bus.call(get, QDBus::Block, mutterCallTimeoutMs);
    // A failed call gives an empty string here too, so the one check below covers both cases.
    const QString sessionId = qvariant_cast<QDBusVariant>(reply.arguments().value(0)).variant().toString();
    if (sessionId.isEmpty()) {
        m_failure = QStringLiteral("the remote-desktop session has no id: ") + mutterErrorOf(reply);
        return;
    }

    // Absolute positions are given on a screen-cast stream of the monitor,
    // linked to the remote-desktop session.
    QDBusMessage cast = QDBusMessage::createMethodCall(mutterScreenCast, QStringLiteral("/org/gnome/Mutter/ScreenCast"), mutterScreenCast,
                                                       QStringLiteral("CreateSession"));
    // This id ties the two sessions together, which lets the stream serve for positions sent on
    // the remote-desktop session.
    cast << QVariantMap{{QStringLiteral("remote-desktop-session-id"), sessionId}};
    reply = m_bus.call(cast, QDBus::Block, mutterCallTimeoutMs);
    if (reply.type() != QDBusMessage::ReplyMessage) {
        m_failure = QStringLiteral("no screen-cast session: ") + mutterErrorOf(reply);
        return;
    }
    const QString castSession = qvariant_cast<QDBusObjectPath>(reply.arguments().value(0)).path();
    QDBusMessage record =
        QDBusMessage::createMethodCall(mutterScreenCast, castSession, mutterScreenCast + QStringLiteral(".Session"), QStringLiteral("RecordMonitor"));
    record << connector << QVariantMap();
    reply = m_bus.call(record, QDBus::Block, mutterCallTimeoutMs);
    if (reply.type() != QDBusMessage::ReplyMessage) {
        m_failure = QStringLiteral("the monitor %1 cannot be recorded: ").arg(connector) + mutterErrorOf(reply);
        return;
    }
    // moveTo() sends this path with each position to say which stream the coordinates belong to.
    m_stream = qvariant_cast<QDBusObjectPath>(reply.arguments().value(0)).path();

    // The stream takes absolute positions once mutter has made it: it says
    // so with PipeWireStreamAdded.
    StreamAdded relay;
    // Connected before Start, so that the signal cannot come unheard.
    m_bus.connect(mutterScreenCast, m_stream, mutterScreenCast + QStringLiteral(".Stream"), QStringLiteral("PipeWireStreamAdded"), &relay,
                  SLOT(streamAdded(uint)));
    // Start goes to the remote-desktop session, not to the linked screen-cast one; call() has
    // already set m_failure when it fails.
    if (!call(QStringLiteral("Start"), {}))
        return;
    // Ends the loop if the signal never comes; added then stays false, which tells a timeout from
    // success. The timer is bound to the loop, so it cannot fire into a relay that is gone.
    QTimer::singleShot(mutterCallTimeoutMs, &relay.loop, &QEventLoop::quit);
    if (!relay.added)
        relay.loop.exec();
    m_bus.disconnect(mutterScreenCast, m_stream, mutterScreenCast + QStringLiteral(".Stream"), QStringLiteral("PipeWireStreamAdded"),
                     &relay, SLOT(streamAdded(uint)));
    if (!relay.added) {
        m_failure = QStringLiteral("mutter did not start the stream within %1 s").arg(mutterCallTimeoutMs / 1000);
        return;
    }
    // mutter makes its virtual keyboard when the first key comes and drops
    // that key: one that changes nothing goes first.
    keysymEvent(0xffe1, true);
    keysymEvent(0xffe1, false);
}

MutterInput::~MutterInput()
{
    // The session is empty only if CreateSession failed, and then there is nothing to stop.
    if (!m_session.isEmpty())
        m_bus.call(QDBusMessage::createMethodCall(mutterRemoteDesktop, m_session, mutterRemoteDesktop + QStringLiteral(".Session"),
                                                  QStringLiteral("Stop")),
                   QDBus::Block, mutterCallTimeoutMs);
}

// Sends one method call to the session and waits for the answer. Without a session it returns
// false and leaves the constructor's reason in m_failure.
bool MutterInput::call(const QString &method, const QList<QVariant> &arguments)
{
    if (m_session.isEmpty())
        return false;
    QDBusMessage message =
        QDBusMessage::createMethodCall(mutterRemoteDesktop, m_session, mutterRemoteDesktop + QStringLiteral(".Session"), method);
    message.setArguments(arguments);
    const QDBusMessage reply = m_bus.call(message, QDBus::Block, mutterCallTimeoutMs);
    if (reply.type() != QDBusMessage::ReplyMessage) {
        m_failure = method + QStringLiteral(" refused: ") + mutterErrorOf(reply);
        return false;
    }
    return true;
}

bool MutterInput::keysymEvent(quint32 keysym, bool down)
{
    // D-Bus matches argument types strictly, so the keysym is wrapped explicitly as an unsigned
    // 32-bit value.
    return call(QStringLiteral("NotifyKeyboardKeysym"), {QVariant::fromValue(uint(keysym)), down});
}

bool MutterInput::moveTo(QPointF point)
{
    return call(QStringLiteral("NotifyPointerMotionAbsolute"),
                {m_stream, point.x(), point.y()});
}

bool MutterInput::click(Button button)
{
    // The enum values are the button codes sent, 0x110 for left. A refused press sends no release.
    return call(QStringLiteral("NotifyPointerButton"), {int(button), true}) &&
           call(QStringLiteral("NotifyPointerButton"), {int(button), false});
}

bool MutterInput::clickAt(QPointF point, Button button)
{
    return moveTo(point) && click(button);
}

bool MutterInput::scroll(int steps)
{
    // The axis goes as unsigned and the steps as signed, so a negative count scrolls up; all steps
    // go in one call.
    return call(QStringLiteral("NotifyPointerAxisDiscrete"), {QVariant::fromValue(uint(0)), steps});
}

bool MutterInput::key(const QString &name)
{
    const quint32 sym = keysym(name);
    if (sym == 0) {
        m_failure = QStringLiteral("unknown key ") + name;
        return false;
    }
    return keysymEvent(sym, true) && keysymEvent(sym, false);
}

// Every name is resolved before anything is pressed, so an unknown one leaves no key held down. An
// empty part, as in "ctrl+", counts as unknown.
bool MutterInput::combo(const QString &keys)
{
    QList<quint32> syms;
    for (const QString &part : keys.split(u'+')) {
        const quint32 sym = keysym(part);
        if (sym == 0) {
            m_failure = QStringLiteral("unknown key ") + part;
            return false;
        }
        syms.append(sym);
    }
    bool sent = true;
    // keysymEvent() stands left of && so that it runs even after an earlier refusal.
    for (quint32 sym : std::as_const(syms))
        sent = keysymEvent(sym, true) && sent;
    // Releases go in reverse, and all are tried, so that one refusal does not leave the other
    // modifiers down: "ctrl+alt+k" releases k, alt, ctrl.
    for (auto sym = syms.crbegin(); sym != syms.crend(); ++sym)
        sent = keysymEvent(*sym, false) && sent;
    return sent;
}

// Stops at the first character refused; those before it have already been typed.
bool MutterInput::type(const QString &text)
{
    for (const QChar c : text) {
        if (!key(QString(c)))
            return false;
    }
    return true;
}

#include "MutterInput.moc"
