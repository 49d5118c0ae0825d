/*
 * Loads the account's model list in the background and answers from the copy it keeps. The
 * function refresh starts a StoreTask that runs load; load asks the bridge, filters the reply and
 * hands an Outcome to finish, which publishes it. The generation number ties these steps together:
 * a load overtaken by clear is ignored at its end. Both option and resolved read the kept list and
 * never start a load.
 */
#include "Tavrel/routing/CodexModelCatalog.h"

#include "Tavrel/codex/BridgeJob.h"
#include "Tavrel/codex/CodexModelList.h"
#include "Tavrel/codex/ZefraCodexSession.h"
#include "Tavrel/platform/Localization.h"
#include "Tavrel/library/StoreTask.h"
#include "Tavrel/routing/CatalogWait.h"
#include "Tavrel/routing/ModelIdentifier.h"

#include <QPointer>
#include <QTimer>

#include <atomic>
#include <utility>

namespace {
std::atomic<qint64> deadlineMs{60'000};
} // namespace

// No models and no failure means the load was cancelled; finish then leaves the list as it was.
struct CodexModelCatalog::Outcome {
    std::optional<QList<CodexModelOption>> models;
    bool failed = false;
};

// Never deleted, so its destructor does not run when the application shuts down.
CodexModelCatalog &CodexModelCatalog::shared()
{
    static CodexModelCatalog *catalog = new CodexModelCatalog;
    return *catalog;
}

CodexModelCatalog::CodexModelCatalog(QObject *parent) : QObject(parent) {}

CodexModelCatalog::~CodexModelCatalog()
{
    if (m_task)
        m_task->cancel();
}

std::chrono::milliseconds CodexModelCatalog::loadDeadline()
{
    return std::chrono::milliseconds(deadlineMs.load());
}

void CodexModelCatalog::setLoadDeadline(std::chrono::milliseconds deadline)
{
    deadlineMs = deadline.count();
}

void CodexModelCatalog::refresh()
{
    if (!ZefraCodexSession::hasCredentials() || m_loading)
        return;
    m_loading = true;
    m_failed = false;
    const quint64 generation = ++m_generation;
    Q_EMIT changed();
    QPointer<CodexModelCatalog> self(this);
    // The static load takes its arguments by value, so they live in the coroutine and not in this
    // lambda; the QPointer lets it outlast the catalogue.
    m_task = StoreTask::start([self, generation](Cancellation::Token token) { return load(self, generation, token); });
}

QCoro::Task<void> CodexModelCatalog::load(QPointer<CodexModelCatalog> catalog, quint64 generation,
                                          Cancellation::Token token)
{
    auto job = std::make_shared<BridgeJob>();
    const Cancellation::Registration stopping = token.onCancel([job] { job->cancel(); });
    bool timedOut = false;
    QTimer deadline;
    deadline.setSingleShot(true);
    // The flag tells a job stopped by the deadline apart from one stopped through the token, as
    // both end by cancelling it.
    QObject::connect(&deadline, &QTimer::timeout, [job, &timedOut] {
        timedOut = true;
        job->cancel();
    });
    deadline.start(loadDeadline());

    Outcome outcome;
    try {
        QMap<QString, QString> request;
        request.insert(QStringLiteral("op"), QStringLiteral("models"));
        const QByteArray reply = co_await job->run(std::move(request));
        // A reply that arrives after the cancellation is thrown away here.
        token.throwIfCancelled();
        const CodexModelList list = CodexModelList::fromReply(reply);
        QList<CodexModelOption> visible;
        for (const CodexModelOption &option : list.data) {
            // A model that could not go onto the command line cannot be run.
            if (!option.hidden && ModelIdentifier::isSafe(option.model))
                visible.append(option);
        }
        outcome.models = std::move(visible);
    } catch (const CancellationError &) {
        // Cancelled by clear(): nothing to say. Stopped by the deadline: a failure.
        outcome.failed = timedOut && !token.isCancelled();
    } catch (...) {
        outcome.failed = true;
    }
    deadline.stop();
    if (catalog)
        catalog->finish(generation, outcome);
}

std::optional<QString> CodexModelCatalog::error() const
{
    if (!m_failed)
        return std::nullopt;
    return L("Modèles indisponibles");
}

void CodexModelCatalog::finish(quint64 generation, const Outcome &outcome)
{
    // After refresh, clear and refresh again, the first load carries 1 while the catalogue is at
    // 3, so its late end cannot switch off the loading state of the newer load.
    if (generation != m_generation)
        return;
    // A successful reply without visible models replaces the list with an empty one; a failed load
    // brings none and keeps the old.
    if (outcome.models)
        m_models = *outcome.models;
    if (outcome.failed)
        m_failed = true;
    m_loading = false;
    Q_EMIT changed();
}

QCoro::Task<void> CodexModelCatalog::ensureLoaded(Cancellation::Token token)
{
    if (m_models.isEmpty())
        refresh();
    // The copy keeps the task alive if clear resets m_task during the wait.
    const std::shared_ptr<StoreTask> task = m_task;
    co_await CatalogWait::until(task, token);
}

void CodexModelCatalog::clear()
{
    // Raised before the cancellation, so an end that follows at once is already out of date. Since
    // finish then skips its work, m_loading has to be reset below.
    ++m_generation;
    if (const std::shared_ptr<StoreTask> task = std::exchange(m_task, nullptr))
        task->cancel();
    m_models.clear();
    m_failed = false;
    m_loading = false;
    Q_EMIT changed();
}

std::optional<CodexModelOption> CodexModelCatalog::option(const CodexRunSettings &settings) const
{
    if (settings.model) {
        for (const CodexModelOption &option : m_models) {
            if (option.model == *settings.model)
                return option;
        }
    }
    for (const CodexModelOption &option : m_models) {
        if (option.isDefault)
            return option;
    }
    if (m_models.isEmpty())
        return std::nullopt;
    return m_models.first();
}

CodexRunSettings CodexModelCatalog::resolved(const CodexRunSettings &settings) const
{
    // Cleaned first, so an unusable stored value is neither looked up nor returned when the
    // catalogue is empty.
    const CodexRunSettings safe = ModelIdentifier::safeSettings(settings);
    if (const std::optional<CodexModelOption> chosen = option(safe))
        return chosen->settings(safe);
    return safe;
}

QString CodexModelCatalog::effortName(const QString &effort)
{
    if (effort == QLatin1String("none"))
        return L("Sans raisonnement");
    if (effort == QLatin1String("minimal"))
        return L("Minimal");
    if (effort == QLatin1String("low"))
        return L("Léger");
    if (effort == QLatin1String("medium"))
        return L("Moyen");
    if (effort == QLatin1String("high"))
        return L("Élevé");
    if (effort == QLatin1String("xhigh"))
        return L("Très élevé");
    if (effort == QLatin1String("max"))
        return L("Maximum");
    if (effort == QLatin1String("ultra"))
        return QStringLiteral("Ultra");
    // An effort without a known name is shown as its identifier.
    return effort;
}

QString CodexModelCatalog::tierName(const QString &tier)
{
    if (tier == QLatin1String("priority") || tier == QLatin1String("fast"))
        return L("Rapide");
    if (tier == QLatin1String("ultrafast"))
        return L("Ultra rapide");
    return tier;
}
