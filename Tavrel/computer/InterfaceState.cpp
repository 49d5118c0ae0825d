#include "Tavrel/computer/InterfaceState.h"

#include "Tavrel/platform/Localization.h"
#include "Tavrel/platform/DesktopProcess.h"

#include <QFile>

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
    if (!targetPID || targetIdentifier.isEmpty() || !AccessibilityTree::processRuns(*targetPID))
        return std::nullopt;
    // The rule names the process, not what the engine typed: one application
    // gets one rule whatever it was called, and another one that calls
    // itself by the same name is not covered.
    const DesktopProcess::Identity identity = DesktopProcess::of(*targetPID);
    const QString target = identity.desktopIds.isEmpty()
                               ? QFile::symLinkTarget(QStringLiteral("/proc/%1/exe").arg(*targetPID))
                               : identity.desktopIds.first();
    if (target.isEmpty())
        return std::nullopt;
    const QString shown = targetName.isEmpty() ? targetIdentifier : targetName;
    return RememberedPermission::rule(QStringLiteral("controlApp"), target, provider,
                                      L("Contrôler %@ : clics, saisie et défilement", shown));
}
