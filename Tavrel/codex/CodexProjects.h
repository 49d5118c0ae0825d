#pragma once

#include <QJsonObject>
#include <QList>
#include <QString>

// The reply of the bridge's "projects" operation: the local Codex projects
// in their stored order.
struct CodexProjects {
    struct Item {
        QString id; // "codex-project:" + id is the imported project's source identifier
        QString name;
        bool operator==(const Item &) const = default;
    };
    QList<Item> projects;

    static CodexProjects fromJson(const QJsonObject &object);
    bool operator==(const CodexProjects &) const = default;
};
