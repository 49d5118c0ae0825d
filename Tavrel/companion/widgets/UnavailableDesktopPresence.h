#pragma once

#include "Tavrel/platform/widgets/DesktopPresence.h"

#include <functional>

// A desktop that cannot hold the companion's panels: every panel is refused
// with the reason given (a sentence of the interface language, made again
// at each ask), and nothing is asked of the window system.
class UnavailableDesktopPresence : public DesktopPresence {
    Q_OBJECT
public:
    explicit UnavailableDesktopPresence(std::function<QString()> reason, QObject *parent = nullptr);

    QString unavailableReason() const override { return m_reason(); }
    QList<Screen> screens() const override { return {}; }
    bool frontApplicationCoversScreen() const override { return false; }
    void preparePanel(QWidget *, bool) override {}
    void setInputRegion(QWidget *, const QRegion &) override {}
    void setShape(QWidget *, const QRegion &) override {}
    bool onCurrentWorkspace(const QWidget *) const override { return true; }
    bool reduceMotion() const override { return false; }
    bool lowPower() const override { return false; }

private:
    std::function<QString()> m_reason;
};
