#pragma once

#include "Tavrel/home/HomeEntity.h"
#include "Tavrel/platform/Cancellation.h"

#include <QCoroTask>
#include <QPointer>
#include <QWidget>

#include <functional>
#include <memory>

class ClampedLabel;
class HomeEntityDelegate;
class HomeEntityFilter;
class HomeEntityListModel;
class HomeHub;
class QLabel;
class QLineEdit;
class QListView;
class QMenu;
class QPushButton;
class QVBoxLayout;

// The "Maison" page: the Home Assistant connection, the entities the
// application may act on with their "Ajouter une action" menus, and the
// user's home actions, each one run (after the hub's confirmation) or
// removed from here. The page keeps only view state; the hub holds the
// actions, the address and the connection. One job at a time runs through
// work(); "Annuler", "Déconnecter" and hiding the page cancel it.
class HomeSettingsView : public QWidget {
    Q_OBJECT
public:
    explicit HomeSettingsView(QWidget *parent = nullptr);
    ~HomeSettingsView() override;

    // The page in a scroll area, as a managed window of its own
    // ("HomeSettingsView"); brings an open one forward.
    static void open();
    static QString identity() { return QStringLiteral("HomeSettingsView"); }
    // The title of a service in the "Ajouter une action" menu.
    static QString serviceTitle(const QString &service);

    bool busy() const { return m_busy; }
    // The page's last result, notice or error; empty when none is shown.
    QString message() const;
    // The "Ajouter une action" menu of a shown entity row, as the row's
    // button opens it.
    QMenu *serviceMenu(int row);

protected:
    void showEvent(QShowEvent *event) override;
    void hideEvent(QHideEvent *event) override;

private:
    using Job = std::function<QCoro::Task<void>(Cancellation::Token)>;

    void work(Job job);
    static QCoro::Task<void> runJob(QPointer<HomeSettingsView> self, QCoro::Task<void> job,
                                    std::shared_ptr<Cancellation> cancellation);
    static QCoro::Task<void> connectJob(QPointer<HomeSettingsView> self, QString address, QString token,
                                        Cancellation::Token cancellation);
    static QCoro::Task<void> refreshJob(QPointer<HomeSettingsView> self, Cancellation::Token cancellation);
    static QCoro::Task<void> performJob(QPointer<HomeSettingsView> self, QString id, Cancellation::Token cancellation);

    void cancelJob();
    void setBusy(bool busy);
    void setMessage(const QString &text);
    void setEntities(QList<HomeEntity> entities);
    void disconnectServer();
    void showConnection();
    void showActions();
    void updateConnectEnabled();
    void applySearch();
    void openMenuAt(const QPoint &position);

    HomeHub &m_hub;
    bool m_busy = false;
    std::shared_ptr<Cancellation> m_task;

    QWidget *m_form = nullptr;
    QWidget *m_connectedBox = nullptr;
    QLabel *m_badge = nullptr;
    QLabel *m_server = nullptr;
    QLineEdit *m_address = nullptr;
    QLineEdit *m_token = nullptr;
    QPushButton *m_connect = nullptr;
    QPushButton *m_refresh = nullptr;
    QWidget *m_entityBlock = nullptr;
    QLineEdit *m_search = nullptr;
    QListView *m_entityList = nullptr;
    HomeEntityListModel *m_entities = nullptr;
    HomeEntityFilter *m_filter = nullptr;
    HomeEntityDelegate *m_delegate = nullptr;
    QWidget *m_actionsBlock = nullptr;
    QVBoxLayout *m_actionRows = nullptr;
    QWidget *m_progress = nullptr;
    QWidget *m_messageRow = nullptr;
    QLabel *m_message = nullptr;
};
