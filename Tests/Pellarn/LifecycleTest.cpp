// Tests of a cache's life from the factory to its last release, at the
// moments where that life meets the caller's code: the last reference let go
// from inside a read's continuation or an eviction handler, a disk that
// answers the shutdown's checks differently the second time, operations
// issued while Initialize runs, and an instance that is never initialised.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <set>
#include <thread>
#include <vector>

#include "EndToEnd.h"
#include "FaultInjectingPlatformFile.h"
#include "HeldSave.h"
#include "LogCapture.h"
#include "PellarnInternal.h"
#include "SequencePoints.h"

namespace
{
// Runs Body on a thread of its own and waits for it. A deadlock must fail
// the test rather than hang the run, and a thread stuck in one cannot be
// joined: the process stops with What on stderr.
template <typename FBody>
void FinishesOrStop(const char* What, FBody&& Body)
{
    std::packaged_task<void()> Task(std::forward<FBody>(Body));
    std::future<void> Done = Task.get_future();
    std::thread Runner(std::move(Task));
    if (Done.wait_for(std::chrono::seconds(60)) != std::future_status::ready)
    {
        std::fprintf(stderr, "still waiting after 60 s: %s\n", What);
        std::fflush(stderr);
        std::abort();
    }
    Runner.join();
    Done.get();
}

// Every key that was written and not evicted reads back exactly; evicted
// keys are absent.
using FItems = std::vector<std::pair<FSHAHash, TArray<uint8>>>;

void ExpectContents(IPellarn& Cache, const FItems& Items, size_t Written,
                    const std::vector<FSHAHash>& Evicted, const char* Name)
{
    for (size_t Index = 0; Index < Written; ++Index)
    {
        const auto& [Key, Bytes] = Items[Index];
        const bool bEvicted = std::find(Evicted.begin(), Evicted.end(), Key) != Evicted.end();
        if (bEvicted)
        {
            EXPECT_EQ(SizeCode(Cache, Key), EIoErrorCode::NotFound)
                << Name << ": " << *Key.ToString();
        }
        else
        {
            EXPECT_EQ(Read(Cache, Key), Bytes) << Name << ": " << *Key.ToString();
        }
    }
}

struct FReleaseCase
{
    const char* Name;
    bool bUseWorkerThread;
    bool bFromContinuation;  // otherwise from an OnDataEvicted handler
};

constexpr FReleaseCase ReleaseCases[] = {
    {"continuation of a queued read", true, true},
    {"eviction handler on the worker", true, false},
    {"eviction handler on the caller's thread", false, false},
};

// The common pattern "lock a weak pointer, use the cache, let it go" puts
// the last reference in a continuation or a handler. Letting it go there
// ends the cache: its shutdown saves the table, the factory's next instance
// is built, and it finds everything that was stored.
TEST(LifecycleTest, TheLastReferenceCanGoInsideAContinuationOrAnEvictionHandler)
{
    for (const FReleaseCase& Case : ReleaseCases)
    {
        FTempDir Dir;
        FHeldSave Held;
        FScopedPlatformFile Installed(Held);
        // 64 blocks of 64 bytes; three items of 1024 bytes leave room for
        // small writes, and one of 2048 bytes must evict.
        const FPellarnSettings Settings = SmallSettings(Dir, Case.bUseWorkerThread);
        FItems Items;
        for (uint32 Seed = 1; Seed <= 5; ++Seed)
        {
            const size_t Size = Seed == 5 ? 2048 : Seed == 4 ? 100 : 1024;
            Items.push_back({MakeKey(Seed), MakeBytes(Size, Seed)});
        }
        // The continuation's case writes the first four, the others all five.
        const size_t Written = Case.bFromContinuation ? 4 : 5;
        std::vector<FSHAHash> Evicted;
        // Outlives every continuation that waits on it.
        FSequencePoints InContinuation;

        TSharedPtr<IPellarn> Last = OpenCache(Settings);
        for (size_t Index = 0; Index < 3; ++Index)
        {
            Write(*Last, Items[Index].first, Items[Index].second);
        }
        Drain(*Last);
        const TWeakPtr<IPellarn> Watch = Last;
        IPellarn& Cache = *Last;

        if (Case.bFromContinuation)
        {
            // The worker waits inside the save of a write, so the read is
            // still queued when its continuation is attached.
            Held.bArmed = true;
            Write(Cache, Items[3].first, Items[3].second);
            Held.Points.Wait(1);
            TFuture<TArray<uint8>> Future = Cache.ReadData(Items[0].first);
            Future.Then([Holder = std::move(Last)](const TArray<uint8>&) mutable
                        { Holder.reset(); });
            Held.Points.Reached(2);
        }
        else
        {
            Cache.OnDataEvicted.Add(
                [&Last, &Evicted](const FSHAHash& Key)
                {
                    Evicted.push_back(Key);
                    Last.reset();
                });
            if (Case.bUseWorkerThread)
            {
                // The evicting write must be queued, and its call returned,
                // before the worker carries it out: the worker waits in a
                // read's continuation meanwhile (attached while it waited
                // in a save), where it holds no exclusive lock.
                Held.bArmed = true;
                Write(Cache, Items[3].first, Items[3].second);
                Held.Points.Wait(1);
                TFuture<TArray<uint8>> Future = Cache.ReadData(Items[0].first);
                Future.Then(
                    [&InContinuation](const TArray<uint8>&)
                    {
                        InContinuation.Reached(1);
                        InContinuation.Wait(2);
                    });
                Held.Points.Reached(2);
                InContinuation.Wait(1);
                Write(Cache, Items[4].first, Items[4].second);
                InContinuation.Reached(2);
            }
            else
            {
                Write(Cache, Items[3].first, Items[3].second);
                Write(Cache, Items[4].first, Items[4].second);
            }
        }
        // Cache may be gone from here on: only Watch and the factory.

        // Once the last reference has gone, the factory builds the next
        // instance as soon as the shutdown has finished.
        TSharedPtr<IPellarn> Next;
        FinishesOrStop(Case.Name,
                       [&Watch, &Next]
                       {
                           while (!Watch.expired())
                           {
                               std::this_thread::yield();
                           }
                           Next = IPellarn::CreatePellarn().ToSharedPtr();
                       });
        if (!Case.bFromContinuation)
        {
            EXPECT_FALSE(Evicted.empty()) << Case.Name << ": the write did not evict";
        }
        Next->Initialize(Settings);
        ExpectContents(*Next, Items, Written, Evicted, Case.Name);
    }
}

// The shutdown asks the disk whether each block file exists, before and
// again after merging free runs. A file reported missing at either moment
// makes the table invalid: the table file is deleted, nothing else, and the
// host goes on. Each run fails a later existence check, until a run fails
// none.
TEST(LifecycleTest, AFailedExistenceCheckDuringShutdownDiscardsTheTableWithoutStopping)
{
    enum class ELastUse
    {
        Write,       // a write handle open on the first file only
        MappedRead,  // both files mapped by reads after a restart, no write handle
    };
    struct FCase
    {
        const char* Name;
        ELastUse LastUse;
    };
    constexpr FCase Cases[] = {
        {"last operation a write", ELastUse::Write},
        {"last operations mapped reads", ELastUse::MappedRead},
    };
    for (const FCase& Case : Cases)
    {
        int32 RunsThatFailedACheck = 0;
        for (int32 Nth = 1;; ++Nth)
        {
            SCOPED_TRACE(std::string(Case.Name) + ", existence check " + std::to_string(Nth));
            FTempDir Dir;
            FScopedFaults Faults;
            FPellarnSettings Settings = SmallSettings(Dir, false, 0, 64, 64);
            Settings.NumFiles = 2;
            // Items of 1000 bytes, four to a file of 4096: the writes keep
            // to the first file, the reads after a restart map both.
            FItems Items;
            const uint32 Count = Case.LastUse == ELastUse::Write ? 3 : 5;
            for (uint32 Seed = 1; Seed <= Count; ++Seed)
            {
                Items.push_back({MakeKey(Seed), MakeBytes(1000, Seed)});
            }
            TSharedPtr<IPellarn> Cache = OpenCache(Settings);
            for (const auto& [Key, Bytes] : Items)
            {
                Write(*Cache, Key, Bytes);
            }
            if (Case.LastUse == ELastUse::MappedRead)
            {
                Cache.reset();
                Cache = OpenCache(Settings);
                for (const auto& [Key, Bytes] : Items)
                {
                    EXPECT_EQ(Read(*Cache, Key), Bytes);
                }
            }

            // "No such file": a check that fails otherwise proves nothing.
            Faults->FailNth(EFileOp::FileExists, Nth, false, ENOENT);
            FLogCapture Log;
            Cache.reset();
            const int32 Fired = Faults->GetFailures(EFileOp::FileExists);
            Faults->Reset();
            if (Fired == 0)
            {
                break;
            }
            // Either a validation was refused (the table file is gone and
            // the next start finds none and starts empty on the files), or
            // the failed check was another one and the table was saved whole.
            FLogCapture Restart;
            if (Log.Count("Deleting table file due to an invalid range\n") == 1)
            {
                ++RunsThatFailedACheck;
                EXPECT_FALSE(FileExists(Dir, "tsl.meta"));
                Cache = OpenCache(Settings);
                EXPECT_EQ(Restart.Count("No table file"), 1);
                EXPECT_EQ(Cache->GetUsedSize(), 0);
                EXPECT_EQ(Cache->GetTotalSize(), 2 * Settings.FileSize);
            }
            else
            {
                Cache = OpenCache(Settings);
                for (const auto& [Key, Bytes] : Items)
                {
                    EXPECT_EQ(Read(*Cache, Key), Bytes);
                }
            }
        }
        // Each file without a write handle is asked about once per check,
        // and the check runs twice: at least the first and the second check
        // were refused in some run.
        EXPECT_GE(RunsThatFailedACheck, 2) << Case.Name;
    }
}

// An operation queued before Initialize runs before it, against the store
// as it was (no block files), even when Initialize switches to synchronous
// operations and the worker is still busy: it must not run later, after the
// store was loaded, undoing what the loaded table holds.
TEST(LifecycleTest, AnOperationQueuedBeforeInitializeRunsBeforeIt)
{
    FTempDir Dir;
    const FPellarnSettings Settings = SmallSettings(Dir, false);
    const FSHAHash Key = MakeKey(7);
    const TArray<uint8> Bytes = MakeBytes(300, 7);
    Write(*OpenCache(Settings), Key, Bytes);

    TSharedPtr<IPellarn> Cache = IPellarn::CreatePellarn().ToSharedPtr();
    FPellarnThread& Thread = static_cast<FPellarn&>(*Cache).Thread;
    FSequencePoints Points;
    // With CacheLock held here, the worker stops at the read's lookup, so
    // the continuation is attached before the read completes; the
    // continuation then holds the worker, with the removal queued behind.
    // IssueLock first, as every operation takes it before CacheLock.
    {
        TReadScopeLock Issue(Thread.IssueLock);
        Thread.CacheLock.WriteLock();
        TFuture<TArray<uint8>> Future = Thread.QueueRead(0, 0, NeverWrittenKey());
        Future.Then(
            [&Points](const TArray<uint8>&)
            {
                Points.Reached(1);
                Points.Wait(2);
            });
        Thread.QueueRemove(Key);
        Thread.CacheLock.WriteUnlock();
    }
    Points.Wait(1);

    std::thread Initializer([&] { Cache->Initialize(Settings); });
    // Gives Initialize the time to get as far as it can while the removal
    // waits; the outcome must not depend on how far that is.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    Points.Reached(2);
    Initializer.join();

    EXPECT_EQ(Read(*Cache, Key), Bytes) << "the removal issued before Initialize ran after it";
    // And synchronous from here on, in issue order.
    Cache->RemoveData(Key);
    EXPECT_EQ(SizeCode(*Cache, Key), EIoErrorCode::NotFound);
}

// Operations from several threads while Initialize runs: each behaves as if
// issued wholly before it (no store: absent, nothing stored) or wholly
// after (the loaded store), and each thread's own operations keep their
// order. The thread sanitizer checks the settings are never read while
// Initialize writes them.
TEST(LifecycleTest, OperationsIssuedWhileInitializeRuns)
{
    struct FCase
    {
        const char* Name;
        bool bUseWorkerThread;
        int64 MaxSaveDelayMs;
    };
    constexpr FCase Cases[] = {
        {"to synchronous", false, 0},
        {"to the worker with deferred saves", true, 20},
    };
    constexpr int NumThreads = 4;
    constexpr uint32 KeysPerThread = 40;
    for (const FCase& Case : Cases)
    {
        FTempDir Dir;
        FPellarnSettings Settings = SmallSettings(Dir, Case.bUseWorkerThread, 0, 64, 1024);
        Settings.MaxSaveDelayMs = Case.MaxSaveDelayMs;
        TSharedPtr<IPellarn> Cache = IPellarn::CreatePellarn().ToSharedPtr();

        FSequencePoints Start;
        std::vector<std::thread> Threads;
        for (int ThreadIndex = 0; ThreadIndex < NumThreads; ++ThreadIndex)
        {
            Threads.emplace_back(
                [&, ThreadIndex]
                {
                    Start.Wait(1);
                    for (uint32 Index = 0; Index < KeysPerThread; ++Index)
                    {
                        const uint32 Seed = uint32(ThreadIndex) * 1000 + Index;
                        const FSHAHash Key = MakeKey(Seed);
                        const TArray<uint8> Bytes = MakeBytes(50 + Index, Seed);
                        Write(*Cache, Key, Bytes);
                        // Right after the write in this thread's order: the
                        // bytes, or nothing when the write ran without a store.
                        const TArray<uint8> Got = Read(*Cache, Key);
                        EXPECT_TRUE(Got.empty() || Got == Bytes) << Case.Name << ": seed " << Seed;
                        (void)Cache->Contains(Key);
                        (void)Cache->GetSize(Key);
                        if (Index % 3 == 0)
                        {
                            Cache->RemoveData(Key);
                        }
                    }
                });
        }
        Start.Reached(1);
        Cache->Initialize(Settings);
        for (std::thread& Thread : Threads)
        {
            Thread.join();
        }
        Drain(*Cache);
        for (int ThreadIndex = 0; ThreadIndex < NumThreads; ++ThreadIndex)
        {
            for (uint32 Index = 0; Index < KeysPerThread; ++Index)
            {
                const uint32 Seed = uint32(ThreadIndex) * 1000 + Index;
                const TIoStatusOr<uint64> Size = Cache->GetSize(MakeKey(Seed));
                if (Index % 3 == 0)
                {
                    EXPECT_FALSE(Size.IsOk()) << Case.Name << ": removed seed " << Seed;
                }
                else if (Size.IsOk())
                {
                    EXPECT_EQ(Read(*Cache, MakeKey(Seed)), MakeBytes(50 + Index, Seed))
                        << Case.Name << ": seed " << Seed;
                }
            }
        }
        FPellarn& Object = static_cast<FPellarn&>(*Cache);
        TReadScopeLock Guard(Object.Thread.CacheLock);
        EXPECT_TRUE(Object.Thread.FileTable.ValidateRanges()) << Case.Name;
    }
}

// Moves the process's working directory for one test: a file written
// relative to it shows up in a fresh, empty directory.
class FScopedWorkingDirectory
{
public:
    explicit FScopedWorkingDirectory(const std::filesystem::path& Path)
        : Previous(std::filesystem::current_path())
    {
        std::filesystem::current_path(Path);
    }
    ~FScopedWorkingDirectory() { std::filesystem::current_path(Previous); }
    FScopedWorkingDirectory(const FScopedWorkingDirectory&) = delete;
    FScopedWorkingDirectory& operator=(const FScopedWorkingDirectory&) = delete;

private:
    std::filesystem::path Previous;
};

// An instance that was never initialised has no directory: no operation
// touches any file, wherever the process happens to stand, and the sizes
// stay -1.
TEST(LifecycleTest, AnUninitialisedCacheTouchesNoFile)
{
    struct FCase
    {
        const char* Name;
        bool bWithoutWorker;
    };
    constexpr FCase Cases[] = {{"with the worker", false}, {"without a worker thread", true}};
    for (const FCase& Case : Cases)
    {
        FTempDir WorkingDir;
        const FScopedWorkingDirectory Here(WorkingDir.StdPath());
        FScopedFaults Counting;
        {
            TOptional<FScopedThreadCreationFailure> NoWorker;
            if (Case.bWithoutWorker)
            {
                NoWorker.Emplace();
            }
            TSharedPtr<IPellarn> Cache = IPellarn::CreatePellarn().ToSharedPtr();
            NoWorker.Reset();
            const TArray<uint8> Bytes = MakeBytes(500);
            Write(*Cache, MakeKey(1), Bytes);
            EXPECT_TRUE(Read(*Cache, MakeKey(1)).empty()) << Case.Name;
            EXPECT_TRUE(Read(*Cache, MakeKey(1), 10, 20).empty()) << Case.Name;
            EXPECT_FALSE(Cache->Contains(MakeKey(1))) << Case.Name;
            Cache->RemoveData(MakeKey(1));
            Cache->Compact();
            Drain(*Cache);
            EXPECT_FALSE(Cache->GetSize(MakeKey(1)).IsOk()) << Case.Name;
            EXPECT_TRUE(std::isnan(Cache->GetFragmentation())) << Case.Name;
            EXPECT_EQ(Cache->GetTotalSize(), -1) << Case.Name;
            EXPECT_EQ(Cache->GetUsedSize(), -1) << Case.Name;
        }
        for (int Op = 0; Op < int(EFileOp::Count); ++Op)
        {
            EXPECT_EQ(Counting->GetCalls(EFileOp(Op)), 0)
                << Case.Name << ": " << ToString(EFileOp(Op)) << " calls";
        }
        EXPECT_TRUE(std::filesystem::is_empty(WorkingDir.StdPath())) << Case.Name;
    }
}
}  // namespace
