/*
 * Gives each permission mode its stored text, its localized title and description, and its rule
 * for which actions may run. Parsing walks the same list of cases that callers can enumerate and
 * compares each raw value, so text and mode convert both ways through one mapping.
 */
#include "Tavrel/mac/MacPermissionMode.h"

#include "Tavrel/platform/Localization.h"

std::optional<MacPermissionMode> MacPermissionMode::fromRawValue(QStringView raw)
{
    // A case missing from allCases() could be written by rawValue() but not read back here.
    for (const MacPermissionMode mode : allCases()) {
        if (raw == mode.rawValue())
            return mode;
    }
    return std::nullopt;
}

const std::array<MacPermissionMode, 3> &MacPermissionMode::allCases()
{
    static const std::array<MacPermissionMode, 3> cases{readOnly, confirmChanges, fullAccess};
    return cases;
}

QSet<MacAction> MacPermissionMode::readActions()
{
    QSet<MacAction> actions;
    for (const MacAction action : MacAction::allCases()) {
        if (action.isReadAction())
            actions.insert(action);
    }
    return actions;
}

QString MacPermissionMode::rawValue() const
{
    switch (m_case) {
    case readOnly:
        return QStringLiteral("readOnly");
    case confirmChanges:
        return QStringLiteral("confirmChanges");
    case fullAccess:
        return QStringLiteral("fullAccess");
    }
    // Reached only if m_case holds a value outside the enum; the fallback is the mode that asks,
    // not full access.
    return QStringLiteral("confirmChanges");
}

QString MacPermissionMode::title() const
{
    switch (m_case) {
    case readOnly:
        return L("Lecture seule");
    case confirmChanges:
        return L("Confirmer les modifications");
    case fullAccess:
        return L("Tout autoriser");
    }
    return {};
}

QString MacPermissionMode::detail() const
{
    switch (m_case) {
    case readOnly:
        return L("Lecture du dossier choisi et des applications. Aucune modification ni commande.");
    case confirmChanges:
        return L("Lecture autorisée ; chaque modification, commande ou interaction demande votre accord.");
    case fullAccess:
        return L("Fichiers du dossier choisi, commandes et applications sans confirmation. Les commandes utilisent "
                 "les droits de votre compte sur cet ordinateur.");
    }
    return {};
}

bool MacPermissionMode::allows(MacAction action) const
{
    // In readOnly a non-read action gives false || false and is refused; the other two modes pass
    // on the first test.
    return m_case != readOnly || action.isReadAction();
}
