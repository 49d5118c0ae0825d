#pragma once

#include <QPointer>
#include <QWidget>

class AssistantStore;
class ClampedLabel;
class QCheckBox;
class QComboBox;
class QLabel;

// The page that governs the actions on the computer: the permission mode,
// the master switch, the working folder, the two session permissions and
// the remembered permissions. It keeps no state of its own: each control
// reads and writes the store, the shared permission mode or the
// preferences.
class ComputerActionsSettings : public QWidget {
    Q_OBJECT
public:
    explicit ComputerActionsSettings(AssistantStore *store, QWidget *parent = nullptr);

    // The page in a scroll area, as a managed window of its own
    // ("ComputerActionsSettings"); brings an open one forward.
    static void open(AssistantStore *store);
    static QString identity() { return QStringLiteral("MacActionsSettings"); }

    // "Choisir un dossier…": asks the installed folder chooser (else Qt's
    // folder dialog); a chosen folder goes to the store and to the
    // preference "workFolder".
    void chooseFolder();

protected:
    void showEvent(QShowEvent *event) override;

private:
    void showMode();
    void pickMode(int index);
    void storeChanged();
    void showFolder();
    void showPermissionReasons();

    QPointer<AssistantStore> m_store;
    bool m_computerActions = true;
    QComboBox *m_mode = nullptr;
    QLabel *m_detail = nullptr;
    QCheckBox *m_switch = nullptr;
    ClampedLabel *m_folder = nullptr;
    QLabel *m_accessibilityReason = nullptr;
    QLabel *m_screenReason = nullptr;
};
