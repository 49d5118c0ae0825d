/*
 * Keeps usage reports per engine and decides when a new one has to be fetched. refresh() asks
 * decide(), waits for the credential, asks decide() again, marks the engine as loading, fetches,
 * publishes the result and then starts a queued follow-up. The maps are shared by all running
 * refreshes, and each co_await lets another call change them, which is why the state is checked
 * again after waiting. forget() does not stop a running fetch; it raises a generation number that
 * the fetch compares before it publishes.
 */
#include "Tavrel/providers/ExternalUsageStore.h"

#include "Tavrel/engines/GoogleSignIn.h"
#include "Tavrel/platform/BridgeError.h"
#include "Tavrel/library/RecordDate.h"
#include "Tavrel/platform/Async.h"
#include "Tavrel/providers/ExternalUsageAPI.h"
#include "Tavrel/providers/UsageAccessVault.h"

ExternalUsageStore &ExternalUsageStore::shared()
{
    static ExternalUsageStore *instance = new ExternalUsageStore;
    return *instance;
}

double ExternalUsageStore::now() const
{
    return m_clock ? m_clock() : RecordDate::now();
}

void ExternalUsageStore::setClockForTesting(std::function<double()> clock)
{
    m_clock = std::move(clock);
}

void ExternalUsageStore::resetForTesting()
{
    m_reports.clear();
    m_errors.clear();
    m_loading.clear();
    m_generations.clear();
    m_pending.clear();
    m_clock = {};
}

// Besides answering, this records the request when a fetch is already running, so a caller told
// "queued" has nothing left to do.
ExternalUsageStore::Decision ExternalUsageStore::decide(const QString &key, int days, bool force, double start)
{
    if (m_loading.contains(key)) {
        // A refresh the user forced must not fold into a reuse of the
        // report being fetched: the follow-up stays forced.
        const bool forced = force || m_pending.value(key).force;
        // There is one slot per engine: the days of a later request replace those queued before,
        // while force, once set, stays set.
        m_pending.insert(key, Queued{days, forced});
        return Decision::queued;
    }
    if (!force) {
        const auto cached = m_reports.constFind(key);
        // The cached report must begin no later than the period asked for and be younger than
        // reuseSeconds. A 30-day report fetched at 1000 serves a 7-day request at 1299 but not at
        // 1300, and a 90-day request on the same day fetches again.
        if (cached != m_reports.constEnd() && cached->start <= start && now() - cached->fetchedAt < reuseSeconds)
            return Decision::fresh;
    }
    return Decision::fetch;
}

QCoro::Task<void> ExternalUsageStore::refresh(AIEngine engine, int days, bool force, Cancellation::Token token)
{
    const QString key = engine.rawValue();
    double start = ExternalUsageAPI::start(days, now());
    if (decide(key, days, force, start) != Decision::fetch)
        co_return;
    // Taken before the first wait: a key removed or a provider disconnected
    // while the credential is read must not bring its report back.
    const qint64 generation = m_generations.value(key, 0);
    // True once forget() has run since the generation was taken: a refresh that began at 0 finds
    // 1.
    const auto forgotten = [this, key, generation] { return m_generations.value(key, 0) != generation; };

    std::optional<QString> administratorKey;
    if (engine == AIEngine::gemini) {
        GoogleSignIn &signIn = GoogleSignIn::current();
        if (!signIn.configured())
            co_return;
        bool signedIn = false;
        try {
            signedIn = co_await signIn.storedCredential(token);
        } catch (const CancellationError &) {
            co_return;
        }
        if (!signedIn || forgotten())
            co_return;
        // During the wait another call may have started or finished a fetch, and the UTC day may
        // have changed, so both the start and the decision are worked out anew.
        start = ExternalUsageAPI::start(days, now());
        if (decide(key, days, force, start) != Decision::fetch)
            co_return;
    } else {
        // The keychain may wait on an unlock prompt: read it off this thread.
        try {
            std::optional<QString> stored = co_await UsageAccessVault::loadAsync(engine, token);
            administratorKey = std::move(stored);
        } catch (const CancellationError &) {
            co_return;
        }
        if (!administratorKey || forgotten())
            co_return;
        // The state may have moved while the keychain answered.
        start = ExternalUsageAPI::start(days, now());
        if (decide(key, days, force, start) != Decision::fetch)
            co_return;
    }

    // Nothing waits between the last decide() and this insert, so two refreshes of one engine
    // cannot both reach the fetch.
    m_loading.insert(key);
    m_errors.remove(key);
    Q_EMIT changed();

    std::optional<ExternalUsageReport> report;
    std::optional<QString> failure;
    try {
        std::optional<GoogleAuthorization> google;
        if (engine == AIEngine::gemini) {
            GoogleAuthorization authorization = co_await GoogleSignIn::current().credential(token);
            google = std::move(authorization);
        }
        // Reading the Google credential is another wait; if the engine was forgotten meanwhile, no
        // usage request is sent.
        if (!forgotten()) {
            const double end = now();
            const std::function<double()> clock = [this] { return now(); };
            const QString signingKey = administratorKey.value_or(QString());
            ExternalUsageReport fetched =
                co_await ExternalUsageAPI::fetch(engine, signingKey, start, end, google, token, clock);
            report = std::move(fetched);
        }
    } catch (const CancellationError &) {
    } catch (const BridgeError &error) {
        failure = error.description();
    } catch (const std::exception &error) {
        failure = QString::fromUtf8(error.what());
    }

    // A cancelled fetch leaves both values empty and so records nothing. A failed one stores its
    // sentence, and the earlier report stays beside it.
    if (!forgotten()) {
        if (report)
            m_reports.insert(key, *report);
        else if (failure)
            m_errors.insert(key, *failure);
    }
    // The mark must go before the follow-up starts, or decide() would only queue that follow-up
    // again. It goes for a forgotten engine too, since the fetch has ended either way.
    m_loading.remove(key);
    Q_EMIT changed();

    const auto queued = m_pending.constFind(key);
    if (queued != m_pending.constEnd()) {
        // Copied before erase() invalidates the iterator. If this fetch was forced, the follow-up
        // is forced too, so the report just stored does not answer it. The follow-up runs without
        // the caller's cancellation token.
        const Queued next{queued->days, queued->force || force};
        m_pending.erase(queued);
        Async::detach(refresh(engine, next.days, next.force));
    }
}

void ExternalUsageStore::forget(AIEngine engine)
{
    const QString key = engine.rawValue();
    // Raised even when nothing is stored, because a first fetch may still be running.
    m_generations.insert(key, m_generations.value(key, 0) + 1);
    const bool dropped = m_reports.remove(key) > 0;
    // The removal stands left of || so that the error is dropped even when a report was.
    if (m_errors.remove(key) > 0 || dropped)
        Q_EMIT changed();
}
