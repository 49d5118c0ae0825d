#pragma once

#include "Tavrel/library/AIEngine.h"
#include "Tavrel/platform/Cancellation.h"

#include <QObject>
#include <QPointer>
#include <QString>

#include <exception>
#include <memory>
#include <optional>

class AssistantStore;

// The state and operations of one hosted provider's connection row: testing
// and keeping a key, the Google sign-in for Gemini, switching the provider on
// with what is stored, and forgetting everything kept for it. Main thread.
class ProviderConnection : public QObject {
    Q_OBJECT
public:
    ProviderConnection(AIEngine provider, AssistantStore *store, QObject *parent = nullptr);
    // Cancels the operation it holds, as a row does when it disappears.
    ~ProviderConnection() override;

    AIEngine provider() const { return m_provider; }
    QString key() const { return m_key; }
    void setKey(QString key);
    QString googleProject() const { return m_googleProject; }
    void setGoogleProject(QString project);
    // Bound to the preference "geminiAPITermsAccepted".
    bool geminiConfirmed() const;
    void setGeminiConfirmed(bool confirmed);
    bool connecting() const { return m_connecting; }
    std::optional<QString> error() const { return m_error; }
    bool expanded() const { return m_expanded; }
    void setExpanded(bool expanded);

    // Tests the typed key (or the stored one when the field is empty) live
    // and keeps it; nothing changes when the test fails.
    void connect();
    // Gemini: signs in with Google for the typed project.
    void connectGoogle();
    // Marks the provider connected with the credential already stored.
    void activate();
    // Stops the provider's answers, then forgets its credentials, caches and
    // flags.
    void disconnect();
    // Cancels the running operation's handle (a disconnection still finishes).
    void cancel();

Q_SIGNALS:
    void changed();
    // An asynchronous operation ended, whichever way.
    void operationFinished();

private:
    std::shared_ptr<Cancellation> startTask();
    void finish();
    void fail(const QString &message);
    // A connection attempt that failed: stopped by the user, or told.
    void ended(std::exception_ptr failure);
    QString connectedKey() const;
    void markConnected(bool connected);

    AIEngine m_provider;
    QPointer<AssistantStore> m_store;
    QString m_key;
    QString m_googleProject;
    bool m_connecting = false;
    std::optional<QString> m_error;
    bool m_expanded = false;
    std::shared_ptr<Cancellation> m_task;
};
