#pragma once

#include <QWidget>

class QComboBox;

// The settings row of the control sizes: "Commandes tactiles" with
// Automatique, Agrandies and Compactes, and a line that explains it. A
// choice applies to every open window at once.
class TavrelTouchPreferences : public QWidget {
    Q_OBJECT
public:
    explicit TavrelTouchPreferences(QWidget *parent = nullptr);

    QComboBox *picker() const { return m_picker; }

private:
    void showChoice();

    QComboBox *m_picker = nullptr;
};
