#pragma once

#include <QWidget>

class QCheckBox;
class QKeySequenceEdit;
class QLabel;
class TavrelQuickAccess;

// The settings row of quick access: the switch, the key that opens the
// panel, and the reason when the key could not be taken.
class TavrelQuickAccessPreference : public QWidget {
    Q_OBJECT
public:
    explicit TavrelQuickAccessPreference(TavrelQuickAccess *quick, QWidget *parent = nullptr);

    QCheckBox *toggle() const { return m_toggle; }
    QKeySequenceEdit *keyEdit() const { return m_key; }
    QLabel *errorLabel() const { return m_error; }

private:
    void showState();
    void keyChosen();

    TavrelQuickAccess *m_quick;
    QCheckBox *m_toggle = nullptr;
    QKeySequenceEdit *m_key = nullptr;
    QLabel *m_error = nullptr;
    // A key just refused for want of a modifier; cleared by the next choice.
    bool m_refused = false;
};
