#include "Tavrel/store/AssistantStore.h"

#include "Tavrel/platform/AppLanguage.h"
#include "Tavrel/library/BehaviorPreset.h"
#include "Tavrel/platform/Localization.h"
#include "Tavrel/platform/Preferences.h"
#include "Tavrel/shell/WindowLocale.h"
#include "Tavrel/sync/DataChangedNotifier.h"

#include "Tavrel/conversations/FoldedTextCache.h"
#include "Tavrel/conversations/KeywordMemory.h"
#include "Tavrel/library/PendingMessages.h"
#include "Tavrel/platform/BackgroundPool.h"

#include <QCoroFuture>
#include <QtConcurrent>

#include <algorithm>
#include <vector>

#include <malloc.h>

namespace {

// Case is ignored and canonically equivalent forms are equal; accents count.
QString searchFold(const QString &text)
{
    return FoldedTextCache::sidebarFold(text);
}

// One conversation's folded texts, shared with the keyword memory; a search
// looks in each text alone, never across two.
std::shared_ptr<const FoldedTextCache::Entry> searchTexts(const Conversation &conversation)
{
    return FoldedTextCache::conversations().lookup(conversation.id, FoldedTextCache::conversationTexts(conversation));
}

// While the background fold runs, a search folds on the spot only this many
// messages' worth of conversations: the interface thread stays responsive and
// the rest is listed when the fold ends.
constexpr qsizetype foldBudgetWhileFolding = 2000;

// A conversation whose id is listed twice (an odd import): folded on the spot,
// not cached under an id that is not its own alone.
bool matchesFieldByField(const Conversation &conversation, const QString &folded)
{
    if (searchFold(conversation.title).contains(folded))
        return true;
    return std::any_of(conversation.messages.cbegin(), conversation.messages.cend(),
                       [&](const ChatMessage &message) { return searchFold(message.text).contains(folded); });
}

} // namespace

namespace {

bool inView(const Conversation &conversation, bool trash, bool archive, const std::optional<QUuid> &projectFilter)
{
    if (trash ? !conversation.isTrashed() : (conversation.isTrashed() || conversation.isArchived() != archive))
        return false;
    return !projectFilter || conversation.projectID == projectFilter;
}

QList<const Conversation *> newestFirst(std::vector<std::pair<double, const Conversation *>> &listed)
{
    const auto newerFirst = [](const auto &a, const auto &b) { return a.first > b.first; };
    // A list already newest first (the usual case) is not sorted again.
    if (!std::is_sorted(listed.begin(), listed.end(), newerFirst))
        std::stable_sort(listed.begin(), listed.end(), newerFirst);
    QList<const Conversation *> order;
    order.reserve(qsizetype(listed.size()));
    for (const auto &entry : listed)
        order.append(entry.second);
    return order;
}

} // namespace

QList<const Conversation *> AssistantStore::listedOrder(const QList<Conversation> &conversations,
                                                        const QString &historyMode,
                                                        const std::optional<QUuid> &projectFilter)
{
    const bool trash = historyMode == QLatin1String("trash");
    const bool archive = historyMode == QLatin1String("archive");
    std::vector<std::pair<double, const Conversation *>> listed;
    listed.reserve(size_t(conversations.size()));
    for (const Conversation &conversation : conversations) {
        if (inView(conversation, trash, archive, projectFilter))
            listed.emplace_back(conversation.updated, &conversation);
    }
    return newestFirst(listed);
}

namespace {

// The search of visibleOrder(), over any list and texts cache: the store's
// own on this thread, or a snapshot's on a worker.
QList<const Conversation *> searchOrder(const QList<Conversation> &conversations, const QString &historyMode,
                                        const std::optional<QUuid> &projectFilter, const QString &search,
                                        QHash<QUuid, std::shared_ptr<const FoldedTextCache::Entry>> &texts,
                                        bool folding)
{
    const bool trash = historyMode == QLatin1String("trash");
    const bool archive = historyMode == QLatin1String("archive");
    const QString folded = searchFold(search);
    const CompactText::Needle needle(folded);

    // The date beside each pointer: the sort then reads one contiguous list
    // instead of every record of the library.
    std::vector<std::pair<double, const Conversation *>> listed;
    listed.reserve(size_t(conversations.size()));
    QSet<QUuid> seen;
    qsizetype budget = foldBudgetWhileFolding;
    for (const Conversation &conversation : conversations) {
        // Only a search needs to know a repeated id.
        const bool firstOfItsId = !seen.contains(conversation.id);
        if (firstOfItsId)
            seen.insert(conversation.id);
        if (!inView(conversation, trash, archive, projectFilter))
            continue;
        bool match = false;
        if (firstOfItsId) {
            auto cached = texts.constFind(conversation.id);
            if (cached == texts.constEnd()) {
                if (folding && budget <= 0)
                    continue;
                budget -= 1 + conversation.messages.size();
                cached = texts.insert(conversation.id, searchTexts(conversation));
            }
            match = (*cached)->containsAny(needle, FoldedTextCache::By::otherFold);
        } else {
            match = matchesFieldByField(conversation, folded);
        }
        if (!match)
            continue;
        listed.emplace_back(conversation.updated, &conversation);
    }
    return newestFirst(listed);
}

} // namespace

QList<const Conversation *> AssistantStore::visibleOrder() const
{
    if (m_search.isEmpty())
        return listedOrder(m_conversations, m_historyMode, m_projectFilter);
    return searchOrder(m_conversations, m_historyMode, m_projectFilter, m_search, m_searchTexts, isFolding());
}

AssistantStore::SearchSnapshot AssistantStore::searchSnapshot() const
{
    return SearchSnapshot{m_conversations, m_historyMode, m_projectFilter, m_search, m_searchTexts, isFolding()};
}

QList<const Conversation *> AssistantStore::searchedOrder(SearchSnapshot &snapshot)
{
    if (snapshot.search.isEmpty())
        return listedOrder(snapshot.conversations, snapshot.historyMode, snapshot.projectFilter);
    return searchOrder(snapshot.conversations, snapshot.historyMode, snapshot.projectFilter, snapshot.search,
                       snapshot.texts, snapshot.folding);
}

QList<Conversation> AssistantStore::visibleConversations() const
{
    const QList<const Conversation *> order = visibleOrder();
    QList<Conversation> result;
    result.reserve(order.size());
    for (const Conversation *conversation : order)
        result.append(*conversation);
    return result;
}

void AssistantStore::foldInBackground()
{
    if (isFolding())
        return;
    QPointer<AssistantStore> store(this);
    m_foldTask =
        StoreTask::start([store, snapshot = m_conversations](Cancellation::Token token) mutable -> QCoro::Task<void> {
            return foldTexts(store, std::exchange(snapshot, {}), token);
        });
}

QCoro::Task<void> AssistantStore::foldTexts(QPointer<AssistantStore> store, QList<Conversation> snapshot,
                                            Cancellation::Token token)
{
    // The snapshot shares its texts with the store's records, so a record
    // that has not changed since compares equal at the cost of a pointer.
    // The worker makes the list its own at once: while it shared the store's,
    // the first change to any conversation (a question sent) copied the whole
    // list on the interface thread.
    using Folded = std::pair<QList<Conversation>, SearchTexts>;
    QFuture<Folded> future =
        QtConcurrent::run(&BackgroundPool::snapshots(), [shared = std::move(snapshot), token]() mutable {
            QList<Conversation> records = std::exchange(shared, {});
            records.detach();
            // The messages the launch left to be built: on every thread of
            // the pool rather than one by one below.
            PendingMessages::build(records, token);
            SearchTexts texts;
            texts.reserve(records.size());
            for (const Conversation &conversation : std::as_const(records)) {
                if (token.isCancelled())
                    return Folded();
                if (!texts.contains(conversation.id))
                    texts.insert(conversation.id, searchTexts(conversation));
            }
            // The keyword memory's index of words, read from the texts just folded.
            if (!token.isCancelled())
                KeywordMemory::prepare(records);
            // The folds' temporaries were freed in this worker's own arena:
            // give those pages back too.
            ::malloc_trim(0);
            return Folded(std::move(records), std::move(texts));
        });
    const Folded result = co_await future;
    if (!store || token.isCancelled())
        co_return;
    const QList<Conversation> &records = result.first;
    const SearchTexts &texts = result.second;
    QHash<QUuid, const Conversation *> folded;
    folded.reserve(records.size());
    for (const Conversation &conversation : records)
        folded.insert(conversation.id, &conversation);
    QSet<QUuid> seen;
    for (const Conversation &conversation : std::as_const(store->m_conversations)) {
        if (seen.contains(conversation.id))
            continue;
        seen.insert(conversation.id);
        const auto text = texts.constFind(conversation.id);
        const Conversation *then = folded.value(conversation.id);
        if (text == texts.constEnd() || !then || store->m_searchTexts.contains(conversation.id))
            continue;
        // Changed since the snapshot: folded again on demand.
        if (!(*then == conversation))
            continue;
        store->m_searchTexts.insert(conversation.id, *text);
    }
    if (!store->m_search.isEmpty())
        store->announce(&AssistantStore::listViewChanged);
}

void AssistantStore::select(const QUuid &id)
{
    if (m_selectedID == id)
        return;
    m_engineSettlePending = false;
    if (m_selectedID)
        m_drafts.insert(*m_selectedID, m_draft);
    setSelectedID(id);
    const Conversation *conversation = selected();
    setErrorMessage(conversation ? conversation->failure : std::nullopt);
    setInfoMessage(std::nullopt);
    setElapsed(conversation ? conversation->duration : std::nullopt);
    setSelectedAgentID(conversation ? conversation->agentID : std::nullopt);
    setDraft(m_drafts.value(id));
    setMemorySources(conversation ? conversation->memoryTitles.value_or(QStringList()) : QStringList());
    setEngine(conversation ? conversation->engine.value_or(QStringLiteral("apple")) : QStringLiteral("apple"));
    if (isConnected(m_engine))
        return;
    const QList<AIEngine> engines = availableEngines();
    if (engines.isEmpty())
        return;
    setEngine(engines.first().rawValue());
    setSelectedAgentID(std::nullopt);
}

void AssistantStore::newConversation()
{
    m_engineSettlePending = false;
    if (selected())
        m_drafts.insert(*m_selectedID, m_draft);
    setHistoryMode(QStringLiteral("active"));
    Conversation conversation = newAutomaticConversation();
    conversation.projectID = m_projectFilter;
    const QUuid id = conversation.id;
    insertConversation(0, std::move(conversation));
    setSelectedID(id);
    setSelectedAgentID(std::nullopt);
    setErrorMessage(std::nullopt);
    setInfoMessage(std::nullopt);
    setElapsed(std::nullopt);
    setDraft(QString());
    setMemorySources({});
    const QList<AIEngine> engines = availableEngines();
    setEngine(engines.isEmpty() ? QStringLiteral("apple") : engines.first().rawValue());
    save(true);
}

void AssistantStore::applySettings(bool synchronize)
{
    preferences().update(QJsonObject{{QStringLiteral("globalContext"), m_globalContext},
                                     {QStringLiteral("instructions"), m_instructions},
                                     {QStringLiteral("permissive"), m_permissive},
                                     {QStringLiteral("temperature"), m_temperature}});
    if (synchronize)
        DataChangedNotifier::post();
    if (!messages().isEmpty())
        setInfoMessage(L("Les nouvelles instructions seront utilisées à la prochaine réponse."));
}

void AssistantStore::setInterfaceLanguage(const QString &code, bool synchronize)
{
    if (code != QLatin1String("auto") && !AppLanguage::supported().contains(code))
        return;
    const bool wasDefault = m_instructions == BehaviorPreset::instructions(AppLanguage::current());
    // The language lives in the standard preferences, where AppLanguage reads it.
    Preferences::standard().set(QStringLiteral("interfaceLanguage"), code);
    assign(m_interfaceLanguage, code, &AssistantStore::settingsChanged);
    if (wasDefault) {
        setInstructions(defaultInstructions());
        preferences().set(QStringLiteral("instructions"), m_instructions);
    }
    if (synchronize)
        DataChangedNotifier::post();
    WindowLocale::shared().advance();
    refreshAvailability();
}
