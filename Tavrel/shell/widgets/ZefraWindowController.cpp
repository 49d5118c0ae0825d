/*
 * Ties a top-level window to the controller that owns it. The window forwards accepted closes,
 * moves and resizes; the controller answers by timing the write of the frame and by winding itself
 * up once. Moves and resizes restart m_saveTimer, which calls saveFrame() when they stop. A close
 * runs windowWillClose(), which sets m_closed, writes the frame, leaves the registry, schedules
 * the deletion and runs the close action last.
 */
#include "Tavrel/shell/widgets/ZefraWindowController.h"

#include "Tavrel/shell/ZefraWindowFrame.h"
#include "Tavrel/shell/widgets/ZefraWindows.h"

#include <QCloseEvent>
#include <QKeyEvent>
#include <QPushButton>

namespace {

// Moving or resizing sends many events; the frame is written once it rests.
constexpr int frameSaveDelayMs = 500;

} // namespace

ZefraManagedWindow::ZefraManagedWindow(ZefraWindowController *controller)
    : QWidget(nullptr, Qt::Window | Qt::WindowTitleHint | Qt::WindowSystemMenuHint | Qt::WindowMinMaxButtonsHint |
                           Qt::WindowCloseButtonHint),
      m_controller(controller)
{}

void ZefraManagedWindow::closeEvent(QCloseEvent *event)
{
    // The base class decides first: a close it ignores leaves the controller and its registry
    // entry alone.
    QWidget::closeEvent(event);
    if (event->isAccepted() && m_controller)
        m_controller->windowWillClose();
}

void ZefraManagedWindow::keyPressEvent(QKeyEvent *event)
{
    // A form with a cancel button closes on Escape, as a dialog does; the
    // button's own action runs, so nothing is stored.
    if (event->key() == Qt::Key_Escape && event->modifiers() == Qt::NoModifier) {
        const QList<QPushButton *> buttons = findChildren<QPushButton *>(QStringLiteral("cancelButton"));
        for (QPushButton *button : buttons) {
            if (button->isVisible() && button->isEnabled()) {
                button->click();
                return;
            }
        }
    }
    QWidget::keyPressEvent(event);
}

void ZefraManagedWindow::moveEvent(QMoveEvent *event)
{
    QWidget::moveEvent(event);
    if (m_controller)
        m_controller->frameChanged();
}

void ZefraManagedWindow::resizeEvent(QResizeEvent *event)
{
    QWidget::resizeEvent(event);
    if (m_controller)
        m_controller->frameChanged();
}

ZefraWindowController::ZefraWindowController(QString identity, const QString &title, QSize size,
                                             std::function<void()> onClose)
    : m_identity(std::move(identity)), m_onClose(std::move(onClose)),
      m_window(std::make_unique<ZefraManagedWindow>(this))
{
    m_window->setObjectName(ZefraWindowFrame::autosaveName(m_identity));
    // m_window is a unique_ptr, so a window that deleted itself on close would be freed twice.
    m_window->setAttribute(Qt::WA_DeleteOnClose, false);
    m_window->setWindowTitle(title);
    m_window->setMinimumSize(ZefraWindowFrame::minimumSize(size));
    m_window->resize(size);
    m_saveTimer.setSingleShot(true);
    m_saveTimer.setInterval(frameSaveDelayMs);
    connect(&m_saveTimer, &QTimer::timeout, this, &ZefraWindowController::saveFrame);
}

ZefraWindowController::~ZefraWindowController() = default;

void ZefraWindowController::setTitle(const QString &title)
{
    m_window->setWindowTitle(title);
}

QString ZefraWindowController::title() const
{
    return m_window->windowTitle();
}

void ZefraWindowController::close()
{
    if (!m_closed)
        m_window->close();
}

void ZefraWindowController::saveFrame()
{
    if (m_window->isVisible())
        ZefraWindowFrame::store(m_identity, m_window->geometry());
}

void ZefraWindowController::frameChanged()
{
    // start() restarts a running timer: moves at 0, 200 and 400 ms give one write at about 900 ms.
    // Geometry set before the window shows does not count.
    if (!m_closed && m_window->isVisible())
        m_saveTimer.start();
}

void ZefraWindowController::windowWillClose()
{
    if (m_closed)
        return;
    // Set before the other steps, so a close asked for by one of them or by the close action
    // returns at once.
    m_closed = true;
    m_saveTimer.stop();
    // The close event arrives before Qt hides the window, so saveFrame() still finds it visible.
    saveFrame();
    auto &registry = ZefraWindows::controllers();
    if (registry.value(m_identity) == this)
        registry.remove(m_identity);
    // The registry held the only owner: nothing else will reach this
    // controller, so it goes with its window once the close has unwound.
    deleteLater();
    if (m_onClose) {
        // Run from a copy, so that the action may replace m_onClose meanwhile.
        const std::function<void()> action = m_onClose;
        action();
    }
}
