#pragma once

#include <QToolButton>

class MainWindowHost;

// "Importer": the import windows of the main window.
class PlainImportMenu : public QToolButton {
    Q_OBJECT
public:
    explicit PlainImportMenu(MainWindowHost &view);

private:
    void update();

    MainWindowHost &m_view;
};
