#pragma once

#include <QString>
#include <QStringList>

#include <optional>

// The language a text is written in, recognised from its character n-grams
// (libexttextcat with the system's language models).
namespace TextLanguage {

// The dominant language as an ISO 639 code ("fr", "en", "zh"…), or nothing
// when the text is too short, unclear or the models are missing.
std::optional<QString> dominant(const QString &text);

// The language to read `text` in: the dominant one, else the first of the
// user's preferred languages, else "en".
QString forReading(const QString &text, const QStringList &preferred);

} // namespace TextLanguage
