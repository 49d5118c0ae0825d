/*
 * Sorts a stored exception by rethrowing it into catch clauses, so nothing escapes to the caller.
 * Both functions need a non-null pointer, as std::rethrow_exception requires.
 */
#include "Tavrel/library/FailureText.h"

#include "Tavrel/platform/BridgeError.h"
#include "Tavrel/platform/Localization.h"
#include "Tavrel/platform/Cancellation.h"
#include "Tavrel/platform/FileError.h"

namespace FailureText {

bool isCancellation(std::exception_ptr failure)
{
    try {
        std::rethrow_exception(failure);
    } catch (const CancellationError &) {
        return true;
    } catch (...) {
        return false;
    }
}

QString describe(std::exception_ptr failure)
{
    try {
        // Clauses are tried in order, so the specific types stand before std::exception.
        std::rethrow_exception(failure);
    } catch (const BridgeError &error) {
        return error.message();
    } catch (const FileError &error) {
        return error.description();
    } catch (const std::exception &error) {
        return QString::fromUtf8(error.what());
    } catch (...) {
        // Reached by a thrown value that is no std::exception, such as an int.
        return L("Connexion indisponible.");
    }
}

} // namespace FailureText
