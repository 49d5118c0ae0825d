/*
 * Turns each kind of local model failure into a localized sentence, fixed at construction, while
 * the kind is kept for comparison.
 */
#include "Tavrel/answer/AssistantError.h"

#include "Tavrel/platform/Localization.h"

AssistantError::AssistantError(Kind kind) : BridgeError(description(kind)), m_kind(kind) {}

QString AssistantError::description(Kind kind)
{
    switch (kind) {
    case Kind::inputTooLong:
        return L("Le texte dépasse la mémoire du modèle local.");
    case Kind::notReady:
        break;
    }
    return L("Le modèle local n’est pas disponible.");
}
