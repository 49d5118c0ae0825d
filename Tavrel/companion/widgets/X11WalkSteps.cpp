#include "Tavrel/companion/widgets/X11WalkSteps.h"

#include "Tavrel/companion/widgets/X11EventMasks.h"

#include <QWidget>

#include <optional>

X11WalkSteps::X11WalkSteps(const X11Display &x, X11EventMasks &masks) : m_x(x), m_masks(masks)
{
    m_clock.start();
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
    m_stepped.insert(quint32(panel->winId()), window);
    QList<Step> &pending = m_steps[quint32(panel->winId())];
    pending.append({window, m_clock.elapsed()});
    if (pending.size() > 256)
        pending.removeFirst();
    const quint32 values[] = {quint32(qint32(window.x())), quint32(qint32(window.y()))};
    xcb_configure_window(m_x.connection, xcb_window_t(panel->winId()), XCB_CONFIG_WINDOW_X | XCB_CONFIG_WINDOW_Y,
                         values);
    m_x.flush();
}

void X11WalkSteps::settle(QWidget *panel, QPoint topLeft)
{
    std::optional<QPoint> last;
    if (panel->testAttribute(Qt::WA_WState_Created)) {
        listen(quint32(panel->winId()));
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
    // Of the steps, only the last second's notices may still be on their way.
    if (const auto pending = m_steps.find(window); pending != m_steps.end())
        while (!pending->isEmpty() && m_clock.elapsed() - pending->first().when > 1'000)
            pending->removeFirst();
}

bool X11WalkSteps::takeStep(quint32 window, QPoint at)
{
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
