/*
 * Follows the pointer by filtering the events of the native window, since the view itself is
 * transparent to the mouse. Show and parent changes move the filter to the current window, and
 * eventFilter() turns matching mouse events into calls of m_changed.
 */
#include "Tavrel/shell/widgets/TavrelChartHoverView.h"

#include "Tavrel/shell/TavrelChartHover.h"

#include <QMouseEvent>
#include <QWindow>

TavrelChartHoverView::TavrelChartHoverView(QWidget *parent) : QWidget(parent)
{
    setAttribute(Qt::WA_TransparentForMouseEvents);
    setAttribute(Qt::WA_NoSystemBackground);
    setFocusPolicy(Qt::NoFocus);
}

TavrelChartHoverView::~TavrelChartHoverView()
{
    detach();
}

// A window without a native handle yet leaves the view detached until a later show or parent
// change tries again.
void TavrelChartHoverView::attach()
{
    if (m_window)
        return;
    QWindow *handle = window()->windowHandle();
    if (!handle)
        return;
    m_window = handle;
    handle->installEventFilter(this);
}

void TavrelChartHoverView::detach()
{
    if (!m_window)
        return;
    m_window->removeEventFilter(this);
    m_window = nullptr;
}

bool TavrelChartHoverView::event(QEvent *event)
{
    switch (event->type()) {
    // Lets go of the old window before the view leaves it.
    case QEvent::ParentAboutToChange:
        detach();
        break;
    case QEvent::ParentChange:
    case QEvent::Show:
        // attach() does nothing while a window is held, so detaching must come first.
        detach();
        attach();
        break;
    default:
        break;
    }
    return QWidget::event(event);
}

bool TavrelChartHoverView::eventFilter(QObject *watched, QEvent *event)
{
    if (watched != m_window || !m_changed)
        return false;
    if (event->type() != QEvent::MouseMove && event->type() != QEvent::MouseButtonPress)
        return false;
    const auto *mouse = static_cast<const QMouseEvent *>(event);
    // Moves, left presses and left drags; other buttons' drags are not ours.
    const bool wanted =
        event->type() == QEvent::MouseMove ? !(mouse->buttons() & ~Qt::LeftButton) : mouse->button() == Qt::LeftButton;
    // Holding left and right together also fails the test for moves.
    if (!wanted)
        return false;
    const QPointF local = mapFrom(window(), mouse->position());
    m_changed(TavrelChartHover::position(local, size()));
    // The event always continues to its receiver.
    return false;
}
