#pragma once

#include "Tavrel/platform/SyntheticInput.h"

#include <QSet>
#include <QStringList>

#include <functional>

// Synthetic input for tests: which process has the focus is set by the
// test, activation gives it to the target when that process has a window,
// and every event that would have been sent is recorded as a line.
class ScriptedSyntheticInput : public SyntheticInput {
public:
    void setPermission(InterfacePermission permission) { m_permission = permission; }
    void setFocusedProcess(std::optional<qint32> pid) { m_focused = pid; }
    // Processes that have a window that activation can bring to the front.
    void addWindow(qint32 pid) { m_windows.insert(pid); }
    // Whether activation gives the focus (a window manager may refuse it).
    void setActivationFocuses(bool focuses) { m_activationFocuses = focuses; }
    // Runs after each activation: a test can let another window take the
    // front meanwhile.
    void setAfterActivation(std::function<void()> hook) { m_afterActivation = std::move(hook); }
    // Keys the keyboard map lacks.
    void removeKey(Key key) { m_missingKeys.insert(int(key)); }

    // "click 10,20 left", "scroll -3", "key Return".
    QStringList events() const { return m_events; }
    QList<qint32> activations() const { return m_activations; }

    // Whether it behaves as the desktop's remote-desktop portal, which asks
    // its own consent.
    void setAsksDesktopConsent(bool asks) { m_asksConsent = asks; }

    InterfacePermission permission() override { return m_permission; }
    bool asksDesktopConsent() const override { return m_asksConsent; }
    bool activate(qint32 pid) override;
    QCoro::Task<Outcome> click(qint32 pid, ScreenPoint point, Button button, Call call) override;
    QCoro::Task<Outcome> scroll(qint32 pid, int lines, Call call) override;
    QCoro::Task<Outcome> key(qint32 pid, Key key, Call call) override;

private:
    std::optional<Outcome> refusal(qint32 pid) const;

    InterfacePermission m_permission = InterfacePermission::granted();
    std::optional<qint32> m_focused;
    QSet<qint32> m_windows;
    QSet<int> m_missingKeys;
    bool m_activationFocuses = true;
    bool m_asksConsent = false;
    std::function<void()> m_afterActivation;
    QStringList m_events;
    QList<qint32> m_activations;
};
