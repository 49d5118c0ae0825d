#pragma once

#include "Tavrel/computer/ComputerAction.h"

#include <QJsonObject>
#include <QString>

// One step chosen by the planner: the action, its parameters as the text of
// a JSON object (a string, not a nested object) and a reply text, which is
// the final answer for "reply" and a short account of the step otherwise.
struct ComputerDecision {
    ComputerAction action = ComputerAction::reply;
    QString arguments;
    QString reply;

    // Strict: all three keys, "action" one of the raw values exactly,
    // "arguments" and "reply" strings. Throws DecodingError.
    static ComputerDecision fromJson(const QJsonObject &object);
    QJsonObject toJson() const;
    bool operator==(const ComputerDecision &) const = default;
};
