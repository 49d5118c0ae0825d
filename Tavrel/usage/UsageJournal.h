#pragma once

#include "Tavrel/usage/UsageEvent.h"

#include <QByteArray>
#include <QHash>
#include <QList>
#include <QObject>
#include <QString>

#include <optional>
#include <sys/types.h>

struct OnDeviceUsage;

// The journal of every model call, kept in "usage.json" of the data folder.
// The application and the scheduler worker each hold one on the same file:
// every write takes the lock file beside it, re-reads the file and adds the
// other process's events by identifier before replacing it, so both keep
// their events. Main thread only; nothing throws, a failed write shows in
// error() and its events reach the file with the next successful write.
class UsageJournal : public QObject {
    Q_OBJECT
public:
    // The journal of the process on the default file, created on first use.
    static UsageJournal &shared();
    // Drops the shared journal so the next shared() reads the file again.
    // For tests.
    static void resetSharedForTesting();

    // Reads `file` (default: "usage.json" in the data folder) without a
    // lock and publishes the widget snapshot.
    explicit UsageJournal(std::optional<QString> file = std::nullopt, QObject *parent = nullptr);
    ~UsageJournal() override;

    static QString defaultFile();

    const QString &file() const { return m_file; }
    const QList<UsageEvent> &events() const { return m_events; }
    // The localised failure of the last write; absent after a successful one.
    const std::optional<QString> &error() const { return m_error; }

    // Sanitises and records one event, writes, publishes the snapshot and
    // posts zefraDataChanged (the last two also after a failed write).
    void append(const UsageEvent &event);
    // The event of one on-device answer, timed from `started` (seconds
    // since 2001) to now.
    void apple(const OnDeviceUsage &usage, double started);
    // Adds the events whose identifiers are new; writes and publishes only
    // when that changed the events. Never posts zefraDataChanged.
    void merge(const QList<UsageEvent> &incoming);

Q_SIGNALS:
    void eventsChanged();
    void errorChanged();

private:
    void reload();
    void persist();
    void setEvents(QList<UsageEvent> events);
    void setError(std::optional<QString> error);
    void publish();
    QByteArray encodedEvents();

    struct FileStamp {
        dev_t device = 0;
        ino_t inode = 0;
        off_t size = 0;
        qint64 modifiedNs = 0;
        bool operator==(const FileStamp &) const = default;
    };
    std::optional<FileStamp> stampOfFile() const;

    QString m_file;
    QList<UsageEvent> m_events;
    std::optional<QString> m_error;
    // The file as our last write left it: when it is unchanged the next
    // write need not read it back.
    std::optional<FileStamp> m_written;
    // Compact JSON of events already encoded, by identifier, with the event
    // it was made from (an identifier may come back with other content).
    struct Encoded {
        UsageEvent event;
        QByteArray bytes;
    };
    QHash<QUuid, Encoded> m_encoded;
};
