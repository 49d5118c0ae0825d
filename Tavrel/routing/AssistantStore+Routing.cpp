/*
 * Records the user's engine and model choices in the selected conversation. The methods look up
 * selected(), change the conversation through updateConversation() and then save(). A choice made
 * by hand turns the matching automatic flag off, so manual and automatic selection do not both
 * hold for the same engine.
 */
#include "Tavrel/store/AssistantStore.h"

#include "Tavrel/codex/CodexModelOption.h"

// Ignored without a selected conversation or while the store is busy. The selected agent is
// cleared along with the switch.
void AssistantStore::chooseAutomaticEngine()
{
    const Conversation *conversation = selected();
    if (!conversation || busy())
        return;
    updateConversation(conversation->id, [](Conversation &changed) { changed.automaticEngine = true; });
    setSelectedAgentID(std::nullopt);
    save();
}

// A conversation without flags, or without one for this engine, counts as not automatic.
bool AssistantStore::automaticModel(const QString &engine) const
{
    const Conversation *conversation = selected();
    if (!conversation || !conversation->automaticModels)
        return false;
    return conversation->automaticModels->value(engine, false);
}

void AssistantStore::setAutomaticModel(bool value, const QString &engine)
{
    const Conversation *conversation = selected();
    if (!conversation)
        return;
    updateConversation(conversation->id, [&](Conversation &changed) {
        QMap<QString, bool> flags = changed.automaticModels.value_or(QMap<QString, bool>());
        // An explicit false is kept: it records a choice made by hand.
        flags.insert(engine, value);
        changed.automaticModels = flags;
    });
    save();
}

// Before the switch, the old engine's model is filed under its name: with engine "gemini" and a
// provider model set, apiModels gains a "gemini" entry. Without a selected conversation only the
// current engine and the agent selection change.
void AssistantStore::chooseEngine(const QString &engine)
{
    if (!isConnected(engine) || busy())
        return;
    if (const Conversation *conversation = selected()) {
        updateConversation(conversation->id, [&](Conversation &changed) {
            if (changed.engine && changed.providerModel) {
                QMap<QString, QString> models = changed.apiModels.value_or(QMap<QString, QString>());
                // A model already kept for the old engine wins.
                if (!models.contains(*changed.engine))
                    models.insert(*changed.engine, *changed.providerModel);
                changed.apiModels = models;
            }
            changed.automaticEngine = false;
            // The provider model belonged to the old engine, so it is reset only after the copy
            // above has been taken.
            changed.providerModel.reset();
            changed.engine = engine;
        });
        save();
    }
    setEngine(engine);
    setSelectedAgentID(std::nullopt);
}

void AssistantStore::setCodexSettings(const CodexRunSettings &settings)
{
    const Conversation *conversation = selected();
    if (!conversation)
        return;
    updateConversation(conversation->id, [&](Conversation &changed) { changed.codexSettings = settings; });
    save();
}

// The new settings are derived from the current ones through the option, not built from nothing.
void AssistantStore::chooseCodexModel(const CodexModelOption &option)
{
    setAutomaticModel(false, QStringLiteral("codex"));
    setCodexSettings(option.settings(codexSettings()));
}

void AssistantStore::chooseConversationModel(const QString &model)
{
    const QString engine = m_engine;
    setAutomaticModel(false, engine);
    // Looked up only after setAutomaticModel() has updated the conversation. For an engine
    // AIEngine does not know, the automatic flag is still turned off but no model is kept.
    const Conversation *conversation = selected();
    if (!AIEngine::fromRawValue(engine) || !conversation)
        return;
    updateConversation(conversation->id, [&](Conversation &changed) {
        QMap<QString, QString> models = changed.apiModels.value_or(QMap<QString, QString>());
        models.insert(engine, model);
        changed.apiModels = models;
    });
    save();
}
