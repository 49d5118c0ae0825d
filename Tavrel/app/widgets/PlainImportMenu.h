#pragma once

#include <QToolButton>

class MainView;

// "Importer": the import windows of the main window.
class PlainImportMenu : public QToolButton {
    Q_OBJECT
public:
    explicit PlainImportMenu(MainView &view);

private:
    void update();

    MainView &m_view;
};
