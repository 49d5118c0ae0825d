#pragma once

#include "Tavrel/shell/SessionPermission.h"

#include <QTimer>
#include <QWidget>

class QLabel;
class QPushButton;

// The status row of one session permission: its name, whether it is
// granted, and a button that asks for it or opens the desktop's settings.
// While shown it refreshes when the application becomes active, when any
// window becomes active, every 2 seconds while the application is active,
// and when a permission read in the background brought a new answer.
class SessionPermissionRow : public QWidget {
    Q_OBJECT
public:
    explicit SessionPermissionRow(SessionPermission permission, QWidget *parent = nullptr);

    SessionPermission permission() const { return m_permission; }
    bool allowed() const { return m_allowed; }
    void refresh();

    static constexpr int refreshIntervalMs = 2000;

Q_SIGNALS:
    // After every refresh, so that what the page shows beside the row
    // follows it.
    void refreshed();

protected:
    void showEvent(QShowEvent *event) override;
    void hideEvent(QHideEvent *event) override;

private:
    void press();
    void tick();
    void render();

    SessionPermission m_permission;
    bool m_allowed = false;
    QLabel *m_icon = nullptr;
    QLabel *m_title = nullptr;
    QLabel *m_statusIcon = nullptr;
    QLabel *m_status = nullptr;
    QPushButton *m_button = nullptr;
    QTimer m_timer;
};
