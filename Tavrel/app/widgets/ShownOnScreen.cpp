/*
 * Holds back work until a window is first exposed. afterShownOnScreen() posts the work directly
 * when there is nothing to wait for, and otherwise adds it to the window's waiter, which an expose
 * event or a fallback timer sets off, whichever comes first.
 */
#include "Tavrel/app/widgets/ShownOnScreen.h"

#include <QEvent>
#include <QPointer>
#include <QTimer>
#include <QWidget>
#include <QWindow>

#include <utility>
#include <vector>

namespace {

// One per window, holding its works in the order they were asked.
class ShownOnScreen : public QObject {
public:
    explicit ShownOnScreen(QWindow *window) : QObject(window)
    {
        window->installEventFilter(this);
        QTimer::singleShot(fallbackDelay, this, &ShownOnScreen::run);
    }

    static ShownOnScreen &of(QWindow *window)
    {
        for (QObject *child : window->children()) {
            // A waiter that has run may still be a child until its deferred deletion; work added
            // to it would never run.
            if (auto *waiting = dynamic_cast<ShownOnScreen *>(child); waiting && !waiting->m_done)
                return *waiting;
        }
        return *new ShownOnScreen(window);
    }

    void add(std::function<void()> work) { m_works.push_back(std::move(work)); }

    bool eventFilter(QObject *watched, QEvent *event) override
    {
        // The filter sees the event before the window does; the zero timer lets the window handle
        // it first.
        if (event->type() == QEvent::Expose && static_cast<QWindow *>(watched)->isExposed())
            QTimer::singleShot(0, this, &ShownOnScreen::run);
        return false;
    }

private:
    static constexpr int fallbackDelay = 2000;

    void run()
    {
        if (m_done)
            return;
        m_done = true;
        // A work may close the window, and this with it.
        QPointer<ShownOnScreen> self(this);
        // The exchanged list is a temporary that lives through the loop, so the remaining works
        // survive this object's deletion.
        for (std::function<void()> &work : std::exchange(m_works, {}))
            work();
        if (self)
            deleteLater();
    }

    std::vector<std::function<void()>> m_works;
    bool m_done = false;
};

} // namespace

void afterShownOnScreen(QWidget *window, std::function<void()> work)
{
    QWindow *handle = window->windowHandle();
    if (!handle || handle->isExposed()) {
        // With the widget as context, the work is dropped if the widget is destroyed first.
        QTimer::singleShot(0, window, std::move(work));
        return;
    }
    ShownOnScreen::of(handle).add(std::move(work));
}
