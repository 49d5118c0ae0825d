#pragma once

#include <QObject>

#include <functional>
#include <utility>

// A call requested many times in one turn of the event loop runs once, at the
// next turn, after the last request: a view told of several store changes in
// a row redraws once, with what they leave. Being a child of its owner, a
// call still queued when the owner goes is dropped with it.
class CoalescedCall : public QObject {
public:
    CoalescedCall(QObject *owner, std::function<void()> call)
        : QObject(owner)
        , m_call(std::move(call))
    {
    }

    void request()
    {
        if (m_queued)
            return;
        m_queued = true;
        QMetaObject::invokeMethod(this, [this] {
            if (m_queued)
                runNow();
        }, Qt::QueuedConnection);
    }

    // Runs the call at once; a request still queued then has nothing left to do.
    void runNow()
    {
        m_queued = false;
        m_call();
    }

    bool queued() const { return m_queued; }

private:
    std::function<void()> m_call;
    bool m_queued = false;
};
