// What the micro-benchmarks of the table file and the change log share: a
// silenced log, a store of N one-block items, a wall-time-per-unit counter
// and the store sizes they run at.
#pragma once

#include <benchmark/benchmark.h>

#include <initializer_list>

#include "Core/Logging.h"
#include "TestStore.h"

// Start-up and shutdown of each store log; the figures are what matters here.
class FQuietLog final : public ILogSink
{
public:
    FQuietLog() { FLogging::SetSink(this); }
    ~FQuietLog() override { FLogging::SetSink(nullptr); }
    void Write(const char*, ELogVerbosity, const char*) override {}
};
inline FQuietLog QuietLog;

inline constexpr int64 BlockBytes = 8192;
inline constexpr int64 BlockFileBytes = 2147483648;

// A cache whose table holds Count one-block items in its only block file (2
// GiB, sparse: validation maps each range, which needs no bytes on disk);
// item Index holds BytesOfItem(Index) bytes. With bLogChanges the table
// records its changes for the change log from the start.
class FStoreOfItems
{
public:
    FStoreOfItems(int32 Count, uint32 (*BytesOfItem)(int32 Index), bool bLogChanges = false)
    {
        FFileTable& Table = Cache.Table();
        Table.ChangeLog.SetRecording(bLogChanges);
        Table.CreateBlockFile(BlockFileBytes, int32(BlockBytes));
        FBlockFile& File = Table.Files[0];
        File.FreeRanges.clear();
        if (Count < File.NumBlocks)
        {
            File.FreeRanges.push_back({Count, File.NumBlocks - Count});
        }
        File.UsedRanges.reserve(size_t(Count));
        Table.Entries.Reserve(Count);
        for (int32 Index = 0; Index < Count; ++Index)
        {
            File.UsedRanges.push_back({Index, 1});
            FDataReference DataRef;
            DataRef.Ranges = {{File.FileId, Index, 1}};
            DataRef.TotalSize = BytesOfItem(Index);
            DataRef.LastAccessTime = 1700000000 + Index;
            Table.Entries.Add(MakeKey(uint32(Index)), std::move(DataRef));
        }
        Table.RecomputeSizes();
    }

    FFileTable& Table() { return Cache.Table(); }
    FString Path(std::string_view Name) const { return Cache.Directory() / Name; }

private:
    FTestCache Cache;
};

// Sets the counter Name to the wall time per unit of work, for UnitsPerIteration
// units in each iteration.
inline void ReportTimePerUnit(benchmark::State& State, const char* Name, double UnitsPerIteration)
{
    State.counters[Name] =
        benchmark::Counter(UnitsPerIteration, benchmark::Counter::kIsIterationInvariantRate |
                                                  benchmark::Counter::kInvert);
}

// Runs Benchmark once per count, its times shown in Unit.
inline void RunAtCounts(benchmark::internal::Benchmark* Benchmark,
                        std::initializer_list<int64> Counts, benchmark::TimeUnit Unit)
{
    for (const int64 Count : Counts)
    {
        Benchmark->Arg(Count);
    }
    Benchmark->Unit(Unit);
}

// The store sizes of the save benchmarks, 1,000 to 262,144 items, in wall time.
inline void StoreSizes(benchmark::internal::Benchmark* Benchmark)
{
    RunAtCounts(Benchmark, {1000, 10000, 100000, 262144}, benchmark::kMicrosecond);
    Benchmark->UseRealTime();
}
