#pragma once

#include "Tavrel/library/Library.h"

#include <QCoroTask>
#include <QFuture>
#include <QFutureWatcher>
#include <QList>
#include <QObject>
#include <QString>
#include <QThreadPool>

#include <exception>
#include <functional>
#include <optional>

// Writes snapshots of the library to its file on a worker thread, so that
// a change never waits for the encoding and the disk on the interface
// thread. One write at a time; a snapshot given while one is written waits
// behind it, and a newer one replaces it (the file only needs the latest).
// Owner's thread only, apart from the worker's own work.
class LibrarySaver : public QObject {
    Q_OBJECT
public:
    // Called on the owner's thread after each write: its error, or null, and
    // whether any snapshot it stands for asked to synchronise.
    using Written = std::function<void(std::exception_ptr error, bool synchronize)>;
    // Called after the write that holds the snapshot given: true when it worked.
    using Then = std::function<void(bool written)>;
    // Run on the worker before the write that holds the snapshot given (and
    // the steps of the snapshots it replaced, in order); one that throws
    // fails that write.
    using Step = std::function<void()>;

    LibrarySaver(QString folder, QString path, Written written, QObject *parent = nullptr);
    // Finishes the write under way and the one waiting, without reporting:
    // a store going away still leaves its last state on disk.
    ~LibrarySaver() override;

    void save(Library snapshot, bool synchronize, Then then = {}, Step before = {});
    // True while a write runs or waits.
    bool busy() const { return m_writing.has_value() || m_waiting.has_value(); }
    // Blocks until every snapshot given so far is written and reported.
    void waitForIdle();
    // The same without blocking the event loop.
    QCoro::Task<void> idle();

private:
    struct Job {
        Library library;
        bool synchronize = false;
        QList<Then> then;
        QList<Step> before;
    };
    void start();
    // Reports the write under way if it has ended, then starts the next.
    void settle();
    static std::exception_ptr write(const QString &folder, const QString &path, const Library &library,
                                    const QList<Step> &before);

    QString m_folder;
    QString m_path;
    Written m_written;
    QThreadPool m_thread;
    // The write under way (its library already handed to the worker).
    std::optional<Job> m_writing;
    std::optional<Job> m_waiting;
    QFuture<std::exception_ptr> m_future;
    QFutureWatcher<std::exception_ptr> m_watcher;
};
