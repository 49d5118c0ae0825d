#pragma once

#include <QPointer>
#include <QWidget>

class AssistantStore;
class QCheckBox;
class QComboBox;
class QLabel;
class QPushButton;
class QSlider;

// The page "Général": appearance, interface (pointer, control sizes, quick
// access, language), the automatic mode, the privacy lock, notifications
// and the local model, all disabled while a full reset runs; then help
// (the welcome window again, the diagnostics export) and the reset section,
// which stay usable. It saves as it is edited.
class GeneralPreferencesView : public QWidget {
    Q_OBJECT
public:
    explicit GeneralPreferencesView(AssistantStore *store, QWidget *parent = nullptr);

    QWidget *settingsGroup() const { return m_settings; }
    QComboBox *themePicker() const { return m_theme; }
    QComboBox *languagePicker() const { return m_language; }
    QCheckBox *notificationsSwitch() const { return m_notifications; }
    QCheckBox *permissiveSwitch() const { return m_permissive; }
    QSlider *creativitySlider() const { return m_creativity; }
    QLabel *creativityValue() const { return m_creativityValue; }

    // The slider works in hundredths over 0.1 ... 1.0.
    static int sliderPosition(double temperature);
    static double temperatureAt(int position);

private:
    QWidget *appearanceSection();
    QWidget *interfaceSection();
    QWidget *notificationsSection();
    QWidget *modelSection();
    QWidget *helpSection();
    void storeChanged();
    void followResetting();

    QPointer<AssistantStore> m_store;
    QWidget *m_settings = nullptr;
    QComboBox *m_theme = nullptr;
    QComboBox *m_language = nullptr;
    QCheckBox *m_notifications = nullptr;
    QLabel *m_available = nullptr;
    QLabel *m_availabilityText = nullptr;
    QCheckBox *m_permissive = nullptr;
    QSlider *m_creativity = nullptr;
    QLabel *m_creativityValue = nullptr;
    bool m_lastNotifications = false;
    bool m_lastPermissive = false;
    double m_lastTemperature = 0;
};
