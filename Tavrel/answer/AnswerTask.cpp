#include "Tavrel/answer/AnswerTask.h"

#include "Tavrel/store/AssistantStore.h"
#include "Tavrel/library/RecordDate.h"
#include "Tavrel/platform/Async.h"

#include <chrono>

AnswerTask::AnswerTask(QPointer<AssistantStore> store, AnswerRequest request, Cancellation::Token token,
                       Settling settling)
    : m_store(std::move(store)), m_request(std::move(request)), m_token(std::move(token)),
      m_settling(std::move(settling))
{}

QCoro::Task<void> AnswerTask::run(QPointer<AssistantStore> store, AnswerRequest request, Cancellation::Token token,
                                  Settling settling)
{
    std::shared_ptr<AnswerTask> task(
        new AnswerTask(std::move(store), std::move(request), std::move(token), std::move(settling)));
    co_await task->body();
}

AssistantStore &AnswerTask::store() const
{
    if (!m_store)
        throw CancellationError();
    return *m_store;
}

QCoro::Task<void> AnswerTask::body()
{
    m_start = RecordDate::now();
    m_engine = m_request.engine;
    m_model = m_request.model;
    m_settings = m_request.codexSettings;
    std::exception_ptr failure;
    try {
        // The first step waits for the event loop: send() has returned and
        // the store holds this task, so a stop can always find it.
        const std::chrono::milliseconds none(0);
        co_await Async::delay(none, m_token);
        if (m_settling) {
            auto settling = m_settling(m_request, m_token);
            co_await std::move(settling);
            m_engine = m_request.engine;
            m_model = m_request.model;
            m_settings = m_request.codexSettings;
            // As after send(): the answer's own work starts in a turn of its
            // own, so the interface never holds both at once.
            co_await Async::delay(none, m_token);
        }
        co_await prepare();
        co_await dispatch();
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure)
        fail(failure);
    complete();
}
