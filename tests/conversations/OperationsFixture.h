#pragma once

#include "tests/store/StoreFixture.h"
#include "tests/support/CancelGate.h"

#include "Tavrel/library/StoreTask.h"

#include <QCoroSignal>
#include <QPointer>
#include <QTest>

#include <csignal>
#include <sys/resource.h>

// Makes every write beyond a few bytes fail, for root too (file modes do
// not stop root). SIGXFSZ is ignored so the write reports EFBIG instead.
class FileSizeLimit {
public:
    FileSizeLimit()
    {
        ::getrlimit(RLIMIT_FSIZE, &m_saved);
        m_handler = std::signal(SIGXFSZ, SIG_IGN);
        rlimit limit = m_saved;
        limit.rlim_cur = 16;
        ::setrlimit(RLIMIT_FSIZE, &limit);
    }
    ~FileSizeLimit()
    {
        ::setrlimit(RLIMIT_FSIZE, &m_saved);
        std::signal(SIGXFSZ, m_handler);
    }

private:
    rlimit m_saved{};
    void (*m_handler)(int) = nullptr;
};


namespace Operations {

inline QCoro::Task<void> untilCancelled(Cancellation::Token token)
{
    CancelGate gate;
    QPointer<CancelGate> guard(&gate);
    auto registration = token.onCancel([guard] {
        QMetaObject::invokeMethod(
            guard.data(),
            [guard] {
                if (guard)
                    Q_EMIT guard->opened();
            },
            Qt::QueuedConnection);
    });
    if (!token.isCancelled())
        co_await qCoro(&gate, &CancelGate::opened);
    token.throwIfCancelled();
}

// An answer that runs until cancelled and then cleans up the way the answer
// pipeline does.
inline std::shared_ptr<StoreTask> startAnswer(AssistantStore &store, const QUuid &id, bool mac, bool *sawCancel)
{
    store.beginAnswer(id, mac);
    QPointer<AssistantStore> guard(&store);
    auto task = StoreTask::start([guard, id, sawCancel](Cancellation::Token token) -> QCoro::Task<void> {
        try {
            co_await untilCancelled(token);
        } catch (const CancellationError &) {
            *sawCancel = true;
        }
        if (guard)
            guard->endAnswer(id);
    });
    store.attachGeneration(id, task);
    return task;
}

inline ChatMessage message(const QString &role, const QString &text)
{
    return ChatMessage(role, text);
}

inline QString uuidText(const QUuid &id)
{
    return id.toString(QUuid::WithoutBraces).toUpper();
}

} // namespace Operations
