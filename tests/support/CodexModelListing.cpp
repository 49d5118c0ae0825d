/*
 * Builds the JSON that scripts a fake app server's answers to "model/list". option() makes one
 * entry, listing() wraps such entries as a successful result, and failingListing() puts an error
 * in the result's place. Both wrappers give the method an array holding a single answer.
 */
#include "tests/support/CodexModelListing.h"

namespace CodexModelListing {

QJsonObject option(const QString &model, const QString &displayName, bool hidden, bool isDefault,
                   const QStringList &efforts, const QStringList &tiers)
{
    QJsonArray supported;
    for (const QString &effort : efforts)
        supported.append(QJsonObject{{"reasoningEffort", effort}, {"description", effort}});
    // The default effort is fixed at "medium", whether or not `efforts` lists it.
    QJsonObject option{{"id", model},
                       {"model", model},
                       {"displayName", displayName},
                       {"hidden", hidden},
                       {"isDefault", isDefault},
                       {"defaultReasoningEffort", "medium"},
                       {"supportedReasoningEfforts", supported}};
    // Without tiers the key is left out altogether, not sent as an empty array.
    if (!tiers.isEmpty()) {
        QJsonArray list;
        for (const QString &tier : tiers)
            list.append(QJsonObject{{"id", tier}, {"name", tier}, {"description", tier}});
        option.insert(QStringLiteral("serviceTiers"), list);
    }
    return option;
}

QJsonObject listing(const QJsonArray &options)
{
    return QJsonObject{
        {"app-server",
         QJsonObject{
             {"model/list",
              QJsonArray{QJsonObject{{"result", QJsonObject{{"data", options}, {"nextCursor", QJsonValue::Null}}}}}}}}};
}

QJsonObject failingListing()
{
    return QJsonObject{
        {"app-server", QJsonObject{{"model/list", QJsonArray{QJsonObject{
                                                      {"error", QJsonObject{{"code", -32000}, {"message", "no"}}}}}}}}};
}

} // namespace CodexModelListing
