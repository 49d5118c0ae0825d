#pragma once

#include <QPointer>
#include <QWidget>

class AssistantStore;
class FolderSync;
class PaneSpinner;
class QCheckBox;
class QLabel;
class QPushButton;
class ZefraNetwork;

// The settings' sync page: the switch, the chosen sync folder, the kinds of
// data that take part, a pass on request, and the engine's progress, status
// and last success. It keeps no state of its own: everything it shows is
// read from the engine and the network monitor whenever either changes.
class SyncPreferencesView : public QWidget {
    Q_OBJECT
public:
    // `sync` and `network` nullptr: the application's own.
    explicit SyncPreferencesView(AssistantStore *store, FolderSync *sync = nullptr, ZefraNetwork *network = nullptr,
                                   QWidget *parent = nullptr);

    QCheckBox *syncToggle() const { return m_toggle; }
    QLabel *folderLabel() const { return m_folder; }
    QPushButton *chooseButton() const { return m_choose; }
    QLabel *connectingLabel() const { return m_connectingText; }
    QWidget *readyLine() const { return m_ready; }
    QCheckBox *preferencesToggle() const { return m_preferences; }
    QCheckBox *usageToggle() const { return m_usage; }
    QLabel *statusLabel() const { return m_status; }
    QPushButton *syncNowButton() const { return m_syncNow; }
    QLabel *lastSyncLabel() const { return m_lastSync; }

    // "Dernière synchronisation réussie : …" in the interface language, the
    // date abbreviated and the time short; seconds since 2001.
    static QString lastSuccessText(std::optional<double> secondsSince2001);

protected:
    void showEvent(QShowEvent *event) override;

private:
    void showState();
    void chooseFolder();

    QPointer<AssistantStore> m_store;
    FolderSync &m_sync;
    ZefraNetwork &m_network;
    QCheckBox *m_toggle = nullptr;
    QLabel *m_folder = nullptr;
    QPushButton *m_choose = nullptr;
    QWidget *m_connecting = nullptr;
    QLabel *m_connectingText = nullptr;
    QWidget *m_ready = nullptr;
    QCheckBox *m_preferences = nullptr;
    QCheckBox *m_usage = nullptr;
    PaneSpinner *m_busy = nullptr;
    QLabel *m_status = nullptr;
    QPushButton *m_syncNow = nullptr;
    QLabel *m_lastSync = nullptr;
};
