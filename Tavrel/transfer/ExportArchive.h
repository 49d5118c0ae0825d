#pragma once

#include "Tavrel/codex/CodexThread.h"
#include "Tavrel/library/TavrelDocument.h"

#include <QJsonObject>
#include <QList>
#include <QString>

#include <optional>

// An export archive read for import: the reply of the bridge's "export"
// operation (what ExportReader::decode gives) and of "projectRead".
struct ExportArchive {
    struct Chat {
        QString id; // the archive's own identifier; "export:" + id is the source identifier
        QString title;
        QList<CodexRead::Message> messages;
        std::optional<QString> projectID; // the archive's identifier of its project
        std::optional<QList<TavrelDocument>> documents;
        bool operator==(const Chat &) const = default;
    };
    struct Project {
        QString id;
        QString name;
        QString instructions;
        bool operator==(const Project &) const = default;
    };

    QList<Chat> conversations;
    std::optional<QList<Project>> projects;
    std::optional<QString> source;

    // Strict: a missing or mistyped required key, or one malformed document,
    // fails the whole archive (DecodingError).
    static ExportArchive fromJson(const QJsonObject &object);
    bool operator==(const ExportArchive &) const = default;
};
