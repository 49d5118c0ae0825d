/*
 * One event filter on the whole application acts on two moments in the life of a value control. At
 * polish it narrows the focus policy, and at each wheel turn it redirects the event to the
 * enclosing scroll area unless the control has the focus.
 */
#include "Tavrel/shell/widgets/ScrollingPageWheel.h"

#include <QAbstractScrollArea>
#include <QAbstractSlider>
#include <QAbstractSpinBox>
#include <QApplication>
#include <QComboBox>
#include <QScrollBar>
#include <QWheelEvent>

namespace {

// Controls whose value a wheel turn changes. Scroll bars are what the wheel
// is for.
bool holdsAValue(const QWidget *widget)
{
    if (qobject_cast<const QComboBox *>(widget) || qobject_cast<const QAbstractSpinBox *>(widget))
        return true;
    return qobject_cast<const QAbstractSlider *>(widget) && !qobject_cast<const QScrollBar *>(widget);
}

// Finds the nearest scroll area and does not search past the widget's own window.
QAbstractScrollArea *pageAround(const QWidget *widget)
{
    for (QWidget *parent = widget->parentWidget(); parent; parent = parent->parentWidget()) {
        if (auto *area = qobject_cast<QAbstractScrollArea *>(parent))
            return area;
        if (parent->isWindow())
            break;
    }
    return nullptr;
}

} // namespace

void ScrollingPageWheel::install()
{
    // Later calls do nothing, while a call made before the application exists leaves this null so
    // that a later one can still install.
    static ScrollingPageWheel *installed = nullptr;
    if (installed || !qApp)
        return;
    installed = new ScrollingPageWheel(qApp);
    qApp->installEventFilter(installed);
}

bool ScrollingPageWheel::eventFilter(QObject *watched, QEvent *event)
{
    const QEvent::Type type = event->type();
    if (type != QEvent::Wheel && type != QEvent::Polish)
        return false;
    auto *widget = qobject_cast<QWidget *>(watched);
    if (!widget || !holdsAValue(widget))
        return false;
    if (type == QEvent::Polish) {
        // Qt's default lets the wheel itself give these controls the focus,
        // which would hand them the next turn.
        if (widget->focusPolicy() == Qt::WheelFocus)
            widget->setFocusPolicy(Qt::StrongFocus);
        // The control must still receive its own polish event.
        return false;
    }
    if (widget->hasFocus())
        return false;
    QAbstractScrollArea *page = pageAround(widget);
    if (!page)
        return false;
    QCoreApplication::sendEvent(page->viewport(), event);
    // Consumes the event so the control's value stays put.
    return true;
}
