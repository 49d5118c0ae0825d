#pragma once

#include <QString>
#include <QStringList>

// How the executable runs, chosen once from the command line before any
// application object exists. Switches are compared whole and exactly.
struct RunMode {
    enum class Kind {
        schedulerLoop, // "--scheduler": the worker loop, wins over everything
        schedulerOnce, // "--scheduler-once" with "--schedule-root <folder>"
        application,   // every other command line
    };

    Kind kind = Kind::application;
    // The folder after the first "--schedule-root" (schedulerOnce only),
    // unchanged.
    QString scheduleRoot;

    // `arguments` as the process received them, the executable first.
    static RunMode choose(const QStringList &arguments);
    static RunMode choose(int argc, char **argv);

    bool needsDisplay() const { return kind == Kind::application; }
    bool operator==(const RunMode &) const = default;
};
