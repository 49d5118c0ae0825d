/*
 * Works out the interface language and supplies its locale and its table of texts. current() turns
 * the stored preference into a supported code, locale() builds on current(), and table() loads a
 * language's texts when first asked. The results are kept in one State shared by all callers, so
 * repeated calls cost little more than a lock and a comparison.
 */
#include "Tavrel/platform/AppLanguage.h"

#include "Tavrel/platform/Preferences.h"

#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QMutex>

#include <map>

namespace {

// The mutex guards every other field, and is not recursive: no function here may call another that
// locks while holding it.
struct State {
    QMutex mutex;
    std::optional<QStringList> preferredOverride;
    std::map<QString, QHash<QString, QString>> tables;
    // current() as last resolved, for the preferences at that revision: every
    // L() asks for it.
    quint64 overrideGeneration = 0;
    const Preferences *resolvedFor = nullptr;
    quint64 resolvedRevision = 0;
    quint64 resolvedGeneration = 0;
    QString resolved;
    // The locale of the language last asked for: made from its name, a
    // locale looks its data up again, and figures are formatted by the
    // hundred.
    QString localeCode;
    std::optional<QLocale> locale;
};

// Made on first use, so it is ready even for a call made during static initialisation.
State &state()
{
    static State instance;
    return instance;
}

// Files are read in name order, so a key found in two files takes its text from the later one.
// Unreadable files and values that are not text are skipped.
QHash<QString, QString> loadTable(const QString &code)
{
    QHash<QString, QString> table;
    const QDir folder(QStringLiteral(":/i18n/") + code);
    const QStringList files = folder.entryList({QStringLiteral("*.json")}, QDir::Files, QDir::Name);
    for (const QString &name : files) {
        QFile file(folder.filePath(name));
        if (!file.open(QIODevice::ReadOnly))
            continue;
        const QJsonObject object = QJsonDocument::fromJson(file.readAll()).object();
        for (auto it = object.constBegin(); it != object.constEnd(); ++it)
            if (it.value().isString())
                table.insert(it.key(), it.value().toString());
    }
    return table;
}

} // namespace

namespace AppLanguage {

const QStringList &supported()
{
    static const QStringList codes{QStringLiteral("fr"), QStringLiteral("en"), QStringLiteral("es"),
                                   QStringLiteral("de"), QStringLiteral("it")};
    return codes;
}

QString resolve(const QString &code)
{
    QString taken = code;
    if (code == QLatin1String("auto")) {
        QStringList preferred;
        {
            QMutexLocker lock(&state().mutex);
            preferred = state().preferredOverride.value_or(QLocale::system().uiLanguages());
        }
        taken = preferred.isEmpty() ? QStringLiteral("en") : preferred.first();
    }
    // Only the first part counts, compared as written: "fr-CA" gives "fr", while "pt-BR" and "FR"
    // give "en".
    const QStringList pieces = taken.split(QLatin1Char('-'), Qt::SkipEmptyParts);
    if (pieces.isEmpty())
        return QStringLiteral("en");
    return supported().contains(pieces.first()) ? pieces.first() : QStringLiteral("en");
}

namespace {

QString resolveChosen(const QJsonValue &chosen)
{
    if (chosen.isUndefined())
        return resolve(QStringLiteral("auto"));
    // A value that is not text is unreadable, like an unsupported code.
    if (!chosen.isString())
        return QStringLiteral("en");
    return resolve(chosen.toString());
}

} // namespace

QString current()
{
    const Preferences &preferences = Preferences::standard();
    const quint64 revision = preferences.revision();
    quint64 generation = 0;
    {
        // The lock ends with this block because resolveChosen() may take it again through
        // resolve().
        QMutexLocker lock(&state().mutex);
        generation = state().overrideGeneration;
        if (state().resolvedFor == &preferences && state().resolvedRevision == revision &&
            state().resolvedGeneration == generation)
            return state().resolved;
    }
    // Read after the revision: a change in between is resolved again next time.
    const QString code = resolveChosen(preferences.value(QStringLiteral("interfaceLanguage")));
    QMutexLocker lock(&state().mutex);
    state().resolvedFor = &preferences;
    state().resolvedRevision = revision;
    state().resolvedGeneration = generation;
    state().resolved = code;
    return code;
}

QLocale locale()
{
    // Asked before locking, as current() locks for itself.
    const QString code = current();
    QMutexLocker lock(&state().mutex);
    if (!state().locale || state().localeCode != code) {
        state().locale = QLocale(code);
        state().localeCode = code;
    }
    return *state().locale;
}

// The reference outlives the lock: a std::map leaves its entries in place when others are added.
// It holds until setTableForTesting() changes or erases that code. An unsupported code gets an
// empty table, which is kept too.
const QHash<QString, QString> &table(const QString &code)
{
    QMutexLocker lock(&state().mutex);
    auto it = state().tables.find(code);
    if (it == state().tables.end())
        it = state()
                 .tables.emplace(code, supported().contains(code) ? loadTable(code) : QHash<QString, QString>{})
                 .first;
    return it->second;
}

void setPreferredLanguagesForTesting(std::optional<QStringList> languages)
{
    QMutexLocker lock(&state().mutex);
    state().preferredOverride = std::move(languages);
    // The preferences' revision does not move here, so this count is what makes current() resolve
    // again.
    ++state().overrideGeneration;
}

void setTableForTesting(const QString &code, std::optional<QHash<QString, QString>> replacement)
{
    QMutexLocker lock(&state().mutex);
    if (replacement)
        state().tables[code] = std::move(*replacement);
    else
        state().tables.erase(code);
}

} // namespace AppLanguage
