/*
 * Finds the GNOME portal's dialogs in the accessibility tree and answers them as a user would. An
 * element is just a bus name and an object path, so each question about it is a fresh blocking
 * call on the accessibility bus. dialog() goes from the registry's root through the portal
 * application to a window by title, and find() searches below that window. Buttons and switches
 * are worked through their accessible actions, the monitor row through MutterInput's keys. The
 * public steps poll until the dialog reacts, share one deadline over all their waits, and leave
 * the reason for a failure in m_failure.
 */
#include "tests/support/PortalDialogs.h"

#include "tests/support/MutterInput.h"

#include <QDBusArgument>
#include <QDBusMessage>
#include <QDBusObjectPath>
#include <QDBusVariant>
#include <QDeadlineTimer>
#include <QTest>

#include <atomic>

namespace {

const QString accessibilityRegistry = QStringLiteral("org.a11y.atspi.Registry");
const QString accessibilityRootPath = QStringLiteral("/org/a11y/atspi/accessible/root");
const QString dialogAccessibleInterface = QStringLiteral("org.a11y.atspi.Accessible");
const QString dialogActionInterface = QStringLiteral("org.a11y.atspi.Action");
// Limits a single call. The waits below look at their deadline only between calls, so a slow
// answer can carry them past it.
constexpr int dialogCallTimeoutMs = 5000;
// The accessibility states used here (AtspiStateType).
constexpr int dialogCheckedState = 4;
// These numbers are bit positions in the state set that hasState() reads, not masks.
constexpr int dialogSelectedState = 23;
constexpr int dialogFocusedState = 12;
constexpr int dialogSensitiveState = 24;
// GTK names its dialog buttons after their mnemonic label ("_Share Share").
bool dialogNamesMatch(const QString &name, const QString &wanted)
{
    // An empty wanted name matches everything. "_Share Share" splits into "_Share" and "Share", so
    // "Share" matches; a wanted name with spaces can only match as a whole.
    return wanted.isEmpty() || name == wanted || name.split(u' ').contains(wanted);
}

} // namespace

PortalDialogs::PortalDialogs(MutterInput &input, QDBusConnection sessionBus) : m_input(input), m_session(std::move(sessionBus))
{
    // A failure here is not final: children() and dialog() try to connect again.
    connectToAccessibility();
}

PortalDialogs::~PortalDialogs()
{
    if (m_accessibility)
        QDBusConnection::disconnectFromBus(m_connectionName);
}

// Keeps a live connection and makes a new one when there is none or it was lost. The accessibility
// bus is separate from the session bus, which is only asked for its address.
bool PortalDialogs::connectToAccessibility()
{
    if (m_accessibility && m_accessibility->isConnected())
        return true;
    const QDBusMessage reply = m_session.call(QDBusMessage::createMethodCall(QStringLiteral("org.a11y.Bus"), QStringLiteral("/org/a11y/bus"),
                                                                          QStringLiteral("org.a11y.Bus"), QStringLiteral("GetAddress")),
                                              QDBus::Block, dialogCallTimeoutMs);
    const QString address = reply.arguments().value(0).toString();
    if (address.isEmpty()) {
        m_failure = QStringLiteral("no accessibility bus: ") + reply.errorMessage();
        return false;
    }
    // Qt keeps connections by name for the whole process, and connecting under a name in use
    // returns the old connection. The counter gives each attempt its own name, the first ending in
    // "-1".
    static std::atomic<int> counter{0};
    m_connectionName = QStringLiteral("tavrel-test-portal-dialogs-%1").arg(++counter);
    m_accessibility = QDBusConnection::connectToBus(address, m_connectionName);
    if (!m_accessibility->isConnected()) {
        m_failure = QStringLiteral("cannot connect to the accessibility bus at ") + address;
        return false;
    }
    return true;
}

// Returns the direct children in the order the application gives them. A failed call gives an
// empty list, just like an element without children.
QList<PortalDialogs::Element> PortalDialogs::children(const Element &element)
{
    QList<Element> result;
    if (!connectToAccessibility())
        return result;
    const QDBusMessage reply = m_accessibility->call(
        QDBusMessage::createMethodCall(element.service, element.path, dialogAccessibleInterface, QStringLiteral("GetChildren")),
        QDBus::Block, dialogCallTimeoutMs);
    if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().isEmpty())
        return result;
    // Kept const because that selects the reading overloads of QDBusArgument; on a non-const
    // object beginStructure() would start writing.
    const QDBusArgument argument = reply.arguments().constFirst().value<QDBusArgument>();
    argument.beginArray();
    while (!argument.atEnd()) {
        QString service;
        QDBusObjectPath path;
        argument.beginStructure();
        argument >> service >> path;
        argument.endStructure();
        // The child's own bus name is kept, since it may differ from the parent's: the registry's
        // children are the applications.
        result.append({service, path.path()});
    }
    argument.endArray();
    return result;
}

// Uses the connection without checking it, as do nameOf(), hasState() and doAction(): the element
// must come from children(), which connects first.
QString PortalDialogs::roleOf(const Element &element)
{
    const QDBusMessage reply = m_accessibility->call(
        QDBusMessage::createMethodCall(element.service, element.path, dialogAccessibleInterface, QStringLiteral("GetRoleName")),
        QDBus::Block, dialogCallTimeoutMs);
    return reply.arguments().value(0).toString();
}

QString PortalDialogs::nameOf(const Element &element)
{
    // The name is a property, not a method, so it is read through Properties.Get and arrives
    // wrapped in a variant.
    QDBusMessage get = QDBusMessage::createMethodCall(element.service, element.path,
                                                      QStringLiteral("org.freedesktop.DBus.Properties"), QStringLiteral("Get"));
    get << dialogAccessibleInterface << QStringLiteral("Name");
    const QDBusMessage reply = m_accessibility->call(get, QDBus::Block, dialogCallTimeoutMs);
    return qvariant_cast<QDBusVariant>(reply.arguments().value(0)).variant().toString();
}

// The states come as an array of 32-bit words. A failed call or too short an array reads as "not
// set".
bool PortalDialogs::hasState(const Element &element, int state)
{
    const QDBusMessage reply = m_accessibility->call(
        QDBusMessage::createMethodCall(element.service, element.path, dialogAccessibleInterface, QStringLiteral("GetState")),
        QDBus::Block, dialogCallTimeoutMs);
    if (reply.arguments().isEmpty())
        return false;
    const QDBusArgument argument = reply.arguments().constFirst().value<QDBusArgument>();
    QList<uint> words;
    argument.beginArray();
    while (!argument.atEnd()) {
        uint word = 0;
        argument >> word;
        words.append(word);
    }
    argument.endArray();
    // State 24 is bit 24 of word 0; a state 40 would be bit 8 of word 1.
    const int index = state / 32;
    return index < words.size() && (words[index] & (1u << (state % 32))) != 0;
}

// DoAction takes an index, not a name, so the element's actions are listed first and the wanted
// one is looked up by name. The first match wins.
bool PortalDialogs::doAction(const Element &element, const QString &action)
{
    const QDBusMessage names = m_accessibility->call(
        QDBusMessage::createMethodCall(element.service, element.path, dialogActionInterface, QStringLiteral("GetActions")),
        QDBus::Block, dialogCallTimeoutMs);
    if (names.arguments().isEmpty()) {
        m_failure = QStringLiteral("the element has no actions: ") + names.errorMessage();
        return false;
    }
    const QDBusArgument argument = names.arguments().constFirst().value<QDBusArgument>();
    int index = -1;
    int position = 0;
    QStringList offered;
    argument.beginArray();
    while (!argument.atEnd()) {
        QString name;
        QString description;
        QString binding;
        argument.beginStructure();
        argument >> name >> description >> binding;
        argument.endStructure();
        // GTK 4 capitalises its action names ("Click", "Toggle").
        if (name.compare(action, Qt::CaseInsensitive) == 0 && index < 0)
            index = position;
        // Collected only for the failure message, which shows what the element does offer.
        offered.append(name);
        ++position;
    }
    argument.endArray();
    if (index < 0) {
        m_failure = QStringLiteral("the element has no action %1 (it has: %2)").arg(action, offered.join(u' '));
        return false;
    }
    QDBusMessage call = QDBusMessage::createMethodCall(element.service, element.path, dialogActionInterface, QStringLiteral("DoAction"));
    call << index;
    const QDBusMessage reply = m_accessibility->call(call, QDBus::Block, dialogCallTimeoutMs);
    // The call can succeed and still answer false; both count as a refusal.
    if (reply.type() != QDBusMessage::ReplyMessage || !reply.arguments().value(0).toBool()) {
        m_failure = QStringLiteral("the action %1 was refused: %2").arg(action, reply.errorMessage());
        return false;
    }
    return true;
}

// Searches depth first and returns the first match, testing a child before going below it. The
// starting element itself is not tested, and an empty name accepts any element of the role.
std::optional<PortalDialogs::Element> PortalDialogs::find(const Element &from, const QString &role, const QString &name,
                                                          int depth)
{
    // The dialogs are a few levels of panels deep; nothing else is walked.
    if (depth > 16)
        return std::nullopt;
    for (const Element &child : children(from)) {
        // The name is asked for only when the role fits, which saves a bus call for each other
        // element.
        if (roleOf(child) == role && dialogNamesMatch(nameOf(child), name))
            return child;
        if (auto found = find(child, role, name, depth + 1))
            return found;
    }
    return std::nullopt;
}

std::optional<PortalDialogs::Element> PortalDialogs::dialog(const QString &title)
{
    if (!connectToAccessibility())
        return std::nullopt;
    // The applications are the children of the registry's root, and their windows are one level
    // below.
    for (const Element &application : children({accessibilityRegistry, accessibilityRootPath})) {
        if (nameOf(application) != QLatin1String("xdg-desktop-portal-gnome"))
            continue;
        for (const Element &window : children(application)) {
            // The title must match in full here, unlike the names find() compares.
            if (nameOf(window) == title)
                return window;
        }
    }
    return std::nullopt;
}

bool PortalDialogs::shown(const QString &title)
{
    return dialog(title).has_value();
}

// Looks before it checks the deadline, so even a timeout of 0 gets one look.
bool PortalDialogs::waitFor(const QString &title, int timeoutMs)
{
    const QDeadlineTimer deadline(timeoutMs);
    while (!shown(title)) {
        if (deadline.hasExpired()) {
            m_failure = QStringLiteral("no dialog \"%1\" within %2 ms").arg(title).arg(timeoutMs);
            return false;
        }
        // qWait() keeps the test's event loop running between looks, where a plain sleep would
        // block it.
        QTest::qWait(50);
    }
    return true;
}

bool PortalDialogs::waitUntilGone(const QString &title, int timeoutMs)
{
    const QDeadlineTimer deadline(timeoutMs);
    while (shown(title)) {
        if (deadline.hasExpired()) {
            m_failure = QStringLiteral("the dialog \"%1\" stayed for %2 ms").arg(title).arg(timeoutMs);
            return false;
        }
        QTest::qWait(50);
    }
    return true;
}

// Does not set m_failure: the callers do, as they know which element was meant.
bool PortalDialogs::waitForState(const Element &element, int state, bool wanted, int timeoutMs)
{
    const QDeadlineTimer deadline(timeoutMs);
    while (hasState(element, state) != wanted) {
        if (deadline.hasExpired())
            return false;
        QTest::qWait(50);
    }
    return true;
}

// Chooses a monitor in the screen-cast chooser and presses Share. It succeeds only once the dialog
// has gone.
bool PortalDialogs::shareScreen(int timeoutMs)
{
    const QDeadlineTimer deadline(timeoutMs);
    if (!waitFor(screenShareTitle, timeoutMs))
        return false;
    // Looked up again after the wait, so it may be missing by now; the searches below then give
    // nothing and end in the failure branch.
    const auto window = dialog(screenShareTitle);
    // With no name given, the first list item is taken, whichever monitor it stands for.
    const auto row = window ? find(*window, QStringLiteral("list item"), {}) : std::nullopt;
    const auto remember = window ? find(*window, QStringLiteral("checkbox"), QStringLiteral("Remember this selection")) : std::nullopt;
    // GTK 4 names its roles itself: a checkbox, a button.
    const auto share = window ? find(*window, QStringLiteral("button"), QStringLiteral("Share")) : std::nullopt;
    if (!row || !remember || !share) {
        m_failure = QStringLiteral("the screen-cast chooser has no monitor row, remember box or share button: ") +
                    (window ? outline(*window) : QString());
        return false;
    }
    // The box is expected to be on already: this reports an unticked one instead of ticking it.
    if (!hasState(*remember, dialogCheckedState)) {
        m_failure = QStringLiteral("\"Remember this selection\" is off");
        return false;
    }
    // GTK 4.8 gives the row no accessible action: the keyboard chooses it.
    // The focus starts on the remember box, the row comes next.
    if (!hasState(*row, dialogSelectedState)) {
        if (!m_input.key(QStringLiteral("Tab")) || !m_input.key(QStringLiteral("space"))) {
            m_failure = m_input.failure();
            return false;
        }
        // The keys reach the dialog by way of the compositor, so the row's state may follow a
        // little later. Only the time left of the whole timeout is used.
        if (!waitForState(*row, dialogSelectedState, true, int(deadline.remainingTime()))) {
            m_failure = QStringLiteral("the monitor row did not get chosen");
            return false;
        }
    }
    // Checked a second time because a space that landed on the box instead of the row would have
    // switched it off.
    if (!hasState(*remember, dialogCheckedState)) {
        m_failure = QStringLiteral("\"Remember this selection\" went off");
        return false;
    }
    // The button has to accept clicks before its action is used; the message below adds the row's
    // states to show whether the choice or the focus went astray.
    if (!waitForState(*share, dialogSensitiveState, true, int(deadline.remainingTime()))) {
        m_failure = QStringLiteral("\"Share\" stays insensitive (row selected: %1, focused: %2)")
                        .arg(hasState(*row, dialogSelectedState))
                        .arg(hasState(*row, dialogFocusedState));
        return false;
    }
    return doAction(*share, QStringLiteral("click")) && waitUntilGone(screenShareTitle, int(deadline.remainingTime()));
}

// Brings the interaction switch to the wanted position, then presses Share and waits for the
// dialog to close.
bool PortalDialogs::allowRemoteDesktop(int timeoutMs, bool interaction)
{
    const QDeadlineTimer deadline(timeoutMs);
    if (!waitFor(remoteDesktopTitle, timeoutMs))
        return false;
    const auto window = dialog(remoteDesktopTitle);
    // GTK 4 names its roles itself: a switch, a button.
    const auto allow =
        window ? find(*window, QStringLiteral("switch"), QStringLiteral("Allow remote interaction")) : std::nullopt;
    const auto share = window ? find(*window, QStringLiteral("button"), QStringLiteral("Share")) : std::nullopt;
    if (!allow || !share) {
        m_failure = QStringLiteral("the remote-desktop dialog has no interaction switch or share button: ") +
                    (window ? outline(*window) : QString());
        return false;
    }
    // The action flips the switch rather than setting it, so it is used only when the state
    // differs: with interaction false and the switch off, nothing is pressed.
    if (hasState(*allow, dialogCheckedState) != interaction) {
        if (!doAction(*allow, QStringLiteral("toggle")))
            return false;
        // Waits for the switch to show its new state, so that Share is not pressed before the
        // change has taken effect.
        if (!waitForState(*allow, dialogCheckedState, interaction, int(deadline.remainingTime()))) {
            m_failure = QStringLiteral("\"Allow remote interaction\" did not switch");
            return false;
        }
    }
    return doAction(*share, QStringLiteral("click")) && waitUntilGone(remoteDesktopTitle, int(deadline.remainingTime()));
}

// Describes the tree below an element for failure messages, each child followed by its own
// descendants in one flat line, such as [button "_Share Share"]. It stops at the same depth as
// find().
QString PortalDialogs::outline(const Element &element, int depth)
{
    QString text;
    if (depth > 16)
        return text;
    for (const Element &child : children(element))
        text += QStringLiteral("[%1 \"%2\"] ").arg(roleOf(child), nameOf(child)) + outline(child, depth + 1);
    return text;
}

// Waits for the dialog, presses its Cancel button and waits until the dialog is gone, all within
// one timeout.
bool PortalDialogs::cancel(const QString &title, int timeoutMs)
{
    const QDeadlineTimer deadline(timeoutMs);
    if (!waitFor(title, timeoutMs))
        return false;
    const auto window = dialog(title);
    const auto button = window ? find(*window, QStringLiteral("button"), QStringLiteral("Cancel")) : std::nullopt;
    if (!button) {
        m_failure = QStringLiteral("the dialog \"%1\" has no Cancel button: ").arg(title) +
                    (window ? outline(*window) : QString());
        return false;
    }
    // Only what the first wait left of the timeout remains for the closing; at 0 there is still
    // one look.
    return doAction(*button, QStringLiteral("click")) && waitUntilGone(title, int(deadline.remainingTime()));
}
