#pragma once

#include "Tavrel/library/RecordJson.h"

#include <QJsonObject>
#include <QString>
#include <QUuid>

#include <optional>

// A named group of conversations with instructions of its own.
struct Project {
    QUuid id;
    QString name;
    QString instructions;
    std::optional<QString> sourceID; // "codex-project:…" or "export-project:…" for imports

    explicit Project(QString name, QUuid id = QUuid::createUuid()) : id(id), name(std::move(name)) {}
    explicit Project(BlankRecord) {}

    static Project fromJson(const QJsonObject &object);
    QJsonObject toJson() const;
    bool operator==(const Project &) const = default;
};
