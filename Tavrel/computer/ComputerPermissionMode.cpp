/*
 * Gives each permission mode its stored name, its localized texts and its rule for which actions
 * may run. Reading a name back goes through the same list and the same names as writing it, so the
 * two directions agree. The read-only rule rests on the action's own isReadAction(), both for a
 * single check and for the full set.
 */
#include "Tavrel/computer/ComputerPermissionMode.h"

#include "Tavrel/platform/Localization.h"

std::optional<ComputerPermissionMode> ComputerPermissionMode::fromRawValue(QStringView raw)
{
    // A mode missing from allCases() could be written but not read back: its name would give
    // nullopt here.
    for (const ComputerPermissionMode mode : allCases()) {
        if (raw == mode.rawValue())
            return mode;
    }
    return std::nullopt;
}

const std::array<ComputerPermissionMode, 3> &ComputerPermissionMode::allCases()
{
    static const std::array<ComputerPermissionMode, 3> cases{readOnly, confirmChanges, fullAccess};
    return cases;
}

QSet<ComputerAction> ComputerPermissionMode::readActions()
{
    QSet<ComputerAction> actions;
    for (const ComputerAction action : ComputerAction::allCases()) {
        if (action.isReadAction())
            actions.insert(action);
    }
    return actions;
}

QString ComputerPermissionMode::rawValue() const
{
    switch (m_case) {
    case readOnly:
        return QStringLiteral("readOnly");
    case confirmChanges:
        return QStringLiteral("confirmChanges");
    case fullAccess:
        return QStringLiteral("fullAccess");
    }
    // Reached only if m_case holds none of the three values; the name returned is then that of the
    // mode that asks, not of fullAccess.
    return QStringLiteral("confirmChanges");
}

QString ComputerPermissionMode::title() const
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

QString ComputerPermissionMode::detail() const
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

bool ComputerPermissionMode::allows(ComputerAction action) const
{
    // confirmChanges and fullAccess both give true for every action, so true does not mean that no
    // approval is needed.
    return m_case != readOnly || action.isReadAction();
}
