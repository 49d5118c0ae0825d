#pragma once

#include "Tavrel/computer/RememberedPermission.h"
#include "Tavrel/platform/AccessibilityTree.h"

#include <QMap>
#include <QString>

#include <optional>

// What ties the interface actions of one run together: the application
// they address, the numbered elements of its last inspection and when the
// last inspection and screenshot were taken. Lives in the executor for one
// run; a new run starts with no target and no numbers.
struct InterfaceState {
    // Year 1: older than any real date, so "never" is always stale.
    static constexpr double distantPast = -63113904000.0;
    // Seconds during which an inspection or a screenshot may be acted on.
    static constexpr double freshness = 90.0;

    QMap<int, AccessibleElement> elements;
    std::optional<qint32> targetPID;
    QString targetIdentifier; // the desktop-file identifier the target was opened or inspected as
    QString targetName;       // its own name, for labels; may be empty
    double lastSnapshot = distantPast;
    double lastScreenshot = distantPast;

    // The application that later actions address (openApp and inspectApp).
    void setTarget(qint32 pid, const QString &identifier, const QString &name);
    bool inspectionFresh(double now) const { return now - lastSnapshot < freshness; }
    bool screenshotFresh(double now) const { return now - lastScreenshot < freshness; }
    // An acting action used the numbers up: the engine must inspect again.
    void consumeInspection();
    void consumeScreenshot() { lastScreenshot = distantPast; }

    // The rule offered as "allow similar requests" for the acting actions:
    // kind "controlApp" on the target process's desktop identifier, else
    // its executable; nothing when there is no target or its process is gone.
    std::optional<RememberedPermission> controlRule(const QString &provider) const;
};
