#pragma once

#include <QWidget>

class MainWindowHost;
class QLabel;
class QToolButton;

// The selected conversation's project, with its instructions window.
class PlainProjectBar : public QWidget {
    Q_OBJECT
public:
    explicit PlainProjectBar(MainWindowHost &view);

private:
    void update();

    MainWindowHost &m_view;
    QLabel *m_symbol = nullptr;
    QLabel *m_name = nullptr;
    QToolButton *m_edit = nullptr;
};
