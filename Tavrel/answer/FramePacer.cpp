/*
 * Gathers offered text into one pending piece; offer() either flushes at once or arms the one-shot
 * timer, whose timeout runs the same flush().
 */
#include "Tavrel/answer/FramePacer.h"

FramePacer::FramePacer(Apply apply, QObject *parent) : QObject(parent), m_apply(std::move(apply))
{
    m_timer.setSingleShot(true);
    m_timer.setTimerType(Qt::PreciseTimer);
    connect(&m_timer, &QTimer::timeout, this, &FramePacer::flush);
}

void FramePacer::offer(const QString &text)
{
    if (text.size() >= m_offered) {
        if (text.size() == m_offered && !m_hasPending)
            return;
        m_pending += QStringView(text).sliced(m_offered);
    } else {
        // A copy of its own, not the stream's.
        m_pending = QStringView(text).toString();
        m_replaced = true;
    }
    m_offered = text.size();
    m_hasPending = true;
    if (m_timer.isActive())
        return;
    // Before the first apply the clock is invalid and counts as a full frame, so that text is
    // applied at once; 5 ms after an apply the timer waits 11.
    const qint64 since = m_sinceApplied.isValid() ? m_sinceApplied.elapsed() : frame.count();
    if (since >= frame.count())
        flush();
    else
        m_timer.start(std::chrono::milliseconds(frame.count() - since));
}

void FramePacer::flush()
{
    m_timer.stop();
    if (!m_hasPending)
        return;
    // Emptied before the callback runs, so text offered from inside it starts a new piece.
    const QString text = std::exchange(m_pending, QString());
    const bool replaced = std::exchange(m_replaced, false);
    m_hasPending = false;
    m_sinceApplied.start();
    m_apply(text, replaced);
}
