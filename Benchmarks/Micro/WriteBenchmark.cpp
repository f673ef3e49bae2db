// Writes into the disk store, and where their time goes.
//
// A write stores its bytes with one positioned write per run and then saves
// the whole table file; in a full store it first evicts the oldest item,
// which the entry map's eviction order chooses and saves the table once more. The
// questions: how many writes per second of 8 KiB and 64 KiB items an empty
// and a full store take, and which share of a write in a full store of
// 10,000 and 100,000 items the table saves and the victim choice take.
//
// Variants:
//   BM_WriteEmpty/<bytes>          writes of new keys into an empty store
//                                  (the table grows over the run)
//   BM_WriteFull/<bytes>/<items>   writes of new keys into a full store of
//                                  that many items: each evicts one; with
//                                  the shares of the table saves and of
//                                  the victim choice in each write
//
// Full stores are filled without writing item bytes or saving (their items
// are never read), so building them costs seconds, not hours. Their block
// files are sparse until written. The store lives in the system's temporary
// directory.
#include <benchmark/benchmark.h>

#include <chrono>
#include <map>
#include <utility>

#include "TestStore.h"

namespace
{
constexpr int32 BlockSize = 8192;

int64 BlockBytes(int64 Size)
{
    return (Size + BlockSize - 1) / BlockSize * BlockSize;
}

// One block file holding exactly NumItems items of ItemSize bytes, every
// item with its own time so that the oldest is the first inserted.
class FStore
{
public:
    FStore(int32 NumItems, int64 ItemSize, int32 Capacity) : Table(Cache.Table())
    {
        Table.CreateBlockFile(int64(Capacity) * BlockBytes(ItemSize), BlockSize);
        Table.RecomputeSizes();
        Table.Entries.Reserve(Capacity);
        for (int32 Index = 0; Index < NumItems; ++Index)
        {
            FDataReference Reference;
            Reference.Ranges = Table.AllocateBlocks(ItemSize);
            Reference.TotalSize = static_cast<uint32>(ItemSize);
            Reference.StoreAccessTime(Index);
            Table.UsedSize += Table.GetRangesSize(Reference.Ranges);
            Table.Entries.Add(MakeKey(NextSeed++), std::move(Reference));
        }
        Table.SaveTable();
    }

    FSHAHash NextKey() { return MakeKey(NextSeed++); }

    FTestCache Cache;
    FFileTable& Table;

private:
    uint32 NextSeed = 1;
};

// Full stores are built once per shape and reused by every run of the
// benchmarks that need them: writes keep them full.
FStore& FullStore(int32 NumItems, int64 ItemSize)
{
    static std::map<std::pair<int32, int64>, TUniquePtr<FStore>> Stores;
    TUniquePtr<FStore>& Store = Stores[{NumItems, ItemSize}];
    if (!Store)
    {
        Store = MakeUnique<FStore>(NumItems, ItemSize, NumItems);
    }
    return *Store;
}

void ReportWrites(benchmark::State& State, int64 ItemSize)
{
    State.counters["writes/s"] =
        benchmark::Counter(double(State.iterations()), benchmark::Counter::kIsRate);
    State.SetBytesProcessed(State.iterations() * ItemSize);
}

void BM_WriteEmpty(benchmark::State& State)
{
    const int64 ItemSize = State.range(0);
    const TArray<uint8> Bytes = MakeBytes(size_t(ItemSize));
    const int32 Capacity = int32(State.max_iterations);
    FStore Store(0, ItemSize, Capacity);
    for (auto _ : State)
    {
        if (!Store.Table.WriteData(Store.NextKey(), Bytes.data(), ItemSize).IsOk())
        {
            State.SkipWithError("write failed");
            break;
        }
    }
    ReportWrites(State, ItemSize);
}
BENCHMARK(BM_WriteEmpty)
    ->Arg(8 << 10)
    ->Arg(64 << 10)
    ->Iterations(5000)
    ->Unit(benchmark::kMicrosecond);

// Timed by hand: only WriteData counts as the write. Around it, on the same
// table, the victim choice runs once just before and a table save once just
// after, each timed alone, to give their shares of the write: one victim
// choice per write, and two saves per write (the eviction's removal saves,
// then the write itself).
void BM_WriteFull(benchmark::State& State)
{
    using FClock = std::chrono::steady_clock;
    const int64 ItemSize = State.range(0);
    const TArray<uint8> Bytes = MakeBytes(size_t(ItemSize));
    FStore& Store = FullStore(int32(State.range(1)), ItemSize);
    double WriteSeconds = 0;
    double ChooseSeconds = 0;
    double SaveSeconds = 0;
    for (auto _ : State)
    {
        const auto Start = FClock::now();
        benchmark::DoNotOptimize(Store.Table.Entries.FindEvictionVictim());
        const auto Chosen = FClock::now();
        const FIoStatus Status = Store.Table.WriteData(Store.NextKey(), Bytes.data(), ItemSize);
        const auto Written = FClock::now();
        Store.Table.SaveTable();
        const auto Saved = FClock::now();
        if (!Status.IsOk())
        {
            State.SkipWithError("write failed");
            break;
        }
        const double Seconds = std::chrono::duration<double>(Written - Chosen).count();
        State.SetIterationTime(Seconds);
        WriteSeconds += Seconds;
        ChooseSeconds += std::chrono::duration<double>(Chosen - Start).count();
        SaveSeconds += std::chrono::duration<double>(Saved - Written).count();
    }
    State.counters["writes/s"] = double(State.iterations()) / WriteSeconds;
    State.counters["save_share"] = 2 * SaveSeconds / WriteSeconds;
    State.counters["victim_share"] = ChooseSeconds / WriteSeconds;
    State.counters["save_us"] = 1e6 * SaveSeconds / double(State.iterations());
    State.counters["victim_us"] = 1e6 * ChooseSeconds / double(State.iterations());
}
BENCHMARK(BM_WriteFull)
    ->ArgsProduct({{8 << 10, 64 << 10}, {10000, 100000}})
    ->UseManualTime()
    ->Unit(benchmark::kMicrosecond);
}  // namespace
