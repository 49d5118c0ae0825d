#include "Tavrel/usage/UsageJournal.h"

#include "Tavrel/library/DecodingError.h"
#include "Tavrel/library/Localization.h"
#include "Tavrel/platform/AtomicFile.h"
#include "Tavrel/platform/DamagedFile.h"
#include "Tavrel/platform/DataPaths.h"
#include "Tavrel/platform/FileLock.h"
#include "Tavrel/platform/OnDeviceModel.h"
#include "Tavrel/sync/DataChangedNotifier.h"
#include "Tavrel/usage/ZefraWidgets.h"

#include <QDir>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QSet>

#include <algorithm>
#include <cmath>
#include <memory>
#include <sys/stat.h>

namespace {

// Far above a lifetime of calls (a year at 200 a day is about 12 MB), and
// still a bound on what one read may take.
constexpr qint64 journalCap = qint64(1) << 30;

std::unique_ptr<UsageJournal> &sharedInstance()
{
    static std::unique_ptr<UsageJournal> instance;
    return instance;
}

UsageEvent sanitised(UsageEvent event)
{
    for (std::optional<qint64> *count : {&event.input, &event.output, &event.cached}) {
        if (*count && **count < 0)
            count->reset();
    }
    if (event.seconds) {
        if (!std::isfinite(*event.seconds))
            event.seconds.reset();
        else
            event.seconds = std::max(0.0, *event.seconds);
    }
    return event;
}

// The list a file holds, or nothing when it is not a JSON array of events:
// one bad element refuses the whole file.
std::optional<QList<UsageEvent>> decodeJournal(const QByteArray &bytes)
{
    QJsonParseError error;
    const QJsonDocument document = QJsonDocument::fromJson(bytes, &error);
    if (error.error != QJsonParseError::NoError || !document.isArray())
        return std::nullopt;
    const QJsonArray array = document.array();
    QList<UsageEvent> events;
    events.reserve(array.size());
    try {
        for (const QJsonValue item : array) {
            if (!item.isObject())
                return std::nullopt;
            events.append(UsageEvent::fromJson(item.toObject()));
        }
    } catch (const DecodingError &) {
        return std::nullopt;
    }
    return events;
}

// The table of step 4: the first occurrence of an identifier wins, the
// file's events whose identifiers are new join, and the whole is put in date
// order. The sort is stable, so an unchanged list stays exactly as it was.
QList<UsageEvent> united(const QList<UsageEvent> &first, const QList<UsageEvent> &second)
{
    QList<UsageEvent> result;
    result.reserve(first.size() + second.size());
    QSet<QUuid> known;
    known.reserve(first.size() + second.size());
    for (const QList<UsageEvent> *list : {&first, &second}) {
        for (const UsageEvent &event : *list) {
            if (known.contains(event.id))
                continue;
            known.insert(event.id);
            result.append(event);
        }
    }
    std::stable_sort(result.begin(), result.end(),
                     [](const UsageEvent &a, const UsageEvent &b) { return a.date < b.date; });
    return result;
}

QString failureText()
{
    return L("Les statistiques n’ont pas pu être enregistrées.");
}

} // namespace

UsageJournal &UsageJournal::shared()
{
    std::unique_ptr<UsageJournal> &instance = sharedInstance();
    if (!instance)
        instance = std::make_unique<UsageJournal>();
    return *instance;
}

void UsageJournal::resetSharedForTesting()
{
    sharedInstance().reset();
}

QString UsageJournal::defaultFile()
{
    return DataPaths::dataFolder() + QStringLiteral("/usage.json");
}

UsageJournal::UsageJournal(std::optional<QString> file, QObject *parent)
    : QObject(parent), m_file(file ? *file : defaultFile())
{
    reload();
}

UsageJournal::~UsageJournal() = default;

std::optional<UsageJournal::FileStamp> UsageJournal::stampOfFile() const
{
    struct stat info {};
    if (::stat(QFile::encodeName(m_file).constData(), &info) != 0 || !S_ISREG(info.st_mode))
        return std::nullopt;
    return FileStamp{info.st_dev, info.st_ino, info.st_size,
                     qint64(info.st_mtim.tv_sec) * 1000000000 + info.st_mtim.tv_nsec};
}

void UsageJournal::reload()
{
    try {
        // Taken before reading: a write in between only costs a re-read later.
        const std::optional<FileStamp> stamp = stampOfFile();
        const std::optional<QByteArray> bytes = AtomicFile::readCapped(m_file, journalCap);
        if (bytes) {
            if (std::optional<QList<UsageEvent>> events = decodeJournal(*bytes)) {
                setEvents(std::move(*events));
                m_written = stamp;
            }
        }
    } catch (const FileError &) {
        // An unreadable journal leaves the list empty; a write will say so.
    }
    publish();
}

void UsageJournal::append(const UsageEvent &event)
{
    m_events.append(sanitised(event));
    Q_EMIT eventsChanged();
    persist();
    publish();
    DataChangedNotifier::post();
}

void UsageJournal::apple(const OnDeviceUsage &usage, double started)
{
    const double now = RecordDate::now();
    append(UsageEvent(QStringLiteral("apple"), QStringLiteral("Apple"), usage.inputTokens, usage.outputTokens,
                      usage.cachedInputTokens, now - started, true, QUuid::createUuid(), now));
}

void UsageJournal::merge(const QList<UsageEvent> &incoming)
{
    QList<UsageEvent> merged = united(m_events, incoming);
    if (merged == m_events)
        return;
    setEvents(std::move(merged));
    persist();
    publish();
}

void UsageJournal::persist()
{
    try {
        AtomicFile::ensureFolder(QFileInfo(m_file).absolutePath());
        const FileLock lock(m_file + QStringLiteral(".lock"));
        if (!lock.held())
            throw FileError(QStringLiteral("lock"));
        QList<UsageEvent> fromFile;
        const std::optional<FileStamp> stamp = stampOfFile();
        // A file our last write left holds nothing we do not hold.
        if (!(stamp && m_written && *stamp == *m_written)) {
            // A file that exists but cannot be read is never replaced: the
            // read throws and the write fails with the events kept here.
            const std::optional<QByteArray> bytes = AtomicFile::readCapped(m_file, journalCap);
            if (bytes) {
                if (std::optional<QList<UsageEvent>> decoded = decodeJournal(*bytes))
                    fromFile = std::move(*decoded);
                else
                    DamagedFile::moveAside(m_file);
            }
        }
        setEvents(united(m_events, fromFile));
        AtomicFile::write(m_file, encodedEvents(), 0600);
        m_written = stampOfFile();
        setError(std::nullopt);
    } catch (const std::exception &) {
        m_written.reset();
        setError(failureText());
    }
}

QByteArray UsageJournal::encodedEvents()
{
    QHash<QUuid, Encoded> encoded;
    encoded.reserve(m_events.size());
    QByteArray out;
    out.reserve(m_events.size() * 200 + 2);
    out.append('[');
    bool first = true;
    for (const UsageEvent &event : m_events) {
        const auto cached = m_encoded.constFind(event.id);
        QByteArray bytes = cached != m_encoded.constEnd() && cached->event == event
                               ? cached->bytes
                               : QJsonDocument(event.toJson()).toJson(QJsonDocument::Compact);
        if (!first)
            out.append(',');
        first = false;
        out.append(bytes);
        encoded.insert(event.id, Encoded{event, std::move(bytes)});
    }
    out.append(']');
    m_encoded = std::move(encoded);
    return out;
}

void UsageJournal::setEvents(QList<UsageEvent> events)
{
    if (events == m_events)
        return;
    m_events = std::move(events);
    Q_EMIT eventsChanged();
}

void UsageJournal::setError(std::optional<QString> error)
{
    if (error == m_error)
        return;
    m_error = std::move(error);
    Q_EMIT errorChanged();
}

void UsageJournal::publish()
{
    ZefraWidgets::publish(m_events, m_file, RecordDate::now());
}
