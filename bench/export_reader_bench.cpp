// Reading an export whose keys come in an order that QJsonObject has to
// rearrange: documents carrying many keys in descending order, and trees
// whose leaves tie on their time under keys that QJsonObject orders
// otherwise than their bytes (U+E000 and above against the planes beyond
// the first), each in one conversation of 5, 10 or 20 MB: the time should
// grow with the size, not with its square.

#include "Tavrel/platform/AppLanguage.h"
#include "Tavrel/transfer/ExportReader.h"

#include <QCoreApplication>

#include <benchmark/benchmark.h>

namespace {

constexpr qsizetype megabyte = 1'000'000;

// One conversation of the own export's shape with one document whose extra
// keys run downwards.
QByteArray documentConversation(int n, qsizetype bytes)
{
    QByteArray keys;
    for (int key = int(bytes / 14); key > 0; --key)
        keys += "\"k" + QByteArray::number(key).rightJustified(8, '0') + "\":0,";
    return "{\"id\":\"d" + QByteArray::number(n) +
           "\",\"title\":\"Document\",\"messages\":[{\"role\":\"user\",\"text\":\"Lis\"}],\"documents\":[{" + keys +
           "\"id\":\"5E2D7A52-3C3B-4E1E-9F0E-0B8E2F7D1A11\",\"name\":\"n\",\"text\":\"x\"}]}";
}

// One conversation of a ChatGPT export's shape: leaves of equal time, those
// of the first plane written first.
QByteArray tiedConversation(int n, qsizetype bytes)
{
    const int leaves = int(bytes / 24);
    QByteArray mapping;
    for (int leaf = 0; leaf < leaves; ++leaf) {
        const QByteArray mark = leaf < leaves / 2 ? QByteArray("\xEE\x80\x80") : QByteArray("\xF0\x9F\x98\x80");
        mapping += "\"" + mark + QByteArray::number(leaf).rightJustified(8, '0') + "\":{\"children\":[]},";
    }
    mapping.chop(1);
    // No leaf holds a message: the document keeps the conversation.
    return "{\"id\":\"t" + QByteArray::number(n) + "\",\"title\":\"Arbre\",\"mapping\":{" + mapping +
           "},\"documents\":[{\"id\":\"5E2D7A52-3C3B-4E1E-9F0E-0B8E2F7D1A11\",\"name\":\"n\",\"text\":\"x\"}]}";
}

enum Shape { documents, ties };

// One conversation of the whole size: the worst case, since the reordering
// happens within one object.
QByteArray outOfOrderExport(qsizetype size, Shape shape)
{
    QByteArray bytes = "{\"conversations\":[" +
                       (shape == documents ? documentConversation(0, size) : tiedConversation(0, size)) + "]}";
    // As the bridge's file reader leaves it: room to parse in place.
    bytes.reserve(bytes.size() + 64);
    return bytes;
}

// Arguments: megabytes, then the shape (0: documents, 1: tied leaves).
void BM_ArchiveOfOutOfOrderExport(benchmark::State &state)
{
    const QByteArray bytes = outOfOrderExport(state.range(0) * megabyte, Shape(state.range(1)));
    for (auto _ : state) {
        const ExportArchive archive = ExportReader::archive(bytes);
        benchmark::DoNotOptimize(archive.conversations.size());
    }
    state.counters["MB"] = double(bytes.size()) / megabyte;
    state.SetBytesProcessed(state.iterations() * bytes.size());
}
BENCHMARK(BM_ArchiveOfOutOfOrderExport)->ArgsProduct({{5, 10, 20}, {0, 1}})->Unit(benchmark::kMillisecond);

void BM_DecodeOfOutOfOrderExport(benchmark::State &state)
{
    const QByteArray bytes = outOfOrderExport(state.range(0) * megabyte, Shape(state.range(1)));
    for (auto _ : state) {
        const QJsonObject archive = ExportReader::decode(bytes);
        benchmark::DoNotOptimize(archive.size());
    }
    state.counters["MB"] = double(bytes.size()) / megabyte;
    state.SetBytesProcessed(state.iterations() * bytes.size());
}
BENCHMARK(BM_DecodeOfOutOfOrderExport)->ArgsProduct({{5, 10, 20}, {0, 1}})->Unit(benchmark::kMillisecond);

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication application(argc, argv);
    AppLanguage::setPreferredLanguagesForTesting(QStringList{QStringLiteral("fr")});
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
