/*
 * Finds the text for a French key in a language's JSON table. of() picks the language code for an
 * entry, and W() passes such a code to table(), which loads the table on first use and keeps it
 * until the program ends. The test override replaces the system's list for both the choice of code
 * and the fallback in W().
 */
#include "TavrelWidgets/WidgetLanguage.h"

#include <QFile>
#include <QHash>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLocale>

namespace {

std::optional<QStringList> &preferredOverride()
{
    static std::optional<QStringList> languages;
    return languages;
}

QString cut(const QString &language)
{
    // "pt-BR" and "pt_BR" both give "pt"; a code without a separator comes back whole.
    QString code = language.section(QLatin1Char('-'), 0, 0).section(QLatin1Char('_'), 0, 0);
    return code;
}

// The table of one language, read once; nothing when the program has none.
const std::optional<QHash<QString, QString>> &table(const QString &language)
{
    static QHash<QString, std::optional<QHash<QString, QString>>> tables;
    auto found = tables.find(language);
    if (found != tables.end())
        return *found;
    std::optional<QHash<QString, QString>> loaded;
    QFile file(QStringLiteral(":/widgets/i18n/") + language + QStringLiteral(".json"));
    if (!language.isEmpty() && file.open(QIODevice::ReadOnly)) {
        QHash<QString, QString> entries;
        // A file that opens but holds no JSON object still counts as a table, an empty one: W()
        // then returns the keys and does not fall back to the system's language.
        const QJsonObject object = QJsonDocument::fromJson(file.readAll()).object();
        for (auto it = object.begin(); it != object.end(); ++it) {
            if (it.value().isString())
                entries.insert(it.key(), it.value().toString());
        }
        loaded = std::move(entries);
    }
    // A failed load is stored too, so a missing file is looked for only once. The reference points
    // into the hash and a later insert may move it, so use it before calling table() again.
    return *tables.insert(language, std::move(loaded));
}

} // namespace

namespace WidgetLanguage {

QStringList preferredLanguages()
{
    if (preferredOverride())
        return *preferredOverride();
    return QLocale::system().uiLanguages();
}

void setPreferredLanguagesForTesting(std::optional<QStringList> languages)
{
    preferredOverride() = std::move(languages);
}

QString of(const ZefraTimelineEntry &entry)
{
    if (entry.snapshot)
        return entry.snapshot->language;
    const QStringList languages = preferredLanguages();
    if (languages.isEmpty() || languages.first().isEmpty())
        return QStringLiteral("en");
    return cut(languages.first());
}

} // namespace WidgetLanguage

QString W(const QString &key, const QString &language)
{
    const std::optional<QHash<QString, QString>> *chosen = &table(language);
    if (!*chosen) {
        const QStringList languages = WidgetLanguage::preferredLanguages();
        if (!languages.isEmpty())
            chosen = &table(cut(languages.first()));
    }
    if (!*chosen)
        return key;
    return (*chosen)->value(key, key);
}
