#pragma once

#include <QPointer>
#include <QTimer>
#include <QWidget>

#include <optional>

class AssistantStore;
class QLabel;
class QPlainTextEdit;

// The page "Comportement": the assistant's instructions and the global
// context, edited in place and saved as they change (the preference write
// is coalesced and flushed when the page goes and at quit), the default
// instructions of the interface language, and the import and export of the
// context file.
class BehaviorPreferencesView : public QWidget {
    Q_OBJECT
public:
    explicit BehaviorPreferencesView(AssistantStore *store, QWidget *parent = nullptr);
    ~BehaviorPreferencesView() override;

    // Runs the open panel and applies the chosen file.
    void importContext();
    // Runs the save panel and writes the context file there.
    void exportContext();
    // Puts the default instructions of the interface language back.
    void restoreDefault();

    // The failure of the last import or export; it stays until the page is
    // built anew.
    std::optional<QString> contextError() const { return m_contextError; }
    QPlainTextEdit *instructionsEditor() const { return m_instructions; }
    QPlainTextEdit *contextEditor() const { return m_context; }

    // Writes a pending change to the preferences now.
    void flush();

    // The pause after the last keystroke before the preferences are written.
    static constexpr int saveDelayMs = 400;

private:
    void showStoreTexts();
    void edited();
    void saveNow();
    void setContextError(const QString &text);

    QPointer<AssistantStore> m_store;
    QPlainTextEdit *m_instructions = nullptr;
    QPlainTextEdit *m_context = nullptr;
    QLabel *m_error = nullptr;
    QTimer m_saveTimer;
    std::optional<QString> m_contextError;
    bool m_pending = false;
    bool m_applying = false;
};
