/*
 * Reads the lists of chat models that hosted engines offer and keeps them in memory by engine
 * identifier. ensure() either joins the running load or starts one, and load() runs fetch() under
 * an overall deadline and passes the result to finish(), which updates the maps and emits
 * changed(). fetch() asks for one page after another, using decode() to filter each reply and find
 * the next cursor, and ordered() to merge the pages. Job, list, message and loading mark share one
 * key, and an epoch per engine lets clear() make a running load's result void.
 */
#include "Tavrel/routing/ProviderModelCatalog.h"

#include "Tavrel/engines/ProviderKeys.h"
#include "Tavrel/engines/CloudClient.h"
#include "Tavrel/engines/GoogleSignIn.h"
#include "Tavrel/engines/ProviderEndpoint.h"
#include "Tavrel/platform/ProviderHttp.h"
#include "Tavrel/engines/ProviderVault.h"
#include "Tavrel/platform/BridgeError.h"
#include "Tavrel/platform/Localization.h"
#include "Tavrel/library/StoreTask.h"
#include "Tavrel/routing/AutomaticModelRouter.h"
#include "Tavrel/routing/CatalogWait.h"
#include "Tavrel/routing/ModelIdentifier.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QNetworkRequest>
#include <QTimer>
#include <QUrl>

#include <algorithm>
#include <atomic>

namespace {

// Both limits are in milliseconds. limits() is read again for each load and each page, so a change
// also reaches the next page of a running load.
std::atomic<qint64> requestLimitMs{25'000};
std::atomic<qint64> loadLimitMs{60'000};

struct Endpoint {
    QString path;
    // Appended to the URL as it stands, so it must be encoded here.
    QByteArray fixedQuery; // percent-encoded "key=value", empty when none
    QByteArray cursorKey;  // empty: single page
};

// An engine without a model list to ask gives nullopt, which fetch() turns into an empty list.
std::optional<Endpoint> endpointOf(AIEngine engine)
{
    switch (engine) {
    case AIEngine::gpt:
        return Endpoint{QStringLiteral("/v1/models"), {}, {}};
    case AIEngine::claude:
        return Endpoint{QStringLiteral("/v1/models"), "limit=100", "after_id"};
    case AIEngine::gemini:
        return Endpoint{QStringLiteral("/v1beta/models"), "pageSize=100", "pageToken"};
    case AIEngine::deepseek:
        return Endpoint{QStringLiteral("/models"), {}, {}};
    case AIEngine::localModel:
    case AIEngine::codex:
        return std::nullopt;
    }
    return std::nullopt;
}

// Declared noreturn so that callers may use a value straight after the check that led here. During
// a load the exception ends in load() as a failed outcome.
[[noreturn]] void unreadable(AIEngine provider)
{
    throw BridgeError(L("La réponse de %@ est illisible.", provider.name()));
}

// The query is written from scratch for every page; the cursor is encoded
// as a whole so that "&", "=", "+" or "#" in it cannot add items.
QUrl pageUrl(AIEngine engine, const Endpoint &endpoint, const std::optional<QString> &cursor)
{
    QUrl url = ProviderEndpoint::url(engine, endpoint.path);
    QByteArray query = endpoint.fixedQuery;
    // For Claude with the cursor "a&b" the query becomes "limit=100&after_id=a%26b"; on the first
    // page there is no cursor and only "limit=100" is sent.
    if (cursor && !endpoint.cursorKey.isEmpty()) {
        if (!query.isEmpty())
            query += '&';
        query += endpoint.cursorKey + '=' + QUrl::toPercentEncoding(*cursor);
    }
    // A null string removes the query altogether, so the URL does not end in a bare "?".
    if (query.isEmpty())
        url.setQuery(QString());
    else
        url.setQuery(QString::fromLatin1(query), QUrl::StrictMode);
    return url;
}

// A Google authorization takes precedence; fetch() leaves `key` empty in that case.
void authenticate(QNetworkRequest &request, AIEngine engine, const std::optional<GoogleAuthorization> &google,
                  const QString &key)
{
    if (google) {
        GoogleSignIn::apply(*google, request);
        return;
    }
    CloudClient::authenticate(request, engine, key);
}

} // namespace

// One of three results: a list, a failure, or neither when clear() cancelled the load.
struct ProviderModelCatalog::Outcome {
    std::optional<QStringList> models;
    bool failed = false;
};

ProviderModelCatalog &ProviderModelCatalog::shared()
{
    // Never deleted, so it is not torn down among the static objects at exit.
    static ProviderModelCatalog *catalog = new ProviderModelCatalog;
    return *catalog;
}

ProviderModelCatalog::ProviderModelCatalog(QObject *parent) : QObject(parent) {}

ProviderModelCatalog::~ProviderModelCatalog()
{
    for (const std::shared_ptr<StoreTask> &job : std::as_const(m_jobs))
        job->cancel();
}

ProviderModelCatalog::Limits ProviderModelCatalog::limits()
{
    return Limits{std::chrono::milliseconds(requestLimitMs.load()), std::chrono::milliseconds(loadLimitMs.load())};
}

void ProviderModelCatalog::setLimits(Limits limits)
{
    requestLimitMs = limits.request.count();
    loadLimitMs = limits.load.count();
}

QCoro::Task<void> ProviderModelCatalog::ensure(AIEngine engine, bool force, Cancellation::Token token)
{
    const QString key = engine.rawValue();
    std::shared_ptr<StoreTask> job = m_jobs.value(key);
    if (!job) {
        // An empty list also counts as loaded. A first load that failed left no entry, so the next
        // call tries again.
        if (!force && m_models.contains(key))
            co_return;
        if (!ProviderVault::hasCredential(engine))
            co_return;
        // Taken before the load starts, so that a later clear() makes the two numbers differ.
        const quint64 epoch = m_epochs.value(key);
        // Marked before the start because the load may run to its end inside StoreTask::start().
        // finish() would then remove the mark first, and setting it afterwards would leave the
        // engine loading for good.
        m_loading.insert(key);
        Q_EMIT changed();
        QPointer<ProviderModelCatalog> self(this);
        job = StoreTask::start(
            [self, engine, epoch](Cancellation::Token loadToken) { return load(self, engine, epoch, loadToken); });
        // A load that ended before its first wait has already tidied up.
        if (!job->isFinished())
            m_jobs.insert(key, job);
    }
    // `token` ends only this caller's wait; the load has its own token, which clear() cancels
    // through the job.
    co_await CatalogWait::until(job, token);
}

QCoro::Task<void> ProviderModelCatalog::load(QPointer<ProviderModelCatalog> catalog, AIEngine engine, quint64 epoch,
                                             Cancellation::Token token)
{
    // Two ways to stop: `token` is the job's own, while `deadline` also ends the fetch when the
    // timer fires. Keeping them apart lets the handler below tell a timeout from a clear().
    Cancellation deadline(token);
    bool timedOut = false;
    QTimer timer;
    timer.setSingleShot(true);
    // The lambda refers to locals of this coroutine. The timer is declared after them and so
    // destroyed before them.
    QObject::connect(&timer, &QTimer::timeout, [&deadline, &timedOut] {
        timedOut = true;
        deadline.cancel();
    });
    // Covers all pages together: with the defaults, three pages of 24 seconds each pass the page
    // limit of 25 but not the 60 allowed here.
    timer.start(limits().load);

    Outcome outcome;
    try {
        const Cancellation::Token fetchToken = deadline.token();
        QStringList models = co_await fetch(engine, fetchToken);
        token.throwIfCancelled();
        outcome.models = std::move(models);
    } catch (const CancellationError &) {
        // Cancelled by clear(): nothing to say. Stopped by the deadline: a failure.
        outcome.failed = timedOut && !token.isCancelled();
    } catch (...) {
        // Nothing is rethrown, so a failure reaches the callers of ensure() only through errors().
        outcome.failed = true;
    }
    timer.stop();
    if (catalog)
        catalog->finish(engine.rawValue(), epoch, outcome);
}

void ProviderModelCatalog::finish(const QString &engine, quint64 epoch, const Outcome &outcome)
{
    // A load started at epoch 0 finds 1 here after a clear(). It must leave before touching m_jobs
    // and m_loading, which may already belong to a newer load.
    if (m_epochs.value(engine) != epoch)
        return;
    if (outcome.models) {
        m_models.insert(engine, *outcome.models);
        if (outcome.models->isEmpty())
            m_errors.insert(engine, L("Aucun modèle compatible disponible."));
        else
            m_errors.remove(engine);
    } else if (outcome.failed) {
        // m_models is left alone, so a forced reload that fails keeps the list from before.
        m_errors.insert(engine, L("Modèles indisponibles"));
    }
    m_jobs.remove(engine);
    m_loading.remove(engine);
    Q_EMIT changed();
}

void ProviderModelCatalog::clear(AIEngine engine)
{
    const QString key = engine.rawValue();
    // Raised before the cancel, so that a load resumed by it already counts as outdated. Taking
    // the job out of m_jobs lets the next ensure() start afresh instead of joining the cancelled
    // one.
    m_epochs.insert(key, m_epochs.value(key) + 1);
    if (const std::shared_ptr<StoreTask> job = m_jobs.take(key))
        job->cancel();
    m_models.remove(key);
    m_errors.remove(key);
    m_loading.remove(key);
    Q_EMIT changed();
}

QCoro::Task<QStringList> ProviderModelCatalog::fetch(AIEngine engine, Cancellation::Token token)
{
    std::optional<GoogleAuthorization> google;
    // Gemini accepts two credentials: a stored Google sign-in is used first, and the API key is
    // read only without one.
    if (engine == AIEngine::gemini) {
        GoogleSignIn &signIn = GoogleSignIn::current();
        bool signedIn = false;
        if (signIn.configured())
            signedIn = co_await signIn.storedCredential(token);
        if (signedIn) {
            GoogleAuthorization authorization = co_await signIn.credential(token);
            google = std::move(authorization);
        }
    }
    QString key;
    if (!google) {
        const std::optional<QString> stored = co_await ProviderKeys::read(engine, token);
        if (!stored)
            throw BridgeError(L("Connectez %@ dans Connexions.", engine.name()));
        key = *stored;
    }
    const std::optional<Endpoint> endpoint = endpointOf(engine);
    if (!endpoint)
        co_return QStringList();

    QStringList ids;
    std::optional<QString> cursor;
    QSet<QString> seen;
    // At 100 entries a page, twelve pages hold up to 1,200 models.
    for (int page = 0; page < maximumPages; ++page) {
        token.throwIfCancelled();
        QNetworkRequest request(pageUrl(engine, *endpoint, cursor));
        authenticate(request, engine, google, key);
        const QByteArray verb("GET");
        const QByteArray noBody;
        // The option is the largest size accepted, hence the minus one: 9,999,999 bytes pass,
        // 10,000,000 do not.
        ProviderHttp::Options options{limits().request, token, engine.name(), maximumBytes - 1};
        // A page that trickles in gets no more time in all than a silent one.
        options.deadline = limits().request;
        const ProviderReply reply = co_await ProviderHttp::send(request, verb, noBody, options);
        CloudClient::validate(reply, engine);
        const Page read = decode(reply.body, engine);
        ids += read.models;
        if (!read.next)
            co_return ordered(ids);
        // A cursor seen before would lead round the same pages again, so the whole load fails
        // instead.
        if (seen.contains(*read.next))
            unreadable(engine);
        seen.insert(*read.next);
        cursor = read.next;
    }
    // Still a new cursor after the last page allowed: nothing partial is kept.
    unreadable(engine);
}

ProviderModelCatalog::Page ProviderModelCatalog::decode(const QByteArray &data, AIEngine provider)
{
    QJsonParseError error;
    const QJsonDocument document = QJsonDocument::fromJson(data, &error);
    if (error.error != QJsonParseError::NoError || !document.isObject())
        unreadable(provider);
    const QJsonObject root = document.object();
    const bool gemini = provider == AIEngine::gemini;
    const QJsonValue list = root.value(gemini ? QStringLiteral("models") : QStringLiteral("data"));
    if (!list.isArray())
        unreadable(provider);
    const QJsonArray elements = list.toArray();
    // The shape is checked for the whole page first: one element that is not an object refuses all
    // of it. The second pass is lenient and merely skips entries it cannot use.
    for (const QJsonValue &element : elements) {
        if (!element.isObject())
            unreadable(provider);
    }

    Page page;
    const QString idKey = gemini ? QStringLiteral("name") : QStringLiteral("id");
    for (const QJsonValue &element : elements) {
        const QJsonObject object = element.toObject();
        if (gemini) {
            const QJsonValue methods = object.value(QStringLiteral("supportedGenerationMethods"));
            if (methods.isArray()) {
                const QJsonArray names = methods.toArray();
                // Only a well-formed list without "generateContent" drops the model; a missing or
                // malformed one keeps it. An empty array counts as well-formed, so it drops the
                // model.
                const bool allTexts =
                    std::all_of(names.begin(), names.end(), [](const QJsonValue &name) { return name.isString(); });
                if (allTexts && !names.contains(QJsonValue(QStringLiteral("generateContent"))))
                    continue;
            }
        }
        const QJsonValue idValue = object.value(idKey);
        if (!idValue.isString())
            continue;
        QString id = idValue.toString();
        // "models/" is 7 characters long: "models/abc" becomes "abc".
        if (id.startsWith(QLatin1String("models/")))
            id.remove(0, 7);
        // Identifiers go into request paths later: only plain ones are kept.
        if (!AutomaticModelRouter::supported(id, provider) || !ModelIdentifier::isSafe(id))
            continue;
        page.models.append(id);
    }

    QJsonValue cursor;
    if (gemini) {
        cursor = root.value(QStringLiteral("nextPageToken"));
    } else if (provider == AIEngine::claude && root.value(QStringLiteral("has_more")) == QJsonValue(true)) {
        cursor = root.value(QStringLiteral("last_id"));
        if (!cursor.isString())
            unreadable(provider);
    }
    if (cursor.isString() && !cursor.toString().isEmpty())
        page.next = cursor.toString();
    return page;
}

QStringList ProviderModelCatalog::ordered(const QStringList &models)
{
    QStringList result;
    QSet<QString> seen;
    for (const QString &model : models) {
        if (!seen.contains(model)) {
            seen.insert(model);
            result.append(model);
        }
    }
    // The comparison is reversed to put higher versions first: "model-10" comes before "model-9".
    std::sort(result.begin(), result.end(),
              [](const QString &a, const QString &b) { return ModelIdentifier::compareTotal(a, b) > 0; });
    return result;
}
