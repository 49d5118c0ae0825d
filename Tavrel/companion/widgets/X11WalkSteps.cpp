#include "Tavrel/companion/widgets/X11WalkSteps.h"

#include "Tavrel/companion/widgets/X11EventMasks.h"

#include <QWidget>

#include <algorithm>
#include <chrono>
#include <optional>
#include <utility>

namespace {

double monotonicNow()
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

} // namespace

X11WalkSteps::X11WalkSteps(const X11Display &x, X11EventMasks &masks) : m_x(x), m_masks(masks)
{
    m_clock.start();
}

X11WalkSteps::~X11WalkSteps()
{
    halt();
}

void X11WalkSteps::step(QWidget *panel, QPoint topLeft)
{
    // Scaled screens keep Qt's move, which knows their native pixels.
    if (!panel->isVisible() || !panel->testAttribute(Qt::WA_WState_Created) || panel->devicePixelRatioF() != 1.0) {
        // A walk onto a scaled screen: Qt takes over its window's moves.
        if (panel->testAttribute(Qt::WA_WState_Created))
            listen(quint32(panel->winId()));
        panel->move(topLeft);
        return;
    }
    // move() places the frame; the window lies inside it by the frame's margins.
    const QPoint window = topLeft + (panel->geometry().topLeft() - panel->pos());
    // While a panel walks, the manager's notice of each step would wake the
    // interface thread only to be dropped: the window stops selecting
    // structure events until the steps are settled (Qt's other events,
    // exposures and pointer input included, still come).
    m_masks.quiet(quint32(panel->winId()));
    {
        const std::lock_guard lock(m_mutex);
        send(quint32(panel->winId()), window);
    }
    m_x.flush();
}

void X11WalkSteps::send(quint32 window, QPoint at)
{
    m_stepped.insert(window, at);
    QList<Step> &pending = m_steps[window];
    pending.append({at, m_clock.elapsed()});
    if (pending.size() > 256)
        pending.removeFirst();
    const quint32 values[] = {quint32(qint32(at.x())), quint32(qint32(at.y()))};
    xcb_configure_window(m_x.connection, xcb_window_t(window), XCB_CONFIG_WINDOW_X | XCB_CONFIG_WINDOW_Y, values);
}

bool X11WalkSteps::walk(QWidget *panel, std::function<QPoint(double)> path, double began, double end, double step)
{
    halt();
    if (!panel->isVisible() || !panel->testAttribute(Qt::WA_WState_Created) || panel->devicePixelRatioF() != 1.0 ||
        !(step > 0))
        return false;
    const quint32 window = quint32(panel->winId());
    m_masks.quiet(window);
    {
        const std::lock_guard lock(m_mutex);
        m_halting = false;
        m_walkedTo.reset();
    }
    Walk plan{std::move(path), window, panel->geometry().topLeft() - panel->pos(), panel->pos(), began, end, step};
    m_walker = std::thread([this, plan = std::move(plan)] { run(plan); });
    return true;
}

void X11WalkSteps::run(const Walk &walk)
{
    std::unique_lock lock(m_mutex);
    QPoint last = walk.from;
    double at = walk.began;
    for (;;) {
        // The next step that moves the pet by a whole pixel: the slow start
        // and end of a walk leave some out.
        double next = at + walk.step;
        while (next < walk.end && walk.path(next) == last)
            next += walk.step;
        if (next >= walk.end)
            return;
        const auto due = std::chrono::steady_clock::time_point(
            std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::duration<double>(next)));
        if (m_wake.wait_until(lock, due, [this] { return m_halting; }))
            return;
        // Late on a busy machine: the place of now, and the steps on from it.
        at = std::max(next, monotonicNow());
        if (at >= walk.end)
            return;
        const QPoint topLeft = walk.path(at);
        if (topLeft == last)
            continue;
        last = topLeft;
        m_walkedTo = topLeft;
        send(walk.window, topLeft + walk.offset);
        xcb_flush(m_x.connection);
    }
}

std::optional<QPoint> X11WalkSteps::halt()
{
    if (m_walker.joinable()) {
        {
            const std::lock_guard lock(m_mutex);
            m_halting = true;
        }
        m_wake.notify_all();
        m_walker.join();
    }
    const std::lock_guard lock(m_mutex);
    return std::exchange(m_walkedTo, std::nullopt);
}

std::optional<QPoint> X11WalkSteps::walkedTo() const
{
    const std::lock_guard lock(m_mutex);
    return m_walkedTo;
}

void X11WalkSteps::settle(QWidget *panel, QPoint topLeft)
{
    std::optional<QPoint> last;
    if (panel->testAttribute(Qt::WA_WState_Created)) {
        listen(quint32(panel->winId()));
        const std::lock_guard lock(m_mutex);
        if (m_stepped.contains(quint32(panel->winId())))
            last = m_stepped.take(quint32(panel->winId()));
    }
    if (!last || panel->pos() != topLeft) {
        // Qt moves the window and takes the place as its geometry; notices
        // of earlier steps still on their way are kept from it.
        panel->move(topLeft);
        return;
    }
    // Qt already has the panel at `topLeft` (a hop lands where it began):
    // only the server's window comes back from the last step.
    const QPoint window = topLeft + (panel->geometry().topLeft() - panel->pos());
    if (*last == window)
        return;
    const quint32 values[] = {quint32(qint32(window.x())), quint32(qint32(window.y()))};
    xcb_configure_window(m_x.connection, xcb_window_t(panel->winId()), XCB_CONFIG_WINDOW_X | XCB_CONFIG_WINDOW_Y,
                         values);
    m_x.flush();
}

void X11WalkSteps::listen(quint32 window)
{
    if (!m_masks.listen(window))
        return;
    const std::lock_guard lock(m_mutex);
    // Of the steps, only the last second's notices may still be on their way.
    if (const auto pending = m_steps.find(window); pending != m_steps.end())
        while (!pending->isEmpty() && m_clock.elapsed() - pending->first().when > 1'000)
            pending->removeFirst();
}

bool X11WalkSteps::takeStep(quint32 window, QPoint at)
{
    const std::lock_guard lock(m_mutex);
    const auto found = m_steps.find(window);
    if (found == m_steps.end())
        return false;
    QList<Step> &pending = *found;
    // A notice that never came (a manager that dropped a move) is
    // forgotten after a while, so no later move of that place is lost.
    while (!pending.isEmpty() && m_clock.elapsed() - pending.first().when > 10'000)
        pending.removeFirst();
    for (qsizetype index = 0; index < pending.size(); ++index)
        if (pending.at(index).at == at) {
            pending.remove(0, index + 1);
            return true;
        }
    return false;
}
