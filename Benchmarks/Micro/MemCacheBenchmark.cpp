// The memory cache on its own: a lookup hit from 1, 4 and 16 threads (the
// shared side of its lock is all a lookup takes), an insertion that evicts
// in steady state, and as the baseline the same map lookup with no lock.
#include <benchmark/benchmark.h>

#include "TestStore.h"

namespace
{
constexpr uint32 NumItems = 1024;

FMemCache* SharedCache = nullptr;

void FillCache(FMemCache& Cache, int64 ItemBytes)
{
    Cache.SetMaxSize(ItemBytes * NumItems);
    for (uint32 Index = 0; Index < NumItems; ++Index)
    {
        FSharedBytes Data = MakeShared<TArray<uint8>>(size_t(ItemBytes), uint8(Index));
        Cache.Insert(MakeKey(Index), Data);
    }
}

void BM_MemCacheFind(benchmark::State& State)
{
    if (State.thread_index() == 0)
    {
        SharedCache = new FMemCache;
        FillCache(*SharedCache, 4096);
    }
    uint32 Next = uint32(State.thread_index()) * 131u;
    for (auto _ : State)
    {
        FSharedBytes Found = SharedCache->Find(MakeKey(Next++ % NumItems));
        benchmark::DoNotOptimize(Found.get());
    }
    State.SetItemsProcessed(State.iterations());
    if (State.thread_index() == 0)
    {
        delete SharedCache;
        SharedCache = nullptr;
    }
}
BENCHMARK(BM_MemCacheFind)->Threads(1)->Threads(4)->Threads(16)->UseRealTime();

// Baseline: the lookup and the reference copy alone, without the lock.
void BM_MapFindBaseline(benchmark::State& State)
{
    TMap<FSHAHash, FSharedBytes> Map;
    for (uint32 Index = 0; Index < NumItems; ++Index)
    {
        Map.Add(MakeKey(Index), MakeShared<TArray<uint8>>(4096, uint8(Index)));
    }
    uint32 Next = 0;
    for (auto _ : State)
    {
        const FSharedBytes* Found = Map.Find(MakeKey(Next++ % NumItems));
        FSharedBytes Copy = *Found;
        benchmark::DoNotOptimize(Copy.get());
    }
    State.SetItemsProcessed(State.iterations());
}
BENCHMARK(BM_MapFindBaseline);

// Every insertion of a new key evicts the least recent one.
void BM_MemCacheInsertEvict(benchmark::State& State)
{
    FMemCache Cache;
    FillCache(Cache, 4096);
    const FSharedBytes Bytes = MakeShared<TArray<uint8>>(4096, uint8(7));
    uint32 Next = NumItems;
    for (auto _ : State)
    {
        FSharedBytes Data = Bytes;
        Cache.Insert(MakeKey(Next++), Data);
    }
    State.SetItemsProcessed(State.iterations());
}
BENCHMARK(BM_MemCacheInsertEvict);
}  // namespace
