/*
 * Turns run settings into request keys or into command-line options. The request form copies the
 * present values unchecked, while the command-line form skips empty values and checks the others
 * before it quotes them.
 */
#include "Tavrel/codex/CodexRunArguments.h"

#include "Tavrel/platform/BridgeError.h"
#include "Tavrel/platform/Localization.h"

namespace {

// A text of 99 characters passes and one of 100 does not. The ranges are ASCII only, so an
// accented letter, a space, a quote or a backslash is refused. An empty text passes, which is why
// the caller skips it beforehand.
bool isPlainIdentifier(const QString &value)
{
    if (value.size() > 99)
        return false;
    for (const QChar c : value) {
        const char16_t u = c.unicode();
        const bool ok = (u >= 'a' && u <= 'z') || (u >= 'A' && u <= 'Z') || (u >= '0' && u <= '9') || u == '.' ||
                        u == '_' || u == '-';
        if (!ok)
            return false;
    }
    return true;
}

} // namespace

namespace CodexRunArguments {

QMap<QString, QString> request(const CodexRunSettings &settings)
{
    QMap<QString, QString> result;
    if (settings.model)
        result.insert(QStringLiteral("model"), *settings.model);
    if (settings.effort)
        result.insert(QStringLiteral("effort"), *settings.effort);
    if (settings.serviceTier)
        result.insert(QStringLiteral("serviceTier"), *settings.serviceTier);
    return result;
}

QStringList arguments(const CodexRunSettings &settings)
{
    enum class Field { model, effort, serviceTier };
    const std::pair<Field, std::optional<QString>> pairs[] = {
        {Field::model, settings.model}, {Field::effort, settings.effort}, {Field::serviceTier, settings.serviceTier}};
    QStringList result;
    for (const auto &[field, value] : pairs) {
        if (!value || value->isEmpty())
            continue;
        if (!isPlainIdentifier(*value))
            throw BridgeError(L("Modèle invalide."));
        // Model "a-1", effort "high" and tier "priority" give --model a-1 -c
        // model_reasoning_effort="high" -c service_tier="fast" --enable fast_mode.
        switch (field) {
        case Field::model:
            result << QStringLiteral("--model") << *value;
            break;
        case Field::effort:
            result << QStringLiteral("-c") << QStringLiteral("model_reasoning_effort=\"%1\"").arg(*value);
            break;
        case Field::serviceTier: {
            // Only this one tier is renamed for the command line; request() sends "priority" as it
            // is.
            const QString tier = *value == QStringLiteral("priority") ? QStringLiteral("fast") : *value;
            result << QStringLiteral("-c") << QStringLiteral("service_tier=\"%1\"").arg(tier);
            break;
        }
        }
    }
    if (settings.serviceTier)
        result << QStringLiteral("--enable") << QStringLiteral("fast_mode");
    return result;
}

} // namespace CodexRunArguments
