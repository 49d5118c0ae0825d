#include "Tavrel/store/AssistantStore.h"

#include "Tavrel/library/LibraryPreload.h"
#include "Tavrel/library/PendingMessages.h"
#include "Tavrel/platform/StartupTrace.h"

#include <QFutureWatcher>
#include <QPromise>

#include <algorithm>

// The window may show before the launch's decode ends: the store then starts
// with the screen of a new conversation and takes the library in when the
// decode lands. Meanwhile the file is never written (it holds the whole
// library, memory only a part of it) and whatever needs the whole library
// waits through untilLoaded().

namespace {

// Cancels its source when its parent goes.
class CancelledWithParent : public QObject {
public:
    explicit CancelledWithParent(QObject *parent) : QObject(parent) {}
    ~CancelledWithParent() override { source.cancel(); }
    Cancellation source;
};

} // namespace

bool AssistantStore::beginLoading()
{
    const std::optional<QFuture<void>> landing = LibraryPreload::landing(m_historyPath);
    // Already decoded, or never started: taken at once, as without a window first.
    if (!landing || landing->isFinished())
        return false;
    m_loading = true;
    Conversation shown = newAutomaticConversation();
    m_loadPlaceholder = shown;
    m_selectedID = shown.id;
    // Shown, not made: it joins the library only once used.
    m_conversations = {std::move(shown)};
    auto *watch = new QFutureWatcher<void>;
    m_loadWatch.reset(watch);
    connect(watch, &QFutureWatcherBase::finished, this, &AssistantStore::takeLoadedLibrary);
    watch->setFuture(*landing);
    return true;
}

void AssistantStore::takeLoadedLibrary()
{
    if (!m_loading)
        return;
    m_loading = false;
    // Possibly inside the watch's own signal.
    if (m_loadWatch) {
        m_loadWatch->disconnect(this);
        m_loadWatch.release()->deleteLater();
    }
    QList<Conversation> meanwhile = std::exchange(m_conversations, {});
    QList<Project> projectsMeanwhile = std::exchange(m_projects, {});
    QList<AgentConfig> agentsMeanwhile = std::exchange(m_agents, {});
    if (const std::optional<Conversation> shown = std::exchange(m_loadPlaceholder, std::nullopt)) {
        meanwhile.removeIf([&](const Conversation &conversation) { return conversation == *shown; });
        forgetSearchText(shown->id);
    }
    const bool untouched = meanwhile.isEmpty() && projectsMeanwhile.isEmpty() && agentsMeanwhile.isEmpty();
    // Whoever counted from an earlier generation did not see the loaded
    // records; the file holds them, so by themselves they are nothing to write.
    const bool fileHeld = m_generation == m_savedGeneration;
    m_unnamedChange = ++m_generation;
    if (untouched && fileHeld)
        m_savedGeneration = m_generation;

    loadLibrary();

    // What was made meanwhile is newer than anything in the file, and wins
    // over a record of the same id.
    if (!meanwhile.isEmpty()) {
        QSet<QUuid> made;
        for (const Conversation &conversation : std::as_const(meanwhile))
            made.insert(conversation.id);
        meanwhile.reserve(meanwhile.size() + m_conversations.size());
        for (Conversation &conversation : m_conversations) {
            if (!made.contains(conversation.id))
                meanwhile.append(std::move(conversation));
        }
        m_conversations = std::move(meanwhile);
    }
    // Projects and agents made meanwhile come after the loaded ones, as if
    // made after them.
    auto join = [](auto &loaded, const auto &made) {
        if (made.isEmpty())
            return;
        QSet<QUuid> ids;
        for (const auto &record : made)
            ids.insert(record.id);
        loaded.removeIf([&](const auto &record) { return ids.contains(record.id); });
        loaded += made;
    };
    join(m_projects, projectsMeanwhile);
    join(m_agents, agentsMeanwhile);

    // The conversation in use stays selected; otherwise the selection is
    // the one a store built from the file makes.
    const std::optional<QUuid> chosen = m_selectedID;
    settleSelection();
    const bool kept =
        chosen && std::any_of(m_conversations.cbegin(), m_conversations.cend(), [&](const Conversation &c) {
            return c.id == *chosen && !c.isTrashed() && !c.isArchived();
        });
    if (kept) {
        m_selectedID = chosen;
    } else if (const Conversation *conversation = selected()) {
        m_engine = conversation->engine.value_or(QStringLiteral("apple"));
        m_selectedAgentID = conversation->agentID;
    }

    m_answerTextChange.reset();
    Q_EMIT conversationsChanged();
    Q_EMIT projectsChanged();
    Q_EMIT agentsChanged();
    Q_EMIT selectionChanged();
    Q_EMIT composerChanged();
    Q_EMIT errorMessageChanged();
    Q_EMIT loadingChanged();
    Q_EMIT changed();
    StartupTrace::mark("library in");
    // Landed after the first paint, whose fold saw only the placeholder:
    // the messages the launch left to be built are built now, and no
    // longer once the store goes.
    if (m_foldTask) {
        auto *building = new CancelledWithParent(this);
        PendingMessages::buildInBackground(m_conversations, building->source.token());
    }
    if (!kept && !m_engineSettlePending)
        settleEngine();

    const auto waiting = std::exchange(m_untilLoaded, {});
    for (const auto &[context, then] : waiting) {
        if (context)
            then();
    }
}

void AssistantStore::untilLoaded(QObject *context, std::function<void()> then)
{
    if (!m_loading) {
        then();
        return;
    }
    m_untilLoaded.append({QPointer<QObject>(context ? context : this), std::move(then)});
}

void AssistantStore::finishLoading()
{
    if (!m_loading)
        return;
    // Not inside its signal here: gone at once, whether or not an event loop
    // turns again (at quit it does not).
    m_loadWatch.reset();
    // The take waits for the decode.
    takeLoadedLibrary();
}

QFuture<void> AssistantStore::whenLoaded()
{
    auto landed = std::make_shared<QPromise<void>>();
    landed->start();
    QFuture<void> future = landed->future();
    // A promise dropped unfinished, with the store, cancels its future.
    untilLoaded(this, [landed] { landed->finish(); });
    return future;
}
