#pragma once

#include "Tavrel/platform/widgets/DesktopPresence.h"

#include <QHash>
#include <QPointer>

// A desktop played by a test: screens, a full-screen front window, motion
// settings and workspaces are set directly; panels, input regions and
// shapes are recorded.
class ScriptedDesktopPresence : public DesktopPresence {
    Q_OBJECT
public:
    using DesktopPresence::DesktopPresence;

    QString reason;
    QList<Screen> screenList{{QStringLiteral("Écran"), QRect(0, 0, 1400, 900), QRect(0, 0, 1400, 900)}};
    bool covers = false;
    bool reduced = false;
    bool saving = false;
    bool elsewhere = false; // the panels are not on the current workspace
    QList<QPointer<QWidget>> prepared;
    QHash<const QWidget *, QRegion> regions;
    QHash<const QWidget *, QRegion> shapes;

    QString unavailableReason() const override { return reason; }
    QList<Screen> screens() const override { return screenList; }
    bool frontApplicationCoversScreen() const override { return covers; }
    void preparePanel(QWidget *panel, bool takesFocus) override
    {
        Q_UNUSED(takesFocus);
        prepared.append(panel);
    }
    void setInputRegion(QWidget *panel, const QRegion &region) override { regions.insert(panel, region); }
    void setShape(QWidget *panel, const QRegion &region) override { shapes.insert(panel, region); }
    bool onCurrentWorkspace(const QWidget *) const override { return !elsewhere; }
    bool reduceMotion() const override { return reduced; }
    bool lowPower() const override { return saving; }
    ActiveWindow activeWindow() const override { return active; }
    void activateWindow(quint64 window) override { activations.append(window); }

    ActiveWindow active;
    QList<quint64> activations;

    void setScreens(QList<Screen> list)
    {
        screenList = std::move(list);
        Q_EMIT screensChanged();
    }
    void switchWorkspace() { Q_EMIT workspaceChanged(); }
    // As a window system says it: the answer changes and a notice follows.
    void setCovers(bool value)
    {
        covers = value;
        Q_EMIT presenceChanged();
    }
    void setElsewhere(bool value)
    {
        elsewhere = value;
        Q_EMIT presenceChanged();
    }
};
