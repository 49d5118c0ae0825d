#pragma once

#include "Tavrel/usage/UsageEvent.h"
#include "Tavrel/usage/UsageEventList.h"

#include <QByteArray>
#include <QList>
#include <QSet>
#include <QString>

#include <mutex>
#include <optional>
#include <sys/types.h>

// The locked write of one journal file, made for a worker thread: takes the
// lock file, joins what another process wrote, replaces the file atomically.
// It keeps the journal's list as the last write left it, so the journal
// hands over only the events added since, and it remembers the file it
// wrote, so that while nobody else writes, a write that only adds newer
// events neither reads, decodes, sorts nor re-encodes the year already
// there. One write runs at a time.
class UsageJournalWriter {
public:
    // Far above a lifetime of calls (a year at 200 a day is about 12 MB),
    // and still a bound on what one read may take.
    static constexpr qint64 readCap = qint64(1) << 30;

    struct Request {
        UsageEventList events;
        // `events` follow the list of the last write (or of remember());
        // otherwise they are the whole list.
        bool continues = false;
    };

    struct Outcome {
        bool written = false;
        // The whole list that was (or, after a failure, would have been)
        // written when it differs from the one asked for: events of the
        // other process joined, duplicates dropped, date order restored.
        std::optional<QList<UsageEvent>> events;
        // Those of `events` whose identifiers the list asked for lacked
        // (another process's, or an earlier write's), in their order.
        QList<UsageEvent> joined;
    };

    struct FileStamp {
        dev_t device = 0;
        ino_t inode = 0;
        off_t size = 0;
        qint64 modifiedNs = 0;
        bool operator==(const FileStamp &) const = default;
    };

    explicit UsageJournalWriter(QString file);

    // The list a file holds, or nothing when it is not a JSON array of
    // events: one bad element refuses the whole file. Events of one engine
    // share its name's text. `engines`: every engine the events name, in the
    // order first met, when they are a handful (left empty otherwise).
    static std::optional<QList<UsageEvent>> decode(const QByteArray &bytes, QStringList *engines = nullptr);
    // The first occurrence of an identifier wins, the second list's new
    // identifiers join (added to `joined` as well, in their order), the
    // whole is sorted stably by date.
    static QList<UsageEvent> united(const UsageEventList &first, const UsageEventList &second,
                                    QList<UsageEvent> *joined = nullptr);
    static std::optional<FileStamp> stampOf(const QString &file);

    // The list and the file as the journal read them at start (`stamp`
    // taken before the read), so that the first write may add to them.
    void remember(const QList<UsageEvent> &events, const QByteArray &bytes, const std::optional<FileStamp> &stamp);
    // Never throws: a failure (lock not granted in time, unreadable file,
    // write refused) gives `written` false.
    Outcome write(const Request &request);
    // A copy of the list, made on the caller's thread, unless more than
    // `changes` writes changed the list they were handed (the outcomes
    // with `events`): the caller has not taken one of them in.
    std::optional<QList<UsageEvent>> listIf(quint64 changes);

private:
    struct Written {
        FileStamp stamp;
        qsizetype count = 0;
        QByteArray bytes;
        // The events in the file; absent while they are the first `count`
        // of m_events, which spares a copy of the list on every write.
        std::optional<QList<UsageEvent>> events;
        // Filled on first use: the identifiers of those events, and
        // whether they are in date order without duplicates.
        std::optional<QSet<QUuid>> ids;
        bool ordered = false;
    };

    void take(const Request &request);
    std::optional<QByteArray> appended();

    QString m_file;
    std::mutex m_mutex;
    QList<UsageEvent> m_events;
    std::optional<Written> m_written;
    quint64 m_changes = 0;
};
