#pragma once

#include "Tavrel/library/AgentConfig.h"

#include <QPointer>
#include <QWidget>

#include <optional>

class AssistantStore;
class QVBoxLayout;

// The agents window: the store's agents in their stored order and a button
// for a new one. A row (or "Nouvel agent") opens that agent's editor in a
// window of its own, one per agent; a new agent reaches the list only when
// its editor saves it.
class AgentSettingsView : public QWidget {
    Q_OBJECT
public:
    static constexpr int contentWidth = 540;
    static constexpr int listHeight = 280;

    explicit AgentSettingsView(AssistantStore *store, QWidget *parent = nullptr);

    // The window of this view ("AgentSettingsView"); brings an open one forward.
    static void open(AssistantStore *store);
    static QString identity() { return QStringLiteral("AgentSettingsView"); }
    // The editor window of an agent: "AgentEditor-" and its identifier.
    static QString editorIdentity(const QUuid &id);

    // The agent whose editor was asked for last, until that editor closes.
    const std::optional<AgentConfig> &editing() const { return m_editing; }
    // Opens the agent's editor, unless it is the one asked for last.
    void edit(const AgentConfig &agent);
    // A fresh agent on the local model, shown only in its editor.
    void newAgent();

private:
    void rebuild();
    void editorClosed(const QUuid &id);

    QPointer<AssistantStore> m_store;
    std::optional<AgentConfig> m_editing;
    QVBoxLayout *m_rows = nullptr;
};
