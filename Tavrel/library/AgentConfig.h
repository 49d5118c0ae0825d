/*
 * Holds one agent as a plain value, compared field by field and converted to and from JSON.
 */
#pragma once

#include "Tavrel/library/RecordJson.h"

#include <QJsonObject>
#include <QList>
#include <QString>
#include <QUuid>

// A user-defined agent, or an orchestrator that splits a request among workers.
struct AgentConfig {
    QUuid id;
    QString name;
    QString engine = QStringLiteral("apple");
    QString instructions;
    bool orchestrator = false;
    QList<QUuid> workers;

    explicit AgentConfig(QString name, QUuid id = QUuid::createUuid()) : id(id), name(std::move(name)) {}
    // Leaves the id null for fromJson() to fill, whereas the constructor above gives a new agent a
    // random one.
    explicit AgentConfig(BlankRecord) {}

    static AgentConfig fromJson(const QJsonObject &object);
    QJsonObject toJson() const;
    bool operator==(const AgentConfig &) const = default;
};
