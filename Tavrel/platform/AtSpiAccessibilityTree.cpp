#include "Tavrel/platform/AtSpiAccessibilityTree.h"

#include "Tavrel/platform/Localization.h"
#include "Tavrel/platform/Async.h"
#include "Tavrel/platform/DesktopProcess.h"
#include "Tavrel/platform/PermissionAnswers.h"
#include "Tavrel/platform/BackgroundPool.h"

#include <QCoreApplication>
#include <QDBusArgument>
#include <QDBusObjectPath>
#include <QDBusPendingCall>
#include <QDBusVariant>
#include <QLocale>
#include <QUuid>

#include <QFuture>
#include <QtConcurrent>

#include <QCoroDBusPendingCall>
#include <QCoroFuture>

#include <algorithm>
#include <vector>

namespace {

const QString busService = QStringLiteral("org.a11y.Bus");
const QString busPath = QStringLiteral("/org/a11y/bus");
const QString registryService = QStringLiteral("org.a11y.atspi.Registry");
const QString registryRoot = QStringLiteral("/org/a11y/atspi/accessible/root");
const QString accessibleInterface = QStringLiteral("org.a11y.atspi.Accessible");
const QString actionInterface = QStringLiteral("org.a11y.atspi.Action");
const QString textInterface = QStringLiteral("org.a11y.atspi.Text");
const QString editableTextInterface = QStringLiteral("org.a11y.atspi.EditableText");
const QString valueInterface = QStringLiteral("org.a11y.atspi.Value");
const QString propertiesInterface = QStringLiteral("org.freedesktop.DBus.Properties");

constexpr uint rolePasswordText = 40; // ATSPI_ROLE_PASSWORD_TEXT
constexpr uint stateActive = 1u << 1; // ATSPI_STATE_ACTIVE, in the first word of GetState
// The address lookup may start the bus launcher, which takes longer than
// an ordinary call; it happens once per session.
constexpr int addressTimeoutMs = 3000;
// More text than one line of an inspection ever shows.
constexpr int textReadLimit = 1000;
// Past this many children, ask for the ones needed one by one rather than
// for the whole list (a table may have thousands of cells).
constexpr int wholeListLimit = 512;
// Action names that mean "do what a click does", in order of preference.
const QStringList pressNames = {QStringLiteral("press"), QStringLiteral("click"), QStringLiteral("activate"),
                                QStringLiteral("toggle"), QStringLiteral("jump")};

QDBusMessage methodCall(const AccessibleElement &element, const QString &interface, const QString &method)
{
    return QDBusMessage::createMethodCall(element.service, element.path, interface, method);
}

std::optional<AccessibleElement> readReference(const QDBusArgument &argument)
{
    QString service;
    QDBusObjectPath path;
    argument.beginStructure();
    argument >> service >> path;
    argument.endStructure();
    AccessibleElement element{service, path.path()};
    // AT-SPI says "no element" with an empty name or the null path.
    if (element.isNull() || element.path == QLatin1String("/org/a11y/atspi/null"))
        return std::nullopt;
    return element;
}

QList<AccessibleElement> readReferences(const QVariant &value, int limit)
{
    QList<AccessibleElement> result;
    if (!value.canConvert<QDBusArgument>())
        return result;
    const QDBusArgument argument = value.value<QDBusArgument>();
    if (argument.currentType() != QDBusArgument::ArrayType)
        return result;
    argument.beginArray();
    while (!argument.atEnd()) {
        auto element = readReference(argument);
        if (element && result.size() < limit)
            result.append(*element);
    }
    argument.endArray();
    return result;
}

QStringList readActionNames(const QVariant &value)
{
    QStringList names;
    if (!value.canConvert<QDBusArgument>())
        return names;
    const QDBusArgument argument = value.value<QDBusArgument>();
    if (argument.currentType() != QDBusArgument::ArrayType)
        return names;
    argument.beginArray();
    while (!argument.atEnd()) {
        QString name, description, keyBinding;
        argument.beginStructure();
        argument >> name >> description >> keyBinding;
        argument.endStructure();
        names.append(name);
    }
    argument.endArray();
    return names;
}

// Asked of the accessibility bus itself: which process owns a name.
QDBusMessage processIdCall(const QString &service)
{
    QDBusMessage message = QDBusMessage::createMethodCall(
        QStringLiteral("org.freedesktop.DBus"), QStringLiteral("/org/freedesktop/DBus"), QStringLiteral("org.freedesktop.DBus"),
        QStringLiteral("GetConnectionUnixProcessID"));
    message << service;
    return message;
}

QString textOf(const std::optional<QVariant> &value)
{
    if (!value || value->metaType().id() != QMetaType::QString)
        return {};
    return value->toString();
}

} // namespace

AtSpiAccessibilityTree::AtSpiAccessibilityTree() : m_state(std::make_shared<State>())
{
    m_state->connectionName = QStringLiteral("tavrel-atspi-") + QUuid::createUuid().toString(QUuid::WithoutBraces);
}

AtSpiAccessibilityTree::~AtSpiAccessibilityTree()
{
    // The shared tree may outlive the application object, and QtDBus with it.
    if (m_state->connected && QCoreApplication::instance())
        QDBusConnection::disconnectFromBus(m_state->connectionName);
}

QCoro::Task<std::optional<QDBusConnection>> AtSpiAccessibilityTree::bus(std::shared_ptr<State> state)
{
    if (state->connected) {
        QDBusConnection existing(state->connectionName);
        if (existing.isConnected())
            co_return existing;
        QDBusConnection::disconnectFromBus(state->connectionName);
        state->connected = false;
    }
    QDBusConnection session = QDBusConnection::sessionBus();
    if (!session.isConnected())
        co_return std::nullopt;
    const QDBusMessage request =
        QDBusMessage::createMethodCall(busService, busPath, busService, QStringLiteral("GetAddress"));
    const QDBusPendingCall pending = session.asyncCall(request, addressTimeoutMs);
    const QDBusMessage reply = co_await pending;
    if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().isEmpty())
        co_return std::nullopt;
    const QString address = reply.arguments().constFirst().toString();
    if (address.isEmpty())
        co_return std::nullopt;
    // Connecting waits for the bus's greeting: done on a worker, so the
    // interface thread never waits on it.
    const QString name = state->connectionName;
    QFuture<bool> connecting = QtConcurrent::run(&BackgroundPool::shared(), [address, name] {
        return QDBusConnection::connectToBus(address, name).isConnected();
    });
    const bool connected = co_await connecting;
    if (!connected) {
        QDBusConnection::disconnectFromBus(name);
        co_return std::nullopt;
    }
    state->connected = true;
    co_return QDBusConnection(name);
}

QCoro::Task<InterfacePermission> AtSpiAccessibilityTree::check(std::shared_ptr<State> state, int callTimeoutMs)
{
    QDBusConnection session = QDBusConnection::sessionBus();
    if (!session.isConnected())
        co_return InterfacePermission::refused(
            "Aucune session D-Bus n’est ouverte : la lecture des applications n’est pas disponible.");
    const std::optional<QDBusConnection> connection = co_await bus(state);
    if (!connection)
        co_return InterfacePermission::refused("Le service d’accessibilité AT-SPI est introuvable : installez "
                                                 "at-spi2-core pour lire les applications.");
    bool anyAnswer = false;
    for (const char *name : {"IsEnabled", "ScreenReaderEnabled"}) {
        QDBusMessage get =
            QDBusMessage::createMethodCall(busService, busPath, propertiesInterface, QStringLiteral("Get"));
        get << QStringLiteral("org.a11y.Status") << QString::fromLatin1(name);
        const QDBusPendingCall pending = session.asyncCall(get, callTimeoutMs);
        const QDBusMessage reply = co_await pending;
        if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().isEmpty())
            continue;
        anyAnswer = true;
        if (reply.arguments().constFirst().value<QDBusVariant>().variant().toBool())
            co_return InterfacePermission::granted();
    }
    // A bus without the status object predates the switch: applications
    // that registered are readable.
    if (!anyAnswer)
        co_return InterfacePermission::granted();
    co_return switchedOff();
}

QCoro::Task<InterfacePermission> AtSpiAccessibilityTree::checkPermission(QDeadlineTimer deadline)
{
    std::shared_ptr<State> state = m_state;
    const int timeout = std::max(callTimeout(deadline), 1);
    state->checking = true;
    const InterfacePermission result = co_await check(state, timeout);
    state->checking = false;
    const bool changed = !state->permission || state->permission->allowed != result.allowed ||
                         state->permission->reasonKey != result.reasonKey;
    state->permission = result;
    if (changed)
        PermissionAnswers::shared().announce();
    co_return result;
}

InterfacePermission AtSpiAccessibilityTree::permission()
{
    if (!m_state->checking) {
        QDeadlineTimer deadline(limits().inspection);
        Async::detach(checkPermission(deadline));
    }
    return m_state->permission.value_or(
        InterfacePermission::refused("Vérification de l’accès aux applications en cours…"));
}

void AtSpiAccessibilityTree::requestPermission()
{
    QDBusConnection session = QDBusConnection::sessionBus();
    if (!session.isConnected())
        return;
    QDBusMessage set = QDBusMessage::createMethodCall(busService, busPath, propertiesInterface, QStringLiteral("Set"));
    set << QStringLiteral("org.a11y.Status") << QStringLiteral("IsEnabled") << QVariant::fromValue(QDBusVariant(true));
    // Not waited for: the answer is read again through permission().
    session.asyncCall(set, addressTimeoutMs);
}

QCoro::Task<std::optional<QDBusMessage>> AtSpiAccessibilityTree::call(QDBusMessage message, QDeadlineTimer deadline)
{
    const int timeout = callTimeout(deadline);
    const std::optional<QDBusConnection> connection = co_await bus(m_state);
    if (!connection || timeout <= 0)
        co_return std::nullopt;
    const QDBusPendingCall pending = connection->asyncCall(message, timeout);
    const QDBusMessage reply = co_await pending;
    if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().isEmpty())
        co_return std::nullopt;
    co_return reply;
}

QCoro::Task<std::optional<QVariant>> AtSpiAccessibilityTree::property(AccessibleElement element, QString interface,
                                                                      QString name, QDeadlineTimer deadline)
{
    QDBusMessage get = methodCall(element, propertiesInterface, QStringLiteral("Get"));
    get << interface << name;
    const auto reply = co_await call(get, deadline);
    if (!reply)
        co_return std::nullopt;
    const QVariant value = reply->arguments().constFirst();
    if (value.canConvert<QDBusVariant>())
        co_return value.value<QDBusVariant>().variant();
    co_return value;
}

QCoro::Task<std::optional<bool>> AtSpiAccessibilityTree::isPasswordField(AccessibleElement element,
                                                                         QDeadlineTimer deadline)
{
    const auto reply = co_await call(methodCall(element, accessibleInterface, QStringLiteral("GetRole")), deadline);
    if (!reply)
        co_return std::nullopt;
    co_return reply->arguments().constFirst().toUInt() == rolePasswordText;
}

QCoro::Task<std::optional<AccessibleApplication>> AtSpiAccessibilityTree::application(QString identifier,
                                                                                      QDeadlineTimer deadline)
{
    const QList<AccessibleElement> roots = co_await children({registryService, registryRoot}, 10000, deadline);
    // Every application is asked at once, so that one that hangs costs
    // one time-out rather than one each.
    struct Candidate {
        AccessibleElement root;
        QCoro::Task<std::optional<QVariant>> name;
        QCoro::Task<std::optional<QDBusMessage>> pid;
    };
    std::vector<Candidate> candidates;
    candidates.reserve(roots.size());
    for (const AccessibleElement &root : roots) {
        candidates.push_back({root, property(root, accessibleInterface, QStringLiteral("Name"), deadline),
                              call(processIdCall(root.service), deadline)});
    }
    std::optional<AccessibleApplication> best;
    int bestRank = -1;
    for (Candidate &candidate : candidates) {
        const QString name = textOf(co_await std::move(candidate.name));
        const auto pidReply = co_await std::move(candidate.pid);
        if (!pidReply)
            continue;
        const qint32 pid = qint32(pidReply->arguments().constFirst().toUInt());
        const int rank = DesktopProcess::matchRank(identifier, DesktopProcess::of(pid), name);
        if (rank >= 0 && (bestRank < 0 || rank < bestRank)) {
            best = AccessibleApplication{candidate.root, pid, name};
            bestRank = rank;
        }
    }
    co_return best;
}

QCoro::Task<std::optional<AccessibleNode>> AtSpiAccessibilityTree::read(AccessibleElement element,
                                                                        QDeadlineTimer deadline)
{
    auto roleCall = call(methodCall(element, accessibleInterface, QStringLiteral("GetRole")), deadline);
    auto roleNameCall = call(methodCall(element, accessibleInterface, QStringLiteral("GetRoleName")), deadline);
    auto nameCall = property(element, accessibleInterface, QStringLiteral("Name"), deadline);
    auto descriptionCall = property(element, accessibleInterface, QStringLiteral("Description"), deadline);
    auto interfacesCall = call(methodCall(element, accessibleInterface, QStringLiteral("GetInterfaces")), deadline);

    const auto role = co_await std::move(roleCall);
    const auto roleName = co_await std::move(roleNameCall);
    const auto name = co_await std::move(nameCall);
    const auto description = co_await std::move(descriptionCall);
    const auto interfaces = co_await std::move(interfacesCall);
    if (!role && !roleName && !name)
        co_return std::nullopt; // the element is gone or its application does not answer

    AccessibleNode node;
    node.name = textOf(name);
    node.description = textOf(description);
    if (roleName)
        node.role = roleName->arguments().constFirst().toString();
    if (role && role->arguments().constFirst().toUInt() == rolePasswordText) {
        // Some toolkits name the role of a password field as plain text.
        node.role = QStringLiteral("password text");
        node.secret = true;
        co_return node;
    }
    if (node.role == QLatin1String("password text")) {
        node.secret = true;
        co_return node;
    }
    const QStringList supported = interfaces ? interfaces->arguments().constFirst().toStringList() : QStringList();
    if (supported.contains(textInterface)) {
        const auto count = co_await property(element, textInterface, QStringLiteral("CharacterCount"), deadline);
        const int characters = count ? std::min(count->toInt(), textReadLimit) : 0;
        if (characters > 0) {
            QDBusMessage getText = methodCall(element, textInterface, QStringLiteral("GetText"));
            getText << 0 << characters;
            if (const auto text = co_await call(getText, deadline))
                node.value = text->arguments().constFirst().toString();
        }
    } else if (supported.contains(valueInterface)) {
        const auto current = co_await property(element, valueInterface, QStringLiteral("CurrentValue"), deadline);
        if (current && current->canConvert<double>())
            node.value = QString::number(current->toDouble(), 'g', QLocale::FloatingPointShortest);
    }
    co_return node;
}

QCoro::Task<QList<AccessibleElement>> AtSpiAccessibilityTree::children(AccessibleElement element, int limit,
                                                                       QDeadlineTimer deadline)
{
    if (limit <= 0)
        co_return {};
    const auto count = co_await property(element, accessibleInterface, QStringLiteral("ChildCount"), deadline);
    const int childCount = count ? count->toInt() : -1;
    if (childCount == 0)
        co_return {};
    if (childCount < 0 || childCount <= wholeListLimit) {
        const auto reply =
            co_await call(methodCall(element, accessibleInterface, QStringLiteral("GetChildren")), deadline);
        if (!reply)
            co_return {};
        co_return readReferences(reply->arguments().constFirst(), limit);
    }
    QList<AccessibleElement> result;
    const int wanted = std::min(limit, childCount);
    for (int index = 0; index < wanted && !deadline.hasExpired(); ++index) {
        QDBusMessage childAt = methodCall(element, accessibleInterface, QStringLiteral("GetChildAtIndex"));
        childAt << index;
        const auto reply = co_await call(childAt, deadline);
        if (!reply)
            break;
        const QVariant value = reply->arguments().constFirst();
        if (!value.canConvert<QDBusArgument>())
            break;
        if (auto child = readReference(value.value<QDBusArgument>()))
            result.append(*child);
    }
    co_return result;
}

QCoro::Task<bool> AtSpiAccessibilityTree::press(AccessibleElement element, QDeadlineTimer deadline)
{
    const auto actions = co_await call(methodCall(element, actionInterface, QStringLiteral("GetActions")), deadline);
    if (!actions)
        co_return false;
    const QStringList names = readActionNames(actions->arguments().constFirst());
    int chosen = -1;
    for (const QString &wanted : pressNames) {
        for (int index = 0; index < names.size() && chosen < 0; ++index) {
            if (names[index].compare(wanted, Qt::CaseInsensitive) == 0)
                chosen = index;
        }
        if (chosen >= 0)
            break;
    }
    if (chosen < 0)
        co_return false;
    QDBusMessage doAction = methodCall(element, actionInterface, QStringLiteral("DoAction"));
    doAction << chosen;
    const auto reply = co_await call(doAction, deadline);
    co_return reply && reply->arguments().constFirst().toBool();
}

QCoro::Task<bool> AtSpiAccessibilityTree::setText(AccessibleElement element, QString text, QDeadlineTimer deadline)
{
    // Asked again here: the element may have turned into a password field
    // since it was read, and an unknown role is not trusted either.
    const auto password = co_await isPasswordField(element, deadline);
    if (!password || *password)
        co_return false;
    const auto interfaces =
        co_await call(methodCall(element, accessibleInterface, QStringLiteral("GetInterfaces")), deadline);
    if (!interfaces || !interfaces->arguments().constFirst().toStringList().contains(editableTextInterface))
        co_return false;
    QDBusMessage setContents = methodCall(element, editableTextInterface, QStringLiteral("SetTextContents"));
    setContents << text;
    const auto reply = co_await call(setContents, deadline);
    co_return reply && reply->arguments().constFirst().toBool();
}

QCoro::Task<QList<QPair<AccessibleElement, qint32>>>
AtSpiAccessibilityTree::applicationProcesses(QDeadlineTimer deadline)
{
    const QList<AccessibleElement> roots = co_await children({registryService, registryRoot}, 10000, deadline);
    std::vector<QCoro::Task<std::optional<QDBusMessage>>> pids;
    pids.reserve(size_t(roots.size()));
    for (const AccessibleElement &root : roots)
        pids.push_back(call(processIdCall(root.service), deadline));
    QList<QPair<AccessibleElement, qint32>> found;
    for (qsizetype index = 0; index < roots.size(); ++index) {
        const auto reply = co_await std::move(pids[size_t(index)]);
        if (reply)
            found.append({roots[index], qint32(reply->arguments().constFirst().toUInt())});
    }
    co_return found;
}

// The toolkits mark the window that has the keyboard as active; one process
// may hold several accessible applications (toolkits), each with its windows.
QCoro::Task<std::optional<bool>> AtSpiAccessibilityTree::windowActive(qint32 pid, QDeadlineTimer deadline)
{
    const auto applications = co_await applicationProcesses(deadline);
    std::optional<bool> active;
    for (const auto &[root, owner] : applications) {
        if (owner != pid)
            continue;
        const QList<AccessibleElement> windows = co_await children(root, wholeListLimit, deadline);
        std::vector<QCoro::Task<std::optional<QDBusMessage>>> states;
        states.reserve(size_t(windows.size()));
        for (const AccessibleElement &window : windows)
            states.push_back(call(methodCall(window, accessibleInterface, QStringLiteral("GetState")), deadline));
        for (auto &state : states) {
            const auto reply = co_await std::move(state);
            if (!reply)
                continue;
            active = active.value_or(false);
            const auto words = qdbus_cast<QList<uint>>(reply->arguments().constFirst());
            if (!words.isEmpty() && (words.constFirst() & stateActive))
                active = true;
        }
        if (active.value_or(false))
            break;
    }
    co_return active;
}
