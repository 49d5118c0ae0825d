#pragma once

#include "Tavrel/platform/Cancellation.h"

#include <QCoroTask>
#include <QString>

#include <functional>

// How the application runs due scheduled tasks itself when no scheduler
// service is installed. The scheduler worker installs its one pass here;
// until then a pass does nothing.
namespace InProcessScheduler {

// Claims the due tasks under `root`, runs them, writes their result files
// and, with `notify`, posts their notifications; stops at once when `token`
// is cancelled. Must not throw.
using Pass = std::function<QCoro::Task<void>(QString root, bool notify, Cancellation::Token token)>;

void install(Pass pass);
QCoro::Task<void> once(QString root, bool notify, Cancellation::Token token = {});

} // namespace InProcessScheduler
