// End-to-end tests of WriteData, ReadData and RemoveData through IPellarn:
// the byte ranges a read returns from the memory cache and from the disk
// store, what the memory cache keeps after removals, the read counters,
// synchronous mode, and the eviction event of a full store.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include "EndToEnd.h"
#include "ForwardingFileHandle.h"
#include "LogCapture.h"
#include "SequencePoints.h"

namespace
{
struct FPath
{
    const char* Name;
    bool bUseWorkerThread;
    int64 MemCacheMaxSize;
};

constexpr FPath Paths[] = {
    {"memory cache, worker", true, 4096},
    {"memory cache, synchronous", false, 4096},
    {"disk through the worker", true, 0},
    {"disk, synchronous", false, 0},
};

struct FRangeCase
{
    int64 Offset;
    int64 Size;
    int64 First;  // first byte expected, -1 for an empty answer
    int64 Count;
};

// For a 100-byte item.
constexpr FRangeCase Ranges[] = {
    {0, 0, 0, 100},    // whole item
    {10, 20, 10, 20},  // inside
    {90, 20, -1, 0},   // runs past the end
    {0, 100, 0, 100},  // exactly the item
    {99, 1, 99, 1},    // last byte
    {50, -7, 50, 50},  // negative size: to the end
    {100, 0, -1, 0},   // offset at the end: nothing to read
    {101, 0, -1, 0},   // offset past the end
    {-1, 10, -1, 0},   // negative offset
    {0, 101, -1, 0},   // one byte too many
};

TEST(OperationsTest, ReadRangesOnEveryPath)
{
    const TArray<uint8> Item = MakeBytes(100, 42);
    const FSHAHash Key = MakeKey(1);
    for (const FPath& Path : Paths)
    {
        FTempDir Dir;
        TSharedPtr<IPellarn> Cache =
            OpenCache(SmallSettings(Dir, Path.bUseWorkerThread, Path.MemCacheMaxSize));
        Write(*Cache, Key, Item);
        if (Path.MemCacheMaxSize == 0)
        {
            Drain(*Cache);
            ASSERT_EQ(SizeCode(*Cache, Key), EIoErrorCode::Ok) << Path.Name;
        }
        for (const FRangeCase& Case : Ranges)
        {
            TFuture<TArray<uint8>> Future = Cache->ReadData(Key, Case.Offset, Case.Size);
            if (Path.MemCacheMaxSize > 0 || !Path.bUseWorkerThread)
            {
                // Served before the call returned.
                EXPECT_TRUE(Future.IsReady())
                    << Path.Name << " (" << Case.Offset << ", " << Case.Size << ")";
            }
            const TArray<uint8> Got = Future.Consume();
            const TArray<uint8> Expected =
                Case.First < 0 ? TArray<uint8>()
                               : TArray<uint8>(Item.begin() + Case.First,
                                               Item.begin() + Case.First + Case.Count);
            EXPECT_EQ(Got, Expected)
                << Path.Name << " (" << Case.Offset << ", " << Case.Size << ")";
        }
        // Reads answered by ReadData itself are not counted; only queued reads are.
        // With the memory cache off: the drain read and every range read.
        const uint64 ExpectedMisses = Path.MemCacheMaxSize == 0 ? 1 + std::size(Ranges) : 0;
        EXPECT_EQ(Cache->GetMemCacheHits(), 0u) << Path.Name;
        EXPECT_EQ(Cache->GetMemCacheMisses(), ExpectedMisses) << Path.Name;
    }
}

TEST(OperationsTest, AbsentKeyReadsEmptyAndCountsAMiss)
{
    for (const FPath& Path : Paths)
    {
        FTempDir Dir;
        TSharedPtr<IPellarn> Cache =
            OpenCache(SmallSettings(Dir, Path.bUseWorkerThread, Path.MemCacheMaxSize));
        EXPECT_EQ(Cache->GetMemCacheHits(), 0u) << Path.Name;
        EXPECT_EQ(Cache->GetMemCacheMisses(), 0u) << Path.Name;
        EXPECT_TRUE(Read(*Cache, MakeKey(7)).empty()) << Path.Name;
        EXPECT_EQ(Cache->GetMemCacheMisses(), 1u) << Path.Name;
        EXPECT_FALSE(Cache->Contains(MakeKey(7))) << Path.Name;
        EXPECT_EQ(SizeCode(*Cache, MakeKey(7)), EIoErrorCode::NotFound) << Path.Name;
    }
}

// The memory cache is filled only by writes and outlives removal from disk.
TEST(OperationsTest, RemovalLeavesTheMemoryCacheServing)
{
    FTempDir Dir;
    TSharedPtr<IPellarn> Cache = OpenCache(SmallSettings(Dir, true, 4096));
    const FSHAHash Key = MakeKey(3);
    const TArray<uint8> Item = MakeBytes(100, 3);
    Write(*Cache, Key, Item);
    Drain(*Cache);
    ASSERT_EQ(SizeCode(*Cache, Key), EIoErrorCode::Ok);

    Cache->RemoveData(Key);
    Drain(*Cache);
    EXPECT_EQ(SizeCode(*Cache, Key), EIoErrorCode::NotFound);
    EXPECT_TRUE(Cache->Contains(Key));
    EXPECT_EQ(Read(*Cache, Key), Item);
    EXPECT_EQ(Read(*Cache, Key, 10, 20), TArray<uint8>(Item.begin() + 10, Item.begin() + 30));
}

// A read that misses on the caller's thread but finds the item when the
// worker gets to it counts a hit: the write was queued between the two.
TEST(OperationsTest, QueuedReadServedFromMemoryCountsAHit)
{
    FTempDir Dir;
    TSharedPtr<IPellarn> Cache = OpenCache(SmallSettings(Dir, true, 4096));
    FPellarn& Object = static_cast<FPellarn&>(*Cache);
    const FSHAHash Key = MakeKey(4);
    const TArray<uint8> Item = MakeBytes(100, 4);

    // The worker stops on the first read (a miss that needs the table)
    // while this thread holds the cache-wide lock; the second read waits
    // behind it until the write has put the item in memory.
    // IssueLock first, as every operation takes it before CacheLock.
    TFuture<TArray<uint8>> Blocker;
    TFuture<TArray<uint8>> Before;
    {
        TReadScopeLock Issue(Object.Thread.IssueLock);
        Object.Thread.CacheLock.WriteLock();
        Blocker = Object.Thread.QueueRead(0, 0, NeverWrittenKey());
        Before = Object.Thread.QueueRead(10, 20, Key);
        Object.Thread.QueueWrite(Item.data(), int32(Item.size()), Key);
        Object.Thread.CacheLock.WriteUnlock();
    }

    EXPECT_TRUE(Blocker.Consume().empty());
    EXPECT_EQ(Before.Consume(), TArray<uint8>(Item.begin() + 10, Item.begin() + 30));
    EXPECT_EQ(Cache->GetMemCacheHits(), 1u);
    EXPECT_EQ(Cache->GetMemCacheMisses(), 1u);
}

// Before the worker stores a write, the memory cache already answers reads
// and Contains, while the disk store does not know the key yet.
TEST(OperationsTest, MemoryCacheAnswersBeforeTheWorkerStores)
{
    FTempDir Dir;
    TSharedPtr<IPellarn> Cache = OpenCache(SmallSettings(Dir, true, 4096));
    FPellarn& Object = static_cast<FPellarn&>(*Cache);
    const FSHAHash Key = MakeKey(5);
    const TArray<uint8> Item = MakeBytes(100, 5);

    // Another thread holds the shared side: the worker's write, which needs
    // the exclusive side, waits; the shared lookups below still get in.
    FSequencePoints Points;
    std::thread Holder(
        [&]
        {
            TReadScopeLock Guard(Object.Thread.CacheLock);
            Points.Reached(1);
            Points.Wait(2);
        });
    Points.Wait(1);
    Write(*Cache, Key, Item);
    // The lookups come once the write is waiting, whichever thread the
    // scheduler runs first.
    for (int Spins = 0; !Object.Thread.CacheLock.IsWriterWaiting() && Spins < 10'000'000; ++Spins)
    {
        std::this_thread::yield();
    }
    EXPECT_TRUE(Object.Thread.CacheLock.IsWriterWaiting());
    TFuture<TArray<uint8>> Future = Cache->ReadData(Key);
    EXPECT_TRUE(Future.IsReady());
    EXPECT_EQ(Future.Consume(), Item);
    EXPECT_TRUE(Cache->Contains(Key));
    EXPECT_EQ(SizeCode(*Cache, Key), EIoErrorCode::NotFound);
    Points.Reached(2);
    Holder.join();

    Drain(*Cache);
    EXPECT_EQ(SizeCode(*Cache, Key), EIoErrorCode::Ok);
    EXPECT_EQ(Cache->GetMemCacheHits(), 0u);
}

struct FOverwriteCase
{
    const char* Name;
    bool bUseWorkerThread;
    int64 MemCacheMaxSize;
    bool bStoreFirst;  // wait until the first write is stored before the second
};

constexpr FOverwriteCase Overwrites[] = {
    // Back to back, both pass the existence check: the second one wins.
    {"back to back, memory on", true, 4096, false},
    {"back to back, memory off", true, 0, false},
    // The key is stored: the second write changes nothing anywhere.
    {"already stored, memory on", true, 4096, true},
    {"already stored, memory off", true, 0, true},
    {"already stored, synchronous, memory on", false, 4096, true},
};

TEST(OperationsTest, SecondWriteOfAKey)
{
    const FSHAHash Key = MakeKey(6);
    const TArray<uint8> First = MakeBytes(100, 61);
    const TArray<uint8> Second = MakeBytes(50, 62);
    for (const FOverwriteCase& Case : Overwrites)
    {
        FTempDir Dir;
        TSharedPtr<IPellarn> Cache =
            OpenCache(SmallSettings(Dir, Case.bUseWorkerThread, Case.MemCacheMaxSize));
        FPellarn& Object = static_cast<FPellarn&>(*Cache);
        if (Case.bStoreFirst)
        {
            Write(*Cache, Key, First);
            Drain(*Cache);
            Write(*Cache, Key, Second);
        }
        else
        {
            // Keep the worker off the table until both writes are queued.
            TReadScopeLock Issue(Object.Thread.IssueLock);
            Object.Thread.CacheLock.WriteLock();
            Object.Thread.QueueWrite(First.data(), int32(First.size()), Key);
            Object.Thread.QueueWrite(Second.data(), int32(Second.size()), Key);
            Object.Thread.CacheLock.WriteUnlock();
        }
        Drain(*Cache);
        const TArray<uint8>& Winner = Case.bStoreFirst ? First : Second;
        const TIoStatusOr<uint64> Size = Cache->GetSize(Key);
        ASSERT_TRUE(Size.IsOk()) << Case.Name;
        EXPECT_EQ(Size.ValueOrDie(), Winner.size()) << Case.Name;
        // From memory when it is on, from disk otherwise: the same bytes.
        EXPECT_EQ(Read(*Cache, Key), Winner) << Case.Name;
    }
}

// The caller's check asks the key index, not the table, so a write's caller
// is not held up while the worker holds the cache-wide lock for a long write.
// Here this thread holds that lock: a check that still took its shared side
// would stop the process on the lock's "Err == 0". The answers stay those of
// the table once the queue has drained.
TEST(OperationsTest, WriteCheckDoesNotWaitForTheCacheWideLock)
{
    const TArray<uint8> Stored = MakeBytes(100, 71);
    const TArray<uint8> Newer = MakeBytes(60, 72);
    const TArray<uint8> Absent = MakeBytes(80, 73);
    FTempDir Dir;
    TSharedPtr<IPellarn> Cache = OpenCache(SmallSettings(Dir, true, 0));
    FPellarn& Object = static_cast<FPellarn&>(*Cache);
    Write(*Cache, MakeKey(7), Stored);
    Write(*Cache, MakeKey(9), Stored);
    Cache->RemoveData(MakeKey(9));
    Drain(*Cache);

    {
        // IssueLock first, as every operation takes it before CacheLock; the
        // writes below take its shared side again.
        TReadScopeLock Issue(Object.Thread.IssueLock);
        Object.Thread.CacheLock.WriteLock();
        Write(*Cache, MakeKey(7), Newer);   // stored: ignored
        Write(*Cache, MakeKey(8), Absent);  // never stored: queued behind the lock
        Write(*Cache, MakeKey(9), Newer);   // removed: queued as well
        Object.Thread.CacheLock.WriteUnlock();
    }
    Drain(*Cache);

    EXPECT_EQ(Read(*Cache, MakeKey(7)), Stored);
    EXPECT_EQ(Read(*Cache, MakeKey(8)), Absent);
    EXPECT_EQ(Read(*Cache, MakeKey(9)), Newer);
}

// A cache with bReadOnCallingThread and two stored items of 100 bytes, keys 1
// and 2, with every change carried out.
struct FCallerReadsCache
{
    FCallerReadsCache()
    {
        FPellarnSettings Settings = SmallSettings(Dir, true, 0);
        Settings.bReadOnCallingThread = true;
        Cache = OpenCache(Settings);
        Write(*Cache, MakeKey(1), First);
        Write(*Cache, MakeKey(2), Second);
        DrainQueue();
    }
    // A read of a key held nowhere no longer waits for the queue here; one
    // behind a removal of that key does.
    void DrainQueue()
    {
        Cache->RemoveData(NeverWrittenKey());
        Drain(*Cache);
    }
    FPellarn& Object() { return static_cast<FPellarn&>(*Cache); }

    const TArray<uint8> First = MakeBytes(100, 81);
    const TArray<uint8> Second = MakeBytes(100, 82);
    FTempDir Dir;
    TSharedPtr<IPellarn> Cache;
};

// A read of a key with no change queued is done by the caller: this thread
// holds the queue's lock, so a read that was queued would stop the process on
// the lock's "Err == 0". It counts and stamps as a queued read.
TEST(OperationsTest, ReadOnTheCallingThreadWhenNoChangeOfTheKeyIsQueued)
{
    FCallerReadsCache Store;
    FFileTable& Table = Store.Object().Thread.FileTable;
    {
        TWriteScopeLock Guard(Store.Object().Thread.CacheLock);
        Table.Entries.StampAccess(MakeKey(1), *Table.Find(MakeKey(1)), 5);
    }
    const uint64 MissesBefore = Store.Cache->GetMemCacheMisses();

    TFuture<TArray<uint8>> Present;
    TFuture<TArray<uint8>> Absent;
    bool bPresentReady = false;
    bool bAbsentReady = false;
    {
        // IssueLock first, as every operation takes it before QueueLock.
        TReadScopeLock Issue(Store.Object().Thread.IssueLock);
        Store.Object().Thread.QueueLock.WriteLock();
        Present = Store.Cache->ReadData(MakeKey(1), 10, 20);
        Absent = Store.Cache->ReadData(NeverWrittenKey());
        bPresentReady = Present.IsReady();
        bAbsentReady = Absent.IsReady();
        Store.Object().Thread.QueueLock.WriteUnlock();
    }

    EXPECT_TRUE(bPresentReady);
    EXPECT_TRUE(bAbsentReady);
    EXPECT_EQ(Present.Consume(),
              TArray<uint8>(Store.First.begin() + 10, Store.First.begin() + 30));
    EXPECT_TRUE(Absent.Consume().empty());
    EXPECT_EQ(Store.Cache->GetMemCacheMisses(), MissesBefore + 2);
    EXPECT_EQ(Store.Cache->GetMemCacheHits(), 0u);
    TReadScopeLock Guard(Store.Object().Thread.CacheLock);
    EXPECT_EQ(Table.Find(MakeKey(1))->LoadAccessTime(), GetUnixTimeNow());
}

// A read of a key with a change queued goes through the queue, behind the
// change: this thread holds the cache-wide lock (the worker waits for it at
// the removal), so a read on this thread would stop the process on the lock's
// "Err == 0". Once the changes have run, their keys count as unchanged again.
TEST(OperationsTest, ReadThroughTheQueueWhenAChangeOfTheKeyIsQueued)
{
    FCallerReadsCache Store;
    TFuture<TArray<uint8>> Removed;
    TFuture<TArray<uint8>> Written;
    bool bRemovedReady = false;
    {
        // IssueLock first, as every operation takes it before CacheLock.
        TReadScopeLock Issue(Store.Object().Thread.IssueLock);
        Store.Object().Thread.CacheLock.WriteLock();
        Store.Cache->RemoveData(MakeKey(2));
        Write(*Store.Cache, MakeKey(3), Store.First);
        Removed = Store.Cache->ReadData(MakeKey(2));
        Written = Store.Cache->ReadData(MakeKey(3));
        bRemovedReady = Removed.IsReady();
        Store.Object().Thread.CacheLock.WriteUnlock();
    }
    EXPECT_FALSE(bRemovedReady);
    EXPECT_TRUE(Removed.Consume().empty());
    EXPECT_EQ(Written.Consume(), Store.First);
    Store.DrainQueue();
    EXPECT_FALSE(Store.Object().Thread.QueuedKeys.Contains(MakeKey(2)));
    EXPECT_FALSE(Store.Object().Thread.QueuedKeys.Contains(MakeKey(3)));
}

// Holds the first write of at least MinBytes into a block file, once armed,
// until the test lets it go: the worker then waits inside the copy of a
// write's bytes. Points.Wait(1) returns once it is held; Points.Reached(2)
// lets it go on. Install it before the cache opens its block file.
class FHeldBlockWrite final : public FForwardingPlatformFile
{
public:
    FHeldBlockWrite() : FForwardingPlatformFile(GetPosixPlatformFile()) {}
    std::atomic<bool> bArmed{false};
    int64 MinBytes = 1;
    FSequencePoints Points;

    TUniquePtr<IFileHandle> OpenWrite(const FString& Filename, bool bAppend,
                                      bool bAllowRead) override
    {
        TUniquePtr<IFileHandle> Inner = Lower.OpenWrite(Filename, bAppend, bAllowRead);
        if (!Inner || !Filename.Contains(".data"))
        {
            return Inner;
        }
        return MakeUnique<FHandle>(std::move(Inner), *this);
    }

private:
    class FHandle final : public FForwardingFileHandle
    {
    public:
        FHandle(TUniquePtr<IFileHandle> InInner, FHeldBlockWrite& InOwner)
            : FForwardingFileHandle(std::move(InInner)), Owner(InOwner)
        {
        }
        bool Write(const uint8* Source, int64 BytesToWrite) override
        {
            if (BytesToWrite >= Owner.MinBytes && Owner.bArmed.exchange(false))
            {
                Owner.Points.Reached(1);
                Owner.Points.Wait(2);
            }
            return Inner->Write(Source, BytesToWrite);
        }

    private:
        FHeldBlockWrite& Owner;
    };
};

// With reads on the callers' threads, the worker copies a write's bytes into
// the block file with only the shared side of the cache-wide lock held: a
// read of another key goes on meanwhile, while the key being written is
// found by nobody before all its bytes are in. The reads run on a thread of
// their own, so that a worker holding the exclusive side fails the test
// instead of hanging it.
TEST(OperationsTest, ACallerReadGoesOnWhileTheWorkerCopiesAWrite)
{
    FHeldBlockWrite Held;
    Held.MinBytes = 100;
    FScopedPlatformFile Installed(Held);
    FCallerReadsCache Store;
    const TArray<uint8> Third = MakeBytes(100, 83);
    Held.bArmed = true;
    Write(*Store.Cache, MakeKey(3), Third);
    Held.Points.Wait(1);

    std::promise<std::pair<TArray<uint8>, bool>> Seen;
    std::future<std::pair<TArray<uint8>, bool>> Answer = Seen.get_future();
    std::thread Reader(
        [&]
        {
            TArray<uint8> Bytes = Read(*Store.Cache, MakeKey(1));
            Seen.set_value({std::move(Bytes), Store.Cache->Contains(MakeKey(3))});
        });
    const bool bAnswered = Answer.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
    Held.Points.Reached(2);
    Reader.join();
    EXPECT_TRUE(bAnswered) << "a read on the caller's thread waited for the worker's copy";
    const auto [Bytes, bThirdFound] = Answer.get();
    EXPECT_EQ(Bytes, Store.First);
    EXPECT_FALSE(bThirdFound) << "the key was found before its bytes were in";
    Store.DrainQueue();
    EXPECT_EQ(Read(*Store.Cache, MakeKey(3)), Third);
}

// Compaction moves every item into new block files and drops the old ones.
// Coming between the steps of a write whose bytes are being copied, it would
// drop the file whose runs the write fills, and the write would then record
// an entry in a file that is gone. So the worker holds the change lock from
// the first step of such a write to its last, and compaction takes it before
// anything else. Each side is checked on its own, since which of two waiting
// writers gets the cache-wide lock first is not for a test to choose: a
// thread asking for the change lock while the write is held does not get it,
// and a compaction asked for while the test holds it does not run.
TEST(OperationsTest, CompactionWaitsForAWriteBetweenItsSteps)
{
    FHeldBlockWrite Held;
    Held.MinBytes = 100;
    FScopedPlatformFile Installed(Held);
    FCallerReadsCache Store;
    FPellarnThread& Thread = Store.Object().Thread;
    const TArray<uint8> Third = MakeBytes(100, 83);
    constexpr auto Patience = std::chrono::milliseconds(200);

    Held.bArmed = true;
    Write(*Store.Cache, MakeKey(3), Third);
    Held.Points.Wait(1);
    std::promise<void> Taken;
    std::future<void> TakenFuture = Taken.get_future();
    std::thread Taker(
        [&]
        {
            TWriteScopeLock Change(Thread.ChangeLock);
            Taken.set_value();
        });
    const bool bTakenWhileHeld = TakenFuture.wait_for(Patience) == std::future_status::ready;
    Held.Points.Reached(2);
    Taker.join();
    EXPECT_FALSE(bTakenWhileHeld) << "the change lock was free while a write was being copied";
    Store.DrainQueue();

    std::promise<void> Compacted;
    std::future<void> CompactedFuture = Compacted.get_future();
    std::thread Compactor;
    bool bCompactedWhileHeld = false;
    {
        TWriteScopeLock Change(Thread.ChangeLock);
        Compactor = std::thread(
            [&]
            {
                Store.Cache->Compact();
                Compacted.set_value();
            });
        bCompactedWhileHeld = CompactedFuture.wait_for(Patience) == std::future_status::ready;
    }
    Compactor.join();
    EXPECT_FALSE(bCompactedWhileHeld) << "compaction ran without the change lock";

    EXPECT_EQ(Read(*Store.Cache, MakeKey(1)), Store.First);
    EXPECT_EQ(Read(*Store.Cache, MakeKey(2)), Store.Second);
    EXPECT_EQ(Read(*Store.Cache, MakeKey(3)), Third);
    TReadScopeLock Guard(Thread.CacheLock);
    EXPECT_TRUE(Thread.FileTable.ValidateRanges());
    EXPECT_EQ(Thread.FileTable.Files[0].FileId, 2) << "compaction did not move the items";
}

TEST(OperationsTest, EmptyWriteIsOkButNotStored)
{
    FTempDir Dir;
    TSharedPtr<IPellarn> Cache = OpenCache(SmallSettings(Dir));
    EXPECT_TRUE(Cache->WriteData(MakeKey(8), nullptr, 0).IsOk());
    Drain(*Cache);
    EXPECT_EQ(SizeCode(*Cache, MakeKey(8)), EIoErrorCode::NotFound);
}

TEST(OperationsTest, NegativeSizeIsRefusedWithAnError)
{
    FTempDir Dir;
    TSharedPtr<IPellarn> Cache = OpenCache(SmallSettings(Dir, true, 4096));
    const TArray<uint8> Bytes = MakeBytes(16);
    FLogCapture Log;
    EXPECT_TRUE(Cache->WriteData(MakeKey(9), Bytes.data(), -1).IsOk());
    EXPECT_EQ(Log.CountContaining(ELogVerbosity::Error, *MakeKey(9).ToString()), 1);
    EXPECT_FALSE(Cache->Contains(MakeKey(9)));
    Drain(*Cache);
    EXPECT_EQ(SizeCode(*Cache, MakeKey(9)), EIoErrorCode::NotFound);
}

// Without the worker every operation is carried out inside the call.
TEST(OperationsTest, SynchronousModeCompletesInsideTheCall)
{
    FTempDir Dir;
    TSharedPtr<IPellarn> Cache = OpenCache(SmallSettings(Dir, false, 0));
    const FSHAHash Key = MakeKey(10);
    const TArray<uint8> Item = MakeBytes(300, 10);

    Write(*Cache, Key, Item);
    EXPECT_EQ(Cache->GetSize(Key).ValueOrDie(), 300u);

    TFuture<TArray<uint8>> Present = Cache->ReadData(Key, 5, 10);
    TFuture<TArray<uint8>> Absent = Cache->ReadData(MakeKey(11));
    EXPECT_TRUE(Present.IsReady());
    EXPECT_TRUE(Absent.IsReady());
    EXPECT_EQ(Present.Consume(), TArray<uint8>(Item.begin() + 5, Item.begin() + 15));
    EXPECT_TRUE(Absent.Consume().empty());

    Cache->RemoveData(Key);
    EXPECT_EQ(SizeCode(*Cache, Key), EIoErrorCode::NotFound);
    EXPECT_FALSE(Cache->Contains(Key));
    FPellarnThread& Thread = static_cast<FPellarn&>(*Cache).Thread;
    TWriteScopeLock Guard(Thread.QueueLock);
    EXPECT_TRUE(Thread.Queue.empty());
}

// Without a worker thread the cache falls back to running on the caller.
TEST(OperationsTest, NoWorkerThreadRunsOnTheCaller)
{
    FTempDir Dir;
    TSharedPtr<IPellarn> Cache;
    {
        FScopedThreadCreationFailure NoThreads;
        Cache = IPellarn::CreatePellarn().ToSharedPtr();
    }
    ASSERT_EQ(static_cast<FPellarn&>(*Cache).Thread.RunnableThread, nullptr);
    Cache->Initialize(SmallSettings(Dir, true, 0));
    const FSHAHash Key = MakeKey(12);
    const TArray<uint8> Item = MakeBytes(100, 12);
    Write(*Cache, Key, Item);
    EXPECT_EQ(SizeCode(*Cache, Key), EIoErrorCode::Ok);
    TFuture<TArray<uint8>> Future = Cache->ReadData(Key);
    EXPECT_TRUE(Future.IsReady());
    EXPECT_EQ(Future.Consume(), Item);
    Cache->RemoveData(Key);
    EXPECT_EQ(SizeCode(*Cache, Key), EIoErrorCode::NotFound);
}

// Queued operations of one thread run in call order: with the memory cache
// off, a read right after a write finds the written bytes, and one right
// after a removal finds nothing.
TEST(OperationsTest, QueueOrderIsCallOrder)
{
    FTempDir Dir;
    TSharedPtr<IPellarn> Cache = OpenCache(SmallSettings(Dir, true, 0));
    std::vector<TFuture<TArray<uint8>>> AfterWrite;
    std::vector<TFuture<TArray<uint8>>> AfterRemove;
    for (uint32 Seed = 0; Seed < 20; ++Seed)
    {
        const TArray<uint8> Item = MakeBytes(64 + Seed, Seed);
        Write(*Cache, MakeKey(100 + Seed), Item);
        AfterWrite.push_back(Cache->ReadData(MakeKey(100 + Seed)));
        Cache->RemoveData(MakeKey(100 + Seed));
        AfterRemove.push_back(Cache->ReadData(MakeKey(100 + Seed)));
    }
    for (uint32 Seed = 0; Seed < 20; ++Seed)
    {
        EXPECT_EQ(AfterWrite[Seed].Consume(), MakeBytes(64 + Seed, Seed)) << "item " << Seed;
        EXPECT_TRUE(AfterRemove[Seed].Consume().empty()) << "item " << Seed;
    }
}

// A full store evicts its oldest item for a new one and names it once.
TEST(OperationsTest, FullStoreRaisesTheEvictionEvent)
{
    for (const bool bUseWorkerThread : {true, false})
    {
        FTempDir Dir;
        // Four blocks of 64 bytes.
        TSharedPtr<IPellarn> Cache = OpenCache(SmallSettings(Dir, bUseWorkerThread, 0, 64, 4));
        std::mutex Mutex;
        std::vector<FSHAHash> Evicted;
        std::vector<std::thread::id> Threads;
        Cache->OnDataEvicted.Add(
            [&](const FSHAHash& Key)
            {
                std::lock_guard<std::mutex> Guard(Mutex);
                Evicted.push_back(Key);
                Threads.push_back(std::this_thread::get_id());
            });
        for (uint32 Seed = 0; Seed < 4; ++Seed)
        {
            Write(*Cache, MakeKey(200 + Seed), MakeBytes(64, Seed));
        }
        Drain(*Cache);
        EXPECT_EQ(Cache->GetUsedSize(), Cache->GetTotalSize());
        EXPECT_TRUE(Evicted.empty());

        // The oldest by access time, and among equal times the first in
        // table order: the first one written either way.
        Write(*Cache, MakeKey(300), MakeBytes(64, 99));
        Drain(*Cache);
        {
            std::lock_guard<std::mutex> Guard(Mutex);
            ASSERT_EQ(Evicted.size(), 1u) << "worker " << bUseWorkerThread;
            EXPECT_EQ(Evicted[0], MakeKey(200)) << "worker " << bUseWorkerThread;
            EXPECT_EQ(Threads[0] == std::this_thread::get_id(), !bUseWorkerThread);
        }
        EXPECT_EQ(SizeCode(*Cache, MakeKey(200)), EIoErrorCode::NotFound);
        EXPECT_EQ(Read(*Cache, MakeKey(300)), MakeBytes(64, 99));
        // Removal never raises the event.
        Cache->RemoveData(MakeKey(201));
        Drain(*Cache);
        std::lock_guard<std::mutex> Guard(Mutex);
        EXPECT_EQ(Evicted.size(), 1u);
    }
}
}  // namespace
