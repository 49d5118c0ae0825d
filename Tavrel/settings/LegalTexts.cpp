/*
 * Looks up legal wording by language and key. The first lookup loads the file through values(),
 * and later ones use the same decoded table. Keys and language names are normalized both when
 * stored and when looked up, so the two sides must keep using canonical().
 */
#include "Tavrel/settings/LegalTexts.h"

#include "Tavrel/platform/AppLanguage.h"
#include "Tavrel/settings/AboutResources.h"

#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>

#include <mutex>

namespace {

// Flag and values live in one heap object because a std::once_flag cannot be rearmed; resetting
// means replacing both together.
struct LoadedLegalTexts {
    std::once_flag once;
    LegalTexts::Values values;
};

std::unique_ptr<LoadedLegalTexts> &loadedLegalTexts()
{
    static std::unique_ptr<LoadedLegalTexts> loaded = std::make_unique<LoadedLegalTexts>();
    return loaded;
}

QString canonical(const QString &text)
{
    return text.normalized(QString::NormalizationForm_C);
}

} // namespace

namespace LegalTexts {

Values load(const QString &path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return {};
    const QJsonDocument document = QJsonDocument::fromJson(file.readAll());
    if (!document.isObject())
        return {};
    Values values;
    const QJsonObject languages = document.object();
    for (auto language = languages.begin(); language != languages.end(); ++language) {
        // One malformed language discards those already decoded, so a partial table is never
        // served.
        if (!language.value().isObject())
            return {};
        QHash<QString, QString> texts;
        const QJsonObject object = language.value().toObject();
        for (auto entry = object.begin(); entry != object.end(); ++entry) {
            if (!entry.value().isString())
                return {};
            texts.insert(canonical(entry.key()), entry.value().toString());
        }
        values.insert(canonical(language.key()), texts);
    }
    return values;
}

const Values &values()
{
    LoadedLegalTexts &loaded = *loadedLegalTexts();
    std::call_once(loaded.once,
                   [&loaded] { loaded.values = load(AboutResources::path(QStringLiteral("LegalTexts.json"))); });
    return loaded.values;
}

QString text(const QString &key, const QString &language)
{
    const Values &all = values();
    const QString wanted = canonical(key);
    const QHash<QString, QString> chosen = all.value(canonical(language));
    // Tests for presence, not for text: an empty entry in the chosen language is returned as it
    // is, without the French fallback.
    if (chosen.contains(wanted))
        return chosen.value(wanted);
    return all.value(QStringLiteral("fr")).value(wanted);
}

QString text(const QString &key)
{
    return text(key, AppLanguage::current());
}

void resetForTesting()
{
    // References obtained from values() dangle after this. A changed resource folder takes effect
    // for loaded texts only once this has run.
    loadedLegalTexts() = std::make_unique<LoadedLegalTexts>();
}

} // namespace LegalTexts
