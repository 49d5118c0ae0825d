#pragma once

#include "Tavrel/platform/AccessibilityTree.h"

#include <QDBusConnection>
#include <QDBusMessage>
#include <QVariant>

#include <optional>

// AT-SPI over D-Bus: the session bus tells where the accessibility bus is
// (org.a11y.Bus), the registry on that bus lists the applications, and each
// application answers for its own elements.
class AtSpiAccessibilityTree : public AccessibilityTree {
public:
    AtSpiAccessibilityTree();
    ~AtSpiAccessibilityTree() override;

    InterfacePermission permission() override;
    void requestPermission() override;

    QCoro::Task<std::optional<AccessibleApplication>> application(QString identifier, QDeadlineTimer deadline) override;
    QCoro::Task<std::optional<AccessibleNode>> read(AccessibleElement element, QDeadlineTimer deadline) override;
    QCoro::Task<QList<AccessibleElement>> children(AccessibleElement element, int limit,
                                                   QDeadlineTimer deadline) override;
    QCoro::Task<bool> press(AccessibleElement element, QDeadlineTimer deadline) override;
    QCoro::Task<bool> setText(AccessibleElement element, QString text, QDeadlineTimer deadline) override;

private:
    // The accessibility bus, connected on first use and again after it
    // went away; nothing when the session has none.
    std::optional<QDBusConnection> bus();
    QCoro::Task<std::optional<QDBusMessage>> call(QDBusMessage message, QDeadlineTimer deadline);
    QCoro::Task<std::optional<QVariant>> property(AccessibleElement element, QString interface, QString name,
                                                  QDeadlineTimer deadline);
    QCoro::Task<std::optional<bool>> isPasswordField(AccessibleElement element, QDeadlineTimer deadline);

    QString m_connectionName;
    bool m_connected = false;
};
