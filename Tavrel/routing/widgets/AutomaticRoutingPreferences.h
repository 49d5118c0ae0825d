#pragma once

#include <QGroupBox>

class QComboBox;
class QLabel;

// The "Mode Auto" section of the general settings: the routing policy of the
// automatic mode, stored at once under "automaticRoutingPolicy" and read by
// the router at the next request, with the chosen policy's explanation.
class AutomaticRoutingPreferences : public QGroupBox {
    Q_OBJECT
public:
    explicit AutomaticRoutingPreferences(QWidget *parent = nullptr);

    QComboBox *picker() const { return m_picker; }
    QLabel *detail() const { return m_detail; }
    // Reads the preference again (another window may have changed it).
    void refresh();

private:
    void choose(int index);

    QComboBox *m_picker = nullptr;
    QLabel *m_detail = nullptr;
};
