#pragma once

#include <QJsonObject>
#include <QString>
#include <QUuid>

#include <optional>

// One home action the user chose: a shortcut, or one service of one Home
// Assistant entity. The kind is decided by `shortcut` alone.
struct HomeAction {
    QUuid id = QUuid::createUuid();
    QString name;
    std::optional<QString> shortcut;
    std::optional<QString> entity;
    std::optional<QString> service;

    // "<ID>: <name> [<kind>]", the text an agent sees and may name.
    QString reference() const;
    // Whether `text` designates this action: the identifier or the
    // reference in any letter case, or the exact name.
    bool matches(const QString &text) const;
    // Same shortcut, entity and service; identifier and name do not count.
    bool sameTarget(const HomeAction &other) const;

    bool operator==(const HomeAction &) const = default;

    // Throws DecodingError.
    static HomeAction fromJson(const QJsonObject &object);
    QJsonObject toJson() const;
};
