#pragma once

#include <QString>

#include <exception>

// The sentence a failure shows the user: the finished message of our own
// error types, else what the exception says.
namespace ErrorText {

QString describe(const std::exception &error);

} // namespace ErrorText
