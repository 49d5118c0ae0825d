/*
 * Runs one bridge request on a pool thread and brings its result back to the awaiting coroutine.
 * run(), list() and readExport() each build a JSON request and pass it to runObject(), whose
 * worker calls BridgeOperations and returns an Outcome. The job and its worker meet in Shared,
 * which holds the options, the cancellation and the sign-in handler. After the await, an "ask"
 * also reports its usage to the recorder. The recorder and the test executable belong to the whole
 * process, each behind its own mutex.
 */
#include "Tavrel/codex/BridgeJob.h"

#include "Tavrel/codex/BridgeJobs.h"

#include "Tavrel/codex/BridgeOperations.h"
#include "Tavrel/platform/BridgeError.h"
#include "Tavrel/platform/Localization.h"
#include "Tavrel/platform/DataPaths.h"
#include "Tavrel/platform/OffThread.h"

#include <QCoreApplication>
#include <QFileInfo>
#include <QJsonDocument>
#include <QMutex>
#include <QThreadPool>

#include <chrono>

namespace {

// Jobs block their thread for as long as a child runs (minutes for an
// answer), so they get a pool of their own rather than the shared one.
QThreadPool &jobThreads()
{
    // Allocated once and never deleted: the destructor of a QThreadPool waits for its running
    // work, which would hold up the exit. Waiting is left to waitForAll() and its deadline.
    static QThreadPool *pool = [] {
        auto *created = new QThreadPool();
        // A 65th job at the same time is queued until a thread is free. Idle threads end after 30
        // seconds.
        created->setMaxThreadCount(64);
        created->setExpiryTimeout(30'000);
        return created;
    }();
    return *pool;
}

QMutex recorderMutex;
BridgeJob::UsageRecorder &recorder()
{
    static BridgeJob::UsageRecorder instance;
    return instance;
}

// What the worker hands back: archive for an export, otherwise reply, with usage added only for an
// "ask".
struct Outcome {
    QByteArray reply;
    std::optional<ExportArchive> archive;
    std::optional<CodexUsageEvent> usage;
};

// Reads a count only when it is a whole number; a missing key, a text or 12.5 gives nullopt, so
// unknown stays distinct from 0. The bound lies just under 2^53, up to which a double holds every
// integer exactly.
std::optional<qint64> integer(const QJsonObject &object, const char *key)
{
    const QJsonValue value = object.value(QLatin1String(key));
    if (!value.isDouble())
        return std::nullopt;
    const double number = value.toDouble();
    if (number != std::floor(number) || std::abs(number) > 9.0e15)
        return std::nullopt;
    return qint64(number);
}

CodexUsageEvent usageEvent(const QJsonObject &reply, double seconds)
{
    CodexUsageEvent event;
    const QJsonValue model = reply.value(QStringLiteral("model"));
    event.model = model.isString() ? model.toString() : QStringLiteral("Codex");
    // A missing "usage" becomes an empty object, which leaves the three counts unset.
    const QJsonObject usage = reply.value(QStringLiteral("usage")).toObject();
    event.inputTokens = integer(usage, "input_tokens");
    event.outputTokens = integer(usage, "output_tokens");
    event.cachedTokens = integer(usage, "cached_input_tokens");
    event.seconds = seconds;
    return event;
}

} // namespace

struct BridgeJob::Shared {
    BridgeOptions options;
    Cancellation cancellation;
    std::function<void(const QString &)> signInAddress; // main thread only
};

BridgeJob::BridgeJob() : BridgeJob(BridgeOptions()) {}

BridgeJob::BridgeJob(BridgeOptions options) : m_shared(std::make_shared<Shared>())
{
    m_shared->options = std::move(options);
}

BridgeJob::~BridgeJob() = default;

void BridgeJob::onSignInAddress(std::function<void(const QString &)> handler)
{
    m_shared->signInAddress = std::move(handler);
}

void BridgeJob::cancel()
{
    m_shared->cancellation.cancel();
}

bool BridgeJob::isCancelled() const
{
    return m_shared->cancellation.isCancelled();
}

// Returns false when jobs are still running at the deadline; it cancels none of them.
bool BridgeJobs::waitForAll(std::chrono::milliseconds deadline)
{
    return jobThreads().waitForDone(int(deadline.count()));
}

void BridgeJob::setUsageRecorder(UsageRecorder newRecorder)
{
    QMutexLocker lock(&recorderMutex);
    recorder() = std::move(newRecorder);
}

namespace {

QMutex executableMutex;

std::optional<QString> &executableForTesting()
{
    static std::optional<QString> path;
    return path;
}

} // namespace

void BridgeJobs::setExecutableForTesting(std::optional<QString> path)
{
    QMutexLocker lock(&executableMutex);
    executableForTesting() = std::move(path);
}

QString BridgeJob::executable()
{
    QStringList candidates;
    std::optional<QString> overridden;
    {
        QMutexLocker lock(&executableMutex);
        overridden = executableForTesting();
    }
    // The override replaces the whole list, so a test path that is not executable throws instead
    // of falling back to an installed Codex.
    if (overridden) {
        candidates << *overridden;
    } else {
        // applicationDirPath() needs an application object, so without one this candidate is
        // skipped.
        if (QCoreApplication::instance())
            candidates << QCoreApplication::applicationDirPath() + QStringLiteral("/helpers/codex");
        candidates << DataPaths::home() + QStringLiteral("/.local/bin/codex") << QStringLiteral("/usr/local/bin/codex")
                   << QStringLiteral("/usr/bin/codex");
    }
    for (const QString &candidate : candidates) {
        const QFileInfo info(candidate);
        if (info.isFile() && info.isExecutable())
            return info.absoluteFilePath();
    }
    throw BridgeError(L("Installez Codex sur cet ordinateur, puis réessayez."));
}

namespace {

QJsonObject requestObject(const QMap<QString, QString> &request)
{
    QJsonObject object;
    for (auto it = request.cbegin(); it != request.cend(); ++it)
        object.insert(it.key(), it.value());
    return object;
}

} // namespace

QCoro::Task<QByteArray> BridgeJob::run(QMap<QString, QString> request)
{
    QJsonObject object = requestObject(request);
    Reply reply = co_await runObject(std::move(object), false);
    co_return std::move(reply.bytes);
}

QCoro::Task<ExportArchive> BridgeJob::readExport(QString path)
{
    QJsonObject object{{QStringLiteral("op"), QStringLiteral("export")}, {QStringLiteral("path"), path}};
    Reply reply = co_await runObject(std::move(object), true);
    // With archive set to true, runObject() either fills the archive or throws, so it can be
    // dereferenced unchecked.
    co_return std::move(*reply.archive);
}

QCoro::Task<QByteArray> BridgeJob::list(std::optional<QString> cursor, bool archived)
{
    // "archived" must travel as a JSON Boolean, which run() cannot send because its map holds only
    // texts.
    QJsonObject object{{QStringLiteral("op"), QStringLiteral("list")}, {QStringLiteral("archived"), archived}};
    if (cursor)
        object.insert(QStringLiteral("cursor"), *cursor);
    Reply reply = co_await runObject(std::move(object), false);
    co_return std::move(reply.bytes);
}

QCoro::Task<BridgeJob::Reply> BridgeJob::runObject(QJsonObject request, bool archive)
{
    // The worker holds the shared state, so dropping the job while it runs
    // is safe; the work still ends on its own deadline.
    std::shared_ptr<Shared> shared = m_shared;
    // Named: g++ 12 destroys temporaries of a co_await expression twice.
    QCoro::Task<Outcome> running = OffThread::run(
        [shared, request, archive]() -> Outcome {
            Outcome outcome;
            // Taken on the worker, so time spent queued for a thread does not count as answer
            // time.
            const auto started = std::chrono::steady_clock::now();
            BridgeOperations::Context context{shared->options, &shared->cancellation, {}};
            if (shared->signInAddress) {
                context.signInAddress = [shared](const QString &address) {
                    // The address is found on the worker but the handler belongs to the main
                    // thread, hence the queued call.
                    QMetaObject::invokeMethod(
                        QCoreApplication::instance(),
                        [shared, address] {
                            // Checked on arrival, as the job may be cancelled between the posting
                            // and this call.
                            if (!shared->cancellation.isCancelled() && shared->signInAddress)
                                shared->signInAddress(address);
                        },
                        Qt::QueuedConnection);
                };
            }
            // An export leaves here, before any JSON is encoded or usage measured.
            if (archive) {
                outcome.archive = BridgeOperations::exportArchive(request, context);
                return outcome;
            }
            const QJsonObject reply = BridgeOperations::perform(request, context);
            outcome.reply = QJsonDocument(reply).toJson(QJsonDocument::Compact);
            // A failed operation has already thrown from perform(), so only successful asks are
            // counted.
            if (request.value(QStringLiteral("op")) == QJsonValue(QStringLiteral("ask"))) {
                const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - started;
                outcome.usage = usageEvent(reply, elapsed.count());
            }
            return outcome;
        },
        &jobThreads());
    Outcome outcome = co_await std::move(running);
    if (outcome.usage) {
        // The recorder is copied under the lock and called outside it: QMutex is not recursive, so
        // a recorder that called setUsageRecorder() would otherwise deadlock.
        UsageRecorder current;
        {
            QMutexLocker lock(&recorderMutex);
            current = recorder();
        }
        if (current)
            current(*outcome.usage);
    }
    co_return Reply{std::move(outcome.reply), std::move(outcome.archive)};
}
