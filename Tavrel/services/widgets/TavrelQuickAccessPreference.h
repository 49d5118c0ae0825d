#pragma once

#include <QKeySequence>
#include <QWidget>

#include <optional>

class QCheckBox;
class QKeySequenceEdit;
class QLabel;
class QPushButton;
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
    QPushButton *addShortcutButton() const { return m_addShortcut; }

private:
    void showState();
    void keyChosen();

    TavrelQuickAccess *m_quick;
    QCheckBox *m_toggle = nullptr;
    QKeySequenceEdit *m_key = nullptr;
    QLabel *m_error = nullptr;
    QPushButton *m_addShortcut = nullptr;
    // A key just refused; cleared by the next choice.
    std::optional<QKeySequence> m_refused;
};
