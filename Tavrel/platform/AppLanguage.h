#pragma once

#include <QHash>
#include <QLocale>
#include <QString>
#include <QStringList>

#include <optional>

// The interface language: "fr", "en", "es", "de", "it", or "auto" (the
// system's first preferred language when supported, English otherwise). The
// choice lives in the "interfaceLanguage" preference, resolved again whenever
// the preferences change.
namespace AppLanguage {

const QStringList &supported();
// resolve() of the "interfaceLanguage" preference ("auto" when absent).
QString current();
QString resolve(const QString &code);
// The locale of current(), used to format numbers in texts.
QLocale locale();

// The string table of a language: French text → translation. Tables are
// read once from the resources ":/i18n/<code>/*.json"; an unknown code has
// an empty table, so every text stays French.
const QHash<QString, QString> &table(const QString &code);

// Tests replace the system's preferred languages and the tables.
void setPreferredLanguagesForTesting(std::optional<QStringList> languages);
void setTableForTesting(const QString &code, std::optional<QHash<QString, QString>> table);

} // namespace AppLanguage
