#include "Tavrel/platform/ScreenCapture.h"

#include "Tavrel/platform/QtScreenCapture.h"
#include "Tavrel/platform/ReplaceableShared.h"

namespace {

ReplaceableShared<ScreenCapture> sharedCapture;

} // namespace

ScreenCapture::~ScreenCapture() = default;

ScreenCapture &ScreenCapture::shared()
{
    return *sharedCapture.get<QtScreenCapture>();
}

void ScreenCapture::setShared(std::shared_ptr<ScreenCapture> capture)
{
    sharedCapture.set(std::move(capture));
}
