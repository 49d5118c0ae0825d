#pragma once

#include "Tavrel/host/QuickAccessService.h"
#include "Tavrel/platform/DesktopKeyBindings.h"
#include "Tavrel/platform/GlobalHotKey.h"

#include <QKeySequence>
#include <QObject>
#include <QPointer>
#include <QWidget>

#include <memory>
#include <optional>

// Asking a question from anywhere: a global hot key (the preference
// "quickAccessShortcut", "Ctrl+Alt+Space" by default, which GNOME, KDE Plasma
// and Xfce leave free; switched by "quickAccessEnabled", on by default)
// brings up a floating panel that holds the quick conversation. Where the
// desktop keeps every key (Wayland without a shortcuts portal), a desktop
// shortcut runs Tavrel with the quick-access link instead, which the running
// Tavrel obeys as it does the key. The panel is built at the first show and
// only hidden afterwards, so its question and conversation survive; stop()
// drops the key and the panel. Main thread only.
class TavrelQuickAccess : public QObject, public QuickAccessService {
    Q_OBJECT
public:
    explicit TavrelQuickAccess(std::unique_ptr<GlobalHotKey> hotKey, QObject *parent = nullptr);
    ~TavrelQuickAccess() override;

    // The one the application installed, if any (the settings row uses it).
    static TavrelQuickAccess *current();

    void attach(AssistantStore *store) override;
    // Records the choice and grabs or releases the key; a failure goes to
    // error(). Turned off, the desktop shortcut Tavrel added goes.
    void configure(bool on);
    void show() override;
    // Nothing while quick access is off; otherwise as the key, the window
    // activated with the launch's token.
    void showFromLink(const QString &activationToken) override;
    // Hides the panel and brings the main window forward.
    void openConversation();
    void stop() override;
    QCoro::Task<void> removeDesktopShortcut() override;

    // Why the key is not held, in the interface language of the moment.
    std::optional<QString> error() const;
    QWidget *panel() const { return m_panel; }
    GlobalHotKey &hotKey() const { return *m_hotKey; }

    // The desktop whose own keys are refused.
    void setDesktop(DesktopKeyBindings::Desktop desktop) { m_desktop = desktop; }
    DesktopKeyBindings::Desktop desktop() const { return m_desktop; }

    static bool enabled();
    static QKeySequence defaultKey();
    static QKeySequence key();
    // Why a key cannot be the global key: a key alone, which could no longer
    // be typed; a standard key of every application (copy, refresh…); a key
    // the desktop keeps for itself.
    enum class Refusal { needsModifier, standardKey, desktopKey };
    std::optional<Refusal> refusal(const QKeySequence &key) const;
    // The one sentence that says so, in the interface language.
    QString refusalText(const QKeySequence &key, Refusal why) const;
    // Stores a new key and grabs it when quick access is on; false, and
    // nothing stored, for a key refusal() refuses.
    bool setKey(const QKeySequence &key);
    // Where a desktop shortcut brings the key and Tavrel can add it: adds it
    // (the user asked), then holds the key through it.
    void addDesktopShortcut();
    // The key as the user reads it, in the interface language ("Alt+Espace").
    static QString keyText();
    static QString keyText(const QKeySequence &key);

Q_SIGNALS:
    void errorChanged();
    // The key was grabbed or let go, or changed; the panel names the key only
    // while it is held.
    void keyHeldChanged();

private:
    // What went wrong is kept, not its sentence: the language may change.
    enum class Problem { refusedKey, unavailable, taken, needsDesktopShortcut };

    void setError(std::optional<Problem> problem);
    void grab(bool on);
    void buildPanel();
    void present(const QString &activationToken);

    std::unique_ptr<GlobalHotKey> m_hotKey;
    QPointer<AssistantStore> m_store;
    QPointer<QWidget> m_panel;
    std::optional<Problem> m_problem;
    DesktopKeyBindings::Desktop m_desktop = DesktopKeyBindings::Desktop::other;
};
