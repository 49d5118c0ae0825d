/*
 * Plugs the concrete sign-in session, usage recording and scheduling into the places where the
 * rest of the program looks them up, in one call.
 */
#include "Tavrel/host/CoreStartup.h"

#include "Tavrel/answer/ScheduledRunReport.h"
#include "Tavrel/host/AppServices.h"
#include "Tavrel/engines/GoogleOAuthSession.h"
#include "Tavrel/schedule/BackgroundScheduler.h"
#include "Tavrel/schedule/InProcessScheduler.h"
#include "Tavrel/schedule/ScheduleRepository.h"
#include "Tavrel/schedule/SchedulerWorker.h"
#include "Tavrel/usage/UsageRecorders.h"

#include <memory>

namespace CoreStartup {

void install()
{
    GoogleSignIn::setCurrent(std::make_shared<GoogleOAuthSession>());
    // Every engine path journals its calls; the provider events keep the
    // catalogues' clean-up and feed the provider metrics.
    UsageRecorders::install();
    ScheduledRunReport::install([](const QUuid &taskID, const QUuid &conversationID, const QString &state) {
        // The repository root is read when a run's end is reported, not when the callback is
        // installed.
        SchedulerWorker::recordResumedRunEnd(ScheduleRepository::root(), taskID, conversationID, state);
    });
    // Replaces the base that does nothing, so a later AppServices::reset() would undo this.
    AppServices::shared().scheduler = std::make_unique<BackgroundScheduler>();
    InProcessScheduler::install([](QString root, bool notify, Cancellation::Token token) {
        return SchedulerWorker::once(std::move(root), notify, std::move(token));
    });
}

} // namespace CoreStartup
