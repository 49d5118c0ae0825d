// A 200 MB update package fetched over TLS from a loopback peer (an HTTP
// CONNECT proxy that terminates TLS in front of the loopback server) into a
// new file. Targets: resident memory grows by under 8 MB, throughput above
// 100 MB/s. The peer runs in a child process (this program started with
// "--peer"), so the resident figures are the client's alone.

#include "Tavrel/platform/Async.h"
#include "Tavrel/updates/TavrelUpdateNetwork.h"
#include "tests/support/LoopbackHttpServer.h"
#include "tests/support/LoopbackTlsProxy.h"

#include <QCoreApplication>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QTemporaryDir>
#include <QTextStream>

#include <benchmark/benchmark.h>

namespace {

constexpr qint64 packageSize = 200LL * 1000 * 1000;

qint64 statusKb(const char *field)
{
    QFile status(QStringLiteral("/proc/self/status"));
    if (!status.open(QIODevice::ReadOnly))
        return -1;
    for (const QByteArray &line : status.readAll().split('\n')) {
        if (line.startsWith(field))
            return line.mid(qstrlen(field)).trimmed().split(' ').first().toLongLong();
    }
    return -1;
}

// Sets the peak resident size back to the current one.
void resetPeak()
{
    QFile clear(QStringLiteral("/proc/self/clear_refs"));
    if (clear.open(QIODevice::WriteOnly))
        clear.write("5");
}

// The child: serves the package and prints "<proxy port>\n<certificate PEM>".
int runPeer()
{
    LoopbackHttpServer server;
    server.respond("GET", "/big.deb", LoopbackHttpServer::Reply::bodyOfSize(packageSize));
    LoopbackTlsProxy proxy(server.port(), QStringList{QStringLiteral("updates.test")});
    if (!proxy.valid())
        return 1;
    QTextStream out(stdout);
    out << proxy.port() << '\n' << proxy.certificate().toPem() << Qt::flush;
    return QCoreApplication::exec();
}

struct Peer {
    QProcess process;
    quint16 port = 0;
    QSslCertificate certificate;

    Peer()
    {
        process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        process.start(QCoreApplication::applicationFilePath(), {QStringLiteral("--peer")});
        QByteArray output;
        while (process.waitForReadyRead(30000)) {
            output += process.readAllStandardOutput();
            if (output.contains("-----END CERTIFICATE-----"))
                break;
        }
        port = quint16(output.left(output.indexOf('\n')).toUInt());
        certificate = QSslCertificate(output.mid(output.indexOf('\n') + 1));
    }
    ~Peer()
    {
        process.kill();
        process.waitForFinished(10000);
    }
};

void BM_UpdatePackage200MB(benchmark::State &state)
{
    Peer peer;
    if (!peer.port || peer.certificate.isNull()) {
        state.SkipWithError("the peer did not start (openssl is needed for its certificate)");
        return;
    }
    const TavrelUpdateNetwork::Configuration configuration{
        QNetworkProxy(QNetworkProxy::HttpProxy, QStringLiteral("127.0.0.1"), peer.port), {peer.certificate}};
    QTemporaryDir folder;
    const QString file = folder.filePath(QStringLiteral("package.deb"));
    double growthMb = 0;
    for (auto _ : state) {
        resetPeak();
        const qint64 before = statusKb("VmRSS:");
        const QUrl url(QStringLiteral("https://updates.test/big.deb"));
        const QByteArray body =
            Async::waitFor(TavrelUpdateNetwork::transfer(url, packageSize, file, Cancellation::Token(), configuration));
        benchmark::DoNotOptimize(body.size());
        growthMb = std::max(growthMb, double(statusKb("VmHWM:") - before) / 1024.0);
        if (QFileInfo(file).size() != packageSize)
            state.SkipWithError("the file does not hold the whole package");
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * packageSize);
    state.counters["rss_growth_MB"] = growthMb;
}
// The first repetition is the cold one (first TLS session of the process).
BENCHMARK(BM_UpdatePackage200MB)->Unit(benchmark::kMillisecond)->Iterations(1)->Repetitions(3)->UseRealTime();

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication application(argc, argv);
    if (argc > 1 && qstrcmp(argv[1], "--peer") == 0)
        return runPeer();
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
