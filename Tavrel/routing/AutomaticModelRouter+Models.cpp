/*
 * Chooses a model, and for Codex an effort level, to suit the difficulty of a request. tier()
 * ranks an identifier from 0 to 2 by fragments of its name, choose() takes the model whose tier
 * lies nearest the difficulty, and codex() narrows its options, calls choose() and then settles
 * the effort. supported() stands apart and tells whether an identifier is usable for a given
 * provider. Nothing is stored between calls.
 */
#include "Tavrel/routing/AutomaticModelRouter.h"

#include "Tavrel/routing/ModelIdentifier.h"

#include <algorithm>
#include <cstdlib>

namespace AutomaticModelRouter {

namespace {

bool containsAnyOf(const QString &text, std::initializer_list<const char *> fragments)
{
    for (const char *fragment : fragments) {
        if (text.contains(QLatin1String(fragment)))
            return true;
    }
    return false;
}

bool startsWithAnyOf(const QString &text, std::initializer_list<const char *> prefixes)
{
    for (const char *prefix : prefixes) {
        if (text.startsWith(QLatin1String(prefix)))
            return true;
    }
    return false;
}

// "mini" counts unless it is the end of "gemini".
bool containsMini(const QString &text)
{
    // In "gemini-pro" the match at 2 is skipped because the six characters from 0 read "gemini".
    // In "gemini-mini" the search goes on to the match at 7, where they read "i-mini", and it
    // counts.
    const QLatin1String mini("mini");
    for (qsizetype at = text.indexOf(mini); at >= 0; at = text.indexOf(mini, at + 1)) {
        if (at < 2 || QStringView(text).mid(at - 2, 6) != QLatin1String("gemini"))
            return true;
    }
    return false;
}

// Most wanted first; codex() takes the first one the model offers.
QStringList effortPreference(RequestDifficulty difficulty)
{
    switch (difficulty) {
    case RequestDifficulty::simple:
        return {QStringLiteral("low"), QStringLiteral("minimal"), QStringLiteral("none"), QStringLiteral("medium")};
    case RequestDifficulty::standard:
        return {QStringLiteral("medium"), QStringLiteral("high"), QStringLiteral("low")};
    case RequestDifficulty::complex:
        return {QStringLiteral("high"), QStringLiteral("xhigh"), QStringLiteral("medium"), QStringLiteral("low")};
    }
    return {};
}

} // namespace

// Small variants are tested first, so a name with both a small and a strong fragment ranks 0. A
// name with no known fragment ranks 1.
int tier(const QString &model)
{
    const QString id = model.toLower();
    if (containsMini(id) || containsAnyOf(id, {"luna", "nano", "haiku", "flash-lite"}))
        return 0;
    if (containsAnyOf(id, {"astra", "opus", "reasoner"}))
        return 2;
    const bool pro = id.contains(QLatin1String("pro"));
    // A "pro" preview stays in the middle tier unless it is a Gemini model: "gemini-pro-preview"
    // ranks 2.
    if (pro && !id.contains(QLatin1String("preview")))
        return 2;
    if (pro && id.contains(QLatin1String("gemini")))
        return 2;
    return 1;
}

std::optional<QString> choose(const QStringList &models, RequestDifficulty difficulty,
                              const std::optional<QString> &fallback)
{
    // Duplicates are dropped, keeping the first occurrence; an empty list gives no choice.
    QStringList unique;
    for (const QString &model : models) {
        if (!unique.contains(model))
            unique.append(model);
    }
    if (unique.isEmpty())
        return std::nullopt;

    const int target = rawValue(difficulty);
    // Starts above 2, the widest gap on a scale from 0 to 2. With a target of 2 and tiers 0 and 1
    // on offer, the gaps are 2 and 1, so only the tier 1 models go on.
    int nearest = 3;
    for (const QString &model : unique)
        nearest = std::min(nearest, std::abs(tier(model) - target));
    QStringList closest;
    for (const QString &model : unique) {
        if (std::abs(tier(model) - target) == nearest)
            closest.append(model);
    }

    // Tiers 0 and 2 lie equally near a target of 1; the lower one then goes first, unless the
    // request is complex.
    const bool stronger = difficulty == RequestDifficulty::complex;
    std::sort(closest.begin(), closest.end(), [&](const QString &a, const QString &b) {
        const int tierA = tier(a);
        const int tierB = tier(b);
        if (tierA != tierB)
            return stronger ? tierA > tierB : tierA < tierB;
        // Within a tier the identifier that compares greater goes first. The fallback decides only
        // between identifiers this comparison finds equal.
        if (const int numeric = ModelIdentifier::compareNumeric(a, b))
            return numeric > 0;
        const bool fallbackA = fallback && a == *fallback;
        const bool fallbackB = fallback && b == *fallback;
        if (fallbackA != fallbackB)
            return fallbackA;
        // Identifiers equal but for leading zeros: a fixed order all the same.
        return ModelIdentifier::compareTotal(a, b) > 0;
    });
    return closest.first();
}

// Gives no value when no option is both visible and fit for the command line.
std::optional<CodexRunSettings> codex(const QList<CodexModelOption> &models, const CodexRunSettings &current,
                                      RequestDifficulty difficulty)
{
    QList<CodexModelOption> visible;
    for (const CodexModelOption &option : models) {
        // A model that could not go onto the command line is no choice.
        if (!option.hidden && ModelIdentifier::isSafe(option.model))
            visible.append(option);
    }
    std::optional<QString> defaultModel;
    QStringList identifiers;
    for (const CodexModelOption &option : visible) {
        identifiers.append(option.model);
        // If several options are marked as default, the first one counts.
        if (!defaultModel && option.isDefault)
            defaultModel = option.model;
    }
    const std::optional<QString> chosen = choose(identifiers, difficulty, defaultModel);
    if (!chosen)
        return std::nullopt;
    // The search cannot fail, since the chosen identifier was taken from this same list, so the
    // iterator is used without a check.
    const auto option = std::find_if(visible.cbegin(), visible.cend(),
                                     [&](const CodexModelOption &candidate) { return candidate.model == *chosen; });

    CodexRunSettings settings = option->settings(ModelIdentifier::safeSettings(current));
    // The model's own default effort stands when none of the preferred ones is offered. For a
    // simple request and a model offering only "medium" and "high", the loop passes over "low",
    // "minimal" and "none" and settles on "medium".
    settings.effort = option->defaultReasoningEffort;
    for (const QString &effort : effortPreference(difficulty)) {
        const bool offered =
            std::any_of(option->supportedReasoningEfforts.cbegin(), option->supportedReasoningEfforts.cend(),
                        [&](const CodexModelOption::Effort &entry) { return entry.reasoningEffort == effort; });
        if (offered) {
            settings.effort = effort;
            break;
        }
    }
    return settings;
}

// The exclusions come first because special-purpose models share the accepted prefixes:
// "gpt-realtime" would otherwise pass as a "gpt-" model.
bool supported(const QString &model, AIEngine provider)
{
    const QString id = model.toLower();
    if (containsAnyOf(id, {"audio", "realtime", "image", "embedding", "tts", "transcribe", "moderation", "search",
                           "instruct", "computer-use", "research"}))
        return false;
    switch (provider) {
    case AIEngine::gpt:
        return startsWithAnyOf(id, {"gpt-", "o1", "o3", "o4"}) || id == QLatin1String("chat-latest");
    case AIEngine::claude:
        return id.startsWith(QLatin1String("claude-")) && containsAnyOf(id, {"haiku", "sonnet", "opus"});
    case AIEngine::gemini:
        return id.startsWith(QLatin1String("gemini-")) && containsAnyOf(id, {"flash", "pro"});
    case AIEngine::deepseek:
        return id.startsWith(QLatin1String("deepseek-"));
    // Neither the local model nor Codex accepts an identifier through this check.
    case AIEngine::localModel:
    case AIEngine::codex:
        return false;
    }
    return false;
}

} // namespace AutomaticModelRouter
