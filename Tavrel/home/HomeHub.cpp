#include "Tavrel/home/HomeHub.h"

#include "Tavrel/home/UnconfiguredHomeHub.h"
#include "Tavrel/library/Localization.h"
#include "Tavrel/mac/MacTools.h"

namespace {

HomeHub *installedHub = nullptr;

QCoro::Task<bool> askHomeApproval(QString actionName, Cancellation::Token cancellation)
{
    co_return co_await MacTools::approve(L("Exécuter cette action Maison ?"), actionName, std::nullopt, L("Exécuter"),
                                         std::nullopt, cancellation);
}

} // namespace

HomeHub &HomeHub::shared()
{
    static UnconfiguredHomeHub unconfigured;
    return installedHub ? *installedHub : unconfigured;
}

void HomeHub::install(HomeHub *hub)
{
    installedHub = hub;
}

HomeHub::Approval HomeHub::defaultApproval(Cancellation::Token cancellation)
{
    // Not a coroutine itself: the task must not refer to this closure.
    return [cancellation](QString actionName) { return askHomeApproval(std::move(actionName), cancellation); };
}
