/*
 * Answers which conversation is selected and which engines can serve it. index() finds the
 * selection, and selected() turns it into a pointer into m_conversations, good only until that
 * list changes; messages(), codexSettings(), model() and canSend() start from it.
 * applyAvailability() turns the local model's status into m_available and the text shown, and
 * isConnected() reads that flag along with the other engines' connection state.
 */
#include "Tavrel/store/AssistantStore.h"

#include "Tavrel/platform/Localization.h"
#include "Tavrel/platform/LlamaServerModel.h"
#include "Tavrel/platform/ModelAvailability.h"
#include "Tavrel/platform/Preferences.h"
#include "Tavrel/platform/TextUnits.h"
#include "Tavrel/routing/CodexModelCatalog.h"

namespace {

// Errors shown for an availability that no longer holds go with it.
void clearAvailabilityErrors(AssistantStore &store, const QSet<QString> &stale)
{
    // Errors are matched by their exact text, so a message from another cause stays on screen.
    if (const std::optional<QString> shown = store.errorMessage(); shown && stale.contains(*shown))
        store.setErrorMessage(std::nullopt);
    // Selecting a conversation shows its last failure again.
    QList<QUuid> failed;
    // The ids are collected first and the records changed afterwards, so the list is not modified
    // while it is being walked.
    for (const Conversation &conversation : store.conversations()) {
        if (conversation.failure && stale.contains(*conversation.failure))
            failed.append(conversation.id);
    }
    for (const QUuid &id : std::as_const(failed))
        store.updateConversation(id, [](Conversation &conversation) { conversation.failure.reset(); });
    if (!failed.isEmpty())
        store.save();
}

} // namespace

const Conversation *AssistantStore::selected() const
{
    const std::optional<qsizetype> at = index();
    return at ? &m_conversations.at(*at) : nullptr;
}

std::optional<qsizetype> AssistantStore::index() const
{
    if (!m_selectedID)
        return std::nullopt;
    // Tried first while the list is the block it was found in, at its size.
    const FoundSelection &found = m_foundSelection;
    // The id is compared as well as the block and size, since a list reordered in place would pass
    // the other tests.
    if (found.list == m_conversations.constData() && found.size == m_conversations.size() && found.index >= 0 &&
        found.index < m_conversations.size() && m_conversations.at(found.index).id == *m_selectedID)
        return found.index;
    // Then where it went if conversations were added or taken before it
    // only (an import adds its own at the top). A conversation's id is its
    // own in the list.
    const qsizetype shifted = found.index + (m_conversations.size() - found.size);
    // Found at 3 in a list of 10 that now has 12, the selection is tried at 3 + (12 - 10) = 5. If
    // the two were added after it instead, the id at 5 differs and the full scan takes over.
    if (found.index >= 0 && shifted >= 0 && shifted < m_conversations.size() &&
        m_conversations.at(shifted).id == *m_selectedID) {
        // found refers to m_foundSelection and changes with this assignment; shifted was computed
        // before it.
        m_foundSelection = {m_conversations.constData(), m_conversations.size(), shifted};
        return shifted;
    }
    // A scan that finds nothing leaves the remembered place as it was; the id check keeps it from
    // giving a wrong answer later.
    for (qsizetype i = 0; i < m_conversations.size(); ++i) {
        if (m_conversations.at(i).id == *m_selectedID) {
            m_foundSelection = {m_conversations.constData(), m_conversations.size(), i};
            return i;
        }
    }
    return std::nullopt;
}

QList<ChatMessage> AssistantStore::messages() const
{
    const Conversation *conversation = selected();
    return conversation ? conversation->messages.list() : QList<ChatMessage>();
}

void AssistantStore::refreshAvailability()
{
    applyAvailability();
    m_availability->refresh();
}

void AssistantStore::applyAvailability()
{
    using Status = ModelAvailability::Status;
    const Status status = m_availability->status();
    const QString previousText = m_availabilityText;
    // Read before the switch overwrites both members. A check in progress does not count as
    // unavailable, so its end clears no errors.
    const bool wasUnavailable = !m_available && previousText != L("Vérification du modèle…");
    // Holds for each status unless its case turns it off, as notEligible and notLocal do.
    m_availabilityCanOpenSettings = true;
    m_available = status == Status::available;
    switch (status) {
    case Status::available:
        m_availabilityText = L("Modèle local disponible");
        break;
    case Status::checking:
        m_availabilityText = L("Vérification du modèle…");
        break;
    case Status::notEligible:
        m_availabilityText = L("Aucun serveur de modèle local n’est configuré sur cet ordinateur. Le moteur local "
                               "nécessite un serveur de modèle local compatible. Vous pouvez utiliser Codex ou GPT.");
        m_availabilityCanOpenSettings = false;
        break;
    case Status::notLocal:
        m_availabilityText = L("Le serveur de modèle local doit fonctionner sur cet ordinateur : l’adresse "
                               "configurée désigne un autre ordinateur. Le moteur local n’envoie rien hors de "
                               "cet ordinateur.");
        m_availabilityCanOpenSettings = false;
        break;
    case Status::notEnabled:
        m_availabilityText = L("Le serveur de modèle local est désactivé. Démarrez-le, puis actualisez.");
        break;
    case Status::notReady:
        m_availabilityText = L("Le modèle local n’est pas encore prêt. Laissez le serveur de modèle local terminer "
                               "son chargement, puis actualisez.");
        break;
    case Status::unavailable:
        m_availabilityText = L("Le modèle local n’est pas disponible.");
        break;
    case Status::needsKey:
        m_availabilityText = LlamaServerModel::keyRequiredText();
        break;
    case Status::severalModels:
        m_availabilityText = LlamaServerModel::severalModelsText();
        break;
    }
    // Going from notEnabled to notReady makes only the notEnabled text stale; going from
    // notEnabled to available adds the general "not available" text.
    if (wasUnavailable && m_availabilityText != previousText) {
        QSet<QString> stale{previousText};
        // Back: an answer's "not available" no longer holds either.
        if (m_available)
            stale.insert(L("Le modèle local n’est pas disponible."));
        clearAvailabilityErrors(*this, stale);
    }
    // Announced on each call, even when the status and its text are unchanged.
    announce(&AssistantStore::availabilityChanged);
}


bool AssistantStore::isConnected(const QString &engine) const
{
    // The local engine is decided by m_available alone, before ProviderAccess is asked.
    if (engine == QLatin1String("apple"))
        return m_available;
    // Necessary but not sufficient: codex and gpt also need their own connection flag, and other
    // engines must be in m_connectedProviders.
    const bool access = ProviderAccess::connected(
        engine, preferences(), [this] { return m_available; },
        [this](AIEngine candidate) { return hasCredential(candidate); });
    if (!access)
        return false;
    if (engine == QLatin1String("codex"))
        return m_codexConnected;
    if (engine == QLatin1String("gpt"))
        return m_gptConnected;
    return m_connectedProviders.contains(engine);
}

QList<AIEngine> AssistantStore::availableEngines() const
{
    QList<AIEngine> engines;
    // The order of allCases() matters: select() and newConversation() take the first engine of
    // this list as their fallback.
    for (AIEngine engine : AIEngine::allCases()) {
        if (isConnected(engine.rawValue()))
            engines.append(engine);
    }
    return engines;
}

bool AssistantStore::automaticEngine() const
{
    const Conversation *conversation = selected();
    return conversation && conversation->isAutomatic();
}

CodexRunSettings AssistantStore::codexSettings() const
{
    const Conversation *conversation = selected();
    return conversation ? conversation->codexSettings.value_or(CodexRunSettings()) : CodexRunSettings();
}

QString AssistantStore::model(AIEngine engine) const
{
    // Codex is settled here from the conversation's run settings, so apiModels and providerModel
    // below have no effect on it.
    if (engine == AIEngine::codex)
        return CodexModelCatalog::shared().resolved(codexSettings()).model.value_or(QString());
    const QString id = engine.rawValue();
    if (const Conversation *conversation = selected()) {
        // The narrowest choice wins: the conversation's model for this very engine, then its
        // providerModel, which counts only if the conversation uses this engine. The store's own
        // settings come next, and the engine's default last.
        if (conversation->apiModels && conversation->apiModels->contains(id))
            return conversation->apiModels->value(id);
        if (conversation->providerModel && conversation->engine == id)
            return *conversation->providerModel;
    }
    if (engine == AIEngine::gpt)
        return m_gptModel;
    if (m_providerModels.contains(id))
        return m_providerModels.value(id);
    return engine.defaultModel();
}

bool AssistantStore::canSend() const
{
    if (m_resetting)
        return false;
    const Conversation *conversation = selected();
    if (!conversation || conversation->isTrashed())
        return false;
    // An automatic conversation needs just one connected engine, whichever it is; any other needs
    // the engine now set in m_engine.
    if (conversation->isAutomatic() ? availableEngines().isEmpty() : !isConnected(m_engine))
        return false;
    if (busy() || importing())
        return false;
    // A draft that trims to nothing counts as empty.
    return !TextUnits::trimmed(m_draft).isEmpty();
}
