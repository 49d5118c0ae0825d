#pragma once

#include "Tavrel/platform/Cancellation.h"

#include <QString>

#include <QCoroTask>

#include <functional>

// The home actions the user added and the Home Assistant connection, as the
// computer actions see them. Main thread only.
class HomeHub {
public:
    // Asks the user before one home action runs; takes the action's name.
    using Approval = std::function<QCoro::Task<bool>(QString actionName)>;

    virtual ~HomeHub() = default;

    // One line per home action (identifier and name), then one per Home
    // Assistant entity they use with its state; the hint
    // "Ajoutez une action dans Paramètres → Maison." when there is nothing.
    virtual QCoro::Task<QString> status() = 0;

    // Runs the one home action whose identifier equals `name` in any case or
    // whose name equals it exactly, after `approve`; returns its report.
    // Throws BridgeError, or CancellationError when the user refuses.
    virtual QCoro::Task<QString> perform(QString name, Approval approve) = 0;

    // The hub in use: the home automation's own once it is installed, until
    // then one with no home action.
    static HomeHub &shared();
    // Not owned; nullptr restores the hub with no home action.
    static void install(HomeHub *hub);

    // The confirmation every home action needs, whatever the permission
    // mode: "Exécuter cette action Maison ?" with the action's name.
    static Approval defaultApproval(Cancellation::Token cancellation = {});
};
