/*
 * Maps the command line to a run mode by testing the switches in a fixed order.
 */
#include "Tavrel/app/RunMode.h"

RunMode RunMode::choose(const QStringList &arguments)
{
    if (arguments.contains(QStringLiteral("--scheduler")))
        return {Kind::schedulerLoop, {}};
    if (arguments.contains(QStringLiteral("--scheduler-once"))) {
        const qsizetype root = arguments.indexOf(QStringLiteral("--schedule-root"));
        // "--schedule-root" as the last argument has no folder after it, so the choice falls
        // through to the application.
        if (root >= 0 && root + 1 < arguments.size())
            return {Kind::schedulerOnce, arguments.at(root + 1)};
    }
    return {Kind::application, {}};
}

RunMode RunMode::choose(int argc, char **argv)
{
    QStringList arguments;
    arguments.reserve(argc);
    for (int i = 0; i < argc; ++i)
        arguments.append(QString::fromLocal8Bit(argv[i]));
    // Both overloads share one set of rules.
    return choose(arguments);
}
