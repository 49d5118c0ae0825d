#pragma once

#include "Tavrel/library/AIEngine.h"
#include "Tavrel/platform/Cancellation.h"

#include <QCoroTask>
#include <QWidget>

#include <memory>
#include <optional>

class QAbstractButton;
class QLabel;
class QLineEdit;

// Gives Tavrel, or takes back, the administrator key that reads one
// provider's organisation usage report. The stored key is never read back
// into the field.
class UsageReportAccessView : public QWidget {
    Q_OBJECT
public:
    UsageReportAccessView(AIEngine provider, int days, QWidget *parent = nullptr);
    ~UsageReportAccessView() override;

    void setDays(int days) { m_days = days; }
    bool expanded() const { return m_expanded; }
    bool configured() const { return m_configured; }
    std::optional<QString> error() const { return m_error; }
    QLineEdit *keyField() const { return m_field; }
    QAbstractButton *toggleButton() const { return m_toggle; }
    QAbstractButton *removeButton() const { return m_remove; }
    QAbstractButton *saveButton() const { return m_save; }
    // The keychain answered (presence, save or removal); tests wait on it.
    bool busy() const { return m_busy; }

    void save();
    void removeAccess();

Q_SIGNALS:
    void stateChanged();

protected:
    void showEvent(QShowEvent *event) override;

private:
    void refresh();
    // Whether the keychain holds a key now; nothing when it did not answer.
    static QCoro::Task<std::optional<bool>> storedNow(AIEngine engine, Cancellation::Token token);

    AIEngine m_provider;
    int m_days;
    bool m_expanded = false;
    bool m_configured = false;
    bool m_busy = false;
    bool m_changing = false; // a save or a removal runs
    std::optional<QString> m_error;
    QAbstractButton *m_toggle;
    QAbstractButton *m_remove;
    QWidget *m_panel;
    QLineEdit *m_field;
    QAbstractButton *m_save;
    QLabel *m_errorLabel;
    std::unique_ptr<Cancellation> m_work;
};
