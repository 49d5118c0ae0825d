/*
 * Holds what does not depend on how the accessibility service is reached: the shared instance and
 * the helpers open to implementations.
 */
#include "Tavrel/platform/AccessibilityTree.h"

#include "Tavrel/platform/AtSpiAccessibilityTree.h"
#include "Tavrel/platform/ReplaceableShared.h"

#include <algorithm>
#include <cerrno>
#include <signal.h>

namespace {

ReplaceableShared<AccessibilityTree> sharedTree;

} // namespace

AccessibilityTree::~AccessibilityTree() = default;

AccessibilityTree &AccessibilityTree::shared()
{
    return *sharedTree.get<AtSpiAccessibilityTree>();
}

void AccessibilityTree::setShared(std::shared_ptr<AccessibilityTree> tree)
{
    sharedTree.set(std::move(tree));
}

bool AccessibilityTree::processRuns(qint32 pid)
{
    // kill() takes zero and negative numbers as process groups, so they are refused first. Signal
    // 0 checks without sending anything.
    if (pid <= 0)
        return false;
    // EPERM still means that the process exists.
    return ::kill(pid, 0) == 0 || errno == EPERM;
}

int AccessibilityTree::callTimeout(const QDeadlineTimer &deadline) const
{
    const qint64 perCall = m_limits.call.count();
    // An endless deadline reports -1 as its remaining time, which the clamp would turn into 0.
    if (deadline.isForever())
        return int(perCall);
    return int(std::clamp<qint64>(deadline.remainingTime(), 0, perCall));
}

InterfacePermission AccessibilityTree::switchedOff()
{
    return InterfacePermission::refused("Autorisez l’accessibilité dans les réglages des actions sur l’ordinateur.");
}

QCoro::Task<InterfacePermission> AccessibilityTree::checkPermission(QDeadlineTimer)
{
    co_return permission();
}
