/*
 * Makes one announcer on first use and never deletes it, so a late background announcement still
 * has an object to emit from.
 */
#include "Tavrel/platform/PermissionAnswers.h"

#include <QCoreApplication>
#include <QThread>

PermissionAnswers &PermissionAnswers::shared()
{
    static PermissionAnswers *answers = [] {
        auto *made = new PermissionAnswers;
        // The first use may come from a background thread, and without an application the object
        // stays there.
        if (QCoreApplication *application = QCoreApplication::instance())
            made->moveToThread(application->thread());
        return made;
    }();
    return *answers;
}

void PermissionAnswers::announce()
{
    Q_EMIT changed();
}
