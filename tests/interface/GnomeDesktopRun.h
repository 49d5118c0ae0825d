#pragma once

#include "Tavrel/computer/ComputerToolResult.h"
#include "Tavrel/platform/AccessibilityTree.h"
#include "Tavrel/platform/Async.h"
#include "Tavrel/platform/ScreenCapture.h"
#include "Tavrel/platform/SyntheticInput.h"

#include <QDBusArgument>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusReply>
#include <QList>
#include <QProcess>
#include <QRect>

#include <QCoroTask>

#include <exception>
#include <functional>
#include <initializer_list>
#include <memory>
#include <optional>

// What the tests on a real GNOME session do beside the agent's actions: leave
// an action running while they answer the desktop's dialog, and read the
// other application's elements and their places through AT-SPI. Blocking,
// with the event loop turning: for tests only.
namespace GnomeDesktopRun {

// An action left running while the test answers the desktop's dialog.
struct RunningAction {
    std::optional<ComputerToolResult> result;
    std::exception_ptr error;
    bool done = false;
};

inline std::shared_ptr<RunningAction> start(QCoro::Task<ComputerToolResult> task)
{
    auto running = std::make_shared<RunningAction>();
    Async::detach([](QCoro::Task<ComputerToolResult> inner, std::shared_ptr<RunningAction> into) -> QCoro::Task<void> {
        try {
            into->result = co_await std::move(inner);
        } catch (...) {
            into->error = std::current_exception();
        }
        into->done = true;
    }(std::move(task), running));
    return running;
}

struct Found {
    AccessibleElement element;
    AccessibleNode node;
};

// Every element of the application, in the order of the tree.
inline QList<Found> elementsOf(AccessibilityTree &tree, const QString &identifier, qint32 pid)
{
    QList<Found> found;
    const auto application = Async::waitFor(tree.application(identifier, QDeadlineTimer(15000)));
    std::function<void(const AccessibleElement &, int)> visit = [&](const AccessibleElement &element, int depth) {
        const auto node = Async::waitFor(tree.read(element, QDeadlineTimer(3000)));
        if (!node)
            return;
        found.append({element, *node});
        if (depth > 30)
            return;
        for (const AccessibleElement &child : Async::waitFor(tree.children(element, 200, QDeadlineTimer(3000))))
            visit(child, depth + 1);
    };
    if (application && application->pid == pid)
        visit(application->root, 0);
    return found;
}

inline std::optional<Found> first(AccessibilityTree &tree, const QString &identifier, qint32 pid, const QString &role,
                                  const QString &name = QString())
{
    for (const Found &found : elementsOf(tree, identifier, pid)) {
        if (found.node.role == role && (name.isNull() || found.node.name == name))
            return found;
    }
    return std::nullopt;
}

// An element's rectangle inside its window, in the window's own units: on
// Wayland the toolkits know no more.
inline QRect extentsInWindow(const AccessibleElement &element)
{
    const QDBusReply<QString> address = QDBusConnection::sessionBus().call(
        QDBusMessage::createMethodCall(QStringLiteral("org.a11y.Bus"), QStringLiteral("/org/a11y/bus"),
                                       QStringLiteral("org.a11y.Bus"), QStringLiteral("GetAddress")));
    QDBusConnection bus = QDBusConnection::connectToBus(address.value(), QStringLiteral("gnome-desktop-run-a11y"));
    QDBusMessage call = QDBusMessage::createMethodCall(
        element.service, element.path, QStringLiteral("org.a11y.atspi.Component"), QStringLiteral("GetExtents"));
    call << uint(1); // ATSPI_COORD_TYPE_WINDOW
    const QDBusMessage reply = bus.call(call, QDBus::Block, 5000);
    if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().isEmpty())
        return {};
    const QDBusArgument argument = reply.arguments().constFirst().value<QDBusArgument>();
    int x = 0, y = 0, width = 0, height = 0;
    argument.beginStructure();
    argument >> x >> y >> width >> height;
    argument.endStructure();
    return QRect(x, y, width, height);
}

// The application's first window, in its own units.
inline QRect windowOf(AccessibilityTree &tree, const QString &identifier)
{
    const auto application = Async::waitFor(tree.application(identifier, QDeadlineTimer(15000)));
    if (!application)
        return {};
    const QList<AccessibleElement> windows = Async::waitFor(tree.children(application->root, 1, QDeadlineTimer(5000)));
    return windows.isEmpty() ? QRect() : extentsInWindow(windows.constFirst());
}

// Starts a program of the session as a native Wayland client; its errors
// go to the test's.
inline void startNative(QProcess &program, const QString &name, const QStringList &arguments = {})
{
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("GDK_BACKEND"), QStringLiteral("wayland"));
    program.setProcessEnvironment(environment);
    program.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    program.start(name, arguments);
}

// Ends the programs the test started and gives the platform layers back.
inline void endRun(std::initializer_list<QProcess *> programs)
{
    for (QProcess *program : programs) {
        if (program->state() != QProcess::NotRunning) {
            program->kill();
            program->waitForFinished(30000);
        }
    }
    AccessibilityTree::setShared({});
    SyntheticInput::setShared({});
    ScreenCapture::setShared({});
}

} // namespace GnomeDesktopRun
