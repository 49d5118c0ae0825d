#include "Tavrel/platform/BackgroundPool.h"

#include <QCoreApplication>
#include <QThread>
#include <QThreadPool>

namespace BackgroundPool {

QThreadPool &shared()
{
    // Never deleted, as the application's other pools: work still queued at
    // exit must not meet a pool being destroyed.
    static QThreadPool *pool = [] {
        auto *made = new QThreadPool;
        made->setObjectName(QStringLiteral("Tavrel background"));
        // As Qt does for its own pool: what was started ends before the
        // application it may report to goes.
        qAddPostRoutine([] { shared().waitForDone(); });
        return made;
    }();
    return *pool;
}

QThreadPool &snapshots()
{
    static QThreadPool *pool = [] {
        auto *made = new QThreadPool;
        made->setObjectName(QStringLiteral("Tavrel snapshots"));
        // A few at once (a memory read, the fold, the list's rebuild), each
        // copying before it works.
        made->setMaxThreadCount(4);
        qAddPostRoutine([] { snapshots().waitForDone(); });
        return made;
    }();
    return *pool;
}

Waiting::Waiting() : m_lent(shared().contains(QThread::currentThread()))
{
    if (m_lent)
        shared().releaseThread();
}

Waiting::~Waiting()
{
    if (m_lent)
        shared().reserveThread();
}

} // namespace BackgroundPool
