#pragma once

#include "Tavrel/sync/ZefraResetKind.h"
#include "Tavrel/sync/ZefraReset.h"

#include <QGroupBox>
#include <QPointer>

#include <optional>

class AssistantStore;
class PaneSpinner;
class QLabel;
class QPushButton;

// The settings' reset section: the two levels, a confirmation that names
// what will be lost, the progress of a running reset and the sentence of
// the last one that failed. A reset that succeeds quits the application, so
// there is no success state.
class ResetPreferencesView : public QGroupBox {
    Q_OBJECT
public:
    explicit ResetPreferencesView(AssistantStore *store, QWidget *parent = nullptr);

    QPushButton *settingsButton() const { return m_settingsButton; }
    QPushButton *allButton() const { return m_allButton; }
    QLabel *errorLabel() const { return m_error; }
    bool busy() const { return m_busy; }
    std::optional<QString> error() const { return m_errorText; }

    // What the reset runs with (tests give their own sync engine, network
    // and termination).
    void setEnvironmentForTesting(ZefraReset::Environment environment) { m_environment = std::move(environment); }

    // What a reset does to the open windows: every one but the settings,
    // which shows the reset's progress, closes.
    static void closeOtherWindows();

private:
    void confirm(ZefraResetKind kind);
    void start(ZefraResetKind kind);
    void showState();

    QPointer<AssistantStore> m_store;
    ZefraReset::Environment m_environment;
    QPushButton *m_settingsButton = nullptr;
    QPushButton *m_allButton = nullptr;
    QWidget *m_progress = nullptr;
    PaneSpinner *m_spinner = nullptr;
    QLabel *m_error = nullptr;
    bool m_busy = false;
    std::optional<QString> m_errorText;
};
