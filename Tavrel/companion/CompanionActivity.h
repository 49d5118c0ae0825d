#pragma once

// A snapshot of what allows the companion to animate and to act on its own.
struct CompanionActivity {
    bool enabled = true;
    bool visible = true;
    bool paused = false;
    bool discreet = false;
    bool suspended = false;
    bool locked = false;
    bool bubble = false;
    bool lowPower = false;
    bool reducedMotion = false;

    bool operator==(const CompanionActivity &) const = default;

    // The balloon does not stop the animation.
    bool permitsAnimation() const
    {
        return enabled && visible && !paused && !discreet && !suspended && !locked && !lowPower && !reducedMotion;
    }
    bool permitsAutomaticDecision() const { return permitsAnimation() && !bubble; }
};
