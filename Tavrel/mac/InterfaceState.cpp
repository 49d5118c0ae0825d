/*
 * Records the target application, clears what an inspection left, and builds the permission rule
 * for controlling that target.
 */
#include "Tavrel/mac/InterfaceState.h"

#include "Tavrel/library/Localization.h"

void InterfaceState::setTarget(qint32 pid, const QString &identifier, const QString &name)
{
    targetPID = pid;
    targetIdentifier = identifier;
    targetName = name;
}

void InterfaceState::consumeInspection()
{
    elements.clear();
    lastSnapshot = distantPast;
}

std::optional<RememberedPermission> InterfaceState::controlRule(const QString &provider) const
{
    // No rule without a known process, an identifier, and the process still running.
    if (!targetPID || targetIdentifier.isEmpty() || !AccessibilityTree::processRuns(*targetPID))
        return std::nullopt;
    // Only the sentence shown uses the name; the rule carries the identifier.
    const QString shown = targetName.isEmpty() ? targetIdentifier : targetName;
    return RememberedPermission::rule(QStringLiteral("controlApp"), targetIdentifier, provider,
                                      L("Contrôler %@ : clics, saisie et défilement", shown));
}
