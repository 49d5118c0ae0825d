#pragma once

#include "Tavrel/computer/ComputerAction.h"
#include "Tavrel/computer/ComputerDecision.h"

#include <QJsonObject>
#include <QJsonValue>
#include <QString>

#include <optional>

// The decision that the on-device model generates: the action, the reply
// and one typed field per kind of parameter, so that a small model never
// has to write JSON inside a string. decision() writes the fields the
// action uses as the arguments text of a ComputerDecision.
struct LocalModelDecision {
    ComputerAction action = ComputerAction::reply;
    QString reply;
    std::optional<QString> query;
    std::optional<QString> bundleID;
    std::optional<QString> name;
    std::optional<QString> path;
    std::optional<QString> text;
    std::optional<QString> command;
    std::optional<QString> url;
    std::optional<qint64> element;
    std::optional<QString> key;
    std::optional<qint64> lines;
    std::optional<qint64> offset;
    std::optional<qint64> length;

    // The generation schema given to the model (as a JSON schema): the
    // fourteen properties with their descriptions, "action" restricted to
    // the raw values, "action" and "reply" required.
    static QJsonObject generationSchema();
    // The same schema as sent to the model, its properties in the record's
    // order.
    static QByteArray generationSchemaText();
    // Reads a generated value: "action" (one of the raw values) and "reply"
    // required; optional members read when present and of their type, none
    // when absent or null. Throws DecodingError.
    static LocalModelDecision fromGenerated(const QJsonValue &value);

    ComputerDecision decision() const;
    bool operator==(const LocalModelDecision &) const = default;
};
