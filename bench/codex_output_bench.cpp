// The Codex sign-in and the app-server client reading a long output of their
// child program: the time grows with the output's length, never with its
// square. A shell script stands in for the program; the sign-in's output
// holds no address, and the server's long line has its end at its close.

#include "Tavrel/codex/BridgeJobs.h"
#include "Tavrel/codex/BridgeOperations.h"
#include "Tavrel/codex/CodexAppServer.h"
#include "Tavrel/platform/BridgeError.h"
#include "Tavrel/platform/Cancellation.h"
#include "bench/support/BenchHome.h"

#include <QCoreApplication>
#include <QFile>

#include <benchmark/benchmark.h>

namespace {

constexpr qint64 megabyte = 1024 * 1024;

// The program at `path`: `body` run by /bin/sh.
void writeProgram(const QString &path, const QByteArray &body)
{
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate) || file.write("#!/bin/sh\n" + body) < 0)
        qFatal("cannot write %s", qPrintable(path));
    file.close();
    file.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
}

// `bytes` of "x" on the standard output.
QByteArray filler(qint64 bytes)
{
    return "head -c " + QByteArray::number(bytes) + " /dev/zero | tr '\\0' x\n";
}

// The sign-in as a job runs it, with a program not signed in that prints
// `megabytes` of text without an address and fails.
void signIn(benchmark::State &state)
{
    BenchHome home;
    const QString program = home.filePath(QStringLiteral("codex"));
    writeProgram(program, "case \"$*\" in *status*) exit 1;; esac\n" + filler(state.range(0) * megabyte) + "exit 1\n");
    BridgeJobs::setExecutableForTesting(program);
    for (auto _ : state) {
        Cancellation cancellation;
        BridgeOperations::Context context;
        context.cancellation = &cancellation;
        context.signInAddress = [](const QString &) {};
        try {
            BridgeOperations::perform(QJsonObject{{QStringLiteral("op"), QStringLiteral("connect")}}, context);
            state.SkipWithError("the sign-in did not fail");
        } catch (const BridgeError &) {
        }
    }
    BridgeJobs::setExecutableForTesting(std::nullopt);
    state.SetBytesProcessed(state.iterations() * state.range(0) * megabyte);
}
BENCHMARK(signIn)->Arg(5)->Arg(10)->Arg(20)->Unit(benchmark::kMillisecond);

// The client's handshake with a server that first sends `text`.
void handshake(benchmark::State &state, const QByteArray &text)
{
    BenchHome home;
    const QString program = home.filePath(QStringLiteral("codex"));
    writeProgram(program, "read request\n" + text + "printf '{\"id\":1,\"result\":{}}\\n'\ncat >/dev/null\n");
    for (auto _ : state) {
        Cancellation cancellation;
        CodexAppServer server(program, BridgeOptions(), cancellation.token());
        server.close();
    }
}

// One notification of `megabytes` before the answer.
void appServerLongLine(benchmark::State &state)
{
    handshake(state, "printf '{\"method\":\"pad\",\"params\":{\"text\":\"'\n" + filler(state.range(0) * megabyte) +
                         "printf '\"}}\\n'\n");
    state.SetBytesProcessed(state.iterations() * state.range(0) * megabyte);
}
BENCHMARK(appServerLongLine)->Arg(10)->Arg(20)->Arg(40)->Unit(benchmark::kMillisecond);

// `megabytes` of short lines (empty objects) before the answer.
void appServerShortLines(benchmark::State &state)
{
    const qint64 lines = state.range(0) * megabyte / 3;
    handshake(state, "yes '{}' | head -n " + QByteArray::number(lines) + "\n");
    state.SetBytesProcessed(state.iterations() * lines * 3);
}
BENCHMARK(appServerShortLines)->Arg(1)->Arg(2)->Arg(4)->Unit(benchmark::kMillisecond);

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication application(argc, argv);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
