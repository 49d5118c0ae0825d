// A stand-in for the Codex program in tests. It logs what it was given to
// $FAKE_CODEX_LOG (one JSON object per line) and plays the scenario of its
// mode from the JSON file $FAKE_CODEX_SCENARIO:
//   "exec", "login status", "login", "logout": {"stdout": [lines], "bytes": n,
//       "exit": n, "ignoreTerm": bool, "hang": bool, "spawnChild": bool,
//       "childSession": bool (the spawned child calls setsid(), then logs
//       "session"),
//       "readStdin": bool (default true),
//       "holdUntil": path (logs "held", then ends only once that file exists)}
//   "app-server": {"<method>": [reply, ...]}, one reply per call (the last
//       repeats); a reply is {"result": {}} or {"error": {}}, optionally with
//       "before": [messages sent first], "awaitReply": bool (read one line
//       after "before"), "silent": bool, "chatter": bool (notifications
//       without end), "exit": n, "stringId": bool.
#include <QByteArray>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QString>
#include <QStringList>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <unistd.h>

extern char **environ;

namespace {

void log(QJsonObject record)
{
    const QByteArray path = qgetenv("FAKE_CODEX_LOG");
    if (path.isEmpty())
        return;
    record.insert(QStringLiteral("pid"), qint64(::getpid()));
    QFile file(QString::fromLocal8Bit(path));
    if (file.open(QIODevice::Append)) {
        file.write(QJsonDocument(record).toJson(QJsonDocument::Compact) + '\n');
        file.close();
    }
}

QJsonObject scenario()
{
    QFile file(QString::fromLocal8Bit(qgetenv("FAKE_CODEX_SCENARIO")));
    if (!file.open(QIODevice::ReadOnly))
        return {};
    return QJsonDocument::fromJson(file.readAll()).object();
}

void writeAll(const QByteArray &data)
{
    qsizetype done = 0;
    while (done < data.size()) {
        const ssize_t n = ::write(STDOUT_FILENO, data.constData() + done, size_t(data.size() - done));
        if (n <= 0)
            std::exit(3);
        done += n;
    }
}

QByteArray readLine()
{
    QByteArray line;
    char c;
    while (::read(STDIN_FILENO, &c, 1) == 1) {
        if (c == '\n')
            return line;
        line.append(c);
    }
    return line.isEmpty() ? QByteArray() : line;
}

[[noreturn]] void hangForever()
{
    for (;;)
        ::pause();
}

int runCommand(const QJsonObject &plan)
{
    if (plan.value(QStringLiteral("ignoreTerm")).toBool())
        ::signal(SIGTERM, SIG_IGN);
    if (plan.value(QStringLiteral("spawnChild")).toBool()) {
        const pid_t child = ::fork();
        if (child == 0) {
            ::signal(SIGTERM, SIG_IGN);
            // Out of the program's group, as a helper daemon would be.
            if (plan.value(QStringLiteral("childSession")).toBool()) {
                ::setsid();
                log(QJsonObject{{QStringLiteral("event"), QStringLiteral("session")}});
            }
            hangForever();
        }
        log(QJsonObject{{QStringLiteral("event"), QStringLiteral("child")}, {QStringLiteral("child"), qint64(child)}});
    }
    log(QJsonObject{{QStringLiteral("event"), QStringLiteral("ready")}});
    if (plan.value(QStringLiteral("readStdin")).toBool(true)) {
        QByteArray input;
        char buffer[65536];
        ssize_t n;
        while ((n = ::read(STDIN_FILENO, buffer, sizeof buffer)) > 0)
            input.append(buffer, n);
        log(QJsonObject{{QStringLiteral("event"), QStringLiteral("input")},
                        {QStringLiteral("stdin"), QString::fromUtf8(input)}});
    }
    for (const QJsonValue &line : plan.value(QStringLiteral("stdout")).toArray())
        writeAll(line.toString().toUtf8() + '\n');
    qint64 bytes = qint64(plan.value(QStringLiteral("bytes")).toDouble());
    const QByteArray block(65536, 'x');
    while (bytes > 0) {
        const qint64 now = std::min<qint64>(bytes, block.size());
        writeAll(block.left(now));
        bytes -= now;
    }
    std::fprintf(stderr, "diagnostics that must not reach the output\n");
    // Lets a test look at the caller while the command is surely still running.
    const QString hold = plan.value(QStringLiteral("holdUntil")).toString();
    if (!hold.isEmpty()) {
        log(QJsonObject{{QStringLiteral("event"), QStringLiteral("held")}});
        while (!QFile::exists(hold))
            ::usleep(10000);
    }
    if (plan.value(QStringLiteral("hang")).toBool())
        hangForever();
    return plan.value(QStringLiteral("exit")).toInt(0);
}

int runAppServer(const QJsonObject &plan)
{
    QHash<QString, int> calls;
    for (;;) {
        const QByteArray line = readLine();
        if (line.isEmpty())
            return 0;
        log(QJsonObject{{QStringLiteral("event"), QStringLiteral("received")},
                        {QStringLiteral("line"), QString::fromUtf8(line)}});
        const QJsonObject message = QJsonDocument::fromJson(line).object();
        const QString method = message.value(QStringLiteral("method")).toString();
        if (!message.contains(QStringLiteral("id")))
            continue; // a notification
        const QJsonArray replies = plan.value(method).toArray();
        QJsonObject reply;
        if (!replies.isEmpty())
            reply = replies.at(std::min<qsizetype>(calls[method]++, replies.size() - 1)).toObject();
        else
            reply = QJsonObject{{QStringLiteral("result"), QJsonObject()}};
        for (const QJsonValue &before : reply.value(QStringLiteral("before")).toArray())
            writeAll(QJsonDocument(before.toObject()).toJson(QJsonDocument::Compact) + '\n');
        if (reply.value(QStringLiteral("awaitReply")).toBool()) {
            const QByteArray answer = readLine();
            log(QJsonObject{{QStringLiteral("event"), QStringLiteral("received")},
                            {QStringLiteral("line"), QString::fromUtf8(answer)}});
        }
        if (reply.contains(QStringLiteral("exit")))
            return reply.value(QStringLiteral("exit")).toInt();
        if (reply.value(QStringLiteral("silent")).toBool())
            continue;
        if (reply.value(QStringLiteral("chatter")).toBool()) {
            for (;;) {
                writeAll(R"({"method":"progress","params":{}})"
                         "\n");
                ::usleep(1000);
            }
        }
        QJsonObject response;
        const QJsonValue id = message.value(QStringLiteral("id"));
        response.insert(QStringLiteral("id"), reply.value(QStringLiteral("stringId")).toBool()
                                                  ? QJsonValue(QString::number(id.toInteger()))
                                                  : id);
        if (reply.contains(QStringLiteral("error")))
            response.insert(QStringLiteral("error"), reply.value(QStringLiteral("error")));
        if (reply.contains(QStringLiteral("result")))
            response.insert(QStringLiteral("result"), reply.value(QStringLiteral("result")));
        writeAll(QJsonDocument(response).toJson(QJsonDocument::Compact) + '\n');
    }
}

} // namespace

int main(int argc, char **argv)
{
    QStringList arguments;
    for (int index = 1; index < argc; ++index)
        arguments << QString::fromLocal8Bit(argv[index]);
    QJsonObject environment;
    for (char **entry = environ; *entry; ++entry) {
        const QString text = QString::fromLocal8Bit(*entry);
        environment.insert(text.section(QLatin1Char('='), 0, 0), text.section(QLatin1Char('='), 1));
    }
    char cwd[4096] = {};
    [[maybe_unused]] const char *ignored = ::getcwd(cwd, sizeof cwd);
    log(QJsonObject{{QStringLiteral("event"), QStringLiteral("start")},
                    {QStringLiteral("argv"), QJsonArray::fromStringList(arguments)},
                    {QStringLiteral("env"), environment},
                    {QStringLiteral("cwd"), QString::fromLocal8Bit(cwd)}});

    // The mode is the first word after the leading "-c value" options.
    QStringList words = arguments;
    while (words.size() >= 2 && words.first() == QStringLiteral("-c"))
        words = words.mid(2);
    QString mode = words.value(0);
    if (mode == QStringLiteral("login") && words.value(1) == QStringLiteral("status"))
        mode = QStringLiteral("login status");
    const QJsonObject plans = scenario();
    if (mode == QStringLiteral("app-server"))
        return runAppServer(plans.value(mode).toObject());
    return runCommand(plans.value(mode).toObject());
}
