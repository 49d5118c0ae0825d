/*
 * Keeps the user's home actions and the Home Assistant connection, and carries out one action
 * after approval. Changes go to the members and the preferences first and are signalled
 * afterwards, so a slot reads the new state. Server work goes through HomeConnection: connect()
 * proves an address and token by loading the states, and entities() and run() later read the token
 * back from the keychain. Since other calls can change the hub while a coroutine waits, run()
 * works on copies and checks again before it sends the service call.
 */
#include "Tavrel/home/HomeHub.h"

#include "Tavrel/home/HomeConnection.h"
#include "Tavrel/platform/BridgeError.h"
#include "Tavrel/platform/Localization.h"
#include "Tavrel/library/RecordJson.h"
#include "Tavrel/computer/ComputerTools.h"
#include "Tavrel/platform/Async.h"
#include "Tavrel/platform/Preferences.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QPointer>

#include <memory>

namespace {

const QString actionsKey = QStringLiteral("homeActions");
const QString serverKey = QStringLiteral("homeAssistantURL");
const QString connectedKey = QStringLiteral("homeAssistantConnected");

// Takes precedence over the store in shared(); the hub it points to must outlive its installation.
HomeHub *installedHub = nullptr;

std::unique_ptr<HomeHub> &store()
{
    static std::unique_ptr<HomeHub> instance;
    return instance;
}

QCoro::Task<bool> askHomeApproval(QString actionName, Cancellation::Token cancellation)
{
    co_return co_await ComputerTools::approve(L("Exécuter cette action Maison ?"), actionName, std::nullopt, L("Exécuter"),
                                         std::nullopt, cancellation);
}

QString connectFirst()
{
    return L("Connectez Home Assistant dans Maison.");
}

// Any malformed element empties the result: with three stored actions and a bad second one, none
// is loaded rather than two. A value that is not an array, such as a missing key, also gives an
// empty list.
QList<HomeAction> loadActions(const QJsonValue &value)
{
    if (!value.isArray())
        return {};
    QList<HomeAction> actions;
    try {
        for (const QJsonValue &element : value.toArray()) {
            if (!element.isObject())
                return {};
            actions.append(HomeAction::fromJson(element.toObject()));
        }
    } catch (const DecodingError &) {
        return {};
    }
    return actions;
}

// Turns the decoder's error into a BridgeError with a text for the user, so callers handle an
// unreadable reply like other connection failures.
QList<HomeEntity> decodeStates(const QByteArray &body)
{
    try {
        return HomeEntity::listFromJson(body);
    } catch (const DecodingError &) {
        throw BridgeError(L("La réponse Home Assistant est illisible."));
    }
}

} // namespace

HomeHub::HomeHub(Preferences &preferences, QObject *parent) : QObject(parent), m_preferences(preferences)
{
    // A stored list that does not decode loads empty and stays on disk until
    // the next write replaces it.
    m_actions = loadActions(preferences.value(actionsKey));
    m_server = preferences.stringValue(serverKey);
    // Taken from the preferences without looking in the keychain; a token that has gone missing
    // shows up when entities() or run() reads it.
    m_connected = preferences.boolValue(connectedKey);
}

HomeHub::HomeHub() : HomeHub(Preferences::standard()) {}

HomeHub::~HomeHub() = default;

void HomeHub::add(const HomeAction &action)
{
    // The target decides, not the id: a second action for the same target is dropped without a
    // write or a signal.
    for (const HomeAction &existing : std::as_const(m_actions)) {
        if (existing.sameTarget(action))
            return;
    }
    m_actions.append(action);
    persist();
    Q_EMIT actionsChanged();
}

void HomeHub::remove(const QUuid &id)
{
    const qsizetype removed = m_actions.removeIf([&id](const HomeAction &action) { return action.id == id; });
    // Written even when nothing matched, while the signal is sent only for a real removal.
    persist();
    if (removed > 0)
        Q_EMIT actionsChanged();
}

void HomeHub::persist()
{
    QJsonArray array;
    for (const HomeAction &action : std::as_const(m_actions))
        array.append(action.toJson());
    m_preferences.set(actionsKey, array);
}

// Compares whole HomeAction values with their equality operator, not just ids as remove() does.
bool HomeHub::stillListed(const HomeAction &action) const
{
    return m_actions.contains(action);
}

// Reads m_server before the request starts, so one fetch stays with one address even if the server
// changes while it waits.
QCoro::Task<QList<HomeEntity>> HomeHub::fetchEntities(QString token, Cancellation::Token cancellation)
{
    const QUrl base = HomeConnection::baseURL(m_server);
    const QByteArray body =
        co_await HomeConnection::request(base, token, QStringLiteral("api/states"), std::nullopt, cancellation);
    co_return decodeStates(body);
}

// The order matters: address and token are checked before anything is sent, the reply is decoded
// before the keychain is touched, and the members and preferences change after the last wait. An
// error on the way therefore leaves the stored server and connected flag as they were.
QCoro::Task<QList<HomeEntity>> HomeHub::connect(QString address, QString token, Cancellation::Token cancellation)
{
    const QUrl base = HomeConnection::baseURL(address);
    if (token.trimmed().isEmpty())
        throw BridgeError(L("Saisissez le jeton dans Tavrel."));
    // A token with a control character would add header lines: never sent
    // nor stored.
    const std::optional<QString> sendable = HomeConnection::sendableToken(token);
    if (!sendable)
        throw BridgeError(L("Saisissez le jeton dans Tavrel."));
    const QString kept = *sendable;
    const QByteArray body =
        co_await HomeConnection::request(base, kept, QStringLiteral("api/states"), std::nullopt, cancellation);
    QList<HomeEntity> entities = decodeStates(body);
    cancellation.throwIfCancelled();
    // A stop that comes while the token is written puts back what was
    // there: a cancelled connection stores nothing.
    const std::optional<QString> previous = co_await HomeConnection::token();
    cancellation.throwIfCancelled();
    co_await HomeConnection::save(kept);
    if (cancellation.isCancelled()) {
        try {
            if (previous)
                co_await HomeConnection::save(*previous);
            else
                co_await HomeConnection::remove();
        } catch (const BridgeError &) {
            // The stop is what the caller asked about.
        }
        throw CancellationError();
    }

    const QString server = base.toString();
    // Compared before m_server is overwritten, so reconnecting to the same address does not
    // announce a new server.
    const bool serverChangedNow = server != m_server;
    m_server = server;
    m_connected = true;
    // Both keys go in one update because an address and its connected flag belong together.
    m_preferences.update(QJsonObject{{serverKey, server}, {connectedKey, true}});
    if (serverChangedNow)
        Q_EMIT serverChanged();
    Q_EMIT connectedChanged();
    co_return entities;
}

void HomeHub::disconnect()
{
    // Queued behind any earlier keychain write, so a token saved by a connect
    // that already finished is the one removed.
    Async::detach(HomeConnection::remove());
    const bool wasConnected = m_connected;
    m_connected = false;
    m_preferences.set(connectedKey, false);
    // Actions with an entity depend on the server and go; shortcut actions have none and stay.
    const qsizetype removed = m_actions.removeIf([](const HomeAction &action) { return action.entity.has_value(); });
    persist();
    if (wasConnected)
        Q_EMIT connectedChanged();
    if (removed > 0)
        Q_EMIT actionsChanged();
}

QCoro::Task<QList<HomeEntity>> HomeHub::entities(Cancellation::Token cancellation)
{
    if (!m_connected)
        throw BridgeError(connectFirst());
    const std::optional<QString> token = co_await HomeConnection::token();
    // disconnect() may have run during the keychain read, so the flag is tested again although it
    // was true on entry.
    if (!token || !m_connected)
        throw BridgeError(connectFirst());
    const QString stored = *token;
    co_return co_await fetchEntities(stored, cancellation);
}

QCoro::Task<QStringList> HomeHub::shortcuts()
{
    co_return QStringList();
}

QCoro::Task<QString> HomeHub::status(Cancellation::Token cancellation)
{
    QStringList lines;
    QSet<QString> used;
    // Finished before the first wait, so an action added or removed while the states load cannot
    // disturb the iteration.
    for (const HomeAction &action : std::as_const(m_actions)) {
        lines.append(action.reference());
        if (action.entity)
            used.insert(*action.entity);
    }
    if (m_connected) {
        const QList<HomeEntity> states = co_await entities(cancellation);
        for (const HomeEntity &entity : states) {
            // The server may list thousands of entities; those no action uses are left out. A used
            // one gives a line such as "light.kitchen: Cuisine = on".
            if (used.contains(entity.id()))
                lines.append(entity.id() + QStringLiteral(": ") + entity.name() + QStringLiteral(" = ") + entity.state);
        }
    }
    if (lines.isEmpty())
        co_return L("Ajoutez une action dans Paramètres → Maison.");
    co_return lines.join(QLatin1Char('\n'));
}

// Virtual, so a subclass can replace it, while run() is not and keeps the behaviour below.
QCoro::Task<QString> HomeHub::perform(QString name, Approval approve, Cancellation::Token cancellation)
{
    co_return co_await run(std::move(name), std::move(approve), std::move(cancellation));
}

// Finds the action, asks the user, then checks the action, token and target entity again before
// posting, and last reads the new state for the report. Each wait can let the hub change, hence
// the repeated tests between the steps.
QCoro::Task<QString> HomeHub::run(QString name, Approval approve, Cancellation::Token cancellation)
{
    QList<HomeAction> found;
    for (const HomeAction &action : std::as_const(m_actions)) {
        if (action.matches(name))
            found.append(action);
    }
    // An unknown name gives zero matches and two actions with the same name give two; both are
    // refused instead of guessing.
    if (found.size() != 1)
        throw BridgeError(L("Action Maison introuvable ou ambiguë. Utilisez son identifiant."));
    // A copy, because the list may change or be freed during the waits. It is also what
    // stillListed() compares with later.
    const HomeAction action = found.first();
    // The hub may be replaced or go while the user decides.
    QPointer<HomeHub> self(this);

    // Read before the confirmation too: a token replaced while the user
    // decides must not be used for the call.
    std::optional<QString> tokenBefore;
    // A shortcut does not go through Home Assistant, so the keychain is left alone.
    if (!action.shortcut) {
        const std::optional<QString> read = co_await HomeConnection::token();
        tokenBefore = read;
    }
    if (!self)
        throw CancellationError();

    const QString actionName = action.name;
    const bool approved = co_await approve(actionName);
    if (!approved || !self)
        throw CancellationError();
    cancellation.throwIfCancelled();
    // An action removed or altered while the question was open no longer matches what the user
    // approved.
    if (!stillListed(action))
        throw CancellationError();

    if (action.shortcut) {
        // No shortcuts tool on this system: the list is always empty, so a
        // stored shortcut is never found.
        const QStringList names = co_await shortcuts();
        if (!names.contains(*action.shortcut))
            throw BridgeError(L("Ce raccourci n’existe plus. Actualisez la liste."));
        throw CancellationError();
    }

    if (!action.entity || !action.service || !m_connected)
        throw BridgeError(connectFirst());
    const std::optional<QString> tokenRead = co_await HomeConnection::token();
    if (!self)
        throw CancellationError();
    if (!tokenRead || !m_connected)
        throw BridgeError(connectFirst());
    const QString kept = *tokenRead;
    // The token was replaced between the question and the answer, so the approval does not carry
    // over to it.
    if (tokenBefore && *tokenBefore != kept)
        throw CancellationError();

    cancellation.throwIfCancelled();
    // Loads the current states to confirm that the entity still exists and still offers the
    // service.
    const QList<HomeEntity> before = co_await fetchEntities(kept, cancellation);
    if (!self)
        throw CancellationError();
    cancellation.throwIfCancelled();
    const auto target = std::find_if(before.cbegin(), before.cend(),
                                     [&action](const HomeEntity &entity) { return entity.id() == *action.entity; });
    // The service must belong to the entity's kind: turn_on stored for "cover.garage" is refused,
    // since a cover offers only open, close and stop.
    if (target == before.cend() || !target->services().contains(*action.service))
        throw BridgeError(L("Cette action n’est plus disponible."));
    const QString domain = target->domain();
    if (!m_connected || !stillListed(action))
        throw CancellationError();
    const std::optional<QString> tokenAgain = co_await HomeConnection::token();
    // Last check before the service call. A token that has vanished compares unequal to kept, so a
    // disconnect stops here too. No wait may be added between this test and the request, or its
    // result could be out of date.
    if (!self || tokenAgain != kept || !m_connected || !stillListed(action))
        throw CancellationError();
    cancellation.throwIfCancelled();

    // For turn_on on "light.kitchen" the path is api/services/light/turn_on and the body
    // {"entity_id":"light.kitchen"}.
    const QByteArray body =
        QJsonDocument(QJsonObject{{QStringLiteral("entity_id"), *action.entity}}).toJson(QJsonDocument::Compact);
    const QUrl base = HomeConnection::baseURL(m_server);
    const QString path = QStringLiteral("api/services/") + domain + QLatin1Char('/') + *action.service;
    co_await HomeConnection::request(base, kept, path, body, cancellation);
    if (!self)
        throw CancellationError();
    // The service call has been sent by now; a stop from here on gives up the report, not the
    // action.
    cancellation.throwIfCancelled();

    // The code after this wait uses local values only, so self needs no further test.
    const QList<HomeEntity> after = co_await fetchEntities(kept, cancellation);
    // Stays in the report when the entity is absent from the second list.
    QString state = QStringLiteral("unknown");
    for (const HomeEntity &entity : after) {
        if (entity.id() == *action.entity) {
            state = entity.state;
            break;
        }
    }
    co_return L("Action transmise à Home Assistant.") + QLatin1Char('\n') + *action.entity + QStringLiteral(": ") +
        state;
}

// The store is created on first use, so the preferences are not read before a hub is needed.
HomeHub &HomeHub::shared()
{
    if (installedHub)
        return *installedHub;
    if (!store())
        store() = std::make_unique<HomeHub>();
    return *store();
}

void HomeHub::install(HomeHub *hub)
{
    installedHub = hub;
}

// References obtained earlier from the store become invalid. An installed hub is not affected and
// is still what shared() returns.
void HomeHub::resetShared()
{
    store().reset();
}

HomeHub::Approval HomeHub::defaultApproval(Cancellation::Token cancellation)
{
    // Not a coroutine itself: the task must not refer to this closure.
    return [cancellation](QString actionName) { return askHomeApproval(std::move(actionName), cancellation); };
}
