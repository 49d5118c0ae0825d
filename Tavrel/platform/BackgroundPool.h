#pragma once

class QThreadPool;

// The threads of the application's own background work: files, decoding,
// lists built and large data let go. Apart from Qt's global pool, because
// Qt's raster painting splits large fills into pieces on that pool and
// waits for them on the interface thread: work of ours queued there would
// hold a paint for as long as it runs.
namespace BackgroundPool {

QThreadPool &shared();

} // namespace BackgroundPool
