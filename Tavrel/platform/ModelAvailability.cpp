#include "Tavrel/platform/ModelAvailability.h"

#include "Tavrel/platform/LocalModelAvailability.h"

#include <QCoreApplication>
#include <QPointer>

namespace {

QPointer<ModelAvailability> &replacement()
{
    static QPointer<ModelAvailability> instance;
    return instance;
}

} // namespace

ModelAvailability &ModelAvailability::system()
{
    if (replacement())
        return *replacement();
    // Lives as long as the process: views and the scheduler ask it to the end.
    static LocalModelAvailability *instance = new LocalModelAvailability(LocalModelAvailability::configuredBaseUrl());
    return *instance;
}

void ModelAvailability::setSystemForTesting(ModelAvailability *availability)
{
    replacement() = availability;
}
