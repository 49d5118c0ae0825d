#pragma once

#include "Tavrel/engines/QuotaSnapshot.h"
#include "Tavrel/platform/Cancellation.h"

#include <QCoroTask>
#include <QPointer>
#include <QWidget>

#include <functional>
#include <memory>
#include <optional>

class AssistantStore;
class QCheckBox;
class QLabel;
class QPushButton;
class QVBoxLayout;

// The connections page of the settings window: every engine with its state
// (the local model, the Codex account with its quota, the hosted providers
// through their rows) and the switch of the answer-ready notifications.
// Removing the page cancels a Codex sign-in it started.
class ConnectionsView : public QWidget {
    Q_OBJECT
public:
    // What the page asks of other parts of the application; tests and
    // start-up may replace any of them.
    struct Services {
        // Signs the Codex agent in through the browser (the bridge's
        // "connect"); throws BridgeError, or CancellationError. The address
        // the program asks the user to open goes to `showAddress` (main
        // thread) while the sign-in waits.
        std::function<QCoro::Task<void>(Cancellation::Token, std::function<void(const QString &)> showAddress)>
            codexSignIn;
        std::function<void(AssistantStore &)> refreshQuota;
        std::function<void()> refreshCodexModels;
        // Asks for the permission to notify (each time notifications go on).
        std::function<void()> enableNotifications;
        // The Codex credits block of a snapshot (provider metrics views).
        std::function<QWidget *(const std::optional<QuotaSnapshot> &)> creditsView;
    };
    static Services &services();
    static Services defaultServices();

    explicit ConnectionsView(AssistantStore *store, QWidget *parent = nullptr);
    ~ConnectionsView() override;

    bool connecting() const { return m_connecting; }
    std::optional<QString> error() const { return m_error; }
    // The sign-in address shown while a sign-in waits, if the program gave one.
    QString signInAddress() const { return m_signInAddress; }
    // The "Se connecter" button of the OpenAI group.
    void connectCodex();

    // The reset moment of a quota window, in the interface language.
    static QString resetText(const QuotaSnapshot::Window &window);

private:
    void build();
    void refresh();
    void rebuildQuota();
    QWidget *localModelGroup();
    QWidget *openAIGroup();

    QPointer<AssistantStore> m_store;
    bool m_connecting = false;
    std::optional<QString> m_error;
    std::shared_ptr<Cancellation> m_task;

    QLabel *m_localModelState = nullptr;
    QLabel *m_localModelStateIcon = nullptr;
    QLabel *m_availabilityText = nullptr;
    QPushButton *m_codexButton = nullptr;
    QWidget *m_quotaBlock = nullptr;
    QVBoxLayout *m_quotaRows = nullptr;
    QLabel *m_quotaError = nullptr;
    std::optional<std::optional<QuotaSnapshot>> m_shownQuota;
    QWidget *m_signingIn = nullptr;
    QCheckBox *m_notifications = nullptr;
    QLabel *m_errorLabel = nullptr;
    QLabel *m_signInLink = nullptr;
    QString m_signInAddress;
};
