#pragma once

#include <QString>

#include <exception>

// What a caught failure means to the person: whether it was a stop they
// asked for, and its sentence.
namespace FailureText {

// True for a CancellationError.
bool isCancellation(std::exception_ptr failure);

// The sentence of a BridgeError or FileError, the text of another standard
// exception, else "Connexion indisponible.".
QString describe(std::exception_ptr failure);

} // namespace FailureText
