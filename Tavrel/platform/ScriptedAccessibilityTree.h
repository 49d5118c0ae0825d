#pragma once

#include "Tavrel/platform/AccessibilityTree.h"

#include <QHash>
#include <QStringList>

// An accessibility tree built by a test: applications and their elements
// are added by hand, and every press and text is recorded.
class ScriptedAccessibilityTree : public AccessibilityTree {
public:
    struct Behaviour {
        bool acceptsPress = true;
        bool acceptsText = true;
        bool unreadable = false; // read() answers nothing, as a hung element would
    };

    void setPermission(InterfacePermission permission) { m_permission = permission; }
    // Adds a running application whose root element answers with `node`.
    AccessibleElement addApplication(const QString &identifier, qint32 pid, const QString &name,
                                     AccessibleNode node = {QStringLiteral("application"), {}, {}, {}, false});
    AccessibleElement addChild(const AccessibleElement &parent, AccessibleNode node);
    AccessibleElement addChild(const AccessibleElement &parent, AccessibleNode node, Behaviour behaviour);
    // Makes an element a child of a second parent too (a cycle, if wished).
    void link(const AccessibleElement &parent, const AccessibleElement &child);
    void setBehaviour(const AccessibleElement &element, Behaviour behaviour);

    QList<AccessibleElement> pressed() const { return m_pressed; }
    // Texts set, as "path=text".
    QStringList texts() const { return m_texts; }
    QString textOf(const AccessibleElement &element) const;
    int readCount() const { return m_reads; }
    int permissionRequests() const { return m_requests; }

    InterfacePermission permission() override { return m_permission; }
    void requestPermission() override { ++m_requests; }
    QCoro::Task<std::optional<AccessibleApplication>> application(QString identifier, QDeadlineTimer deadline) override;
    QCoro::Task<std::optional<AccessibleNode>> read(AccessibleElement element, QDeadlineTimer deadline) override;
    QCoro::Task<QList<AccessibleElement>> children(AccessibleElement element, int limit,
                                                   QDeadlineTimer deadline) override;
    QCoro::Task<bool> press(AccessibleElement element, QDeadlineTimer deadline) override;
    QCoro::Task<bool> setText(AccessibleElement element, QString text, QDeadlineTimer deadline) override;
    // The process whose window is active; none by default.
    void setActiveProcess(std::optional<qint32> pid) { m_active = pid; }
    QCoro::Task<std::optional<bool>> windowActive(qint32 pid, QDeadlineTimer deadline) override;

private:
    struct Entry {
        AccessibleNode node;
        QList<AccessibleElement> children;
        Behaviour behaviour;
    };

    InterfacePermission m_permission = InterfacePermission::granted();
    QList<QPair<QString, AccessibleApplication>> m_applications;
    QHash<AccessibleElement, Entry> m_entries;
    QList<AccessibleElement> m_pressed;
    QStringList m_texts;
    int m_next = 0;
    int m_reads = 0;
    int m_requests = 0;
    std::optional<qint32> m_active;
};
