#pragma once

#include "Tavrel/library/AIEngine.h"

#include <QPointer>
#include <QWidget>

#include <functional>

class AssistantStore;
class ProviderConnection;
class QAbstractButton;
class QCheckBox;
class QComboBox;
class QLabel;
class QLineEdit;
class QProgressBar;
class QPushButton;
class QVBoxLayout;

// The block of the connections page through which one hosted provider is
// connected with an API key (Gemini also with a Google sign-in), its model
// chosen, its quota seen and the provider disconnected. The state and the
// operations are those of ProviderConnection; the row draws them. It asks
// the keychain nothing while drawing: stored credentials come from the
// presence cache. Removing the row cancels its running operation.
class ProviderConnectionRow : public QWidget {
    Q_OBJECT
public:
    ProviderConnectionRow(AIEngine provider, bool embedded, AssistantStore *store, QWidget *parent = nullptr);
    ~ProviderConnectionRow() override;

    AIEngine provider() const { return m_provider; }
    bool embedded() const { return m_embedded; }
    ProviderConnection &connection() const { return *m_connection; }

    // The provider's quota block comes from the provider-metrics views; a
    // row without one shows no quota.
    using QuotaViewFactory = std::function<QWidget *(AIEngine)>;
    static void setQuotaViewFactory(QuotaViewFactory factory);

    // Whether the row draws the provider as connected right now.
    bool showsConnected() const;

private:
    void build();
    void refresh();
    void pressHeaderButton();
    void chooseModel(int index);
    QWidget *buildForm();

    AIEngine m_provider;
    bool m_embedded;
    QPointer<AssistantStore> m_store;
    ProviderConnection *m_connection = nullptr;

    enum class HeaderAction { disconnect, activate, toggleForm };
    HeaderAction m_headerAction = HeaderAction::toggleForm;

    QPushButton *m_headerButton = nullptr;
    QWidget *m_form = nullptr;
    QWidget *m_googleBlock = nullptr;
    QLineEdit *m_projectField = nullptr;
    QPushButton *m_googleButton = nullptr;
    QCheckBox *m_termsBox = nullptr;
    QLineEdit *m_keyField = nullptr;
    QProgressBar *m_busy = nullptr;
    QPushButton *m_connectButton = nullptr;
    QWidget *m_modelRow = nullptr;
    QComboBox *m_modelPicker = nullptr;
    QWidget *m_quota = nullptr;
    QVBoxLayout *m_contentLayout = nullptr;
    QWidget *m_googleAccount = nullptr;
    QLabel *m_error = nullptr;
};
