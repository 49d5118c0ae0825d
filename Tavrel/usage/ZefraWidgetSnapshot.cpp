/*
 * Finds, reads and encodes the widgets' activity snapshot, and picks days out of it for display.
 * load() takes the path from file(), reads the bytes under a size cap and passes them to
 * decoded(), which parses them and builds the value through fromJson(). fromJson() reports bad
 * content by throwing; decoded() and load() turn that into an empty result.
 */
#include "Tavrel/usage/ZefraWidgetSnapshot.h"

#include "Tavrel/platform/AtomicFile.h"
#include "Tavrel/platform/DataPaths.h"
#include "Tavrel/usage/SnapshotJson.h"

#include <QDir>
#include <QJsonArray>
#include <QJsonDocument>

namespace {

std::function<std::optional<QString>()> &folderResolver()
{
    // Built on first use and kept for the life of the process, so a resolver set once serves every
    // later path lookup.
    static std::function<std::optional<QString>()> resolver;
    return resolver;
}

std::optional<QString> dataFolder()
{
    // A resolver that is set replaces the default entirely: when it gives nothing, DataPaths is
    // not tried.
    if (folderResolver())
        return folderResolver()();
    const QString folder = DataPaths::dataFolder();
    // A relative folder would depend on the working directory, so it counts as none.
    if (!QDir::isAbsolutePath(folder))
        return std::nullopt;
    return folder;
}

} // namespace

std::optional<QString> ZefraWidgetSnapshot::folder()
{
    const std::optional<QString> data = dataFolder();
    if (!data || data->isEmpty())
        return std::nullopt;
    return *data + QStringLiteral("/Widgets");
}

std::optional<QString> ZefraWidgetSnapshot::file()
{
    const std::optional<QString> widgets = folder();
    if (!widgets)
        return std::nullopt;
    return *widgets + QStringLiteral("/activity.json");
}

void ZefraWidgetSnapshot::setFolderResolverForTesting(std::function<std::optional<QString>()> resolver)
{
    folderResolver() = std::move(resolver);
}

std::optional<ZefraWidgetSnapshot> ZefraWidgetSnapshot::load()
{
    const std::optional<QString> path = file();
    if (!path)
        return std::nullopt;
    try {
        // decoded() refuses a size of sizeLimit itself, so the largest acceptable file has
        // sizeLimit - 1 bytes.
        const std::optional<QByteArray> bytes = AtomicFile::readCapped(*path, sizeLimit - 1);
        if (!bytes)
            return std::nullopt;
        return decoded(*bytes);
    } catch (const std::exception &) {
        return std::nullopt;
    }
}

std::optional<ZefraWidgetSnapshot> ZefraWidgetSnapshot::decoded(const QByteArray &bytes)
{
    if (bytes.size() >= sizeLimit)
        return std::nullopt;
    QJsonParseError error;
    const QJsonDocument document = QJsonDocument::fromJson(bytes, &error);
    if (error.error != QJsonParseError::NoError || !document.isObject())
        return std::nullopt;
    try {
        return fromJson(document.object());
    } catch (const DecodingError &) {
        return std::nullopt;
    }
}

// One bad day refuses the whole snapshot, since its exception is not caught here; an empty "days"
// array is accepted.
ZefraWidgetSnapshot ZefraWidgetSnapshot::fromJson(const QJsonObject &object)
{
    const QJsonValue days = object.value(QLatin1StringView("days"));
    if (!days.isArray())
        throw DecodingError(QStringLiteral("days"));
    ZefraWidgetSnapshot snapshot;
    for (const QJsonValue item : days.toArray()) {
        if (!item.isObject())
            throw DecodingError(QStringLiteral("days"));
        snapshot.days.append(ZefraWidgetDay::fromJson(item.toObject()));
    }
    snapshot.language = SnapshotJson::requireString(object, QLatin1StringView("language"));
    snapshot.updatedAt = SnapshotJson::requireNumber(object, QLatin1StringView("updatedAt"));
    return snapshot;
}

QJsonObject ZefraWidgetSnapshot::toJson() const
{
    QJsonArray array;
    for (const ZefraWidgetDay &day : days)
        array.append(day.toJson());
    return {{QStringLiteral("days"), array},
            {QStringLiteral("language"), language},
            {QStringLiteral("updatedAt"), updatedAt}};
}

QByteArray ZefraWidgetSnapshot::encoded() const
{
    return QJsonDocument(toJson()).toJson(QJsonDocument::Compact);
}

QList<ZefraWidgetDay> ZefraWidgetSnapshot::recentDays(double at, const UsageCalendar &calendar) const
{
    const double todayStart = calendar.startOfDay(at);
    QList<ZefraWidgetDay> result;
    // Runs from six days back to the day of `at`, so the result is oldest first, with seven
    // entries unless the calendar gives no start for one of them.
    for (int offset = 6; offset >= 0; --offset) {
        const std::optional<double> start = calendar.addingDays(todayStart, -offset);
        if (!start)
            continue;
        // Compares by calendar day, not by equal numbers, so a stored date need not be exactly the
        // start computed here; of several entries for one day the first wins.
        const auto stored = std::find_if(
            days.begin(), days.end(), [&](const ZefraWidgetDay &day) { return calendar.isSameDay(day.date, *start); });
        // A stored day keeps its own date; a day without an entry gets the computed start, zero
        // calls and absent tokens.
        result.append(stored != days.end() ? *stored : ZefraWidgetDay(*start, 0));
    }
    return result;
}

ZefraWidgetDay ZefraWidgetSnapshot::today(double at, const UsageCalendar &calendar) const
{
    const auto stored = std::find_if(days.begin(), days.end(),
                                     [&](const ZefraWidgetDay &day) { return calendar.isSameDay(day.date, at); });
    // With no entry for the day, the date is `at` itself, not the start of the day as in
    // recentDays().
    return stored != days.end() ? *stored : ZefraWidgetDay(at, 0);
}
