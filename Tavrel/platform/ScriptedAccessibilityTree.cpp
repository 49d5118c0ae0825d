/*
 * Answers accessibility queries from a tree held in memory. Adding an application or a child
 * creates an element and its entry in m_entries, the hash that reads, child lists, presses and
 * texts are looked up in; applications are also listed apart, to be found by identifier or
 * process. The deadlines are ignored, since no answer waits for anything.
 */
#include "Tavrel/platform/ScriptedAccessibilityTree.h"

namespace {

const QString scriptedService = QStringLiteral(":scripted");

} // namespace

AccessibleElement ScriptedAccessibilityTree::addApplication(const QString &identifier, qint32 pid, const QString &name,
                                                            AccessibleNode node)
{
    // Applications and children draw on the same counter ("/element/0", then "/element/1"), so no
    // two elements share a path and each has its own hash key.
    const AccessibleElement root{scriptedService, QStringLiteral("/element/%1").arg(m_next++)};
    m_entries.insert(root, Entry{std::move(node), {}, {}});
    m_applications.append({identifier, AccessibleApplication{root, pid, name}});
    return root;
}

AccessibleElement ScriptedAccessibilityTree::addChild(const AccessibleElement &parent, AccessibleNode node)
{
    return addChild(parent, std::move(node), Behaviour{});
}

AccessibleElement ScriptedAccessibilityTree::addChild(const AccessibleElement &parent, AccessibleNode node,
                                                      Behaviour behaviour)
{
    const AccessibleElement child{scriptedService, QStringLiteral("/element/%1").arg(m_next++)};
    m_entries.insert(child, Entry{std::move(node), {}, behaviour});
    // The parent must come from addApplication() or addChild(): for an unknown element, operator[]
    // would insert a default entry.
    m_entries[parent].children.append(child);
    return child;
}

void ScriptedAccessibilityTree::link(const AccessibleElement &parent, const AccessibleElement &child)
{
    // Only the list of children grows. The child keeps its single entry, so a text set through one
    // parent is seen through the other, and linking twice lists it twice.
    m_entries[parent].children.append(child);
}

void ScriptedAccessibilityTree::setBehaviour(const AccessibleElement &element, Behaviour behaviour)
{
    m_entries[element].behaviour = behaviour;
}

QString ScriptedAccessibilityTree::textOf(const AccessibleElement &element) const
{
    return m_entries.value(element).node.value;
}

QCoro::Task<std::optional<AccessibleApplication>> ScriptedAccessibilityTree::application(QString identifier,
                                                                                         QDeadlineTimer)
{
    for (const auto &[candidate, application] : std::as_const(m_applications)) {
        if (candidate == identifier)
            co_return application;
    }
    co_return std::nullopt;
}

QCoro::Task<std::optional<AccessibleNode>> ScriptedAccessibilityTree::read(AccessibleElement element, QDeadlineTimer)
{
    // Counted before the lookup, so reads that answer nothing count too.
    ++m_reads;
    const auto entry = m_entries.constFind(element);
    if (entry == m_entries.cend() || entry->behaviour.unreadable)
        co_return std::nullopt;
    co_return entry->node;
}

QCoro::Task<QList<AccessibleElement>> ScriptedAccessibilityTree::children(AccessibleElement element, int limit,
                                                                          QDeadlineTimer)
{
    // The clamp matters because mid() takes a length of -1 as "up to the end"; a negative limit
    // gives an empty list instead. Unlike read(), this ignores `unreadable`.
    co_return m_entries.value(element).children.mid(0, std::max(limit, 0));
}

QCoro::Task<bool> ScriptedAccessibilityTree::press(AccessibleElement element, QDeadlineTimer)
{
    const auto entry = m_entries.constFind(element);
    if (entry == m_entries.cend() || !entry->behaviour.acceptsPress)
        co_return false;
    m_pressed.append(element);
    co_return true;
}

QCoro::Task<bool> ScriptedAccessibilityTree::setText(AccessibleElement element, QString text, QDeadlineTimer)
{
    auto entry = m_entries.find(element);
    // A secret node refuses text even when its behaviour accepts it, and a refused text is not
    // recorded.
    if (entry == m_entries.end() || !entry->behaviour.acceptsText || entry->node.secret)
        co_return false;
    entry->node.value = text;
    m_texts.append(element.path + QLatin1Char('=') + text);
    co_return true;
}

QCoro::Task<std::optional<bool>> ScriptedAccessibilityTree::windowActive(qint32 pid, QDeadlineTimer)
{
    // Nothing is answered for a process that was not added. For an added one the answer is false
    // until setActiveProcess() names it.
    for (const auto &[identifier, application] : std::as_const(m_applications)) {
        if (application.pid == pid)
            co_return m_active == pid;
    }
    co_return std::nullopt;
}
