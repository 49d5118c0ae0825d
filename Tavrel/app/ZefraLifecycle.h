#pragma once

#include <QFuture>
#include <QObject>
#include <QPointer>
#include <QString>

#include <optional>

class AssistantStore;

// The application's life-cycle: the start-up wiring each time the main
// window's content is shown, and the ordered stop when the application
// terminates. Keeps the store weakly. Main thread only.
class ZefraLifecycle : public QObject {
    Q_OBJECT
public:
    using QObject::QObject;
    // Waits for a refresh still under way: it uses the services.
    ~ZefraLifecycle() override;

    AssistantStore *store() const { return m_store; }

    // In order: keep the store, attach quick access and the companion, the
    // welcome window while onboarding is not done, start the update checker,
    // refresh the scheduler's installed location off the interface thread
    // (systemctl runs; its error becomes the store's error message, then
    // schedulerRefreshed). Every step tolerates repetition.
    void wire(AssistantStore *store);

    // In order: companion, quick access, update checker, the store's running
    // work (its last save written before this returns; skipped when the
    // store is gone), wake locks.
    // Runs once; later calls do nothing.
    void applicationWillTerminate();
    bool terminated() const { return m_terminated; }

Q_SIGNALS:
    void schedulerRefreshed();

private:
    void refreshScheduler();

    QFuture<std::optional<QString>> m_refresh;
    QPointer<AssistantStore> m_store;
    bool m_terminated = false;
};
