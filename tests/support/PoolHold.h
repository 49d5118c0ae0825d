#pragma once

#include "Tavrel/platform/BackgroundPool.h"

#include <QSemaphore>
#include <QThreadPool>

#include <memory>
#include <utility>

// Keeps every thread of the background pools (the shared one and the
// snapshots') busy until released, so that work queued meanwhile starts only
// then. The threads leave their wait some time after the release, maybe
// after the hold is gone: the gates they wait on are theirs too, never
// memory of the hold's owner (a test's stack, which the next function
// reuses).
class PoolHold {
public:
    PoolHold()
        : m_count(BackgroundPool::shared().maxThreadCount() + BackgroundPool::snapshots().maxThreadCount())
    {
        for (QThreadPool *pool : {&BackgroundPool::shared(), &BackgroundPool::snapshots()}) {
            for (int i = 0; i < pool->maxThreadCount(); ++i)
                pool->start([gates = m_gates] {
                    gates->started.release();
                    gates->open.acquire();
                });
        }
        m_gates->started.acquire(m_count);
    }
    ~PoolHold() { release(); }
    PoolHold(const PoolHold &) = delete;
    PoolHold &operator=(const PoolHold &) = delete;
    void release()
    {
        if (std::exchange(m_held, false))
            m_gates->open.release(m_count);
    }

private:
    struct Gates {
        QSemaphore started;
        QSemaphore open;
    };
    std::shared_ptr<Gates> m_gates = std::make_shared<Gates>();
    const int m_count;
    bool m_held = true;
};
