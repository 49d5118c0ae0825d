/*
 * Decides which engine an answer is credited to and builds the caption from it. The user's own
 * message returns early; for an answer, text asks answerEngine for the raw engine value, turns it
 * into a name and appends the optional parts. A null selected conversation is accepted.
 */
#include "Tavrel/pane/MessageCaption.h"

#include "Tavrel/library/AIEngine.h"
#include "Tavrel/platform/Localization.h"

namespace MessageCaption {

QString answerEngine(const ChatMessage &message, const Conversation *selected)
{
    if (message.engine)
        return *message.engine;
    if (selected && selected->engine)
        return *selected->engine;
    return QStringLiteral("apple");
}

QString text(const ChatMessage &message, const Conversation *selected)
{
    if (message.isUser())
        return L("Vous");
    const QString engine = answerEngine(message, selected);
    const std::optional<AIEngine> known = AIEngine::fromRawValue(engine);
    QString caption = QStringLiteral("Tavrel · ") + (known ? known->name() : L("Orchestrateur"));
    // A missing flag counts as not automatic. An engine named GPT with a true flag and no model
    // gives "Tavrel · GPT · Auto".
    if (message.automaticModel.value_or(false))
        caption += QStringLiteral(" · Auto");
    if (message.model && *message.model != QLatin1String("apple"))
        caption += QStringLiteral(" · ") + AIEngine::modelName(*message.model);
    return caption;
}

} // namespace MessageCaption
