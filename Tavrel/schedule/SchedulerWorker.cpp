/*
 * A pass claims the due tasks under the task file's lock, reports runs whose process has gone,
 * then answers the claimed tasks one after the other. Each run obtains its text, saves its result,
 * records its end in the task file and only then notifies, so a notification follows a result that
 * was stored. Claims, run ends and the first recovery share one retry helper, which moves the file
 * work to the background pool and waits while another process holds the lock. Failures inside a
 * run become its result, while cancellation leaves the task marked "running" for a later recovery.
 */
#include "Tavrel/schedule/SchedulerWorker.h"

#include "Tavrel/agents/AgentRuntime.h"
#include "Tavrel/engines/ProviderAccess.h"
#include "Tavrel/library/AIEngine.h"
#include "Tavrel/store/AssistantStore.h"
#include "Tavrel/platform/BridgeError.h"
#include "Tavrel/library/Library.h"
#include "Tavrel/platform/Localization.h"
#include "Tavrel/library/RecordDate.h"
#include "Tavrel/library/RecordJson.h"
#include "Tavrel/computer/ComputerAgentLoop.h"
#include "Tavrel/platform/Async.h"
#include "Tavrel/platform/AtomicFile.h"
#include "Tavrel/platform/DesktopNotifications.h"
#include "Tavrel/platform/Keychain.h"
#include "Tavrel/platform/LocalModelAvailability.h"
#include "Tavrel/platform/Preferences.h"
#include "Tavrel/schedule/ScheduleRepository.h"
#include "Tavrel/services/TavrelWakeLock.h"
#include "Tavrel/platform/BackgroundPool.h"

#include <QCoroFuture>
#include <QtConcurrent>

#include <algorithm>
#include <chrono>
#include <exception>
#include <functional>
#include <optional>
#include <utility>

namespace {

using namespace std::chrono_literals;

constexpr qint64 libraryReadCap = qint64(1) << 30;
// Counted from the end of a pass, not its start: a pass that takes 5 minutes puts the next one 5
// minutes 30 seconds after it began.
constexpr auto passInterval = 30s;

// The library's agents, read off the interface thread: the library may be
// large. A missing or damaged library has none.
QCoro::Task<QList<AgentConfig>> agentsOf(QString root)
{
    // `root` is captured by value because the lambda runs on a pool thread. Standard exceptions
    // are turned into an empty list there, so a library that cannot be decoded does not fail the
    // run: the task is answered without its agent.
    QFuture<QList<AgentConfig>> future = QtConcurrent::run(&BackgroundPool::shared(), [root]() -> QList<AgentConfig> {
        try {
            const std::optional<QByteArray> bytes =
                AtomicFile::readCapped(root + QStringLiteral("/library.json"), libraryReadCap);
            if (!bytes)
                return {};
            return Library::decode(*bytes).agents.value_or(QList<AgentConfig>());
        } catch (const std::exception &) {
            return {};
        }
    });
    co_return co_await future;
}

// The cached answer may still be "checking" in a fresh process: the
// on-device engine is judged on a probe made now.
QCoro::Task<void> probeLocalModel(Cancellation::Token token)
{
    ModelAvailability &availability = ModelAvailability::system();
    availability.refresh();
    // The cast gives null when the system's availability object is of another class, and the loop
    // below is then skipped.
    auto *local = qobject_cast<LocalModelAvailability *>(&availability);
    // Polls every 20 ms for at most 10 s. Running out of time is not an error: the caller then
    // judges the engine on whatever answer is there.
    const auto giveUp = std::chrono::steady_clock::now() + 10s;
    while (local && local->probing() && std::chrono::steady_clock::now() < giveUp)
        co_await Async::delay(20ms, token);
}

// The credential test reads the keychain: never on the interface thread.
QCoro::Task<bool> engineUsable(QString engine, Cancellation::Token token)
{
    // This engine is judged where the coroutine runs, right after its probe; the others go through
    // the pool.
    if (engine == QLatin1String("apple")) {
        co_await probeLocalModel(token);
        co_return ProviderAccess::connected(engine, Preferences::standard());
    }
    QFuture<bool> future = QtConcurrent::run(
        &BackgroundPool::shared(), [engine] { return ProviderAccess::connected(engine, Preferences::standard()); });
    const bool usable = co_await future;
    co_return usable;
}

// The task file's lock is shared by the application and every worker, each
// holding it for one read-modify-write; on a busy machine a wait can pass
// the lock's deadline. `work` runs off the calling thread (the interface
// thread in the application) and is tried again while the file is busy, for
// as long as a claimed run counts as running: a claim or a run's end is not
// dropped because another process held the file a moment. Rethrows what
// `work` throws otherwise; CancellationError when `token` is cancelled.
template <typename T> QCoro::Task<T> onTaskFile(std::function<T()> work, Cancellation::Token token)
{
    // One attempt's outcome, with either `value` or `error` set. The exception travels as a value
    // so that its original type can be examined back in the coroutine.
    struct Attempt {
        std::optional<T> value;
        std::exception_ptr error;
    };
    // The deadline is only looked at after a busy attempt, so `work` runs at least once.
    const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(qint64(ScheduleRepository::staleAfter));
    std::chrono::milliseconds pause = 50ms;
    for (;;) {
        QFuture<Attempt> future = QtConcurrent::run(&BackgroundPool::shared(), [work]() -> Attempt {
            try {
                return {work(), nullptr};
            } catch (...) {
                return {std::nullopt, std::current_exception()};
            }
        });
        Attempt attempt = co_await future;
        // Tests that a value is present, not that it is true: a `work` returning false would also
        // count as done.
        if (attempt.value)
            co_return std::move(*attempt.value);
        bool busy = false;
        // Rethrown only to learn its type. The verdict goes into a flag because C++ does not allow
        // co_await inside a catch handler, and the wait has to come after it.
        try {
            std::rethrow_exception(attempt.error);
        } catch (const ScheduleRepository::Busy &) {
            busy = true;
        } catch (...) {
        }
        if (!busy || std::chrono::steady_clock::now() >= giveUp)
            std::rethrow_exception(attempt.error);
        co_await Async::delay(pause, token);
        // The waits grow 50, 100, 200, 400, 800 ms, then stay at 1 s, since doubling 800 gives
        // 1600 and is cut to 1000.
        pause = std::min<std::chrono::milliseconds>(pause * 2, 1s);
    }
}

// The fallback serves only when the lookup yields no value; an empty string it yields is kept.
QString text(const Preferences &preferences, const QString &key, const QString &fallback)
{
    return preferences.string(key).value_or(fallback);
}

// `task` is a reference held across suspensions, so the caller must keep it alive until the answer
// is in; `run` passes its own copy. Throws when the engine is not usable, before the library is
// read.
QCoro::Task<QString> answer(const ScheduledTask &task, QString root, Cancellation::Token token)
{
    const bool usable = co_await engineUsable(task.engine, token);
    if (!usable)
        throw BridgeError(L("Le moteur de cette tâche n’est pas connecté ou autorisé."));
    Preferences &preferences = Preferences::standard();
    const QList<AgentConfig> agents = co_await agentsOf(root);
    const QString base = text(preferences, QStringLiteral("instructions"), AssistantStore::defaultInstructions());
    const QString context = text(preferences, QStringLiteral("globalContext"), QString());
    const CodexRunSettings codex = task.codexSettings.value_or(CodexRunSettings());
    // Points into `agents`, which must therefore stay unchanged as long as it is used. It stays
    // null when the task has no agent or its agent is no longer in the library, and the engine
    // then answers without agent instructions.
    const AgentConfig *agent = nullptr;
    if (task.agentID) {
        for (const AgentConfig &candidate : agents)
            if (candidate.id == *task.agentID) {
                agent = &candidate;
                break;
            }
    }
    // For an orchestrator the task's own engine served only for the connection check above:
    // neither it nor the task's model is passed on, and models come from the chooser below.
    if (agent && agent->orchestrator) {
        const AgentConfig orchestrator = *agent;
        const QString instructions = base + QLatin1Char('\n') + context;
        // An engine name that is not known gives an empty model name.
        const AgentRuntime::ModelChooser model = [](const QString &engine) {
            const std::optional<AIEngine> known = AIEngine::fromRawValue(engine);
            return known ? known->defaultModel() : QString();
        };
        // Nobody watches a scheduled run, so progress and the partial results of workers are
        // dropped and only the final text is kept.
        const AgentRuntime::Progress progress = [](const QString &) {};
        const AgentRuntime::WorkerResult onResult = [](const AgentConfig &, const QString &, const QString &) {};
        const QString question = task.prompt;
        QString result = co_await AgentRuntime::orchestrate(orchestrator, agents, instructions, question, codex, model,
                                                            progress, onResult, token);
        co_return result;
    }
    const QString instructions =
        base + QLatin1Char('\n') + context + QLatin1Char('\n') + (agent ? agent->instructions : QString());
    const QString engine = task.engine;
    const QString model = task.model;
    const QString question = task.prompt;
    // Each run is asked afresh: with no history, an answer does not build on those of earlier
    // runs.
    const QList<ChatMessage> history;
    const std::optional<QByteArray> image;
    const std::optional<QString> schema;
    QString result =
        co_await AgentRuntime::answer(engine, model, instructions, history, question, image, codex, schema, token);
    co_return result;
}

void notifyRun(const ScheduledResult &result, const ScheduledTask &task)
{
    const Preferences &preferences = Preferences::standard();
    // On unless the preference says otherwise.
    if (!preferences.boolValue(QStringLiteral("notifications"), true))
        return;
    DesktopNotifications::Notification notification;
    notification.identifier = RecordJson::uuidText(result.id);
    notification.title = result.waitingApproval ? L("Validation nécessaire")
                         : result.error         ? L("Demande non terminée")
                                                : L("Réponse prête");
    // The answer itself never appears in a notification.
    notification.body = preferences.boolValue(QStringLiteral("privacyLockEnabled"))
                            ? L("Ouvrez Tavrel pour consulter la réponse.")
                            : task.name;
    notification.userInfo.insert(QStringLiteral("conversationID"), notification.identifier);
    DesktopNotifications::shared().post(notification);
}

// Builds the part common to finished and interrupted runs. It must carry the claim's run id, since
// `run` uses `result.id` to record the end of that same run. `completedAt` is provisional for a
// normal run, which sets it again at the end; for an interrupted one it is the moment the
// interruption was noticed.
ScheduledResult resultFor(const ScheduledTask &task)
{
    ScheduledResult result;
    result.id = task.runID.value_or(QUuid::createUuid());
    result.taskID = task.id;
    result.name = task.name;
    result.prompt = task.prompt;
    result.engine = task.engine;
    result.agentID = task.agentID;
    result.completedAt = RecordDate::now();
    return result;
}

// A run whose process ended before it did: its result says so, so that the
// user sees what happened to it. A process that wrote the run's result and
// ended before it could record the run's end leaves that result in place.
void reportInterrupted(const ScheduledTask &task, const QString &root, bool notify)
{
    ScheduledResult result = resultFor(task);
    result.error = L("L’exécution de cette tâche a été interrompue : le processus qui la menait s’est arrêté.");
    result.text = *result.error;
    result.recovered = true;
    try {
        // False means nothing was stored, so there is nothing to notify. A failure is dropped as
        // well, so that the pass goes on to its claimed tasks.
        if (!ScheduleRepository::saveRecovery(result, root))
            return;
    } catch (const std::exception &) {
        return;
    }
    if (notify)
        notifyRun(result, task);
}

// The parameters are taken by value so that they live in the coroutine's own frame across every
// suspension.
QCoro::Task<void> run(ScheduledTask task, QString root, bool notify, Cancellation::Token token)
{
    // A new owner name for each run, so that its release names its own request and not that of
    // another run.
    const QString owner = QStringLiteral("schedule-") + RecordJson::uuidText(QUuid::createUuid());
    TavrelWakeLock::shared().setActive(true, owner);
    // Releases the wake lock on every way out: normal end, early return or cancellation.
    struct Release {
        QString owner;
        ~Release() { TavrelWakeLock::shared().setActive(false, owner); }
    } release{owner};

    ScheduledResult result = resultFor(task);
    result.waitingApproval = task.actions;

    // A task that acts on the computer is not answered here: its result only says that it waits,
    // and its state becomes "approval".
    if (task.actions) {
        result.text = L("Cette tâche attend votre validation pour agir sur l’ordinateur.");
    } else {
        try {
            result.text = co_await answer(task, root, token);
        } catch (const CancellationError &) {
            // A cut run keeps "running" until a later start recovers it.
            throw;
        } catch (...) {
            // Any other failure is kept as the run's result, in both `error` and `text`, so the
            // run still ends and is recorded as "failed".
            const QString description = ComputerAgentLoop::describe(std::current_exception());
            result.error = description;
            result.text = description;
        }
    }
    // Cancellation may arrive after the answer did. Stopping here writes no result and leaves the
    // state "running".
    token.throwIfCancelled();
    result.completedAt = RecordDate::now();
    const QString state = result.waitingApproval ? QStringLiteral("approval")
                          : result.error         ? QStringLiteral("failed")
                                                 : QStringLiteral("finished");
    try {
        // The result goes first. Should saving throw, the end is not recorded, so the task never
        // reads "finished" without a stored result.
        ScheduleRepository::saveResult(result, root);
        // Named: this compiler mishandles temporaries inside a co_await.
        const std::function<bool()> recordEnd = [root, taskID = task.id, runID = result.id, state] {
            ScheduleRepository::recordRunEnd(root, taskID, runID, state);
            return true;
        };
        co_await onTaskFile<bool>(recordEnd, token);
    } catch (const std::exception &) {
        co_return;
    }
    if (notify)
        notifyRun(result, task);
}

} // namespace

namespace SchedulerWorker {

QCoro::Task<void> once(QString root, bool notify, Cancellation::Token token)
{
    // Another process may have stored or removed a key since the last pass.
    Keychain::shared()->invalidate();
    QList<ScheduledTask> claimed;
    QList<ScheduledTask> orphaned;
    try {
        using Claim = std::pair<QList<ScheduledTask>, QList<ScheduledTask>>;
        // The pair is built anew in each call, so a try that found the file busy leaves nothing
        // behind for the next one.
        const std::function<Claim()> claimDue = [root] {
            Claim claim;
            claim.first = ScheduleRepository::claimDue(root, RecordDate::now(), &claim.second);
            return claim;
        };
        const Claim claim = co_await onTaskFile<Claim>(claimDue, token);
        claimed = claim.first;
        orphaned = claim.second;
    } catch (const std::exception &) {
        co_return;
    }
    // Reported before the claimed tasks run, because those may take long.
    for (const ScheduledTask &task : std::as_const(orphaned))
        reportInterrupted(task, root, notify);
    for (const ScheduledTask &task : claimed) {
        // One task's failure does not keep the next from running. Cancellation does end the pass,
        // and the tasks claimed after this one are not started.
        try {
            co_await run(task, root, notify, token);
        } catch (const CancellationError &) {
            co_return;
        } catch (...) {
        }
    }
}

void recordResumedRunEnd(QString root, QUuid taskID, QUuid runID, QString state)
{
    // One try here, without waiting: the file is free nearly always.
    try {
        // A wait of 0 ms makes a held lock show up as Busy at once. Only Busy goes on to the retry
        // below; other standard exceptions end the attempt silently.
        ScheduleRepository::recordRunEnd(root, taskID, runID, state, 0ms);
        return;
    } catch (const ScheduleRepository::Busy &) {
    } catch (const std::exception &) {
        return;
    }
    // Captures copies, since this function returns before the detached work is done.
    const std::function<bool()> recordEnd = [root, taskID, runID, state] {
        ScheduleRepository::recordRunEnd(root, taskID, runID, state);
        return true;
    };
    // The empty token means no caller can cancel the retries; they stop at success, at another
    // error or at the helper's deadline.
    Async::detach(onTaskFile<bool>(recordEnd, {}));
}

QCoro::Task<void> runForever(Cancellation::Token token)
{
    // Done once, before the first pass. If it fails the loop starts all the same.
    try {
        const std::function<bool()> recover = [] {
            ScheduleRepository::update(ScheduleRepository::root(), [](QList<ScheduledTask> &tasks) {
                ScheduleRepository::interruptStale(tasks, RecordDate::now());
            });
            return true;
        };
        co_await onTaskFile<bool>(recover, token);
    } catch (const std::exception &) {
    }
    while (!token.isCancelled()) {
        co_await once(ScheduleRepository::root(), true, token);
        // A cancelled wait throws; swallowing it lets the loop condition end the function
        // normally.
        try {
            co_await Async::delay(passInterval, token);
        } catch (const CancellationError &) {
        }
    }
}

} // namespace SchedulerWorker
