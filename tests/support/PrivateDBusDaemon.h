#pragma once

#include <QString>
#include <QTemporaryFile>

#include <memory>

class QProcess;

// A dbus-daemon of the test's own, with the session configuration. Each test
// process talks to its own bus, never to the user's or another test's, so the
// suite runs at any parallelism. It starts no service for a name nobody
// owns. Stopped when the object goes.
class PrivateDBusDaemon {
public:
    PrivateDBusDaemon();
    ~PrivateDBusDaemon();
    PrivateDBusDaemon(const PrivateDBusDaemon &) = delete;
    PrivateDBusDaemon &operator=(const PrivateDBusDaemon &) = delete;

    // False when dbus-daemon is not installed: the caller skips.
    static bool installed();

    // Starts a new daemon (stopping one still running) and returns the
    // address it listens on; empty when it did not start or say where.
    QString start();
    void stop();

    QString address() const { return m_address; }
    bool running() const;

private:
    std::unique_ptr<QTemporaryFile> m_config;
    std::unique_ptr<QProcess> m_process;
    QString m_address;
};
