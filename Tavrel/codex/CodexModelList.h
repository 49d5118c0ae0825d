#pragma once

#include "Tavrel/codex/CodexModelOption.h"

#include <QByteArray>
#include <QJsonObject>
#include <QList>

// The reply of the bridge's "models" operation.
struct CodexModelList {
    QList<CodexModelOption> data;

    // Throws DecodingError: one malformed entry makes the whole list unreadable.
    static CodexModelList fromJson(const QJsonObject &object);
    static CodexModelList fromReply(const QByteArray &reply);
    bool operator==(const CodexModelList &) const = default;
};
