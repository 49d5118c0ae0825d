/*
 * Chooses the sentence for an exception by its dynamic type, trying the program's own error types
 * in turn. For any other exception, what() is read as UTF-8.
 */
#include "Tavrel/library/ErrorText.h"

#include "Tavrel/platform/BridgeError.h"
#include "Tavrel/library/RecordJson.h"
#include "Tavrel/platform/FileError.h"

namespace ErrorText {

QString describe(const std::exception &error)
{
    if (const auto *bridge = dynamic_cast<const BridgeError *>(&error))
        return bridge->message();
    if (const auto *file = dynamic_cast<const FileError *>(&error))
        return file->description();
    if (const auto *decoding = dynamic_cast<const DecodingError *>(&error))
        return decoding->description();
    return QString::fromUtf8(error.what());
}

} // namespace ErrorText
