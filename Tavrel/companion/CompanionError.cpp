/*
 * Pairs each failure kind with the localized sentence given to BridgeError.
 */
#include "Tavrel/companion/CompanionError.h"

#include "Tavrel/platform/Localization.h"

// The base is built before m_kind is set, so description() is static and takes the kind as an
// argument.
CompanionError::CompanionError(Kind kind) : BridgeError(description(kind)), m_kind(kind) {}

QString CompanionError::description(Kind kind)
{
    switch (kind) {
    case Kind::localModelUnavailable:
        return L("Le modèle local est indisponible. Le compagnon conserve ses animations locales. Vous pouvez "
                 "choisir un service connecté pour dialoguer.");
    case Kind::disconnected:
        return L("Ce service n’est pas connecté. Choisissez le modèle local ou un service actif.");
    }
    return {};
}
