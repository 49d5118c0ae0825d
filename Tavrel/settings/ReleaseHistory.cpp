/*
 * Turns the shipped JSON array into the list the release notes page shows. load() decodes the
 * entries and passes them to grouped(), which merges those of one version; filtered() then narrows
 * that list and current() picks from the narrowed one. The functions keep nothing between calls,
 * so callers hold the lists themselves.
 */
#include "Tavrel/settings/ReleaseHistory.h"

#include "Tavrel/library/RecordJson.h"
#include "Tavrel/platform/NumericText.h"
#include "Tavrel/settings/AboutResources.h"

#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>

#include <algorithm>

namespace {

// The long date of each interface language, without weekday.
QString longDatePattern(const QLocale &locale)
{
    switch (locale.language()) {
    case QLocale::English:
        return QStringLiteral("MMMM d, yyyy");
    case QLocale::German:
        return QStringLiteral("d. MMMM yyyy");
    case QLocale::Spanish:
        // The quotes make "de" literal; unquoted, its "d" would be replaced by the day number.
        return QStringLiteral("d 'de' MMMM 'de' yyyy");
    default:
        return QStringLiteral("d MMMM yyyy");
    }
}

bool containsText(const QStringList &lines, const QString &line)
{
    return std::any_of(lines.begin(), lines.end(),
                       [&line](const QString &held) { return ReleaseHistory::sameText(held, line); });
}

} // namespace

namespace ReleaseHistory {

bool sameText(const QString &left, const QString &right)
{
    // The plain comparison comes first to spare two normalizations when the texts are identical.
    return left == right ||
           left.normalized(QString::NormalizationForm_C) == right.normalized(QString::NormalizationForm_C);
}

QList<ChangelogEntry> bundled()
{
    return load(AboutResources::path(QStringLiteral("Changelog.json")));
}

QList<ChangelogEntry> load(const QString &path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return {};
    const QJsonDocument document = QJsonDocument::fromJson(file.readAll());
    if (!document.isArray())
        return {};
    QList<ChangelogEntry> entries;
    try {
        const QJsonArray array = document.array();
        for (const QJsonValue element : array) {
            if (!element.isObject())
                return {};
            entries.append(ChangelogEntry::fromJson(element.toObject()));
        }
    } catch (const DecodingError &) {
        // fromJson() throws on a bad entry; the entries decoded before it are dropped too.
        return {};
    }
    return grouped(entries);
}

QList<ChangelogEntry> grouped(QList<ChangelogEntry> entries)
{
    // Dates compare as text, which matches calendar order for "yyyy-MM-dd". Being stable, the sort
    // keeps the file's order among entries of the same day.
    std::stable_sort(entries.begin(), entries.end(),
                     [](const ChangelogEntry &left, const ChangelogEntry &right) { return left.date > right.date; });
    QList<ChangelogEntry> result;
    for (const ChangelogEntry &entry : std::as_const(entries)) {
        auto base = std::find_if(result.begin(), result.end(), [&entry](const ChangelogEntry &held) {
            return sameText(held.version, entry.version);
        });
        if (base == result.end()) {
            // The first entry met for a version is its latest, so its date and version spelling
            // are the ones kept.
            result.append(entry);
            continue;
        }
        // Example: 1.2 of 2026-03-10 holds A and B, 1.2 of 2026-03-01 holds B and C. The result is
        // one entry dated 2026-03-10 with A, B, C. A language the later entry lacks is created
        // here by operator[].
        for (auto language = entry.notes.begin(); language != entry.notes.end(); ++language) {
            QStringList &lines = base->notes[language.key()];
            for (const QString &line : language.value()) {
                if (!containsText(lines, line))
                    lines.append(line);
            }
        }
    }
    // Must follow the merge, which relies on date order. Plain text order would place 1.9 above
    // 1.10, hence the numeric comparison.
    std::stable_sort(result.begin(), result.end(), [](const ChangelogEntry &left, const ChangelogEntry &right) {
        return NumericText::compare(left.version, right.version) > 0;
    });
    return result;
}

QStringList notes(const ChangelogEntry &entry, const QString &language)
{
    // A language present with an empty list yields no lines; English is used only when the
    // language is absent.
    if (entry.notes.contains(language))
        return entry.notes.value(language);
    return entry.notes.value(QStringLiteral("en"));
}

QList<ChangelogEntry> filtered(const QList<ChangelogEntry> &entries, const QString &search, const QString &language)
{
    if (search.isEmpty())
        return entries;
    QList<ChangelogEntry> kept;
    for (const ChangelogEntry &entry : entries) {
        // Searching the lines notes() returns, English fallback included, keeps matches in step
        // with what is displayed.
        const QStringList lines = notes(entry, language);
        const bool matches = entry.version.contains(search, Qt::CaseInsensitive) ||
                             std::any_of(lines.begin(), lines.end(), [&search](const QString &line) {
                                 return line.contains(search, Qt::CaseInsensitive);
                             });
        if (matches)
            kept.append(entry);
    }
    return kept;
}

std::optional<ChangelogEntry> current(const QList<ChangelogEntry> &filtered, const std::optional<QString> &selected)
{
    if (filtered.isEmpty())
        return std::nullopt;
    if (selected && !selected->isEmpty()) {
        for (const ChangelogEntry &entry : filtered) {
            if (entry.version == *selected)
                return entry;
        }
    }
    // Also reached when the selected version was filtered out, so a non-empty list always has a
    // current entry.
    return filtered.first();
}

QString date(const ChangelogEntry &entry, const QLocale &locale)
{
    // Digits only and a real day: "2026-02-30" or "12/05/2026" stay as written.
    const QDate day = QDate::fromString(entry.date, QStringLiteral("yyyy-MM-dd"));
    // An invalid day is returned as written rather than as an empty string.
    if (!day.isValid())
        return entry.date;
    return locale.toString(day, longDatePattern(locale));
}

} // namespace ReleaseHistory
