#include "Tavrel/library/LibrarySaver.h"

#include "Tavrel/platform/AtomicFile.h"

#include <QCoroFuture>
#include <QPointer>
#include <QtConcurrent>

LibrarySaver::LibrarySaver(QString folder, QString path, Written written, QObject *parent)
    : QObject(parent), m_folder(std::move(folder)), m_path(std::move(path)), m_written(std::move(written))
{
    // One worker: writes of one file must land in the order they were given.
    m_thread.setMaxThreadCount(1);
    connect(&m_watcher, &QFutureWatcherBase::finished, this, &LibrarySaver::settle);
}

LibrarySaver::~LibrarySaver()
{
    disconnect(&m_watcher, nullptr, this, nullptr);
    m_thread.waitForDone();
    if (m_waiting)
        (void)write(m_folder, m_path, m_waiting->library, m_waiting->before);
}

void LibrarySaver::save(Library snapshot, bool synchronize, Then then, Step before)
{
    if (!m_waiting)
        m_waiting.emplace();
    // Only the latest snapshot is written; what the skipped ones asked for
    // is owed once it is.
    m_waiting->library = std::move(snapshot);
    m_waiting->synchronize = m_waiting->synchronize || synchronize;
    if (then)
        m_waiting->then.append(std::move(then));
    if (before)
        m_waiting->before.append(std::move(before));
    start();
}

void LibrarySaver::start()
{
    if (m_writing || !m_waiting)
        return;
    m_writing = std::move(m_waiting);
    m_waiting.reset();
    // The worker owns the snapshot from here on.
    Library library = std::exchange(m_writing->library, Library());
    m_future = QtConcurrent::run(&m_thread, [folder = m_folder, path = m_path, shared = std::move(library),
                                             before = std::exchange(m_writing->before, {})]() mutable {
        // The list of records is made the worker's own at once: while it
        // shared the store's for the whole encode, the store's next change
        // (the answer's engine, a streamed piece) copied the whole library
        // on the interface thread.
        Library library = std::exchange(shared, Library());
        library.conversations.detach();
        return write(folder, path, library, before);
    });
    m_watcher.setFuture(m_future);
}

void LibrarySaver::settle()
{
    if (!m_writing || !m_future.isFinished())
        return;
    const std::exception_ptr error = m_future.result();
    const Job done = std::move(*m_writing);
    m_writing.reset();
    // The next snapshot goes to the worker before anyone hears of this one.
    start();
    QPointer<LibrarySaver> self(this);
    if (m_written)
        m_written(error, done.synchronize);
    for (const Then &then : done.then) {
        if (!self)
            return;
        then(!error);
    }
}

void LibrarySaver::waitForIdle()
{
    while (busy()) {
        if (!m_writing) {
            start();
            continue;
        }
        // Not QFuture::waitForFinished(): it may run a write not yet started
        // on this thread, and the encode's own parallel map then never ends.
        m_thread.waitForDone();
        settle();
    }
}

QCoro::Task<void> LibrarySaver::idle()
{
    QPointer<LibrarySaver> self(this);
    while (self && self->busy()) {
        if (!self->m_writing) {
            self->start();
            continue;
        }
        QFuture<std::exception_ptr> future = self->m_future;
        co_await future;
        if (self)
            self->settle();
    }
}

std::exception_ptr LibrarySaver::write(const QString &folder, const QString &path, const Library &library,
                                       const QList<Step> &before)
{
    try {
        for (const Step &step : before)
            step();
        // In parts: a large library is never joined in memory.
        const QList<QByteArray> parts = library.encodeParts();
        AtomicFile::ensureFolder(folder, 0700);
        AtomicFile::write(path, parts, 0600);
    } catch (...) {
        return std::current_exception();
    }
    return nullptr;
}
