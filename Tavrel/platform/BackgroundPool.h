#pragma once

class QThreadPool;

// The threads of the application's own background work: files, decoding,
// lists built and large data let go. Apart from Qt's global pool, because
// Qt's raster painting splits large fills into pieces on that pool and
// waits for them on the interface thread: work of ours queued there would
// hold a paint for as long as it runs.
namespace BackgroundPool {

QThreadPool &shared();
// Threads for work that starts by making a snapshot of the store's records
// its own. Queued behind the shared pool's work (the launch's messages
// built on all its threads), such a job held the store's list shared, and
// the store's next change copied the whole list on the interface thread:
// here it starts at once.
QThreadPool &snapshots();

// Held while the calling thread waits for work it queued on the pool. When
// that thread is one of the pool's, its place is lent for the wait: a pool
// of a single thread (a machine of one core) would otherwise never start
// the work it waits for.
class Waiting {
public:
    Waiting();
    ~Waiting();
    Waiting(const Waiting &) = delete;
    Waiting &operator=(const Waiting &) = delete;

private:
    const bool m_lent;
};

} // namespace BackgroundPool
