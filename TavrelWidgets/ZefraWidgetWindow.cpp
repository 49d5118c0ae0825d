/*
 * Keeps one widget current. reloadTimeline() builds a timeline, shows its first entry and arms two
 * single-shot timers: one shows the second entry, the other calls reloadTimeline() again. A signal
 * on the session bus leads to the same method, which restarts both timers, so a pending switch
 * belongs to the timeline now held.
 */
#include "TavrelWidgets/ZefraWidgetWindow.h"

#include "Tavrel/platform/WidgetTimelines.h"
#include "TavrelWidgets/ZefraActivityContent.h"
#include "TavrelWidgets/ZefraQuickContent.h"

#include <QDBusConnection>
#include <QPainter>
#include <QPainterPath>
#include <QVBoxLayout>

#include <algorithm>
#include <cmath>

namespace {

int millisecondsUntil(double date)
{
    const double seconds = date - RecordDate::now();
    // A date already past gives 0, and the limit of 24 hours keeps the value (86,400,000) within
    // an int. On a 25-hour day the switch may be capped too early, but a reload due within 900 s
    // sets it again first.
    return int(std::clamp(std::ceil(seconds * 1000), 0.0, 24.0 * 3600 * 1000));
}

} // namespace

ZefraWidgetWindow::ZefraWidgetWindow(Kind kind, WidgetFamily family, QWidget *parent)
    : QWidget(parent, Qt::Tool | Qt::FramelessWindowHint | Qt::WindowStaysOnBottomHint), m_kind(kind), m_family(family)
{
    setAttribute(Qt::WA_TranslucentBackground);
    setFixedSize(WidgetFamilies::size(family));
    setWindowTitle(kind == Kind::activity ? QStringLiteral("Activité Tavrel") : QStringLiteral("Raccourcis Tavrel"));
    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    m_nextEntry.setSingleShot(true);
    m_reload.setSingleShot(true);
    connect(&m_nextEntry, &QTimer::timeout, this, [this] {
        if (m_timeline.entries.size() > 1)
            present(m_timeline.entries.at(1));
    });
    connect(&m_reload, &QTimer::timeout, this, &ZefraWidgetWindow::reloadTimeline);
    listenForReloads();
    // Gives the window content before the snapshot is read; the reload below replaces it at once.
    present(ZefraTimeline::placeholder(RecordDate::now()));
    reloadTimeline();
}

void ZefraWidgetWindow::listenForReloads()
{
    QDBusConnection bus = QDBusConnection::sessionBus();
    // Without a session bus the widget still refreshes by its own timers.
    if (!bus.isConnected())
        return;
    // The empty service name accepts the signal from whichever process sends it. The slot is found
    // by its name at run time, so renaming it means changing this text.
    bus.connect(QString(), QLatin1String(WidgetTimelines::path), QLatin1String(WidgetTimelines::interface),
                QLatin1String(WidgetTimelines::signal), this, SLOT(reloadTimeline()));
}

void ZefraWidgetWindow::reloadTimeline()
{
    m_timeline = ZefraTimeline::timeline(RecordDate::now());
    present(m_timeline.entries.first());
    m_nextEntry.start(millisecondsUntil(m_timeline.entries.at(1).date));
    m_reload.start(millisecondsUntil(m_timeline.reloadAfter));
}

void ZefraWidgetWindow::present(const ZefraTimelineEntry &entry)
{
    m_entry = entry;
    QWidget *next = nullptr;
    if (m_kind == Kind::activity)
        next = new ZefraActivityContent(entry, m_family, this);
    else
        next = new ZefraQuickContent(entry, m_family, this);
    if (m_content) {
        // The layout hands back the item it replaced: ours to free.
        delete layout()->replaceWidget(m_content, next);
        // replaceWidget() only changes the layout; the old content is still a child of this window
        // and would pile up with each entry.
        delete m_content;
    } else {
        layout()->addWidget(next);
    }
    m_content = next;
    // A child added to a window that is already visible stays hidden until it is shown.
    m_content->show();
}

void ZefraWidgetWindow::paintEvent(QPaintEvent *)
{
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    QPainterPath background;
    // The half-pixel inset centres the one-pixel edge on whole pixels and keeps it inside the
    // window.
    background.addRoundedRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), 20, 20);
    painter.fillPath(background, palette().color(QPalette::Window));
    QColor edge = palette().color(QPalette::WindowText);
    edge.setAlphaF(0.12f);
    painter.setPen(edge);
    painter.drawPath(background);
}
