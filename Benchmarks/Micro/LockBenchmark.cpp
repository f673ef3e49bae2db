// The two reader-writer locks side by side: the POSIX one (FRWLock) and the
// one whose readers count themselves per thread (FSpreadRWLock).
//
//  * BM_<Lock>Shared/threads:N: the shared side taken and let go, N threads
//    on the same lock, nothing else in between; time per pair per thread.
//  * BM_<Lock>Exclusive: the exclusive side taken and let go on one thread
//    with nobody else about: what a writer pays for the lock alone (for the
//    spread lock, its walks over the slots of every thread that read under
//    such a lock so far in this process).
//  * BM_<Lock>SharedBesideWriter/threads:N: thread 0 takes the exclusive side
//    once every 64 pairs, the other threads the shared side as above.
#include <benchmark/benchmark.h>

#include "Core/RWLock.h"
#include "Core/SpreadRWLock.h"

namespace
{
template <typename FLock>
FLock& SharedLock()
{
    static FLock Lock;
    return Lock;
}

template <typename FLock>
void BM_Shared(benchmark::State& State)
{
    FLock& Lock = SharedLock<FLock>();
    for (auto _ : State)
    {
        TReadScopeLock Guard(Lock);
        benchmark::ClobberMemory();
    }
}

template <typename FLock>
void BM_Exclusive(benchmark::State& State)
{
    FLock Lock;
    for (auto _ : State)
    {
        TWriteScopeLock Guard(Lock);
        benchmark::ClobberMemory();
    }
}

template <typename FLock>
void BM_SharedBesideWriter(benchmark::State& State)
{
    FLock& Lock = SharedLock<FLock>();
    int64 Pairs = 0;
    for (auto _ : State)
    {
        if (State.thread_index() == 0 && ++Pairs % 64 == 0)
        {
            TWriteScopeLock Guard(Lock);
            benchmark::ClobberMemory();
        }
        else
        {
            TReadScopeLock Guard(Lock);
            benchmark::ClobberMemory();
        }
    }
}

void BM_PosixShared(benchmark::State& State) { BM_Shared<FRWLock>(State); }
void BM_SpreadShared(benchmark::State& State) { BM_Shared<FSpreadRWLock>(State); }
void BM_PosixExclusive(benchmark::State& State) { BM_Exclusive<FRWLock>(State); }
void BM_SpreadExclusive(benchmark::State& State) { BM_Exclusive<FSpreadRWLock>(State); }
void BM_PosixSharedBesideWriter(benchmark::State& State)
{
    BM_SharedBesideWriter<FRWLock>(State);
}
void BM_SpreadSharedBesideWriter(benchmark::State& State)
{
    BM_SharedBesideWriter<FSpreadRWLock>(State);
}
}  // namespace

BENCHMARK(BM_PosixShared)->ThreadRange(1, 16)->UseRealTime();
BENCHMARK(BM_SpreadShared)->ThreadRange(1, 16)->UseRealTime();
BENCHMARK(BM_PosixExclusive);
BENCHMARK(BM_SpreadExclusive);
BENCHMARK(BM_PosixSharedBesideWriter)->Threads(4)->Threads(16)->UseRealTime();
BENCHMARK(BM_SpreadSharedBesideWriter)->Threads(4)->Threads(16)->UseRealTime();
