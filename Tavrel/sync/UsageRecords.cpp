#include "Tavrel/sync/UsageRecords.h"

namespace UsageRecords {

bool acceptable(const QJsonObject &object, const QString &id)
{
    (void)object;
    (void)id;
    return false;
}

} // namespace UsageRecords
