#pragma once

#include "Tavrel/companion/CompanionPose.h"

#include <QList>
#include <QString>

// One looping animation: a sheet of the atlas, its frames in playing order
// and how long each stays on screen, in seconds.
struct CompanionClip {
    QString atlas;
    QList<int> indices;
    QList<double> delays;

    bool operator==(const CompanionClip &) const = default;

    // The fixed clip of every pose.
    static CompanionClip forPose(const CompanionPose &pose);
};
