/*
 * Decodes a reply in two steps: bytes to a JSON object, then the object to its required text.
 */
#include "Tavrel/codex/BridgeAnswer.h"

#include "Tavrel/library/RecordJson.h"

#include <QJsonDocument>

BridgeAnswer BridgeAnswer::fromJson(const QJsonObject &object)
{
    return BridgeAnswer{RecordJson::requireString(object, QStringLiteral("text"))};
}

BridgeAnswer BridgeAnswer::fromReply(const QByteArray &reply)
{
    // Bytes that do not parse give a null document, refused below just like an array.
    const QJsonDocument document = QJsonDocument::fromJson(reply);
    if (!document.isObject())
        RecordJson::fail(QStringLiteral("text"), "not an object");
    return fromJson(document.object());
}
