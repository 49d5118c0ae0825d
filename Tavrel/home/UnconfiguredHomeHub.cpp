/*
 * Gives fixed answers: status() returns the hint on adding an action, and perform() refuses any
 * name without asking for approval.
 */
#include "Tavrel/home/UnconfiguredHomeHub.h"

#include "Tavrel/library/BridgeError.h"
#include "Tavrel/library/Localization.h"

QCoro::Task<QString> UnconfiguredHomeHub::status()
{
    co_return L("Ajoutez une action dans Paramètres → Maison.");
}

QCoro::Task<QString> UnconfiguredHomeHub::perform(QString, Approval)
{
    throw BridgeError(L("Action Maison introuvable ou ambiguë. Utilisez son identifiant."));
    // Never reached, but it makes the function a coroutine, so the error surfaces when the task is
    // awaited.
    co_return QString();
}
