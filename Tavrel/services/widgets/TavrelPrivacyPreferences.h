#pragma once

#include <QWidget>

class QCheckBox;
class QComboBox;
class QLabel;
class QPushButton;
class TavrelPrivacy;

// The settings section "Verrouillage de l’app": the switch (it moves only
// once the owner has authenticated), the leave delay and "Verrouiller
// maintenant" while the lock is on, an explanation and the last error. It
// keeps no state: everything comes from the lock.
class TavrelPrivacyPreferences : public QWidget {
    Q_OBJECT
public:
    // `privacy` nullptr: TavrelPrivacy::shared().
    explicit TavrelPrivacyPreferences(TavrelPrivacy *privacy = nullptr, QWidget *parent = nullptr);

    QCheckBox *toggle() const { return m_toggle; }
    QComboBox *delayPicker() const { return m_delay; }
    QPushButton *lockNowButton() const { return m_lockNow; }
    QLabel *errorLabel() const { return m_error; }

private:
    void showState();

    TavrelPrivacy &m_privacy;
    QCheckBox *m_toggle = nullptr;
    QWidget *m_enabledRows = nullptr;
    QComboBox *m_delay = nullptr;
    QPushButton *m_lockNow = nullptr;
    QLabel *m_error = nullptr;
};
