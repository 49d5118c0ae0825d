/*
 * Shows one permission as an icon, a title, a coloured status and a button. Timer ticks,
 * application signals and button presses all lead to refresh(), which reads the permission into
 * m_allowed, redraws from it and then tells listeners. The periodic timer runs only between a show
 * and a hide event, and the signal handlers check visibility, so a hidden row does not poll.
 */
#include "Tavrel/shell/widgets/SessionPermissionRow.h"

#include "Tavrel/platform/Localization.h"
#include "Tavrel/platform/PermissionAnswers.h"
#include "Tavrel/platform/SessionPermissions.h"
#include "Tavrel/shell/widgets/TavrelIcons.h"

#include <QApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QWindow>

namespace {

// The granted status uses this fixed colour in light and dark palettes alike; the refused one
// follows the palette.
const QColor allowedGreen(0x2E, 0xA0, 0x43);

} // namespace

SessionPermissionRow::SessionPermissionRow(SessionPermission permission, QWidget *parent)
    : QWidget(parent), m_permission(permission)
{
    auto *layout = new QHBoxLayout(this);
    layout->setSpacing(16);
    layout->setContentsMargins(0, 4, 0, 4);
    auto *label = new QHBoxLayout;
    label->setSpacing(6);
    m_icon = new QLabel(this);
    m_title = new QLabel(this);
    m_title->setTextFormat(Qt::PlainText);
    label->addWidget(m_icon);
    label->addWidget(m_title);
    layout->addLayout(label);
    layout->addStretch(1);
    auto *status = new QHBoxLayout;
    status->setSpacing(4);
    m_statusIcon = new QLabel(this);
    m_status = new QLabel(this);
    m_status->setTextFormat(Qt::PlainText);
    status->addWidget(m_statusIcon);
    status->addWidget(m_status);
    layout->addLayout(status);
    m_button = new QPushButton(this);
    m_button->setMinimumWidth(96);
    layout->addWidget(m_button);
    connect(m_button, &QPushButton::clicked, this, &SessionPermissionRow::press);

    // Only the interval is set here; showEvent() starts the timer.
    m_timer.setInterval(refreshIntervalMs);
    connect(&m_timer, &QTimer::timeout, this, &SessionPermissionRow::tick);
    connect(qApp, &QGuiApplication::applicationStateChanged, this, [this](Qt::ApplicationState state) {
        if (state == Qt::ApplicationActive && isVisible())
            refresh();
    });
    // The window is null when the focus leaves the application's windows, and that change needs no
    // new reading.
    connect(qApp, &QGuiApplication::focusWindowChanged, this, [this](QWindow *window) {
        if (window && isVisible())
            refresh();
    });
    connect(&PermissionAnswers::shared(), &PermissionAnswers::changed, this, [this] {
        if (isVisible())
            refresh();
    });
    // Draws with m_allowed still false, so the row has its texts and sizes early; the permission's
    // state is first read when the row is shown.
    render();
}

// The order matters: listeners of refreshed() find both allowed() and the labels already up to
// date. The signal is sent even when the answer is the same as before.
void SessionPermissionRow::refresh()
{
    m_allowed = m_permission.allowed();
    render();
    Q_EMIT refreshed();
}

// The timer keeps running while the application is in the background, but its ticks read nothing
// there. The state-change handler catches up on return.
void SessionPermissionRow::tick()
{
    if (QGuiApplication::applicationState() == Qt::ApplicationActive)
        refresh();
}

// Acts on the state last drawn, so the press does what the button's text said. The refresh
// afterwards shows an answer that is already known; a later one arrives through the timer or the
// signals.
void SessionPermissionRow::press()
{
    if (m_allowed)
        m_permission.openSettings();
    else
        m_permission.request();
    refresh();
}

// Redraws everything from m_allowed and the permission, without reading the granted state again.
// It can run any number of times, since each property is set afresh.
void SessionPermissionRow::render()
{
    m_icon->setPixmap(TavrelIcons::pixmap(m_permission.symbol(), QSize(16, 16), devicePixelRatioF()));
    m_title->setText(m_permission.title());
    const QString statusText = m_allowed ? L("Autorisé") : L("Non autorisé");
    m_status->setText(statusText);
    const QColor statusColor = m_allowed ? allowedGreen : palette().color(QPalette::PlaceholderText);
    // Starts from the label's own palette so that only the text colour differs.
    QPalette statusPalette = m_status->palette();
    statusPalette.setColor(QPalette::WindowText, statusColor);
    m_status->setPalette(statusPalette);
    m_statusIcon->setPixmap(
        TavrelIcons::pixmap(m_allowed ? QStringLiteral("emblem-ok") : QStringLiteral("dialog-warning"), QSize(14, 14),
                            devicePixelRatioF(), statusColor));
    // The visible status does not say which permission it concerns, so a screen reader gets the
    // title with it.
    m_status->setAccessibleName(m_permission.title() + QStringLiteral(" : ") + statusText);
    m_button->setText(m_allowed ? L("Réglages…") : L("Autoriser"));

    // What this session cannot do: screen capture without the desktop's
    // screen-cast portal has nothing to ask for, and settings exist only
    // where the desktop has a page.
    bool actionable = m_allowed ? m_permission.hasSettings() : m_permission.requestable();
    // For example, a granted permission without a settings page leaves the button disabled under
    // its settings text.
    m_button->setEnabled(actionable);
    if (m_permission == SessionPermission::screen && !m_allowed && !actionable)
        m_button->setToolTip(SessionPermissions::shared().displayServer() == SessionPermissions::DisplayServer::wayland
                                 ? L("Ce bureau n’offre pas le portail de partage d’écran (ScreenCast) : la capture "
                                     "de l’écran n’y est pas disponible.")
                                 : L("La capture d’écran n’est possible que dans une session X11."));
    else
        m_button->setToolTip(QString());
}

// Refreshes at once because the first tick comes only after a full interval, 2000 ms later.
void SessionPermissionRow::showEvent(QShowEvent *event)
{
    QWidget::showEvent(event);
    refresh();
    m_timer.start();
}

void SessionPermissionRow::hideEvent(QHideEvent *event)
{
    QWidget::hideEvent(event);
    m_timer.stop();
}
