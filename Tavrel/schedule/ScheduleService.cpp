#include "Tavrel/schedule/ScheduleService.h"

#include "Tavrel/platform/DataPaths.h"

#include <QFileInfo>

QString ScheduleService::unitPath()
{
    return DataPaths::configHome() + QStringLiteral("/systemd/user/") + QLatin1String(unitName);
}

bool ScheduleService::installed()
{
    return QFileInfo(unitPath()).isFile();
}
