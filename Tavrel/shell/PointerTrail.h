#pragma once

#include <QList>
#include <QPointF>

// The recent pointer positions behind the comet trail: smoothed, kept for a
// fraction of a second, at most 32 of them. Times are seconds on a monotonic
// clock; points are in the overlay's coordinates (origin top left).
struct PointerTrail {
    struct Sample {
        QPointF point;
        double time = 0;
        bool operator==(const Sample &) const = default;
    };

    // A jump longer than this starts a new trail.
    static constexpr double jumpDistance = 150;
    static constexpr double smoothing = 0.76;
    static constexpr double keptAge = 0.135;
    static constexpr int keptCount = 31;
    static constexpr double visibleAge = 0.2;
    static constexpr double opaqueAge = 0.05;
    static constexpr double fadeDuration = 0.15;

    QList<Sample> samples;

    void add(QPointF point, double time);
    QList<Sample> visible(double time) const;
    // 1 for a short while after the last movement, then fading to 0.
    double opacity(double time) const;
    void clear() { samples.clear(); }

    bool operator==(const PointerTrail &) const = default;
};
