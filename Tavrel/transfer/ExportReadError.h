#pragma once

#include <QJsonParseError>
#include <QString>

// What the user reads when an export's bytes are not JSON: Qt's own texts
// are English, and would show inside a French sentence.
namespace ExportReadError {

// The whole sentence, in the interface language.
QString sentence(const QJsonParseError &error);

} // namespace ExportReadError
