/*
 * Connects the engines' usage callbacks to the shared journal, moving the codex and on-device
 * appends to the application's thread when they arrive on another one.
 */
#include "Tavrel/usage/UsageRecorders.h"

#include "Tavrel/agents/AgentRuntime.h"
#include "Tavrel/codex/BridgeJob.h"
#include "Tavrel/providers/MetricsProviderEvents.h"
#include "Tavrel/usage/UsageJournal.h"

#include <QCoreApplication>
#include <QThread>

namespace {

// The journal lives on the main thread; a recorder called elsewhere hands
// its event over.
void onMainThread(std::function<void()> work)
{
    QCoreApplication *application = QCoreApplication::instance();
    // Without an application object there is no thread to hand the work to, so it runs at once on
    // the caller's.
    if (!application || QThread::currentThread() == application->thread())
        work();
    else
        QMetaObject::invokeMethod(application, std::move(work), Qt::QueuedConnection);
}

} // namespace

namespace UsageRecorders {

void install()
{
    BridgeJob::setUsageRecorder([](const CodexUsageEvent &usage) {
        const UsageEvent event(QStringLiteral("codex"), usage.model, usage.inputTokens, usage.outputTokens,
                               usage.cachedTokens, usage.seconds);
        // The event is captured by value: a queued call may run after the recorder has returned
        // and `usage` is gone.
        onMainThread([event] { UsageJournal::shared().append(event); });
    });
    AgentRuntime::setLocalModelUsageRecorder([](const OnDeviceUsage &usage, double started) {
        onMainThread([usage, started] { UsageJournal::shared().localModel(usage, started); });
    });
    ProviderEvents::setCurrent(std::make_shared<MetricsProviderEvents>());
}

} // namespace UsageRecorders
