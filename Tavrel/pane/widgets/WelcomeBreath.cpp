#include "Tavrel/pane/widgets/WelcomeBreath.h"

#include <algorithm>
#include <cmath>

namespace {

// Where the swing stands, 0 to 1, and whether it is rising.
struct BreathSwing {
    double position;
    bool rising;
};

BreathSwing breathSwing(qint64 elapsed)
{
    const qint64 period = 2 * WelcomeBreath::halfPeriodMilliseconds;
    const qint64 phase = ((elapsed % period) + period) % period;
    const bool rising = phase < WelcomeBreath::halfPeriodMilliseconds;
    const double position = double(rising ? phase : period - phase) / WelcomeBreath::halfPeriodMilliseconds;
    return {position, rising};
}

// The ease-in-out sine curve and its inverse.
double breathEased(double position)
{
    return (1 - std::cos(M_PI * position)) / 2;
}

double breathPositionOf(double value)
{
    return std::acos(std::clamp(1 - 2 * value, -1.0, 1.0)) / M_PI;
}

} // namespace

namespace WelcomeBreath {

double at(qint64 elapsed)
{
    return breathEased(breathSwing(elapsed).position);
}

int step(qint64 elapsed)
{
    return int(std::lround(at(elapsed) * steps));
}

qint64 untilNextStep(qint64 elapsed)
{
    const BreathSwing swing = breathSwing(elapsed);
    const int current = step(elapsed);
    // Steps change half-way between two of them; at either end the next
    // change comes on the way back.
    double distance;
    if (swing.rising) {
        distance = current < steps ? breathPositionOf((current + 0.5) / steps) - swing.position
                                   : (1 - swing.position) + (1 - breathPositionOf((steps - 0.5) / steps));
    } else {
        distance = current > 0 ? swing.position - breathPositionOf((current - 0.5) / steps)
                               : swing.position + breathPositionOf(0.5 / steps);
    }
    // One millisecond past the boundary, so the step has changed on waking.
    return std::max<qint64>(1, qint64(std::ceil(distance * halfPeriodMilliseconds)) + 1);
}

} // namespace WelcomeBreath
