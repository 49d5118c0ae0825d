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

} // namespace

UsageJournalWriter::UsageJournalWriter(QString file) : m_file(std::move(file)) {}

std::optional<QList<UsageEvent>> UsageJournalWriter::decode(const QByteArray &bytes)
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

QList<UsageEvent> UsageJournalWriter::united(const QList<UsageEvent> &first, const QList<UsageEvent> &second)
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
    if (stamp)
        m_written = Written{*stamp, events, bytes, std::nullopt, false};
    else
        m_written.reset();
}

UsageJournalWriter::Outcome UsageJournalWriter::write(const QList<UsageEvent> &events)
{
    const std::lock_guard guard(m_mutex);
    Outcome outcome;
    try {
        AtomicFile::ensureFolder(QFileInfo(m_file).absolutePath());
        const FileLock lock(m_file + QStringLiteral(".lock"));
        if (!lock.held())
            throw FileError(QStringLiteral("lock"));
        const std::optional<FileStamp> stamp = stampOf(m_file);
        if (!(stamp && m_written && m_written->stamp == *stamp))
            m_written.reset();

        QList<UsageEvent> result = events;
        std::optional<QByteArray> bytes;
        std::optional<QSet<QUuid>> ids;
        if (m_written) {
            // Our own last write: reading it back would give its events, so
            // the union with them is what a re-read would give.
            bytes = appended(*m_written, events);
            if (bytes)
                ids = std::move(m_written->ids);
            else
                result = united(events, m_written->events);
        } else {
            // A file that exists but cannot be read is never replaced: the
            // read throws and the write fails with the events kept.
            const std::optional<QByteArray> current = AtomicFile::readCapped(m_file, readCap);
            if (current) {
                if (std::optional<QList<UsageEvent>> fromFile = decode(*current))
                    result = united(events, *fromFile);
                else
                    DamagedFile::moveAside(m_file);
            }
        }
        if (!(result == events))
            outcome.events = result;
        if (!bytes)
            bytes = encodedJournal(result);
        m_written.reset();
        AtomicFile::write(m_file, *bytes, 0600);
        if (const std::optional<FileStamp> after = stampOf(m_file)) {
            const bool ordered = ids.has_value();
            m_written = Written{*after, std::move(result), std::move(*bytes), std::move(ids), ordered};
        }
        outcome.written = true;
    } catch (const std::exception &) {
        m_written.reset();
        outcome.written = false;
    }
    return outcome;
}

// The new file when `events` are the written ones followed by newer events
// of new identifiers: the stored bytes with the new events added at the
// end, which is exactly what the union and the stable sort would give.
std::optional<QByteArray> UsageJournalWriter::appended(Written &written, const QList<UsageEvent> &events) const
{
    const qsizetype known = written.events.size();
    if (known == 0 || events.size() < known)
        return std::nullopt;
    if (!written.ids) {
        QSet<QUuid> ids;
        ids.reserve(known);
        bool ordered = true;
        for (qsizetype i = 0; i < known && ordered; ++i) {
            const UsageEvent &event = written.events.at(i);
            ordered = !ids.contains(event.id) && (i == 0 || written.events.at(i - 1).date <= event.date);
            ids.insert(event.id);
        }
        written.ordered = ordered;
        written.ids = std::move(ids);
    }
    if (!written.ordered)
        return std::nullopt;
    if (events.constData() != written.events.constData()) {
        for (qsizetype i = 0; i < known; ++i) {
            if (!(events.at(i) == written.events.at(i)))
                return std::nullopt;
        }
    }
    QSet<QUuid> added;
    double latest = written.events.last().date;
    for (qsizetype i = known; i < events.size(); ++i) {
        const UsageEvent &event = events.at(i);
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
    out.reserve(end + (events.size() - known) * 200 + 1);
    out.append(written.bytes.constData(), end - 1);
    for (qsizetype i = known; i < events.size(); ++i) {
        out.append(',');
        out.append(encodedEvent(events.at(i)));
    }
    out.append(']');
    written.ids->unite(added);
    return out;
}
