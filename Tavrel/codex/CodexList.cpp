/*
 * Decodes one page of threads from a parsed reply: the "threads" array is required, while the
 * cursor may be absent.
 */
#include "Tavrel/codex/CodexList.h"

#include "Tavrel/library/RecordJson.h"

CodexList CodexList::fromJson(const QJsonObject &object)
{
    CodexList list;
    list.threads = RecordJson::decodeList<CodexThread>(RecordJson::requireArray(object, QStringLiteral("threads")), QStringLiteral("threads"),
                                           &CodexThread::fromJson);
    list.cursor = RecordJson::optionalString(object, QStringLiteral("cursor"));
    return list;
}
