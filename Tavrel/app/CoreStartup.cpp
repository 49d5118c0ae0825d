/*
 * Connects the process-wide service slots to their concrete implementations, so it has to run
 * before code that relies on those slots. The scheduler parts are joined through callbacks.
 */
#include "Tavrel/app/CoreStartup.h"

#include "Tavrel/answer/ScheduledRunReport.h"
#include "Tavrel/app/AppServices.h"
#include "Tavrel/engines/GoogleOAuthSession.h"
#include "Tavrel/routing/CatalogProviderEvents.h"
#include "Tavrel/schedule/BackgroundScheduler.h"
#include "Tavrel/schedule/InProcessScheduler.h"
#include "Tavrel/schedule/ScheduleRepository.h"
#include "Tavrel/schedule/SchedulerWorker.h"

#include <memory>

namespace CoreStartup {

void install()
{
    GoogleSignIn::setCurrent(std::make_shared<GoogleOAuthSession>());
    ProviderEvents::setCurrent(std::make_shared<CatalogProviderEvents>());
    // The root is looked up at each report, not once here.
    ScheduledRunReport::install([](const QUuid &taskID, const QUuid &conversationID, const QString &state) {
        ScheduleRepository::recordRunEnd(ScheduleRepository::root(), taskID, conversationID, state);
    });
    // Assigning destroys the scheduler held before, so raw pointers to that one end here.
    AppServices::shared().scheduler = std::make_unique<BackgroundScheduler>();
    InProcessScheduler::install(
        [](QString root, bool notify) { return SchedulerWorker::once(std::move(root), notify); });
}

} // namespace CoreStartup
