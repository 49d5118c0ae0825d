// The sync's merge on a large library: this computer's records merged with
// the same records read back from the sync folder plus other computers'
// changes. Target: under 500 ms for 10,000 conversations of 20 messages.

#include "bench/support/BenchConversations.h"

#include "Tavrel/library/RecordJson.h"
#include "Tavrel/sync/SyncCodec.h"

#include <benchmark/benchmark.h>

namespace {

using BenchConversations::numbered;

SyncRecord record(const Conversation &c, qint64 clock, const QString &peer)
{
    return SyncRecord(QStringLiteral("conversation"), RecordJson::uuidText(c.id), clock, peer, SyncCodec::encode(c));
}

void BM_MergeReadBack(benchmark::State &state)
{
    const int count = int(state.range(0));
    QList<Conversation> conversations;
    QList<SyncRecord> held;
    for (int n = 0; n < count; ++n) {
        conversations.append(numbered(n, 20));
        held.append(record(conversations.last(), 1000 + n, QStringLiteral("A")));
    }
    held = SyncCodec::merged(held, {}); // key order, as held lists are
    // Read back from this computer's file, plus 100 newer versions from
    // another computer and 100 records new to this one.
    QList<SyncRecord> incoming = SyncEnvelope::decode(SyncCodec::encode(SyncEnvelope{1, held})).records;
    for (int n = 0; n < 100; ++n) {
        Conversation changed = conversations[n * (count / 100)];
        changed.title += QStringLiteral(" (modifiée)");
        changed.messages.append(ChatMessage(QStringLiteral("user"), QStringLiteral("Nouvelle question")));
        incoming.append(record(changed, 1'000'000 + n, QStringLiteral("B")));
        incoming.append(record(numbered(count + n, 20), 1'000'000 + n, QStringLiteral("B")));
    }
    for (auto _ : state) {
        const QList<SyncRecord> result = SyncCodec::merged(held, incoming);
        benchmark::DoNotOptimize(result.size());
    }
}
BENCHMARK(BM_MergeReadBack)->Arg(10'000)->Unit(benchmark::kMillisecond)->Iterations(3);

} // namespace

BENCHMARK_MAIN();
