#pragma once

#include <QWidget>

class QCheckBox;
class QGroupBox;
class QLabel;
class QProgressBar;
class QPushButton;
class TavrelUpdates;

// The page "Mises à jour": the installed version, the automatic-check
// preference, what the update manager is doing, a newer release with its
// notes, and the one action that fits. Everything but the preference is
// read from the manager, and every action calls it.
class TavrelUpdatesView : public QWidget {
    Q_OBJECT
public:
    explicit TavrelUpdatesView(TavrelUpdates *updates = nullptr, QWidget *parent = nullptr);

    // The release notes in `language`, else in English, else nothing.
    static QString notesText(const QMap<QString, QString> &notes, const QString &language);
    // "—" when the build carries no version.
    static QString installedVersion();

private:
    void refresh();
    void automaticToggled(bool on);
    void copyCommand();

    TavrelUpdates *m_updates = nullptr;
    QCheckBox *m_automatic = nullptr;
    QWidget *m_statusRow = nullptr;
    QProgressBar *m_progress = nullptr;
    QLabel *m_status = nullptr;
    QLabel *m_lastCheck = nullptr;
    QPushButton *m_checkNow = nullptr;
    QPushButton *m_cancel = nullptr;
    QGroupBox *m_release = nullptr;
    QLabel *m_notes = nullptr;
    QLabel *m_requirement = nullptr;
    QPushButton *m_download = nullptr;
    QPushButton *m_open = nullptr;
    QWidget *m_package = nullptr;
    QLabel *m_packagePath = nullptr;
    QLabel *m_command = nullptr;
    QPushButton *m_copy = nullptr;
    // Read once: the build's feed settings do not change while it runs.
    bool m_configured = false;
};
