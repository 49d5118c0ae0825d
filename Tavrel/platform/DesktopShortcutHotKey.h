#pragma once

#include "Tavrel/platform/DesktopShortcut.h"
#include "Tavrel/platform/GlobalHotKey.h"

#include <memory>

// The global key where the desktop lets no application take one (Wayland
// without a shortcuts portal): the desktop's own shortcut runs `command`,
// which hands the quick-access link to the running Tavrel. With a shortcut
// writer (GNOME's settings) the key is held once Tavrel's shortcut is there,
// follows the chosen key, and is added or removed only when asked; without
// one the user binds the command in the desktop's settings, and the key is
// never held. `activated` is never emitted: the link arrives instead.
class DesktopShortcutHotKey : public GlobalHotKey {
    Q_OBJECT
public:
    DesktopShortcutHotKey(std::unique_ptr<DesktopShortcut> shortcut, QString name, QString command,
                          QObject *parent = nullptr);

    Outcome grab(const QKeySequence &key) override;
    void release() override { m_grabbed = false; }
    bool isGrabbed() const override { return m_grabbed; }
    bool addsDesktopShortcut() const override;
    void addDesktopShortcut(const QKeySequence &key) override;
    void removeDesktopShortcut() override;
    QCoro::Task<void> desktopShortcutWritten() override;

private:
    std::unique_ptr<DesktopShortcut> m_shortcut;
    QString m_name;
    QString m_command;
    bool m_grabbed = false;
};
