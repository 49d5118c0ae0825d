/*
 * Maps each kind of child-process failure to a localised BridgeError, so callers handle one error
 * type. Only a failed launch carries the system's own reason.
 */
#include "Tavrel/codex/BridgeFailure.h"

#include "Tavrel/platform/BridgeError.h"
#include "Tavrel/platform/Localization.h"

#include <cstring>

namespace BridgeFailure {

void rethrow(const ChildProcessError &error)
{
    switch (error.kind()) {
    case ChildProcessError::Kind::launchFailed:
        throw BridgeError(
            L("Impossible de lancer Codex : %@", QString::fromLocal8Bit(std::strerror(error.systemError()))));
    case ChildProcessError::Kind::timedOut:
        throw BridgeError(L("Le délai de réponse est dépassé."));
    case ChildProcessError::Kind::outputTooLarge:
        throw BridgeError(L("Le fichier est trop volumineux."));
    case ChildProcessError::Kind::inputFailed:
    case ChildProcessError::Kind::ioFailed:
        throw BridgeError(L("La connexion a été interrompue."));
    }
    // Reached only by a kind outside the cases above; without it the function could return, which
    // noreturn forbids.
    throw BridgeError(L("La connexion a été interrompue."));
}

} // namespace BridgeFailure
