#include "Tavrel/platform/ScreenCapture.h"

#include "Tavrel/platform/QtScreenCapture.h"

#include <QMutex>

namespace {

QMutex sharedMutex;
std::shared_ptr<ScreenCapture> sharedCapture;

} // namespace

ScreenCapture::~ScreenCapture() = default;

ScreenCapture &ScreenCapture::shared()
{
    QMutexLocker lock(&sharedMutex);
    if (!sharedCapture)
        sharedCapture = std::make_shared<QtScreenCapture>();
    return *sharedCapture;
}

void ScreenCapture::setShared(std::shared_ptr<ScreenCapture> capture)
{
    QMutexLocker lock(&sharedMutex);
    sharedCapture = std::move(capture);
}
