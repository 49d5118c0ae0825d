#pragma once

#include "Tavrel/computer/InterfaceContext.h"
#include "Tavrel/computer/InterfaceState.h"
#include "Tavrel/computer/ComputerToolResult.h"
#include "Tavrel/platform/InterfacePermission.h"

#include <QJsonObject>
#include <QString>

#include <QCoroTask>

// The six actions on another application's interface: inspectApp reads its
// accessibility tree into numbered lines; click, typeText, clickPoint,
// scroll and key act once on a fresh inspection (or screenshot) and use it
// up. The executor runs its common steps (cancellation, approval memory,
// permission mode) first, then calls one of these. `state` must outlive the
// returned task. Failures are BridgeError; a refused approval, a
// cancellation or the privacy lock is CancellationError.
namespace InterfaceActions {

QCoro::Task<ComputerToolResult> inspectApp(InterfaceState &state, QJsonObject args, InterfaceContext context);
QCoro::Task<ComputerToolResult> click(InterfaceState &state, QJsonObject args, InterfaceContext context);
QCoro::Task<ComputerToolResult> typeText(InterfaceState &state, QJsonObject args, InterfaceContext context);
QCoro::Task<ComputerToolResult> clickPoint(InterfaceState &state, QJsonObject args, InterfaceContext context);
QCoro::Task<ComputerToolResult> scroll(InterfaceState &state, QJsonObject args, InterfaceContext context);
QCoro::Task<ComputerToolResult> key(InterfaceState &state, QJsonObject args, InterfaceContext context);

// Engines that receive no image and so cannot have seen the screen.
bool providerSeesImages(const QString &provider);

// The permission statuses, with the reason when refused: reading other
// applications, synthetic input, screen capture.
InterfacePermission accessibilityPermission();
InterfacePermission inputPermission();
InterfacePermission screenPermission();
// Whether clicks, scrolls and keys also need the desktop's own consent,
// which it asks at each session (the remote-desktop portal).
bool inputAsksDesktopConsent();
// Reading applications and synthetic input both count as "accessibility".
bool accessibilityAllowed();
bool screenAllowed();
// Asks the session to turn accessibility on; screen capture has nothing to
// ask on X11.
void requestAccessibility();

// Limits of one inspection.
inline constexpr int maxElements = 180;
inline constexpr int maxDepth = 11;
inline constexpr int maxTextLength = 250;

} // namespace InterfaceActions
