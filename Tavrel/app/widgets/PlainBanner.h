#pragma once

#include <QFrame>

class MainWindowHost;
class QLabel;

// One line of text from the store with its symbol: the error text, the
// information text or the local model's availability.
class PlainBanner : public QFrame {
    Q_OBJECT
public:
    enum class Kind { error, info, availability };
    PlainBanner(MainWindowHost &view, Kind kind);

    QString text() const;

private:
    void update();

    MainWindowHost &m_view;
    Kind m_kind;
    QLabel *m_symbol = nullptr;
    QLabel *m_text = nullptr;
};
