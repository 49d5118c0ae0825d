#include "Tavrel/answer/FramePacer.h"

FramePacer::FramePacer(Apply apply, QObject *parent) : QObject(parent), m_apply(std::move(apply))
{
    m_timer.setSingleShot(true);
    m_timer.setTimerType(Qt::PreciseTimer);
    connect(&m_timer, &QTimer::timeout, this, &FramePacer::flush);
}

void FramePacer::offer(const QString &text)
{
    m_pending = text;
    if (m_timer.isActive())
        return;
    const qint64 since = m_sinceApplied.isValid() ? m_sinceApplied.elapsed() : frame.count();
    if (since >= frame.count())
        flush();
    else
        m_timer.start(std::chrono::milliseconds(frame.count() - since));
}

void FramePacer::flush()
{
    m_timer.stop();
    if (!m_pending)
        return;
    const QString text = std::exchange(m_pending, std::nullopt).value();
    m_sinceApplied.start();
    m_apply(text);
}
