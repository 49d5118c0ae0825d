#pragma once

#include <QMutex>

#include <memory>

// The process-wide instance of a platform layer: the Linux one, made on first
// use, unless a test installed another. Safe from any thread; an instance
// handed out stays alive for as long as its holder keeps the pointer.
template <typename Interface> class ReplaceableShared {
public:
    template <typename Default> std::shared_ptr<Interface> get()
    {
        QMutexLocker lock(&m_mutex);
        if (!m_instance)
            m_instance = std::make_shared<Default>();
        return m_instance;
    }

    // The same with the Linux instance made by `make`.
    template <typename Make> std::shared_ptr<Interface> getOr(Make make)
    {
        QMutexLocker lock(&m_mutex);
        if (!m_instance)
            m_instance = make();
        return m_instance;
    }

    void set(std::shared_ptr<Interface> instance)
    {
        QMutexLocker lock(&m_mutex);
        m_instance = std::move(instance);
    }

private:
    QMutex m_mutex;
    std::shared_ptr<Interface> m_instance;
};
