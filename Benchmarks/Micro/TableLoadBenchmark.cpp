// Loading a table file whose keys all share their first bytes, against one
// whose keys differ from the first byte on.
//
// Keys come from callers and from table files on disk, so a table may hold
// keys chosen to collide in a weak hash. BM_LoadCollidingKeys loads N entries
// whose keys share their first 16 bytes; BM_LoadDistinctKeys, the baseline,
// loads N entries of pseudo-random keys. Entries hold no blocks, so the load
// is the parse, the map's insertions and the validation, with no block file
// on disk. Both report ns_per_entry: linear time shows as the same figure at
// every N, and the ratio of the two at one N is the price of the collisions.
#include <cstring>
#include <random>

#include "FileBytes.h"
#include "TableBenchmarkSupport.h"

namespace
{
// N keys: the colliding ones share bytes 0 to 15 and count up in the last
// four; the distinct ones are pseudo-random throughout.
TArray<FSHAHash> MakeKeys(int32 Count, bool bColliding)
{
    TArray<FSHAHash> Keys(static_cast<size_t>(Count));
    std::mt19937 Random(7);
    for (int32 Index = 0; Index < Count; ++Index)
    {
        FSHAHash& Key = Keys[size_t(Index)];
        if (bColliding)
        {
            std::memset(Key.Hash, 0xC3, 16);
            std::memcpy(Key.Hash + 16, &Index, sizeof(Index));
        }
        else
        {
            for (uint8& Byte : Key.Hash)
            {
                Byte = static_cast<uint8>(Random());
            }
        }
    }
    return Keys;
}

void LoadTable(benchmark::State& State, bool bColliding)
{
    const int32 Count = int32(State.range(0));
    // Version 1, no block file, Count entries of no range and no bytes, and
    // LastFileId 0; little-endian, as the format is.
    TArray<uint8> Bytes;
    auto Put = [&Bytes](const void* Source, size_t Size)
    {
        const uint8* First = static_cast<const uint8*>(Source);
        Bytes.insert(Bytes.end(), First, First + Size);
    };
    const int32 Version = 1;
    const int32 NoFiles = 0;
    Put(&Version, 4);
    Put(&NoFiles, 4);
    Put(&Count, 4);
    for (const FSHAHash& Key : MakeKeys(Count, bColliding))
    {
        const int32 NoRanges = 0;
        const int64 AccessTime = 1700000000;
        const uint32 Size = 0;
        Put(Key.Hash, sizeof(Key.Hash));
        Put(&NoRanges, 4);
        Put(&AccessTime, 8);
        Put(&Size, 4);
    }
    Put(&NoFiles, 4);

    FTestCache Cache;
    const FString Path = Cache.Directory() / "tsl.meta";
    for (auto _ : State)
    {
        State.PauseTiming();
        WriteAll(Path, Bytes);
        State.ResumeTiming();
        if (!Cache.Table().LoadTable() || Cache.Table().Entries.Num() != Count)
        {
            State.SkipWithError("the table did not load");
            break;
        }
    }
    ReportTimePerUnit(State, "ns_per_entry", double(Count));
    State.counters["table_bytes"] = double(Bytes.size());
}

void BM_LoadCollidingKeys(benchmark::State& State)
{
    LoadTable(State, true);
}

void BM_LoadDistinctKeys(benchmark::State& State)
{
    LoadTable(State, false);
}

void Sizes(benchmark::internal::Benchmark* Bench)
{
    RunAtCounts(Bench, {10000, 40000, 160000, 640000}, benchmark::kMillisecond);
}
}  // namespace

BENCHMARK(BM_LoadDistinctKeys)->Apply(Sizes);
BENCHMARK(BM_LoadCollidingKeys)->Apply(Sizes);
