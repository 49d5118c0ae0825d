#pragma once

#include <QByteArray>
#include <QJsonDocument>
#include <QJsonParseError>

// QJsonDocument::fromJson, but for the numbers too small for a double (such
// as 1e-400): Qt refuses the whole document over one, where JSON, and the
// direct readers beside this one, read it as zero. They are read as zero
// here too, so that both readers of a file give the same result.
namespace JsonDocumentReader {

QJsonDocument read(const QByteArray &bytes, QJsonParseError *error);

} // namespace JsonDocumentReader
