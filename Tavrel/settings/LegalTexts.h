#pragma once

#include <QHash>
#include <QString>

// The legal wording shipped with the application ("LegalTexts.json"): per
// interface language, texts by key. Read once per process.
namespace LegalTexts {

using Values = QHash<QString, QHash<QString, QString>>;

// The decoded file; empty when it is missing, unreadable, not an object of
// objects of strings.
const Values &values();
// The key's text in `language`, else in French, else empty.
QString text(const QString &key, const QString &language);
// In the current interface language.
QString text(const QString &key);

// Decodes a file without keeping it (the loader of values()).
Values load(const QString &path);
// Forgets the loaded file so that the next lookup reads it again (tests).
void resetForTesting();

} // namespace LegalTexts
