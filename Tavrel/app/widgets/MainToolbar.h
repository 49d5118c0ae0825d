#pragma once

#include <QToolBar>

class MainView;
class QLabel;
class QMenu;
class QToolButton;

// The main window's toolbar: the sidebar switch, the brand mark (naming the
// archive or trash view), then the command palette, the engine picker, the
// agents and export menus, accounts, global search and settings. Keeps no
// state; every control calls the store, a window service or a flag of the
// main view.
class MainToolbar : public QToolBar {
    Q_OBJECT
public:
    enum class Control { sidebar, palette, enginePicker, agents, exportMenu, accounts, search, settings };

    explicit MainToolbar(MainView &view);

    QToolButton *button(Control control) const;
    QLabel *viewName() const { return m_viewName; }
    // The menus as they are shown now (rebuilt from the store).
    QMenu *engineMenu();
    QMenu *agentsMenu();
    QMenu *exportMenu() const { return m_exportMenu; }
    // Whether the engine picker takes part in the toolbar.
    bool enginePickerShown() const;
    QString engineLabel() const;

    void refresh();

private:
    QToolButton *addButton(Control control, const QString &symbol, const QString &help);
    void rebuildEngineMenu();
    void rebuildAgentsMenu();

    MainView &m_view;
    QHash<Control, QToolButton *> m_buttons;
    QHash<Control, QAction *> m_actions;
    QLabel *m_viewName = nullptr;
    QMenu *m_engineMenu = nullptr;
    QMenu *m_agentsMenu = nullptr;
    QMenu *m_exportMenu = nullptr;
};
