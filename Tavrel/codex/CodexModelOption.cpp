/*
 * Decodes one model entry with its efforts and tiers, and fits earlier run settings to that model.
 * Decoding stops at the first required field that is missing or of the wrong type, so no
 * half-filled option is returned. The lists decoded here are what the fitting step later searches.
 */
#include "Tavrel/codex/CodexModelOption.h"

#include "Tavrel/library/AIEngine.h"
#include "Tavrel/library/RecordJson.h"

#include <algorithm>

using namespace RecordJson;

CodexModelOption::Effort CodexModelOption::Effort::fromJson(const QJsonObject &object)
{
    return Effort{requireString(object, QStringLiteral("reasoningEffort")),
                  requireString(object, QStringLiteral("description"))};
}

CodexModelOption::Tier CodexModelOption::Tier::fromJson(const QJsonObject &object)
{
    return Tier{requireString(object, QStringLiteral("id")), requireString(object, QStringLiteral("name")),
                requireString(object, QStringLiteral("description"))};
}

CodexModelOption CodexModelOption::fromJson(const QJsonObject &object)
{
    CodexModelOption option;
    option.id = requireString(object, QStringLiteral("id"));
    option.model = requireString(object, QStringLiteral("model"));
    option.displayName = requireString(object, QStringLiteral("displayName"));
    option.hidden = requireBool(object, QStringLiteral("hidden"));
    option.isDefault = requireBool(object, QStringLiteral("isDefault"));
    option.defaultReasoningEffort = requireString(object, QStringLiteral("defaultReasoningEffort"));
    const QString effortsKey = QStringLiteral("supportedReasoningEfforts");
    option.supportedReasoningEfforts = decodeList<Effort>(
        requireArray(object, effortsKey), effortsKey, [](const QJsonObject &item) { return Effort::fromJson(item); });
    const QString tiersKey = QStringLiteral("serviceTiers");
    // A missing list stays distinct from an empty one: the first leaves the optional unset, the
    // second sets it to an empty list.
    if (const auto tiers = optionalArray(object, tiersKey)) {
        option.serviceTiers =
            decodeList<Tier>(*tiers, tiersKey, [](const QJsonObject &item) { return Tier::fromJson(item); });
    }
    return option;
}

QString CodexModelOption::name() const
{
    return AIEngine::modelName(model);
}

CodexRunSettings CodexModelOption::settings(const CodexRunSettings &current) const
{
    CodexRunSettings result;
    result.model = model;
    // With "high" wanted, "low" and "medium" offered and "medium" as default, the result is
    // "medium". An unset effort takes the default too, so the result always carries one.
    const bool effortOffered =
        current.effort && std::any_of(supportedReasoningEfforts.begin(), supportedReasoningEfforts.end(),
                                      [&](const Effort &effort) { return effort.reasoningEffort == *current.effort; });
    result.effort = effortOffered ? *current.effort : defaultReasoningEffort;
    // Unlike the effort, a tier has no fallback: one that this model does not offer is dropped and
    // the field stays unset.
    if (current.serviceTier && serviceTiers) {
        for (const Tier &tier : *serviceTiers) {
            if (tier.id == *current.serviceTier) {
                result.serviceTier = tier.id;
                break;
            }
        }
    }
    return result;
}
