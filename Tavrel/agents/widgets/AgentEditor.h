#pragma once

#include "Tavrel/library/AgentConfig.h"

#include <QPointer>
#include <QWidget>

#include <functional>

class AssistantStore;
class QCheckBox;
class QComboBox;
class QLineEdit;
class QPlainTextEdit;
class QPushButton;
class QVBoxLayout;

// The form of one agent, in a window of its own. It edits a working copy
// taken when it is made; only "Enregistrer" writes it into the store (in
// place, or at the end when the store no longer has it) and "Supprimer"
// removes it. Both save the library and close the window.
class AgentEditor : public QWidget {
    Q_OBJECT
public:
    static constexpr int contentWidth = 560;
    static constexpr int instructionsHeight = 170;
    // Most workers an orchestrator may receive from this form.
    static constexpr int maximumWorkers = 3;

    // `dismiss` empty: closes the managed window that shows the editor.
    AgentEditor(AssistantStore *store, AgentConfig agent, std::function<void()> dismiss = {},
                QWidget *parent = nullptr);

    const AgentConfig &agent() const { return m_agent; }
    // The agents that may work for this one: the store's non-orchestrators
    // other than itself, in stored order.
    QList<AgentConfig> candidates() const;
    // Turning a worker's box on appends it while fewer than three are
    // listed (agents no longer in the store count too); false when refused.
    bool setWorker(const QUuid &id, bool on);

    void save();
    void remove();
    void cancel();

private:
    void closeEditor();
    void rebuildWorkers();
    void storeChanged();
    bool inStore() const;

    QPointer<AssistantStore> m_store;
    AgentConfig m_agent;
    std::function<void()> m_dismiss;
    QLineEdit *m_name = nullptr;
    QComboBox *m_engine = nullptr;
    QCheckBox *m_orchestrator = nullptr;
    QPlainTextEdit *m_instructions = nullptr;
    QWidget *m_workerBox = nullptr;
    QVBoxLayout *m_workerRows = nullptr;
    QPushButton *m_delete = nullptr;
    QPushButton *m_save = nullptr;
};
