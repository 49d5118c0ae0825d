#pragma once

#include <QString>

#include <optional>

// Recognises a request that only asks to open one application ("Ouvre
// Safari", "Could you open the Terminal please"), which the local model can
// carry out in one step.
namespace AtomicComputerTask {

// The application's name, folded (lower case, no accents), or nothing when
// the question is not such a request or names more than one thing.
std::optional<QString> applicationQuery(const QString &question);

} // namespace AtomicComputerTask
