#pragma once

#include "Tavrel/codex/CodexThread.h"

#include <QJsonObject>
#include <QList>
#include <QString>

#include <optional>

// The reply of the bridge's "list" operation: one page of threads, newest
// first, and where the next page starts (nothing on the last page).
struct CodexList {
    QList<CodexThread> threads;
    std::optional<QString> cursor;

    static CodexList fromJson(const QJsonObject &object);
    bool operator==(const CodexList &) const = default;
};
