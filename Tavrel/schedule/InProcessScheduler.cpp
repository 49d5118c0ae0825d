#include "Tavrel/schedule/InProcessScheduler.h"

namespace {

InProcessScheduler::Pass &installed()
{
    static InProcessScheduler::Pass pass;
    return pass;
}

} // namespace

namespace InProcessScheduler {

void install(Pass pass)
{
    installed() = std::move(pass);
}

QCoro::Task<void> once(QString root, bool notify, Cancellation::Token token)
{
    // Copied, so a pass installed while this one runs does not pull it away.
    const Pass pass = installed();
    if (pass)
        co_await pass(std::move(root), notify, std::move(token));
}

} // namespace InProcessScheduler
