#pragma once

#include <QByteArray>
#include <QStringList>

#include <optional>
#include <sys/types.h>

// An X server of the test's own (Xvfb on a display number it picks itself,
// read back through -displayfd), so X11 tests pass at any parallelism, and
// helper programs started against it. Everything started is ended, by its
// own process id, when the object goes.
class PrivateXServer {
public:
    // Starts Xvfb with one screen of `screen` ("WIDTHxHEIGHTxDEPTH");
    // nothing when Xvfb is missing or does not start.
    static std::optional<QByteArray> start(PrivateXServer &server, const char *screen = "1400x900x24");

    PrivateXServer() = default;
    PrivateXServer(const PrivateXServer &) = delete;
    PrivateXServer &operator=(const PrivateXServer &) = delete;
    ~PrivateXServer();

    // An X client gets an answer from `display`: connected the way every
    // client connects (the abstract socket first), one request answered.
    static bool answers(const QByteArray &display);

    const QByteArray &display() const { return m_display; }
    // Starts `program` with `arguments` on this display, output discarded;
    // 0 when it cannot be found.
    pid_t launch(const QString &program, const QStringList &arguments = {});
    // Ends one launched program now.
    void end(pid_t pid);

private:
    bool startOnce(const char *screen);

    QByteArray m_display;
    pid_t m_server = 0;
    QList<pid_t> m_programs;
};
