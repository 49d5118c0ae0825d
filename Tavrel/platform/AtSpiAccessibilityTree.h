#pragma once

#include "Tavrel/platform/AccessibilityTree.h"

#include <QDBusConnection>
#include <QDBusMessage>
#include <QVariant>

#include <memory>
#include <optional>

// AT-SPI over D-Bus: the session bus tells where the accessibility bus is
// (org.a11y.Bus), the registry on that bus lists the applications, and each
// application answers for its own elements.
class AtSpiAccessibilityTree : public AccessibilityTree {
public:
    AtSpiAccessibilityTree();
    ~AtSpiAccessibilityTree() override;

    // The last answer, at once; a new check starts in the background.
    InterfacePermission permission() override;
    QCoro::Task<InterfacePermission> checkPermission(QDeadlineTimer deadline) override;
    void requestPermission() override;

    QCoro::Task<std::optional<AccessibleApplication>> application(QString identifier, QDeadlineTimer deadline) override;
    QCoro::Task<std::optional<AccessibleNode>> read(AccessibleElement element, QDeadlineTimer deadline) override;
    QCoro::Task<QList<AccessibleElement>> children(AccessibleElement element, int limit,
                                                   QDeadlineTimer deadline) override;
    QCoro::Task<bool> press(AccessibleElement element, QDeadlineTimer deadline) override;
    QCoro::Task<bool> setText(AccessibleElement element, QString text, QDeadlineTimer deadline) override;
    QCoro::Task<std::optional<bool>> windowActive(qint32 pid, QDeadlineTimer deadline) override;

private:
    // What outlives the tree for calls still in flight.
    struct State {
        QString connectionName;
        bool connected = false;
        bool checking = false;
        std::optional<InterfacePermission> permission;
    };

    // The accessibility bus, connected on first use and again after it
    // went away; nothing when the session has none. Never blocks the
    // calling thread.
    static QCoro::Task<std::optional<QDBusConnection>> bus(std::shared_ptr<State> state);
    static QCoro::Task<InterfacePermission> check(std::shared_ptr<State> state, int callTimeoutMs);
    QCoro::Task<std::optional<QDBusMessage>> call(QDBusMessage message, QDeadlineTimer deadline);
    QCoro::Task<std::optional<QVariant>> property(AccessibleElement element, QString interface, QString name,
                                                  QDeadlineTimer deadline);
    QCoro::Task<std::optional<bool>> isPasswordField(AccessibleElement element, QDeadlineTimer deadline);
    // The roots of the running applications, each with its process.
    QCoro::Task<QList<QPair<AccessibleElement, qint32>>> applicationProcesses(QDeadlineTimer deadline);

    std::shared_ptr<State> m_state;
};
