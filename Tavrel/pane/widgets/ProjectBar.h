#pragma once

#include <QWidget>

class MainWindowHost;
class PaneSwitch;
class QMenu;
class QToolButton;

// The strip at the top of the active view: the selected conversation's own
// project (whatever the sidebar's filter) with a menu that moves the
// conversation into another project or out of every project and opens the
// project's instructions, and the switch of the memory drawn from past
// conversations. Both are off while the conversation answers.
class ProjectBar : public QWidget {
    Q_OBJECT
public:
    explicit ProjectBar(MainWindowHost &view, QWidget *parent = nullptr);

    QToolButton *projectButton() const { return m_project; }
    // The menu as it would open now.
    QMenu *menu();
    PaneSwitch *memorySwitch() const { return m_memory; }
    void refresh();

private:
    void rebuildMenu();

    MainWindowHost &m_view;
    QToolButton *m_project = nullptr;
    PaneSwitch *m_memory = nullptr;
};
