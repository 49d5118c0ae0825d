#pragma once

#include "Tavrel/schedule/ScheduledTask.h"

#include <QPointer>
#include <QWidget>

#include <functional>

class AssistantStore;
class QCheckBox;
class QComboBox;
class QDateTimeEdit;
class QLabel;
class QLineEdit;
class QPlainTextEdit;
class QPushButton;
class QTimer;

// The form of one scheduled task, in a window of its own. It edits a working
// copy taken when it is made; "Enregistrer" writes the user's fields onto the
// stored task under the task file's lock (a run claimed meanwhile keeps its
// state), "Supprimer" removes it, and both close the window. A failure is
// shown in orange and keeps every edit.
class ScheduleEditor : public QWidget {
    Q_OBJECT
public:
    static constexpr int contentWidth = 600;
    static constexpr int promptHeight = 150;

    // `dismiss` empty: closes the managed window that shows the editor.
    ScheduleEditor(AssistantStore *store, ScheduledTask task, std::function<void()> dismiss = {},
                   QWidget *parent = nullptr);

    const ScheduledTask &task() const { return m_task; }
    bool canSave() const;

    void save();
    void remove();
    void cancel();

private:
    void rebuildChoices();
    void refreshSave();
    void renewLowerBound();
    void agentChosen(int index);
    void fail(const QString &message);
    void closeEditor();

    QPointer<AssistantStore> m_store;
    ScheduledTask m_task;
    std::function<void()> m_dismiss;
    bool m_dateEdited = false;
    QLineEdit *m_name = nullptr;
    QPlainTextEdit *m_prompt = nullptr;
    QComboBox *m_engine = nullptr;
    QComboBox *m_agent = nullptr;
    QDateTimeEdit *m_date = nullptr;
    QComboBox *m_recurrence = nullptr;
    QCheckBox *m_actions = nullptr;
    QLabel *m_error = nullptr;
    QPushButton *m_save = nullptr;
    QTimer *m_boundTimer = nullptr;
};
