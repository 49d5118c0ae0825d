#pragma once

#include "Tavrel/platform/InterfacePermission.h"

#include <QDeadlineTimer>
#include <QHash>
#include <QList>
#include <QString>

#include <QCoroTask>

#include <chrono>
#include <memory>
#include <optional>

// One element of another application's interface, as the accessibility
// service names it. Two equal references name the same element, so a walk
// can tell elements it has already seen.
struct AccessibleElement {
    QString service; // the owner's name on the accessibility bus
    QString path;    // the element's object path

    bool isNull() const { return service.isEmpty() || path.isEmpty(); }
    bool operator==(const AccessibleElement &) const = default;
};

inline size_t qHash(const AccessibleElement &element, size_t seed = 0)
{
    return qHashMulti(seed, element.service, element.path);
}

// A running application that exposes its interface.
struct AccessibleApplication {
    AccessibleElement root;
    qint32 pid = 0;
    QString name; // the name the application gives itself; may be empty
};

// What one read of an element gives.
struct AccessibleNode {
    QString role;        // the service's role name: "push button", "password text", ...
    QString name;        // empty when absent
    QString description; // empty when absent
    QString value;       // the element's text or current value; empty when absent or secret
    // A password field: its value is never read and nothing inside it is
    // walked.
    bool secret = false;
};

// Reading and operating the interface of other applications. All calls run
// on the main thread and suspend rather than block; each is bounded by the
// per-call time-out and by the deadline it is given, and a call that runs
// out of time or is refused answers "absent" or false rather than throwing.
class AccessibilityTree {
public:
    struct Limits {
        std::chrono::milliseconds call{1500};
        std::chrono::milliseconds inspection{6000};
    };

    virtual ~AccessibilityTree();

    // The process-wide service: AT-SPI over D-Bus unless a test installed
    // another with setShared().
    static AccessibilityTree &shared();
    static void setShared(std::shared_ptr<AccessibilityTree> tree);

    Limits limits() const { return m_limits; }
    void setLimits(Limits limits) { m_limits = limits; }

    // Whether other applications can be read at all, without waiting: the
    // last known answer, so that settings rows can show it (an
    // implementation that must ask the session asks in the background).
    virtual InterfacePermission permission() = 0;
    // Asks anew, suspending rather than blocking; by default permission().
    virtual QCoro::Task<InterfacePermission> checkPermission(QDeadlineTimer deadline);
    // Asks the session to turn the toolkits' accessibility on; the answer
    // is read again through permission().
    virtual void requestPermission() = 0;
    // The refusal while the session's accessibility is switched off: the
    // actions fail with it, sending the user to the settings row that
    // switches it on, which says so in its own words.
    static InterfacePermission switchedOff();

    // The first running application that the identifier designates (its
    // desktop-file identifier, its own name or its program's name).
    virtual QCoro::Task<std::optional<AccessibleApplication>> application(QString identifier,
                                                                          QDeadlineTimer deadline) = 0;
    virtual QCoro::Task<std::optional<AccessibleNode>> read(AccessibleElement element, QDeadlineTimer deadline) = 0;
    // At most `limit` children, in order.
    virtual QCoro::Task<QList<AccessibleElement>> children(AccessibleElement element, int limit,
                                                           QDeadlineTimer deadline) = 0;
    // The element's press (or click, or activate) action; false when it has
    // none or refused it.
    virtual QCoro::Task<bool> press(AccessibleElement element, QDeadlineTimer deadline) = 0;
    // Replaces the element's whole text; false when it is not editable or
    // refused. Never writes into a password field.
    virtual QCoro::Task<bool> setText(AccessibleElement element, QString text, QDeadlineTimer deadline) = 0;

    // Whether a top-level window of the process is the active one, the one
    // the keyboard goes to, as its accessible window says; nothing when the
    // process exposes no window or could not be read.
    virtual QCoro::Task<std::optional<bool>> windowActive(qint32 pid, QDeadlineTimer deadline) = 0;

    // Whether a process of that identifier still runs.
    static bool processRuns(qint32 pid);

protected:
    // How long one call may take: the per-call time-out, shortened to what
    // is left of the deadline.
    int callTimeout(const QDeadlineTimer &deadline) const;

private:
    Limits m_limits;
};
