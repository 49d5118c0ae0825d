/*
 * Keeps a short list of smoothed pointer positions: add prunes and extends it, while visible and
 * opacity only read it for a given time.
 */
#include "Tavrel/shell/PointerTrail.h"

#include <algorithm>
#include <cmath>

void PointerTrail::add(QPointF point, double time)
{
    if (!samples.isEmpty()) {
        // Measured from the last smoothed point, which lags behind the pointer.
        const QPointF delta = point - samples.constLast().point;
        if (std::hypot(delta.x(), delta.y()) > jumpDistance)
            samples.clear();
    }
    const QPointF anchor = samples.isEmpty() ? point : samples.constLast().point;
    // From 100 to 110 the stored value is 107.6; a first point is stored unchanged.
    const QPointF smoothed = anchor + (point - anchor) * smoothing;

    QList<Sample> kept;
    kept.reserve(samples.size() + 1);
    for (const Sample &sample : std::as_const(samples))
        if (time - sample.time <= keptAge)
            kept.append(sample);
    // Drops the oldest, leaving 31 before the new sample makes 32.
    if (kept.size() > keptCount)
        kept.remove(0, kept.size() - keptCount);
    kept.append(Sample{smoothed, time});
    samples = std::move(kept);
}

QList<PointerTrail::Sample> PointerTrail::visible(double time) const
{
    QList<Sample> result;
    for (const Sample &sample : samples)
        if (time - sample.time <= visibleAge)
            result.append(sample);
    return result;
}

double PointerTrail::opacity(double time) const
{
    if (samples.isEmpty())
        return 0;
    const double age = time - samples.constLast().time;
    // At an age of 0.125 s this gives 1 - 0.075 / 0.15 = 0.5, and from 0.2 s on it gives 0.
    return std::max(0.0, std::min(1.0, 1.0 - std::max(0.0, age - opaqueAge) / fadeDuration));
}
