#include "Tavrel/codex/CodexList.h"

#include "Tavrel/library/RecordJson.h"

using namespace RecordJson;

CodexList CodexList::fromJson(const QJsonObject &object)
{
    CodexList list;
    list.threads = decodeList<CodexThread>(requireArray(object, QStringLiteral("threads")), QStringLiteral("threads"),
                                           &CodexThread::fromJson);
    list.cursor = optionalString(object, QStringLiteral("cursor"));
    return list;
}
