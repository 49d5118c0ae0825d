#pragma once

#include <QByteArray>
#include <QString>

#include <optional>

// What one action gives back: the observation for the planner, an optional
// PNG (offered to the very next decision only) and an optional sentence for
// the user when the action ran outside the step loop.
struct ComputerToolResult {
    QString text;
    std::optional<QByteArray> image;
    std::optional<QString> displayText;

    bool operator==(const ComputerToolResult &) const = default;
};
