// Allocation and release on a fragmented block file.
//
// One file whose free list holds 10,000 runs of 1 to 8 blocks, separated by
// used runs. Each iteration allocates and gives the runs back, so the list
// keeps its length: an exact fit comes back as the same run, and the
// several-runs request asks for exactly the three largest runs. Reported
// per allocate-and-release pair, against the baseline of the design: one
// block move of a 10,000-run list (an insertion at its front), which every
// list update costs at worst.
#include <benchmark/benchmark.h>

#include "TestStore.h"

namespace
{
constexpr int32 BlockSize = 8192;
constexpr int32 NumFreeRuns = 10000;

class FFragmentedStore
{
public:
    FFragmentedStore()
    {
        FBlockFile File;
        File.FileId = 1;
        File.BlockSize = BlockSize;
        int32 Block = 0;
        for (int32 Index = 0; Index < NumFreeRuns; ++Index)
        {
            const int32 Length = 1 + Index % 8;
            InsertRange(File.FreeRanges, {Block, Length});
            InsertRange(File.UsedRanges, {Block + Length, 1});
            Block += Length + 1;
        }
        File.NumBlocks = Block;
        Cache.Table().Files.push_back(std::move(File));
        Cache.Table().RecomputeSizes();
    }
    ~FFragmentedStore() { Cache.Table().Files.clear(); }

    FTestCache Cache;
};

FFragmentedStore& Store()
{
    static FFragmentedStore Instance;
    return Instance;
}

// Released through FreeRange, as removal and eviction do; UsedSize is put
// back so that it never drifts.
void AllocateAndFree(benchmark::State& State)
{
    FFileTable& Table = Store().Cache.Table();
    const int64 Size = State.range(0) * int64(BlockSize);
    for (auto _ : State)
    {
        TArray<FFileBlockRange> Ranges = Table.AllocateBlocks(Size);
        benchmark::DoNotOptimize(Ranges.data());
        for (const FFileBlockRange& Range : Ranges)
        {
            Table.FreeRange(Range);
            Table.UsedSize += int64(Range.NumBlocks) * BlockSize;
        }
    }
    if (Table.Files[0].FreeRanges.size() != size_t(NumFreeRuns))
    {
        State.SkipWithError("the free list changed length");
    }
}

void BM_AllocateAndFree_Blocks(benchmark::State& State)
{
    AllocateAndFree(State);
}

void BM_Baseline_InsertAtFrontAndEraseOf10000Runs(benchmark::State& State)
{
    TArray<FBlockRange> Runs(NumFreeRuns, FBlockRange{0, 1});
    for (auto _ : State)
    {
        Runs.insert(Runs.begin(), FBlockRange{1, 2});
        benchmark::DoNotOptimize(Runs.data());
        Runs.erase(Runs.begin());
        benchmark::ClobberMemory();
    }
}
}  // namespace

BENCHMARK(BM_Baseline_InsertAtFrontAndEraseOf10000Runs);

// 1 block: best fit walks the whole list (every run fits). 4: half of it.
// 8: only the longest runs fit. 24: no run fits, three runs are taken.
BENCHMARK(BM_AllocateAndFree_Blocks)->Arg(1)->Arg(4)->Arg(8)->Arg(24);
