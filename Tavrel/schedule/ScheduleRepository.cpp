#include "Tavrel/schedule/ScheduleRepository.h"

#include "Tavrel/platform/DataPaths.h"

QString ScheduleRepository::root()
{
    return DataPaths::dataFolder();
}
