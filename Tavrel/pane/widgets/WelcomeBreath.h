#pragma once

#include <QtGlobal>

// The welcome screen's breathing as a function of time: eased in and out
// over four seconds, then back, forever. The halo and the logo barely move
// (a few colour levels, two pixels of scale), so the breath is drawn in
// whole steps and the screen is repainted only when the step changes,
// a handful of times a second instead of at every display frame.
namespace WelcomeBreath {

inline constexpr int halfPeriodMilliseconds = 4000;
// Each step moves the halo by less than half a colour level and the logo's
// edge by a tenth of a pixel.
inline constexpr int steps = 24;

// The eased breath, 0 (at rest) to 1, `elapsed` milliseconds after the start.
double at(qint64 elapsed);
// The step shown at `elapsed`, 0 to `steps`.
int step(qint64 elapsed);
// Milliseconds from `elapsed` until the step shown changes (at least 1).
qint64 untilNextStep(qint64 elapsed);

} // namespace WelcomeBreath
