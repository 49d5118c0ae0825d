/*
 * Finds installed applications by reading the desktop entries of a list of folders, and answers
 * searches and lookups by identifier from them. matching scans all the folders, filters and sorts;
 * resolve then narrows such a list to one application without touching the disk; entry goes
 * straight to the file of one identifier. The order of folders decides which of several files with
 * the same name counts, and scan and entry have to apply that precedence alike. The only state
 * kept between calls is the optional replacement of the folder list.
 */
#include "Tavrel/computer/InstalledApplications.h"

#include "Tavrel/platform/AppLanguage.h"
#include "Tavrel/platform/TextUnits.h"

#include <QCollator>
#include <QDir>
#include <QFileInfo>
#include <QSet>

#include <algorithm>

namespace InstalledApplications {
namespace {

// No value means the folders of the environment. An empty list is a real replacement and means no
// folders at all.
std::optional<QStringList> &foldersOverride()
{
    static std::optional<QStringList> folders;
    return folders;
}

QString environmentFolder(const char *name, const QString &fallback)
{
    // An unset variable reads as an empty string, which is not an absolute path, so it takes the
    // fallback just as a relative value does.
    const QString value = QString::fromLocal8Bit(qgetenv(name));
    return QDir::isAbsolutePath(value) ? value : fallback;
}

const QString desktopSuffix = QStringLiteral(".desktop");

// Folds only the text: the caller passes a query that is already folded. An empty query has to be
// refused here because every string contains the empty string.
bool contains(const QString &text, const QString &foldedQuery)
{
    return !foldedQuery.isEmpty() && TextUnits::fold(text).contains(foldedQuery);
}

// A desktop file of one of the folders, in the order the scan meets them.
struct Found {
    QString identifier;
    QString fileName;
    DesktopEntry entry;
};

// Every readable desktop entry, the first of each identifier only (a
// user's copy hides the system's, also when it hides the application).
QList<Found> scan()
{
    QList<Found> found;
    QSet<QString> taken;
    for (const QString &folder : folders()) {
        // Lists one level only, sorted by name, and gives nothing for a folder that does not
        // exist.
        const QStringList names = QDir(folder).entryList({QStringLiteral("*.desktop")}, QDir::Files, QDir::Name);
        for (const QString &fileName : names) {
            // The name filter above ignores case, so "X.DESKTOP" would get through without this
            // test, and cutting the suffix assumes the exact form.
            if (!fileName.endsWith(desktopSuffix, Qt::CaseSensitive) || fileName.startsWith(QLatin1Char('.')))
                continue;
            const QString identifier = fileName.chopped(desktopSuffix.size());
            // Tested before reading, so a file hidden by an earlier folder is not even opened.
            if (identifier.isEmpty() || taken.contains(identifier))
                continue;
            std::optional<DesktopEntry> entry = DesktopEntry::read(folder + QLatin1Char('/') + fileName);
            if (!entry)
                continue;
            // The identifier is claimed only once the file has been read: a broken copy in the
            // user's folder leaves the system's visible, while a readable one with Hidden=true
            // still hides it.
            taken.insert(identifier);
            found.append(Found{identifier, fileName, std::move(*entry)});
        }
    }
    return found;
}

} // namespace

QStringList folders()
{
    if (foldersOverride())
        return *foldersOverride();
    const QString home = QDir::homePath();
    QStringList dataFolders{environmentFolder("XDG_DATA_HOME", home + QStringLiteral("/.local/share")),
                            home + QStringLiteral("/.local/share/flatpak/exports/share"),
                            QStringLiteral("/var/lib/flatpak/exports/share")};
    QString dirs = QString::fromLocal8Bit(qgetenv("XDG_DATA_DIRS"));
    if (dirs.isEmpty())
        dirs = QStringLiteral("/usr/local/share:/usr/share");
    // Relative entries in the variable are skipped, and the order of the others is kept.
    for (const QString &dir : dirs.split(QLatin1Char(':'), Qt::SkipEmptyParts)) {
        if (QDir::isAbsolutePath(dir))
            dataFolders.append(dir);
    }
    QStringList result;
    for (const QString &folder : dataFolders) {
        // Cleaning makes "/usr/share/" and "/usr/share" the same folder, which is then kept once,
        // at its earliest place.
        const QString applications = QDir::cleanPath(folder + QStringLiteral("/applications"));
        if (!result.contains(applications))
            result.append(applications);
    }
    return result;
}

void setFoldersForTesting(std::optional<QStringList> folders)
{
    foldersOverride() = std::move(folders);
}

bool isCalculatorQuery(const QString &query)
{
    // Compared with the folded query, so a new word has to be written here in its folded form. The
    // whole query must be the word; "calculator app" is not one.
    static const QStringList words{QStringLiteral("calculette"),   QStringLiteral("calculatrice"),
                                   QStringLiteral("calculadora"),  QStringLiteral("taschenrechner"),
                                   QStringLiteral("calcolatrice"), QStringLiteral("calculator")};
    return words.contains(TextUnits::fold(query));
}

QList<App> matching(const QString &query)
{
    const bool calculator = isCalculatorQuery(query);
    const QString folded = query.isEmpty() ? QString() : TextUnits::fold(query);
    const QString language = AppLanguage::current();
    QList<App> result;
    for (const Found &found : scan()) {
        const DesktopEntry &entry = found.entry;
        // NoDisplay is tested only for this list; entry still returns such an application to a
        // caller that knows its identifier.
        if (!entry.isLaunchable() || entry.noDisplay)
            continue;
        const QString name = entry.localizedName(language).isEmpty() ? found.identifier : entry.localizedName(language);
        // The untranslated name is searched too, so "Files" finds an application shown as
        // "Fichiers". The category lets a calculator word find one whose name does not contain it.
        const bool matches = (calculator && entry.categories.contains(QLatin1String("Calculator"))) ||
                             contains(name, folded) || contains(entry.name, folded) ||
                             contains(found.identifier, folded) || contains(found.fileName, folded);
        if (matches)
            result.append(App{name, found.identifier, entry.filePath});
    }
    // Numeric mode puts "App 2" before "App 10". The sort is stable, so equal names stay in the
    // order of the scan.
    QCollator collator(AppLanguage::locale());
    collator.setNumericMode(true);
    collator.setCaseSensitivity(Qt::CaseInsensitive);
    std::stable_sort(result.begin(), result.end(),
                     [&](const App &a, const App &b) { return collator.compare(a.name, b.name) < 0; });
    return result;
}

std::optional<App> resolve(const QString &query, const QList<App> &candidates)
{
    // Ignores case but not accents, which makes it stricter than the search in matching.
    const auto same = [&](const QString &text) { return text.compare(query, Qt::CaseInsensitive) == 0; };
    QList<App> exact;
    for (const App &app : candidates) {
        QString fileName = QFileInfo(app.url).fileName();
        if (fileName.endsWith(desktopSuffix))
            fileName.chop(desktopSuffix.size());
        if (same(app.bundleID) || same(app.name) || same(fileName))
            exact.append(app);
    }
    // Two exact matches, such as two applications with the same name, are ambiguous and give
    // nothing. The single candidate below is accepted only when no exact match exists: "calc" with
    // one candidate returns that one.
    if (exact.size() == 1)
        return exact.first();
    if (exact.isEmpty() && candidates.size() == 1)
        return candidates.first();
    return std::nullopt;
}

std::optional<DesktopEntry> entry(const QString &identifier)
{
    // The identifier comes from an engine: it must name a file of the
    // folders, never a path.
    if (identifier.isEmpty() || identifier.contains(QLatin1Char('/')) || identifier.contains(QChar(0)) ||
        identifier.startsWith(QLatin1Char('.')))
        return std::nullopt;
    for (const QString &folder : folders()) {
        const QString path = folder + QLatin1Char('/') + identifier + desktopSuffix;
        if (!QFileInfo(path).isFile())
            continue;
        std::optional<DesktopEntry> found = DesktopEntry::read(path);
        if (!found)
            continue;
        // A readable entry that cannot be launched ends the search instead of falling through to a
        // later folder; otherwise a user's Hidden copy would bring the system's back. Missing and
        // unreadable files do fall through, as in scan.
        if (!found->isLaunchable())
            return std::nullopt;
        return found;
    }
    return std::nullopt;
}

} // namespace InstalledApplications
