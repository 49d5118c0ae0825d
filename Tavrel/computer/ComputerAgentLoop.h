#pragma once

#include "Tavrel/computer/ComputerAction.h"
#include "Tavrel/computer/ComputerPlanner.h"
#include "Tavrel/computer/ComputerToolResult.h"
#include "Tavrel/platform/Cancellation.h"

#include <QJsonObject>
#include <QString>

#include <QCoroTask>

#include <exception>
#include <functional>

// Drives one action run: asks the planner for a step, carries it out, feeds
// the observation back, until the planner replies or the step limit is hit.
// Main thread only.
namespace ComputerAgentLoop {

inline constexpr int maxSteps = 16;
inline constexpr qsizetype transcriptLimit = 11000; // user-perceived characters
inline constexpr qsizetype argumentsEcho = 2000;

using Perform = std::function<QCoro::Task<ComputerToolResult>(ComputerAction, QJsonObject)>;
using Progress = std::function<void(const QString &)>;

// Returns the planner's final reply. Throws the planner's error unchanged,
// CancellationError when `cancellation` fires or `perform` raises one (a
// refused approval ends the whole run), or BridgeError at the step limit.
// Every other failure of `perform` becomes an observation for the planner.
// `planner` must outlive the returned task.
QCoro::Task<QString> run(ComputerPlanner &planner, Perform perform, Progress progress,
                         Cancellation::Token cancellation = {});

// The sentence an error shows the user (and the planner): BridgeError's
// message, a file error's system text, otherwise what().
QString describe(std::exception_ptr error);

} // namespace ComputerAgentLoop
