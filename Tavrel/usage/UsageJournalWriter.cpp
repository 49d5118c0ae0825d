#include "Tavrel/usage/UsageJournalWriter.h"

#include "Tavrel/library/DecodingError.h"
#include "Tavrel/platform/AtomicFile.h"
#include "Tavrel/platform/DamagedFile.h"
#include "Tavrel/platform/FileLock.h"

#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>

#include <algorithm>
#include <sys/stat.h>

namespace {

QByteArray encodedEvent(const UsageEvent &event)
{
    return QJsonDocument(event.toJson()).toJson(QJsonDocument::Compact);
}

QByteArray encodedJournal(const QList<UsageEvent> &events)
{
    QByteArray out;
    out.reserve(events.size() * 200 + 2);
    out.append('[');
    for (qsizetype i = 0; i < events.size(); ++i) {
        if (i > 0)
            out.append(',');
        out.append(encodedEvent(events.at(i)));
    }
    out.append(']');
    return out;
}

// A journal names a handful of engines among thousands of events: each name
// is held once and shared by its events, so that a reader looking for the
// engines finds the same text at once instead of comparing it.
class SharedNames {
public:
    void share(QString &name)
    {
        if (m_last >= 0 && m_names.at(m_last) == name) {
            name = m_names.at(m_last);
            return;
        }
        m_last = m_names.indexOf(name);
        if (m_last >= 0) {
            name = m_names.at(m_last);
        } else if (m_names.size() < limit) {
            m_names.append(name);
            m_last = m_names.size() - 1;
        } else {
            // A file of many names (damaged, or not ours) is not searched
            // name by name for each event.
            m_complete = false;
        }
    }
    // Every name met, unless there were too many.
    QStringList names() const { return m_complete ? m_names : QStringList(); }

private:
    static constexpr qsizetype limit = 64;
    QStringList m_names;
    qsizetype m_last = -1;
    bool m_complete = true;
};

} // namespace

UsageJournalWriter::UsageJournalWriter(QString file) : m_file(std::move(file)) {}

std::optional<QList<UsageEvent>> UsageJournalWriter::decode(const QByteArray &bytes, QStringList *engines)
{
    QJsonParseError error;
    const QJsonDocument document = QJsonDocument::fromJson(bytes, &error);
    if (error.error != QJsonParseError::NoError || !document.isArray())
        return std::nullopt;
    const QJsonArray array = document.array();
    QList<UsageEvent> events;
    events.reserve(array.size());
    SharedNames names;
    try {
        for (const QJsonValue item : array) {
            if (!item.isObject())
                return std::nullopt;
            UsageEvent event = UsageEvent::fromJson(item.toObject());
            names.share(event.engine);
            events.append(std::move(event));
        }
    } catch (const DecodingError &) {
        return std::nullopt;
    }
    if (engines)
        *engines = names.names();
    return events;
}

QList<UsageEvent> UsageJournalWriter::united(const UsageEventList &first, const UsageEventList &second,
                                             QList<UsageEvent> *joined)
{
    QList<UsageEvent> result;
    result.reserve(first.size() + second.size());
    QSet<QUuid> known;
    known.reserve(first.size() + second.size());
    for (const UsageEventList *list : {&first, &second}) {
        for (const UsageEvent &event : *list) {
            if (known.contains(event.id))
                continue;
            known.insert(event.id);
            result.append(event);
            if (joined && list == &second)
                joined->append(event);
        }
    }
    // Stable, so that an unchanged list stays exactly as it was.
    std::stable_sort(result.begin(), result.end(),
                     [](const UsageEvent &a, const UsageEvent &b) { return a.date < b.date; });
    return result;
}

std::optional<UsageJournalWriter::FileStamp> UsageJournalWriter::stampOf(const QString &file)
{
    struct stat info {};
    if (::stat(QFile::encodeName(file).constData(), &info) != 0 || !S_ISREG(info.st_mode))
        return std::nullopt;
    return FileStamp{info.st_dev, info.st_ino, info.st_size,
                     qint64(info.st_mtim.tv_sec) * 1000000000 + info.st_mtim.tv_nsec};
}

void UsageJournalWriter::remember(const QList<UsageEvent> &events, const QByteArray &bytes,
                                  const std::optional<FileStamp> &stamp)
{
    const std::lock_guard guard(m_mutex);
    // A copy of its own, made here on the worker, which the writes append
    // to: the journal's list holds the one read.
    m_events = events;
    m_events.detach();
    m_written.reset();
    if (stamp)
        m_written = Written{*stamp, events.size(), bytes, std::nullopt, std::nullopt, false};
}

UsageJournalWriter::Outcome UsageJournalWriter::write(const Request &request)
{
    const std::lock_guard guard(m_mutex);
    take(request);
    Outcome outcome;
    try {
        AtomicFile::ensureFolder(QFileInfo(m_file).absolutePath());
        const FileLock lock(m_file + QStringLiteral(".lock"));
        if (!lock.held())
            throw FileError(QStringLiteral("lock"));
        const std::optional<FileStamp> stamp = stampOf(m_file);
        if (!(stamp && m_written && m_written->stamp == *stamp))
            m_written.reset();

        QList<UsageEvent> result = m_events;
        std::optional<QByteArray> bytes;
        std::optional<QSet<QUuid>> ids;
        if (m_written) {
            // Our own last write: reading it back would give its events, so
            // the union with them is what a re-read would give.
            bytes = appended();
            if (bytes)
                ids = std::move(m_written->ids);
            else if (m_written->events)
                result = united(m_events, *m_written->events, &outcome.joined);
            else
                result = united(m_events, {}); // the file holds the list's first events
        } else {
            // A file that exists but cannot be read is never replaced: the
            // read throws and the write fails with the events kept.
            const std::optional<QByteArray> current = AtomicFile::readCapped(m_file, readCap);
            if (current) {
                if (std::optional<QList<UsageEvent>> fromFile = decode(*current))
                    result = united(m_events, *fromFile, &outcome.joined);
                else
                    DamagedFile::moveAside(m_file);
            }
        }
        if (!(result == m_events)) {
            // The journal's copy, made here: one shared with this list would
            // be copied by its next append, on its thread.
            outcome.events = result;
            outcome.events->detach();
            m_events = std::move(result);
            ++m_changes;
        }
        if (!bytes)
            bytes = encodedJournal(m_events);
        m_written.reset();
        AtomicFile::write(m_file, *bytes, 0600);
        if (const std::optional<FileStamp> after = stampOf(m_file)) {
            const bool ordered = ids.has_value();
            m_written = Written{*after, m_events.size(), std::move(*bytes), std::nullopt, std::move(ids), ordered};
        }
        outcome.written = true;
    } catch (const std::exception &) {
        m_written.reset();
        outcome.written = false;
    }
    return outcome;
}

std::optional<QList<UsageEvent>> UsageJournalWriter::listIf(quint64 changes)
{
    const std::lock_guard guard(m_mutex);
    if (changes != m_changes)
        return std::nullopt;
    return m_events;
}

void UsageJournalWriter::take(const Request &request)
{
    if (request.continues) {
        m_events.reserve(m_events.size() + request.events.size());
        for (const UsageEvent &event : request.events)
            m_events.append(event);
        return;
    }
    // The file keeps the events it holds even when the journal's list no
    // longer starts with them.
    if (m_written && !m_written->events) {
        const qsizetype count = m_written->count;
        const bool kept = request.events.size() >= count &&
                          std::equal(m_events.begin(), m_events.begin() + count, request.events.begin());
        if (!kept)
            m_written->events = m_events.first(count);
    }
    // Copied here, as in remember().
    m_events = request.events.toList();
    m_events.detach();
}

// The new file when the list is the written events followed by newer events
// of new identifiers: the written bytes with the new events added at the
// end, which is exactly what the union and the stable sort would give.
std::optional<QByteArray> UsageJournalWriter::appended()
{
    Written &written = *m_written;
    const qsizetype known = written.count;
    if (written.events || known == 0 || m_events.size() < known)
        return std::nullopt;
    if (!written.ids) {
        QSet<QUuid> ids;
        ids.reserve(known);
        bool ordered = true;
        for (qsizetype i = 0; i < known && ordered; ++i) {
            const UsageEvent &event = m_events.at(i);
            ordered = !ids.contains(event.id) && (i == 0 || m_events.at(i - 1).date <= event.date);
            ids.insert(event.id);
        }
        written.ordered = ordered;
        written.ids = std::move(ids);
    }
    if (!written.ordered)
        return std::nullopt;
    QSet<QUuid> added;
    double latest = m_events.at(known - 1).date;
    for (qsizetype i = known; i < m_events.size(); ++i) {
        const UsageEvent &event = m_events.at(i);
        if (!(event.date >= latest) || written.ids->contains(event.id) || added.contains(event.id))
            return std::nullopt;
        latest = event.date;
        added.insert(event.id);
    }
    qsizetype end = written.bytes.size();
    while (end > 0 && QChar::isSpace(uchar(written.bytes.at(end - 1))))
        --end;
    if (end == 0 || written.bytes.at(end - 1) != ']')
        return std::nullopt;
    QByteArray out;
    out.reserve(end + (m_events.size() - known) * 200 + 1);
    out.append(written.bytes.constData(), end - 1);
    for (qsizetype i = known; i < m_events.size(); ++i) {
        out.append(',');
        out.append(encodedEvent(m_events.at(i)));
    }
    out.append(']');
    written.ids->unite(added);
    return out;
}
