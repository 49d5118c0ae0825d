#include "Tavrel/shell/widgets/ZefraScreenFit.h"

#include "Tavrel/shell/ZefraWindowFrame.h"

#include <QEvent>
#include <QGuiApplication>
#include <QPointer>
#include <QScreen>
#include <QWidget>
#include <QWindow>

namespace {

QList<QRect> availableScreens()
{
    QList<QRect> screens;
    for (const QScreen *screen : QGuiApplication::screens())
        screens.append(screen->availableGeometry());
    return screens;
}

QRect primaryArea()
{
    const QScreen *primary = QGuiApplication::primaryScreen();
    return primary ? primary->availableGeometry() : QRect();
}

QMargins knownFrame(const QWidget *window)
{
    const QRect outer = window->frameGeometry();
    const QRect inner = window->geometry();
    return QMargins(inner.left() - outer.left(), inner.top() - outer.top(), outer.right() - inner.right(),
                    outer.bottom() - inner.bottom());
}

// Before the window manager has framed a window its frame is unknown; on X11
// a title bar and thin borders are the rule, so room is kept for them, and
// for the grip some themes draw along the bottom (openbox's is 5 px tall).
QMargins expectedFrame(const QWidget *window)
{
    const QMargins known = knownFrame(window);
    if (!known.isNull())
        return known;
    if (QGuiApplication::platformName() == QLatin1String("xcb"))
        return QMargins(4, 32, 4, 8);
    return known;
}

QRect areaOf(const QWidget *window)
{
    return ZefraWindowFrame::screenHolding(window->geometry(), availableScreens(), primaryArea());
}

// Once framed, the window is checked again with its real frame: the guess
// made before it showed may have been short of the window manager's. The
// manager frames the window before it first shows on screen, and keeps the
// place asked for, so no move need follow: the window's first exposure is
// the moment its frame is known. A size chosen since (by the program or the
// user) is left as it is.
class FrameWatcher : public QObject {
public:
    explicit FrameWatcher(QWidget *window) : QObject(window), m_window(window)
    {
        setObjectName(QStringLiteral("zefraFrameWatcher"));
        window->installEventFilter(this);
    }

    void placed(QSize size)
    {
        m_size = size;
        m_done = false;
    }

    bool eventFilter(QObject *watched, QEvent *event) override
    {
        if (m_done || !m_window)
            return QObject::eventFilter(watched, event);
        if (watched == m_window && event->type() == QEvent::Show && m_handle != m_window->windowHandle()) {
            m_handle = m_window->windowHandle();
            if (m_handle)
                m_handle->installEventFilter(this);
        }
        const bool moved = watched == m_window && (event->type() == QEvent::Move || event->type() == QEvent::Show);
        const bool exposed = watched == m_handle && event->type() == QEvent::Expose;
        if (moved || exposed)
            QMetaObject::invokeMethod(this, [this] { fit(); }, Qt::QueuedConnection);
        return QObject::eventFilter(watched, event);
    }

private:
    void fit()
    {
        if (m_done || !m_window || !m_window->isVisible())
            return;
        const QMargins frame = knownFrame(m_window);
        // Without a window manager's frame yet, wait for the next move or
        // exposure.
        if (frame.isNull() && QGuiApplication::platformName() == QLatin1String("xcb"))
            return;
        m_done = true;
        if (m_window->size() != m_size)
            return;
        const QRect area = areaOf(m_window);
        const QSize minimum = ZefraWindowFrame::fittedMinimum(m_window->minimumSize(), area, frame);
        if (minimum != m_window->minimumSize())
            m_window->setMinimumSize(minimum);
        const QRect inside = ZefraWindowFrame::keptInside(m_window->geometry(), area, frame);
        if (inside != m_window->geometry())
            m_window->setGeometry(inside);
    }

    QPointer<QWidget> m_window;
    QPointer<QWindow> m_handle;
    QSize m_size;
    bool m_done = false;
};

} // namespace

namespace ZefraScreenFit {

void setMinimum(QWidget *window, QSize minimum)
{
    const QRect area = areaOf(window);
    const QMargins frame = expectedFrame(window);
    const QSize before = window->size();
    window->setMinimumSize(ZefraWindowFrame::fittedMinimum(minimum, area, frame));
    // A window that grew to its new minimum stays inside its screen.
    if (!window->isVisible() || window->size() == before)
        return;
    const QRect inside = ZefraWindowFrame::keptInside(window->geometry(), area, frame);
    if (inside != window->geometry())
        window->setGeometry(inside);
}

void place(QWidget *window, const std::optional<QRect> &saved, QSize requested, QSize minimum)
{
    const QMargins frame = expectedFrame(window);
    const QRect primary = primaryArea();
    const QList<QRect> screens = availableScreens();
    const QRect geometry = ZefraWindowFrame::placement(saved, requested, minimum, screens, primary, frame);
    const QRect area = ZefraWindowFrame::screenHolding(geometry, screens, primary);
    window->setMinimumSize(ZefraWindowFrame::fittedMinimum(minimum, area, frame));
    window->setGeometry(geometry);
    auto *watcher = dynamic_cast<FrameWatcher *>(
        window->findChild<QObject *>(QStringLiteral("zefraFrameWatcher"), Qt::FindDirectChildrenOnly));
    if (!watcher)
        watcher = new FrameWatcher(window);
    watcher->placed(window->size());
}

} // namespace ZefraScreenFit
