#pragma once

#include <QPointer>
#include <QWidget>

class AssistantStore;
class QCheckBox;
class QComboBox;
class QGroupBox;
class QLabel;
class QPlainTextEdit;
class QPushButton;
class QSlider;
class QToolButton;
class TavrelCompanion;

// The companion's settings page. It keeps no companion state: every control
// shows a published property of the controller, redrawn on its changed(),
// and every change goes through one of the controller's operations. Showing
// the page loads or starts nothing.
class CompanionPreferencesView : public QWidget {
    Q_OBJECT
public:
    explicit CompanionPreferencesView(TavrelCompanion &companion, AssistantStore *store = nullptr,
                                      QWidget *parent = nullptr);
    // The page over the application's companion.
    explicit CompanionPreferencesView(AssistantStore *store = nullptr, QWidget *parent = nullptr);

    // The slider's bounds, in points.
    static constexpr int smallest = 96;
    static constexpr int largest = 200;

    // Asks before erasing the companion's memory; erases on "Effacer".
    void confirmErase();

private:
    void build();
    void refresh();
    void fillScreens();
    QGroupBox *presenceSection();
    QGroupBox *initiativesSection();
    QGroupBox *dialogueSection();
    QGroupBox *memorySection();

    TavrelCompanion &m_companion;
    QPointer<AssistantStore> m_store;
    QCheckBox *m_enabled = nullptr;
    QWidget *m_actions = nullptr;
    QPushButton *m_showHide = nullptr;
    // Why the companion cannot show on this desktop, beside its actions.
    QLabel *m_unavailable = nullptr;
    QPushButton *m_talk = nullptr;
    QPushButton *m_pause = nullptr;
    QGroupBox *m_presence = nullptr;
    QGroupBox *m_initiatives = nullptr;
    QGroupBox *m_dialogue = nullptr;
    QCheckBox *m_launchAtOpen = nullptr;
    QCheckBox *m_discreet = nullptr;
    QSlider *m_size = nullptr;
    QToolButton *m_screens = nullptr;
    QCheckBox *m_automatic = nullptr;
    QLabel *m_availabilityIcon = nullptr;
    QLabel *m_availability = nullptr;
    QLabel *m_status = nullptr;
    QComboBox *m_engines = nullptr;
    QCheckBox *m_memory = nullptr;
    QWidget *m_notesBlock = nullptr;
    QPlainTextEdit *m_notes = nullptr;
    QLabel *m_memoryOff = nullptr;
    QPushButton *m_erase = nullptr;
    QGroupBox *m_errorBox = nullptr;
    QLabel *m_error = nullptr;
};
