#pragma once

#include <QWidget>

class MainWindowHost;
class QLabel;
class QPushButton;

// The archive or trash view's title and count; in the trash, "Vider…".
class PlainHistoryHeader : public QWidget {
    Q_OBJECT
public:
    explicit PlainHistoryHeader(MainWindowHost &view);

private:
    void update();

    MainWindowHost &m_view;
    QLabel *m_title = nullptr;
    QLabel *m_count = nullptr;
    QPushButton *m_empty = nullptr;
};
