// Concurrency stress: sixteen threads issue every operation of the cache at
// once, for a fixed number of operations each, against a store small enough
// that writes evict all the time and compaction moves items under the
// readers' feet. Meant to run under ThreadSanitizer and AddressSanitizer as
// much as in the plain build; what it asserts holds in all three:
//  * every read, whole or a range, completed through the caller's future or
//    through a continuation on the worker, gives the exact bytes or nothing;
//  * size queries give the item's size or "absent", the byte counters stay
//    within 0 ... total, eviction names only keys that were written;
//  * afterwards the table validates, agrees with the counters, every key it
//    reports present reads back exactly, and a clean close and start-up keep
//    exactly those keys;
//  * the process ends: a deadlock shows up as the test's time-out.
// Rows: with the worker thread, with every operation on the caller's
// threads, without the memory cache, and with deferred table saves.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <random>
#include <set>
#include <thread>
#include <vector>

#include "LogCapture.h"
#include "PellarnInternal.h"
#include "TempDir.h"
#include "TestStore.h"

namespace
{
struct FMode
{
    const char* Name;
    bool bUseWorkerThread;
    int64 MemCacheMaxSize;
    int64 MaxSaveDelayMs;
};

constexpr FMode Modes[] = {
    {"WorkerThread", true, 96 * 1024, 0},
    {"CallerThreads", false, 96 * 1024, 0},
    {"WorkerThreadNoMemCache", true, 0, 0},
    {"WorkerThreadDeferredSaves", true, 96 * 1024, 50},
};

void PrintTo(const FMode& Mode, std::ostream* Out)
{
    *Out << Mode.Name;
}

constexpr int32 NumThreads = 16;
constexpr int32 OpsPerThread = 200;
constexpr uint32 NumSeeds = 64;  // items the threads share; about 740 KiB, in a 512 KiB store
constexpr uint32 NeverWritten = 100000;

uint32 SizeOf(uint32 Seed)
{
    // On, around and across block boundaries, up to ten blocks.
    const uint32 Kinds[] = {1, 4095, 4096, 4097, 8191, 12289, 20000, 40000};
    return Kinds[Seed % 8] + (Seed / 8) % 7;
}

// The bytes of every seed, built once: sanitizer builds are slow at it.
const TArray<uint8>& BytesOf(uint32 Seed)
{
    static const std::vector<TArray<uint8>> All = []
    {
        std::vector<TArray<uint8>> Result;
        for (uint32 Each = 0; Each < NumSeeds; ++Each)
        {
            TArray<uint8> Bytes(SizeOf(Each));
            uint64 State = Each * 0x9E3779B97F4A7C15ull + 1;
            for (uint8& Byte : Bytes)
            {
                State = State * 6364136223846793005ull + 1442695040888963407ull;
                Byte = uint8(State >> 56);
            }
            Result.push_back(std::move(Bytes));
        }
        return Result;
    }();
    return All[Seed];
}

// Counters of what went wrong, shared by every thread (and the worker).
struct FFindings
{
    std::atomic<int64> WrongBytes{0};
    std::atomic<int64> WrongSize{0};
    std::atomic<int64> BadCounters{0};
    std::atomic<int64> StrangerServed{0};
    std::atomic<int64> UnknownEviction{0};
    std::atomic<int64> Evictions{0};
    std::atomic<int64> NonEmptyReads{0};
};

bool IsExactRange(const TArray<uint8>& Got, uint32 Seed, int64 Offset, int64 Size)
{
    const TArray<uint8>& All = BytesOf(Seed);
    const int64 Count = Size > 0 ? Size : int64(All.size()) - Offset;
    return int64(Got.size()) == Count &&
           std::memcmp(Got.data(), All.data() + Offset, size_t(Count)) == 0;
}

class FStress : public testing::TestWithParam<FMode>
{
protected:
    FPellarnSettings Settings() const
    {
        FPellarnSettings Result;
        Result.BlockSize = 4096;
        Result.FileSize = 256 * 1024;
        Result.NumFiles = 2;
        Result.Directory = Dir.Get();
        Result.bUseWorkerThread = GetParam().bUseWorkerThread;
        Result.MemCacheMaxSize = GetParam().MemCacheMaxSize;
        Result.MaxSaveDelayMs = GetParam().MaxSaveDelayMs;
        return Result;
    }

    void Worker(FPellarn& Cache, int32 ThreadIndex)
    {
        std::mt19937 Random(uint32(ThreadIndex) * 7919u + 1);
        for (int32 Op = 0; Op < OpsPerThread; ++Op)
        {
            const uint32 Seed = Random() % NumSeeds;
            const FSHAHash Key = MakeKey(Seed);
            const uint32 Pick = Random() % 100;
            if (Pick < 35)
            {
                const TArray<uint8>& Bytes = BytesOf(Seed);
                (void)Cache.WriteData(Key, Bytes.data(), int32(Bytes.size()));
            }
            else if (Pick < 50)
            {
                const bool bWhole = Random() % 2 == 0;
                const int64 Offset = bWhole ? 0 : int64(Random() % SizeOf(Seed));
                const int64 Size = bWhole ? 0 : 1 + int64(Random() % (SizeOf(Seed) - Offset));
                const TArray<uint8> Got = Cache.ReadData(Key, Offset, Size).Consume();
                if (!Got.empty())
                {
                    ++Findings.NonEmptyReads;
                    Findings.WrongBytes += IsExactRange(Got, Seed, Offset, Size) ? 0 : 1;
                }
            }
            else if (Pick < 58)
            {
                // Checked where it completes: on the worker, under its lock,
                // or at once on this thread.
                TFuture<TArray<uint8>> Future = Cache.ReadData(Key, 0, 0);
                Future.Then(
                    [this, Seed](const TArray<uint8>& Got)
                    {
                        if (!Got.empty())
                        {
                            Findings.WrongBytes += IsExactRange(Got, Seed, 0, 0) ? 0 : 1;
                        }
                    });
                Future.Wait();
            }
            else if (Pick < 68)
            {
                Cache.RemoveData(Key);
            }
            else if (Pick < 80)
            {
                (void)Cache.Contains(Key);
                const TIoStatusOr<uint64> Size = Cache.GetSize(Key);
                if (Size.IsOk() && Size.ValueOrDie() != SizeOf(Seed))
                {
                    ++Findings.WrongSize;
                }
            }
            else if (Pick < 90)
            {
                (void)Cache.GetFragmentation();
                const int64 Used = Cache.GetUsedSize();
                const int64 Total = Cache.GetTotalSize();
                if (Used < 0 || Used > Total)
                {
                    ++Findings.BadCounters;
                }
                (void)Cache.GetMemCacheHits();
                (void)Cache.GetMemCacheMisses();
            }
            else if (Pick < 99)
            {
                const FSHAHash Stranger = MakeKey(NeverWritten + Random() % 16);
                if (Cache.Contains(Stranger) || !Cache.ReadData(Stranger, 0, 0).Consume().empty())
                {
                    ++Findings.StrangerServed;
                }
            }
            else
            {
                Cache.Compact();
            }
        }
    }

    // With the queue drained: the table is consistent and everything it
    // reports present is readable. Returns the present seeds.
    std::set<uint32> ExpectConsistent(FPellarn& Cache, const char* When)
    {
        SCOPED_TRACE(When);
        std::set<uint32> Present;
        for (uint32 Seed = 0; Seed < NumSeeds; ++Seed)
        {
            const TIoStatusOr<uint64> Size = Cache.GetSize(MakeKey(Seed));
            if (Size.IsOk())
            {
                Present.insert(Seed);
                EXPECT_EQ(Size.ValueOrDie(), SizeOf(Seed));
                EXPECT_TRUE(IsExactRange(Cache.ReadData(MakeKey(Seed), 0, 0).Consume(), Seed, 0, 0))
                    << "present but not readable exactly: seed " << Seed;
            }
        }
        FFileTable& Table = Cache.Thread.FileTable;
        TReadScopeLock Guard(Cache.Thread.CacheLock);
        EXPECT_TRUE(Table.ValidateRanges());
        EXPECT_EQ(Table.Entries.Num(), int32(Present.size()));
        int64 Blocks = 0;
        for (const auto& Element : Table.Entries)
        {
            Blocks += Table.GetRangesSize(Element.Value.Ranges);
        }
        EXPECT_EQ(Blocks, Table.GetUsedSize());
        EXPECT_EQ(Table.GetTotalSize(), 2 * 256 * 1024);
        return Present;
    }

    FLogCapture Log{ELogVerbosity::Warning};
    FTempDir Dir;
    FFindings Findings;
};

TEST_P(FStress, MixedOperationsFromSixteenThreads)
{
    std::set<uint32> BeforeClose;
    {
        TSharedPtr<FPellarn> Cache = MakeShared<FPellarn>();
        Cache->OnDataEvicted.Add(
            [this](const FSHAHash& Key)
            {
                ++Findings.Evictions;
                uint32 Seed = 0;
                std::memcpy(&Seed, Key.Hash, sizeof(Seed));
                Findings.UnknownEviction += Seed < NumSeeds && Key == MakeKey(Seed) ? 0 : 1;
            });
        Cache->Initialize(Settings());

        std::vector<std::thread> Threads;
        for (int32 Index = 0; Index < NumThreads; ++Index)
        {
            Threads.emplace_back([this, &Cache, Index] { Worker(*Cache, Index); });
        }
        for (std::thread& Thread : Threads)
        {
            Thread.join();
        }
        // First in, first out: once this read is answered, the queue is empty.
        (void)Cache->ReadData(MakeKey(NeverWritten), 0, 0).Consume();

        EXPECT_EQ(Findings.WrongBytes.load(), 0);
        EXPECT_EQ(Findings.WrongSize.load(), 0);
        EXPECT_EQ(Findings.BadCounters.load(), 0);
        EXPECT_EQ(Findings.StrangerServed.load(), 0);
        EXPECT_EQ(Findings.UnknownEviction.load(), 0);
        // Without these the run would not have shown anything.
        EXPECT_GT(Findings.Evictions.load(), 0);
        EXPECT_GT(Findings.NonEmptyReads.load(), 0);

        BeforeClose = ExpectConsistent(*Cache, "after the threads");
        std::printf(
            "[ %d threads x %d operations: %lld reads with bytes, %lld evictions, %zu items at the "
            "end ]\n",
            NumThreads, OpsPerThread, (long long)Findings.NonEmptyReads.load(),
            (long long)Findings.Evictions.load(), BeforeClose.size());
    }

    TSharedPtr<FPellarn> Reopened = MakeShared<FPellarn>();
    Reopened->Initialize(Settings());
    EXPECT_EQ(ExpectConsistent(*Reopened, "after a clean close and start-up"), BeforeClose);
    if (HasFailure())
    {
        // What the cache complained about says more than the counts.
        int Shown = 0;
        for (const FCapturedLine& Line : Log.Lines())
        {
            if (Shown++ < 10)
            {
                std::printf("log: %s: %s\n", ToString(Line.Verbosity), Line.Message.c_str());
            }
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Modes, FStress, testing::ValuesIn(Modes),
                         [](const testing::TestParamInfo<FMode>& Info)
                         { return std::string(Info.param.Name); });
}  // namespace
