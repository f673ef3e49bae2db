// What a read costs on each of its paths, and what the queue and the future
// add on top of the file table:
//
//  * BM_ReadData/<path>/<item bytes>/threads:N: ReadData then waiting for
//    the bytes, served from the memory cache on the caller, from the disk
//    store through the worker, or from the disk store on the caller
//    (synchronous mode). Counters p50_us / p99_us are per-operation
//    latencies (averaged over the caller threads).
//  * BM_DirectTableRead vs BM_QueuedTableRead: the same read of a 4 KiB
//    item, straight into the file table under the shared lock, and through
//    ReadData, the queue, the worker and the future. The same pair for an
//    absent key isolates the queue and future from the copy.
//    BM_QueueBookkeeping does the queued read's work on one thread, so the
//    rest of BM_QueuedTableRead is the two thread hand-offs.
//  * BM_WriteWhileSaving: WriteData on a caller's thread while the worker
//    keeps saving a table of 100,000 entries after every write; p50_us,
//    p99_us and max_us give how long the caller's call took (its existence
//    check waits for the shared side of the cache-wide lock), against the
//    same call with the worker idle; save_us is one save on its own. The
//    iteration time includes a 1.5 ms pause between calls.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "TempDir.h"
#include "TestStore.h"

namespace
{
using FClock = std::chrono::steady_clock;

double Percentile(std::vector<double>& Samples, double Fraction)
{
    if (Samples.empty())
    {
        return 0.0;
    }
    const size_t Index = std::min(Samples.size() - 1, size_t(Fraction * double(Samples.size())));
    std::nth_element(Samples.begin(), Samples.begin() + ptrdiff_t(Index), Samples.end());
    return Samples[Index];
}

void ReportLatencies(benchmark::State& State, std::vector<double>& Micros)
{
    State.counters["p50_us"] =
        benchmark::Counter(Percentile(Micros, 0.50), benchmark::Counter::kAvgThreads);
    State.counters["p99_us"] =
        benchmark::Counter(Percentile(Micros, 0.99), benchmark::Counter::kAvgThreads);
}

enum class EPath : int
{
    Memory = 0,
    Worker = 1,
    Synchronous = 2,
};

constexpr int NumItems = 128;

// One cache shared by the threads of a benchmark run; thread 0 builds it
// before the timed loop and releases it after.
struct FSharedCache
{
    TUniquePtr<FTempDir> Dir;
    TSharedPtr<IPellarn> Cache;
};
FSharedCache Shared;

void OpenShared(EPath Path, int64 ItemBytes)
{
    Shared.Dir = MakeUnique<FTempDir>();
    FPellarnSettings Settings;
    Settings.Directory = Shared.Dir->Get();
    Settings.BlockSize = 4096;
    Settings.FileSize = 4096 + ItemBytes * NumItems * 2;
    Settings.bUseWorkerThread = Path != EPath::Synchronous;
    Settings.MemCacheMaxSize = Path == EPath::Memory ? ItemBytes * NumItems * 2 : 0;
    Shared.Cache = IPellarn::CreatePellarn().ToSharedPtr();
    Shared.Cache->Initialize(Settings);
    for (uint32 Index = 0; Index < NumItems; ++Index)
    {
        const TArray<uint8> Bytes = MakeBytes(size_t(ItemBytes), Index);
        (void)Shared.Cache->WriteData(MakeKey(Index), Bytes.data(), int32(Bytes.size()));
    }
    // Queue order: once this read is answered every write is stored.
    Shared.Cache->ReadData(MakeKey(0xFFFFFFFFu)).Wait();
}

void CloseShared()
{
    Shared.Cache.reset();
    Shared.Dir.reset();
}

void BM_ReadData(benchmark::State& State)
{
    const EPath Path = EPath(State.range(0));
    const int64 ItemBytes = State.range(1);
    if (State.thread_index() == 0)
    {
        OpenShared(Path, ItemBytes);
    }
    std::vector<double> Micros;
    Micros.reserve(1 << 16);
    uint32 Next = uint32(State.thread_index()) * 7919u;
    for (auto _ : State)
    {
        const FSHAHash Key = MakeKey(Next++ % NumItems);
        const FClock::time_point Start = FClock::now();
        TArray<uint8> Bytes = Shared.Cache->ReadData(Key).Consume();
        const FClock::time_point End = FClock::now();
        benchmark::DoNotOptimize(Bytes.data());
        if (Bytes.size() != size_t(ItemBytes))
        {
            State.SkipWithError("read returned the wrong size");
            break;
        }
        Micros.push_back(std::chrono::duration<double, std::micro>(End - Start).count());
    }
    State.SetBytesProcessed(State.iterations() * ItemBytes);
    ReportLatencies(State, Micros);
    if (State.thread_index() == 0)
    {
        CloseShared();
    }
}

void ReadDataArgs(benchmark::internal::Benchmark* Bench)
{
    Bench->ArgNames({"path", "bytes"});
    for (const int Path : {0, 1, 2})
    {
        for (const int64 Bytes : {4096, 65536})
        {
            Bench->Args({Path, Bytes});
        }
    }
}
BENCHMARK(BM_ReadData)->Apply(ReadDataArgs)->Threads(1)->Threads(4)->Threads(16)->UseRealTime();

// -- The queue and the future against the file table ------------------------

void BM_DirectTableRead(benchmark::State& State)
{
    const bool bPresent = State.range(0) != 0;
    OpenShared(EPath::Worker, 4096);
    FPellarnThread& Thread = static_cast<FPellarn&>(*Shared.Cache).Thread;
    const FSHAHash Key = bPresent ? MakeKey(1) : MakeKey(0xFFFFFFF0u);
    std::vector<double> Micros;
    for (auto _ : State)
    {
        const FClock::time_point Start = FClock::now();
        {
            TReadScopeLock Guard(Thread.CacheLock);
            TIoStatusOr<TArray<uint8>> Result = Thread.FileTable.ReadData(Key, 0, 0);
            benchmark::DoNotOptimize(Result);
        }
        Micros.push_back(std::chrono::duration<double, std::micro>(FClock::now() - Start).count());
    }
    ReportLatencies(State, Micros);
    CloseShared();
}
BENCHMARK(BM_DirectTableRead)->ArgName("present")->Arg(1)->Arg(0)->UseRealTime();

void BM_QueuedTableRead(benchmark::State& State)
{
    const bool bPresent = State.range(0) != 0;
    OpenShared(EPath::Worker, 4096);
    const FSHAHash Key = bPresent ? MakeKey(1) : MakeKey(0xFFFFFFF0u);
    std::vector<double> Micros;
    for (auto _ : State)
    {
        const FClock::time_point Start = FClock::now();
        TArray<uint8> Bytes = Shared.Cache->ReadData(Key).Consume();
        Micros.push_back(std::chrono::duration<double, std::micro>(FClock::now() - Start).count());
        benchmark::DoNotOptimize(Bytes.data());
    }
    ReportLatencies(State, Micros);
    CloseShared();
}
BENCHMARK(BM_QueuedTableRead)->ArgName("present")->Arg(1)->Arg(0)->UseRealTime();

// The queued read's bookkeeping without the two thread hand-offs: the same
// record, queue, promise, event and future, all on one thread. What
// BM_QueuedTableRead costs beyond this is waking the worker and waking the
// caller again.
void BM_QueueBookkeeping(benchmark::State& State)
{
    const bool bPresent = State.range(0) != 0;
    TUniquePtr<FTempDir> Dir = MakeUnique<FTempDir>();
    TSharedPtr<IPellarn> Cache;
    {
        // No worker: this thread plays its part.
        FScopedThreadCreationFailure NoThreads;
        Cache = IPellarn::CreatePellarn().ToSharedPtr();
    }
    FPellarnSettings Settings;
    Settings.Directory = Dir->Get();
    Settings.BlockSize = 4096;
    Settings.FileSize = 4096 * 64;
    Cache->Initialize(Settings);
    const TArray<uint8> Item = MakeBytes(4096, 1);
    (void)Cache->WriteData(MakeKey(1), Item.data(), int32(Item.size()));
    FPellarnThread& Thread = static_cast<FPellarn&>(*Cache).Thread;
    const FSHAHash Key = bPresent ? MakeKey(1) : MakeKey(0xFFFFFFF0u);
    std::vector<double> Micros;
    for (auto _ : State)
    {
        const FClock::time_point Start = FClock::now();
        TSharedPtr<FRWOp> Op = MakeShared<FRWOp>();
        Op->Kind = ERWOpKind::Read;
        Op->Key = Key;
        Op->Promise.Emplace();
        TFuture<TArray<uint8>> Future = Op->Promise->GetFuture();
        {
            TWriteScopeLock Guard(Thread.QueueLock);
            Thread.Queue.push_back(Op);
        }
        Thread.WakeEvent->Trigger();
        Op.reset();
        if (TSharedPtr<FRWOp> Taken = Thread.Dequeue())
        {
            Thread.ProcessOp(*Taken);
        }
        TArray<uint8> Bytes = Future.Consume();
        Micros.push_back(std::chrono::duration<double, std::micro>(FClock::now() - Start).count());
        benchmark::DoNotOptimize(Bytes.data());
    }
    ReportLatencies(State, Micros);
    Cache.reset();
}
BENCHMARK(BM_QueueBookkeeping)->ArgName("present")->Arg(1)->Arg(0)->UseRealTime();

// -- A caller's write while the worker saves a large table -------------------

// Entries in the table: each save writes all of them.
constexpr int32 LargeTableEntries = 100000;

void BM_WriteWhileSaving(benchmark::State& State)
{
    const bool bWorkerBusy = State.range(0) != 0;
    FTempDir Dir;
    FPellarnSettings Settings;
    Settings.Directory = Dir.Get();
    Settings.BlockSize = 64;
    Settings.FileSize = int64(64) * (LargeTableEntries + 200000);
    TSharedPtr<IPellarn> Cache = IPellarn::CreatePellarn().ToSharedPtr();
    Cache->Initialize(Settings);
    FPellarnThread& Thread = static_cast<FPellarn&>(*Cache).Thread;
    {
        // Filled straight into the table: one save instead of one per item.
        TWriteScopeLock Guard(Thread.CacheLock);
        const TArray<uint8> Bytes = MakeBytes(64);
        for (int32 Index = 0; Index < LargeTableEntries; ++Index)
        {
            (void)Thread.FileTable.StoreItem(MakeKey(uint32(Index)), Bytes.data(), 64);
        }
        Thread.FileTable.RecomputeSizes();
    }
    double SaveMicros = 0;
    {
        TWriteScopeLock Guard(Thread.CacheLock);
        const FClock::time_point Start = FClock::now();
        Thread.FileTable.SaveTable();
        SaveMicros = std::chrono::duration<double, std::micro>(FClock::now() - Start).count();
    }

    // Another thread keeps the worker saving: each of its writes stores a
    // new item and rewrites the whole table under the exclusive side.
    std::atomic<bool> bStop{false};
    std::thread Feeder;
    if (bWorkerBusy)
    {
        Feeder = std::thread(
            [&]
            {
                const TArray<uint8> Bytes = MakeBytes(64, 2);
                uint32 Next = 0x40000000u;
                while (!bStop.load())
                {
                    (void)Cache->WriteData(MakeKey(Next++), Bytes.data(), 64);
                    // Keep a couple of writes queued, not thousands.
                    Cache->ReadData(MakeKey(0xFFFFFFFFu)).Wait();
                }
            });
    }

    // The caller writes a key that is already stored, so its call is the
    // existence check alone and adds nothing to the worker's queue; it
    // pauses between calls so that they fall at every phase of the saves.
    const TArray<uint8> Bytes = MakeBytes(64, 3);
    std::vector<double> Micros;
    for (auto _ : State)
    {
        const FClock::time_point Start = FClock::now();
        (void)Cache->WriteData(MakeKey(1), Bytes.data(), 64);
        Micros.push_back(std::chrono::duration<double, std::micro>(FClock::now() - Start).count());
        std::this_thread::sleep_for(std::chrono::microseconds(1500));
    }
    bStop = true;
    if (Feeder.joinable())
    {
        Feeder.join();
    }
    ReportLatencies(State, Micros);
    State.counters["max_us"] = *std::max_element(Micros.begin(), Micros.end());
    State.counters["save_us"] = SaveMicros;
    Cache.reset();
}
BENCHMARK(BM_WriteWhileSaving)
    ->ArgName("worker_busy")
    ->Arg(0)
    ->Arg(1)
    ->UseRealTime()
    ->Iterations(200);
}  // namespace
