#pragma once

#include <QWidget>

class MainView;
class QLabel;
class QToolButton;

// The selected conversation's project, with its instructions window.
class PlainProjectBar : public QWidget {
    Q_OBJECT
public:
    explicit PlainProjectBar(MainView &view);

private:
    void update();

    MainView &m_view;
    QLabel *m_symbol = nullptr;
    QLabel *m_name = nullptr;
    QToolButton *m_edit = nullptr;
};
