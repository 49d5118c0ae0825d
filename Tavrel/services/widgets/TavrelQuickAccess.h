#pragma once

#include "Tavrel/host/QuickAccessService.h"
#include "Tavrel/platform/GlobalHotKey.h"

#include <QKeySequence>
#include <QObject>
#include <QPointer>
#include <QWidget>

#include <memory>
#include <optional>

// Asking a question from anywhere: a global hot key (the preference
// "quickAccessShortcut", "Alt+Space" by default; switched by
// "quickAccessEnabled", on by default) brings up a floating panel that holds
// the quick conversation. The panel is built at the first show and only
// hidden afterwards, so its question and conversation survive; stop() drops
// the key and the panel. Main thread only.
class TavrelQuickAccess : public QObject, public QuickAccessService {
    Q_OBJECT
public:
    explicit TavrelQuickAccess(std::unique_ptr<GlobalHotKey> hotKey, QObject *parent = nullptr);
    ~TavrelQuickAccess() override;

    // The one the application installed, if any (the settings row uses it).
    static TavrelQuickAccess *current();

    void attach(AssistantStore *store) override;
    // Records the choice and grabs or releases the key; a failure goes to
    // error().
    void configure(bool on);
    void show() override;
    // Hides the panel and brings the main window forward.
    void openConversation();
    void stop() override;

    // Why the key is not held, in the interface language of the moment.
    std::optional<QString> error() const;
    QWidget *panel() const { return m_panel; }
    GlobalHotKey &hotKey() const { return *m_hotKey; }

    static bool enabled();
    static QKeySequence key();
    // Stores a new key and grabs it when quick access is on; false, and
    // nothing stored, for a key GlobalHotKey::acceptable() refuses.
    bool setKey(const QKeySequence &key);
    // The key as the user reads it, in the interface language ("Alt+Espace").
    static QString keyText();
    static QString keyText(const QKeySequence &key);
    // Why a key without Ctrl, Alt or Super is refused.
    static QString needsModifierText();

Q_SIGNALS:
    void errorChanged();
    // The key was grabbed or let go; the panel names the key only while it
    // is held.
    void keyHeldChanged();

private:
    // What went wrong is kept, not its sentence: the language may change.
    enum class Problem { refusedKey, unavailable, taken };

    void setError(std::optional<Problem> problem);
    void grab(bool on);
    void buildPanel();

    std::unique_ptr<GlobalHotKey> m_hotKey;
    QPointer<AssistantStore> m_store;
    QPointer<QWidget> m_panel;
    std::optional<Problem> m_problem;
};
