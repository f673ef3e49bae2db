// Several threads using one cache at once: writes, reads, removals,
// compaction and every query mixed, on a store small enough that writes keep
// evicting. Run under the thread sanitizer, this is where a missing lock
// shows; afterwards the table must validate, every answer must have been
// either empty or the right bytes, and the contents must survive a restart.
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <random>
#include <thread>
#include <vector>

#include "EndToEnd.h"

namespace
{
constexpr uint32 NumKeys = 48;
constexpr int NumThreads = 6;
constexpr int OpsPerThread = 300;

int64 SizeOfItem(uint32 Index)
{
    return 100 + int64(Index * 397u % 3000u);
}

struct FMode
{
    const char* Name;
    bool bUseWorkerThread;
    int64 MemCacheMaxSize;
};

constexpr FMode Modes[] = {
    {"worker, memory cache on", true, 16384},
    {"worker, memory cache off", true, 0},
    {"synchronous, memory cache on", false, 16384},
};

// Bytes a read of Items[Index] with Offset and Size must return when it
// finds the item.
TArray<uint8> ExpectedRange(const TArray<uint8>& Item, int64 Offset, int64 Size)
{
    const TOptional<FReadRange> Range = ResolveReadRange(int64(Item.size()), Offset, Size);
    if (!Range.IsSet())
    {
        return TArray<uint8>();
    }
    return TArray<uint8>(Item.begin() + Range->Offset, Item.begin() + Range->Offset + Range->Count);
}

bool TableIsValid(IPellarn& Cache)
{
    FPellarnThread& Thread = static_cast<FPellarn&>(Cache).Thread;
    TReadScopeLock Guard(Thread.CacheLock);
    return Thread.FileTable.ValidateRanges();
}

struct FPendingRead
{
    uint32 Index;
    int64 Offset;
    int64 Size;
    TFuture<TArray<uint8>> Future;
};

void Exercise(IPellarn& Cache, const std::vector<TArray<uint8>>& Items, int ThreadIndex,
              const char* Mode)
{
    std::mt19937 Random(1000u + uint32(ThreadIndex));
    std::vector<FPendingRead> Pending;
    const auto Check = [&](FPendingRead& Read)
    {
        const TArray<uint8> Got = Read.Future.Consume();
        if (!Got.empty())
        {
            EXPECT_EQ(Got, ExpectedRange(Items[Read.Index], Read.Offset, Read.Size))
                << Mode << ": item " << Read.Index << " (" << Read.Offset << ", " << Read.Size
                << ")";
        }
    };

    for (int Step = 0; Step < OpsPerThread; ++Step)
    {
        const uint32 Index = Random() % NumKeys;
        const FSHAHash Key = MakeKey(Index);
        const TArray<uint8>& Item = Items[Index];
        const uint32 Choice = Random() % 100;
        if (Choice < 35)
        {
            Write(Cache, Key, Item);
        }
        else if (Choice < 65)
        {
            const int64 Offset = int64(Random() % (Item.size() + 10));
            const int64 Size = int64(Random() % 300) - 50;
            Pending.push_back({Index, Offset, Size, Cache.ReadData(Key, Offset, Size)});
            if (Random() % 4 == 0)
            {
                Check(Pending.back());
                Pending.pop_back();
            }
        }
        else if (Choice < 75)
        {
            Cache.RemoveData(Key);
        }
        else if (Choice < 85)
        {
            const TIoStatusOr<uint64> Size = Cache.GetSize(Key);
            if (Size.IsOk())
            {
                EXPECT_EQ(Size.ValueOrDie(), Item.size()) << Mode << ": item " << Index;
            }
            (void)Cache.Contains(Key);
        }
        else if (Choice < 98)
        {
            const int64 Used = Cache.GetUsedSize();
            const int64 Total = Cache.GetTotalSize();
            EXPECT_LE(Used, Total) << Mode;
            EXPECT_GE(Used, 0) << Mode;
            const double Fragmentation = Cache.GetFragmentation();
            EXPECT_TRUE(std::isnan(Fragmentation) || Fragmentation >= 1.0) << Mode;
            (void)Cache.GetMemCacheHits();
            (void)Cache.GetMemCacheMisses();
        }
        else
        {
            Cache.Compact();
        }
    }
    for (FPendingRead& Read : Pending)
    {
        Check(Read);
    }
}

TEST(ConcurrencyTest, MixedOperationsFromSeveralThreads)
{
    std::vector<TArray<uint8>> Items;
    for (uint32 Index = 0; Index < NumKeys; ++Index)
    {
        Items.push_back(MakeBytes(size_t(SizeOfItem(Index)), Index));
    }

    for (const FMode& Mode : Modes)
    {
        FTempDir Dir;
        // Two files of 48 blocks of 256 bytes: about a third of the items fit,
        // so the store is under pressure however far the callers run ahead
        // of the worker (a write's check does not wait for it, and a key
        // whose removal is still queued counts as stored).
        FPellarnSettings Settings =
            SmallSettings(Dir, Mode.bUseWorkerThread, Mode.MemCacheMaxSize, 256, 48);
        Settings.NumFiles = 2;
        std::atomic<int> Evictions{0};
        {
            TSharedPtr<IPellarn> Cache = IPellarn::CreatePellarn().ToSharedPtr();
            // Bound before any operation is issued, as handlers must be.
            Cache->OnDataEvicted.Add([&Evictions](const FSHAHash&) { Evictions.fetch_add(1); });
            Cache->Initialize(Settings);

            std::vector<std::thread> Threads;
            for (int Index = 0; Index < NumThreads; ++Index)
            {
                Threads.emplace_back([&, Index] { Exercise(*Cache, Items, Index, Mode.Name); });
            }
            for (std::thread& Thread : Threads)
            {
                Thread.join();
            }
            Drain(*Cache);
            EXPECT_TRUE(TableIsValid(*Cache)) << Mode.Name;
            EXPECT_LE(Cache->GetUsedSize(), Cache->GetTotalSize()) << Mode.Name;
            // The store was small enough to be under pressure.
            EXPECT_GT(Evictions.load(), 0) << Mode.Name;
        }

        TSharedPtr<IPellarn> Cache = OpenCache(Settings);
        EXPECT_TRUE(TableIsValid(*Cache)) << Mode.Name;
        for (uint32 Index = 0; Index < NumKeys; ++Index)
        {
            const TArray<uint8> Got = Read(*Cache, MakeKey(Index));
            EXPECT_EQ(Cache->GetSize(MakeKey(Index)).IsOk(), !Got.empty())
                << Mode.Name << ": item " << Index;
            if (!Got.empty())
            {
                EXPECT_EQ(Got, Items[Index]) << Mode.Name << ": item " << Index;
            }
        }
    }
}

// Futures of queued reads waited on from other threads than the caller's,
// while the worker completes them: each waiter sees the complete result.
TEST(ConcurrencyTest, FuturesWaitedOnFromOtherThreads)
{
    FTempDir Dir;
    TSharedPtr<IPellarn> Cache = OpenCache(SmallSettings(Dir, true, 0, 64, 256));
    std::vector<TFuture<TArray<uint8>>> Futures;
    for (uint32 Seed = 0; Seed < 64; ++Seed)
    {
        Write(*Cache, MakeKey(Seed), MakeBytes(100 + Seed, Seed));
        Futures.push_back(Cache->ReadData(MakeKey(Seed)));
    }
    std::vector<std::thread> Waiters;
    for (int Part = 0; Part < 4; ++Part)
    {
        Waiters.emplace_back(
            [&, Part]
            {
                for (size_t Index = size_t(Part); Index < Futures.size(); Index += 4)
                {
                    EXPECT_EQ(Futures[Index].Get(), MakeBytes(100 + Index, uint32(Index)))
                        << "read " << Index;
                }
            });
    }
    for (std::thread& Waiter : Waiters)
    {
        Waiter.join();
    }
}
}  // namespace
