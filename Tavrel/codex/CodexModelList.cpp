/*
 * Decodes the model list from raw reply bytes or from an already parsed object; the first way ends
 * in the second.
 */
#include "Tavrel/codex/CodexModelList.h"

#include "Tavrel/library/RecordJson.h"

#include <QJsonDocument>

using namespace RecordJson;

CodexModelList CodexModelList::fromJson(const QJsonObject &object)
{
    const QString key = QStringLiteral("data");
    return CodexModelList{decodeList<CodexModelOption>(
        requireArray(object, key), key, [](const QJsonObject &item) { return CodexModelOption::fromJson(item); })};
}

CodexModelList CodexModelList::fromReply(const QByteArray &reply)
{
    const QJsonDocument document = QJsonDocument::fromJson(reply);
    // Malformed text parses to a null document, so this one test refuses it as well as a top-level
    // array.
    if (!document.isObject())
        fail(QStringLiteral("data"), "not an object");
    return fromJson(document.object());
}
