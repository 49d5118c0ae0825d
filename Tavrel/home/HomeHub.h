#pragma once

#include "Tavrel/home/HomeAction.h"
#include "Tavrel/home/HomeEntity.h"
#include "Tavrel/platform/Cancellation.h"

#include <QList>
#include <QObject>
#include <QString>
#include <QStringList>

#include <QCoroTask>

#include <functional>

class Preferences;

// The process-wide store of home automation: the user's home actions, the
// Home Assistant address and whether it is connected, all three kept in the
// preferences ("homeActions", "homeAssistantURL", "homeAssistantConnected").
// The token stays in the keychain. Main thread only; every asynchronous
// operation re-checks the state it acts on after each wait.
class HomeHub : public QObject {
    Q_OBJECT
public:
    // Asks the user before one home action runs; takes the action's name.
    using Approval = std::function<QCoro::Task<bool>(QString actionName)>;

    explicit HomeHub(Preferences &preferences, QObject *parent = nullptr);
    // The standard preferences.
    HomeHub();
    ~HomeHub() override;

    const QList<HomeAction> &actions() const { return m_actions; }
    const QString &server() const { return m_server; }
    bool connected() const { return m_connected; }

    // Appends unless an action with the same target is there; writes only
    // when it appended.
    void add(const HomeAction &action);
    // Removes every action with this identifier and writes the list.
    void remove(const QUuid &id);

    // Checks the address and token against the server, then stores both and
    // returns the server's entities in its order. A failure stores nothing.
    QCoro::Task<QList<HomeEntity>> connect(QString address, QString token, Cancellation::Token cancellation = {});
    // Forgets the token and the Home Assistant actions; keeps the address and
    // the shortcut actions.
    void disconnect();
    // The connected server's entities, in its order.
    QCoro::Task<QList<HomeEntity>> entities(Cancellation::Token cancellation = {});
    // The names of the user's shortcuts, sorted. Linux has no shortcuts
    // tool: always empty.
    static QCoro::Task<QStringList> shortcuts();

    // One line per home action (its reference), then one per Home Assistant
    // entity they use with its state; the hint "Ajoutez une action dans
    // Paramètres → Maison." when there is nothing. `cancellation` aborts the
    // request in flight.
    virtual QCoro::Task<QString> status(Cancellation::Token cancellation = {});

    // Runs the one home action whose identifier or reference equals `name`
    // in any case or whose name equals it exactly, after `approve`; returns
    // its report. Throws BridgeError, or CancellationError when the user
    // refuses, `cancellation` fires (every request in flight is aborted) or
    // the action, server or token changed meanwhile.
    virtual QCoro::Task<QString> perform(QString name, Approval approve, Cancellation::Token cancellation = {});
    // The same, for the settings page's job.
    QCoro::Task<QString> run(QString name, Approval approve, Cancellation::Token cancellation);

    // The hub in use: the installed one, else the store on the standard
    // preferences.
    static HomeHub &shared();
    // Not owned; nullptr restores the store.
    static void install(HomeHub *hub);
    // Drops the store so the next shared() reads the current preferences.
    static void resetShared();

    // The confirmation every home action needs, whatever the permission
    // mode: "Exécuter cette action Maison ?" with the action's name.
    static Approval defaultApproval(Cancellation::Token cancellation = {});

Q_SIGNALS:
    void actionsChanged();
    void serverChanged();
    void connectedChanged();

private:
    void persist();
    bool stillListed(const HomeAction &action) const;
    QCoro::Task<QList<HomeEntity>> fetchEntities(QString token, Cancellation::Token cancellation);

    Preferences &m_preferences;
    QList<HomeAction> m_actions;
    QString m_server;
    bool m_connected = false;
};
