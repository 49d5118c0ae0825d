#pragma once

#include <QCoroTask>
#include <QString>

#include <functional>

// How the application runs due scheduled tasks itself when no scheduler
// service is installed. The scheduler worker installs its one pass here;
// until then a pass does nothing.
namespace InProcessScheduler {

// Claims the due tasks under `root`, runs them, writes their result files
// and, with `notify`, posts their notifications. Must not throw.
using Pass = std::function<QCoro::Task<void>(QString root, bool notify)>;

void install(Pass pass);
QCoro::Task<void> once(QString root, bool notify);

} // namespace InProcessScheduler
