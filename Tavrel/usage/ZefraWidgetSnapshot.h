#pragma once

#include "Tavrel/library/RecordDate.h"
#include "Tavrel/usage/UsageCalendar.h"
#include "Tavrel/usage/ZefraWidgetDay.h"

#include <QByteArray>
#include <QList>
#include <QString>

#include <functional>
#include <optional>

// The last seven days of activity that the application shares with the
// desktop widgets, in one small JSON file both programs agree on. The
// application writes it whole; the widget program only reads it.
struct ZefraWidgetSnapshot {
    QList<ZefraWidgetDay> days; // seven, oldest first, the last one the day of writing
    QString language = QStringLiteral("en");
    double updatedAt = RecordDate::now();

    ZefraWidgetSnapshot() = default;
    ZefraWidgetSnapshot(QList<ZefraWidgetDay> days, QString language = QStringLiteral("en"),
                        double updatedAt = RecordDate::now())
        : days(std::move(days)), language(std::move(language)), updatedAt(updatedAt)
    {}

    static constexpr QLatin1StringView group{"K7P2W9X4ZB.group.app.zefra.widgets"};
    // Files of this size or more are never decoded.
    static constexpr qint64 sizeLimit = 100000;

    // "<data folder>/Widgets/activity.json"; nothing when no data folder
    // resolves.
    static std::optional<QString> file();
    // The folder that holds the file, for the writer and the watcher.
    static std::optional<QString> folder();
    // Replaces how the data folder is found; an empty function restores the
    // default. For tests.
    static void setFolderResolverForTesting(std::function<std::optional<QString>()> resolver);

    // The stored snapshot; nothing when there is no location, the file is
    // missing, not a regular file, too large or does not decode. Never
    // blocks on a FIFO and never throws.
    static std::optional<ZefraWidgetSnapshot> load();

    // One day per offset 6…0 before the day of `at`, oldest first: the
    // first stored day on that calendar day, or an empty one dated at its
    // start.
    QList<ZefraWidgetDay> recentDays(double at = RecordDate::now(),
                                     const UsageCalendar &calendar = UsageCalendar()) const;
    // The first stored day on the day of `at`, or an empty day dated `at`.
    ZefraWidgetDay today(double at = RecordDate::now(), const UsageCalendar &calendar = UsageCalendar()) const;

    // Keys "days", "language", "updatedAt", all required when reading.
    // Throws DecodingError.
    static ZefraWidgetSnapshot fromJson(const QJsonObject &object);
    QJsonObject toJson() const;
    // The file's bytes: compact JSON whose numbers read back exactly.
    QByteArray encoded() const;
    static std::optional<ZefraWidgetSnapshot> decoded(const QByteArray &bytes);

    bool operator==(const ZefraWidgetSnapshot &other) const = default;
};
