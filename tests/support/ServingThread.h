#pragma once

#include <QCoreApplication>
#include <QObject>
#include <QThread>

// Runs a test server (a LoopbackHttpServer, or the one inside a
// LocalModelServer) on a thread of its own for the life of this object, so
// that it answers while the test's thread is blocked: a child process that
// talks to it while the test waits on a command does not find it silent.
// Set the server up before; read what it recorded only after this object is
// gone, when it is back on the thread that made it and may be destroyed
// there.
class ServingThread {
public:
    explicit ServingThread(QObject &server) : m_server(server), m_home(server.thread())
    {
        m_server.moveToThread(&m_thread);
        m_thread.start();
    }
    ~ServingThread()
    {
        QThread *home = m_home;
        QObject *server = &m_server;
        QMetaObject::invokeMethod(
            server, [server, home] { server->moveToThread(home); }, Qt::BlockingQueuedConnection);
        m_thread.quit();
        m_thread.wait();
    }
    ServingThread(const ServingThread &) = delete;
    ServingThread &operator=(const ServingThread &) = delete;

private:
    QObject &m_server;
    QThread *m_home;
    QThread m_thread;
};
