#pragma once

#include "Tavrel/schedule/ScheduledTask.h"

#include <QList>
#include <QPointer>
#include <QWidget>

#include <memory>
#include <optional>

class AssistantStore;
class Cancellation;
class QCheckBox;
class QLabel;
class QVBoxLayout;

// The page "Tâches programmées": the tasks of the task file with their state
// and an on/off switch each, new tasks and their editors, and the switch of
// the background service. It keeps no data of its own: it reads the file on
// opening, after a switch and after an editor closes.
class ScheduleView : public QWidget {
    Q_OBJECT
public:
    static constexpr int contentWidth = 650;
    static constexpr int listHeight = 270;

    explicit ScheduleView(AssistantStore *store, QWidget *parent = nullptr);
    ~ScheduleView() override;

    // The second line of a task's row: its run state, its next run or why
    // it is off.
    static QString statusText(const ScheduledTask &task);
    static QString editorIdentity(const QUuid &id);

    const QList<ScheduledTask> &tasks() const { return m_tasks; }
    std::optional<QUuid> editingID() const { return m_editing ? std::optional<QUuid>(m_editing->id) : std::nullopt; }

    void newTask();
    void edit(const ScheduledTask &task);
    void setTaskEnabled(const QUuid &id, bool enabled);
    void setBackground(bool on);
    void reload();

private:
    void rebuild();
    void showSetAside();
    // Asks the manager, off this thread, whether an installed service runs.
    void checkService();
    void editorClosed(const QUuid &id);

    QPointer<AssistantStore> m_store;
    QList<ScheduledTask> m_tasks;
    std::optional<ScheduledTask> m_editing;
    QVBoxLayout *m_rows = nullptr;
    QCheckBox *m_background = nullptr;
    QLabel *m_error = nullptr;
    QLabel *m_serviceState = nullptr;
    quint64 m_serviceCheck = 0;
    std::unique_ptr<Cancellation> m_serviceCheckStop;
    QLabel *m_setAside = nullptr;
};
