// Tests of the cache object's life: Initialize and the cache directory, the
// contents surviving a new instance, the shutdown's choice between
// compaction and coalescing, the deletion of a table that no longer
// validates, and the worker stopping with operations still queued.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <string>

#include "EndToEnd.h"
#include "LogCapture.h"

namespace
{
TEST(PellarnTest, InitializeCreatesMissingParentsAndTheBlockFiles)
{
    FTempDir Dir;
    FPellarnSettings Settings = SmallSettings(Dir);
    Settings.Directory = Dir / "a/b/c";
    Settings.NumFiles = 2;
    TSharedPtr<IPellarn> Cache = IPellarn::CreatePellarn().ToSharedPtr();
    EXPECT_EQ(Cache->GetTotalSize(), -1);
    EXPECT_EQ(Cache->GetUsedSize(), -1);
    Cache->Initialize(Settings);
    EXPECT_TRUE(std::filesystem::is_directory(Dir.StdPath() / "a/b/c"));
    EXPECT_TRUE(std::filesystem::exists(Dir.StdPath() / "a/b/c/tsl_1.data"));
    EXPECT_TRUE(std::filesystem::exists(Dir.StdPath() / "a/b/c/tsl_2.data"));
    EXPECT_EQ(Cache->GetTotalSize(), 2 * Settings.FileSize);
    EXPECT_EQ(Cache->GetUsedSize(), 0);
}

TEST(PellarnTest, SecondInitializeIsRefusedAndChangesNothing)
{
    FTempDir First;
    FTempDir Second;
    TSharedPtr<IPellarn> Cache = OpenCache(SmallSettings(First, true, 4096, 64, 64));
    Write(*Cache, MakeKey(1), MakeBytes(100));
    Drain(*Cache);

    FPellarnSettings Other = SmallSettings(Second, false, 0, 64, 16);
    Other.Directory = Second / "other";
    FLogCapture Log;
    Cache->Initialize(Other);
    EXPECT_EQ(Log.CountContaining(ELogVerbosity::Warning, "Initialize"), 1);
    EXPECT_FALSE(std::filesystem::exists(Second.StdPath() / "other"));
    EXPECT_EQ(Cache->GetTotalSize(), 64 * 64);
    EXPECT_EQ(Cache->GetSize(MakeKey(1)).ValueOrDie(), 100u);
    // Still the worker and the memory cache of the first settings.
    EXPECT_TRUE(Cache->ReadData(MakeKey(1)).IsReady());
    EXPECT_FALSE(static_cast<FPellarn&>(*Cache).GetSettings().Directory == Other.Directory);
}

TEST(PellarnTest, ContentsSurviveANewInstance)
{
    FTempDir Dir;
    const FPellarnSettings Settings = SmallSettings(Dir, true, 0, 64, 128);
    constexpr uint32 Count = 12;
    {
        TSharedPtr<IPellarn> Cache = OpenCache(Settings);
        for (uint32 Seed = 0; Seed < Count; ++Seed)
        {
            Write(*Cache, MakeKey(Seed), MakeBytes(1 + Seed * 37, Seed));
        }
        Cache->RemoveData(MakeKey(3));
        Drain(*Cache);
    }
    // Every reference is gone: the factory builds a new, uninitialised one.
    TSharedPtr<IPellarn> Cache = IPellarn::CreatePellarn().ToSharedPtr();
    EXPECT_EQ(Cache->GetTotalSize(), -1);
    Cache->Initialize(Settings);
    for (uint32 Seed = 0; Seed < Count; ++Seed)
    {
        if (Seed == 3)
        {
            EXPECT_EQ(SizeCode(*Cache, MakeKey(Seed)), EIoErrorCode::NotFound);
            continue;
        }
        ASSERT_TRUE(Cache->GetSize(MakeKey(Seed)).IsOk()) << "item " << Seed;
        EXPECT_EQ(Cache->GetSize(MakeKey(Seed)).ValueOrDie(), 1 + Seed * 37) << "item " << Seed;
        EXPECT_EQ(Read(*Cache, MakeKey(Seed)), MakeBytes(1 + Seed * 37, Seed)) << "item " << Seed;
        EXPECT_TRUE(Cache->Contains(MakeKey(Seed))) << "item " << Seed;
    }
}

struct FShutdownCase
{
    const char* Name;
    int32 RangesPerItem;  // 0: nothing stored at shutdown
    const char* Figure;   // as the log line prints it
    bool bCompacts;
};

constexpr FShutdownCase ShutdownCases[] = {
    {"five ranges per item compacts", 5, "5.0000", true},
    {"four ranges per item coalesces", 4, "4.0000", false},
    {"one range per item coalesces", 1, "1.0000", false},
    {"nothing stored coalesces", 0, "nan", false},
};

// Two items of RangesPerItem blocks each, every block a separate free run:
// twenty one-block items are written, the even ones removed, the two items
// written into the holes, then the odd ones removed too.
void BuildFragmentedStore(IPellarn& Cache, int32 RangesPerItem)
{
    for (uint32 Seed = 0; Seed < 20; ++Seed)
    {
        Write(Cache, MakeKey(Seed), MakeBytes(64, Seed));
    }
    for (uint32 Seed = 0; Seed < 20; Seed += 2)
    {
        Cache.RemoveData(MakeKey(Seed));
    }
    if (RangesPerItem > 0)
    {
        Write(Cache, MakeKey(100), MakeBytes(64 * RangesPerItem, 100));
        Write(Cache, MakeKey(101), MakeBytes(64 * RangesPerItem, 101));
    }
    for (uint32 Seed = 1; Seed < 20; Seed += 2)
    {
        Cache.RemoveData(MakeKey(Seed));
    }
}

TEST(PellarnTest, ShutdownCompactsAboveFourAndCoalescesOtherwise)
{
    for (const FShutdownCase& Case : ShutdownCases)
    {
        FTempDir Dir;
        const FPellarnSettings Settings = SmallSettings(Dir, false, 0, 64, 20);
        FLogCapture Log;
        {
            TSharedPtr<IPellarn> Cache = OpenCache(Settings);
            BuildFragmentedStore(*Cache, Case.RangesPerItem);
            const double Figure = Cache->GetFragmentation();
            if (Case.RangesPerItem > 0)
            {
                ASSERT_EQ(Figure, double(Case.RangesPerItem)) << Case.Name;
            }
            else
            {
                ASSERT_TRUE(std::isnan(Figure)) << Case.Name;
            }
            Log.Clear();
        }

        int Lines = 0;
        for (const FCapturedLine& Line : Log.Lines())
        {
            if (Line.Message.starts_with("Current fragmentation is "))
            {
                ++Lines;
                EXPECT_EQ(Line.Verbosity, ELogVerbosity::Log) << Case.Name;
                std::string Expected = std::string("Current fragmentation is ") + Case.Figure +
                                       " (1.0 == no fragmentation)";
                std::string Got = Line.Message;
                // NaN may print with its sign.
                if (std::string(Case.Figure) == "nan" && Got.find("-nan") != std::string::npos)
                {
                    Got.replace(Got.find("-nan"), 4, "nan");
                }
                EXPECT_EQ(Got, Expected) << Case.Name;
            }
        }
        EXPECT_EQ(Lines, 1) << Case.Name;
        EXPECT_EQ(Log.CountContaining(ELogVerbosity::Verbose,
                                      "Coalesce ranges reduced free range count by"),
                  Case.bCompacts ? 0 : 1)
            << Case.Name;
        // Compaction moves the items into a fresh block file.
        EXPECT_EQ(FileExists(Dir, "tsl_1.data"), !Case.bCompacts) << Case.Name;
        EXPECT_EQ(FileExists(Dir, "tsl_2.data"), Case.bCompacts) << Case.Name;
        EXPECT_TRUE(FileExists(Dir, "tsl.meta")) << Case.Name;

        TSharedPtr<IPellarn> Cache = OpenCache(Settings);
        if (Case.RangesPerItem > 0)
        {
            EXPECT_EQ(Cache->GetFragmentation(), Case.bCompacts ? 1.0 : double(Case.RangesPerItem))
                << Case.Name;
            EXPECT_EQ(Read(*Cache, MakeKey(100)), MakeBytes(64 * Case.RangesPerItem, 100))
                << Case.Name;
            EXPECT_EQ(Read(*Cache, MakeKey(101)), MakeBytes(64 * Case.RangesPerItem, 101))
                << Case.Name;
        }
        EXPECT_EQ(Cache->GetUsedSize(), 2 * 64 * Case.RangesPerItem) << Case.Name;
    }
}

// A block file that vanished under a live cache makes the table invalid: the
// shutdown deletes "tsl.meta" instead of saving it, and the next start-up
// begins empty.
TEST(PellarnTest, ShutdownDeletesATableThatFailsValidation)
{
    FTempDir Dir;
    const FPellarnSettings Settings = SmallSettings(Dir, true, 0, 64, 64);
    FLogCapture Log;
    {
        TSharedPtr<IPellarn> Cache = OpenCache(Settings);
        Write(*Cache, MakeKey(1), MakeBytes(200));
        Drain(*Cache);
        ASSERT_TRUE(FileExists(Dir, "tsl.meta"));
        std::filesystem::remove(Dir.StdPath() / "tsl_1.data");
        Log.Clear();
    }
    EXPECT_EQ(Log.CountContaining(ELogVerbosity::Error, "Invalid ranges"), 1);
    EXPECT_EQ(Log.Count("Deleting table file due to an invalid range\n"), 1);
    EXPECT_TRUE(Log.Has(ELogVerbosity::Verbose, "Deleting table file due to an invalid range\n"));
    EXPECT_EQ(Log.CountContaining(ELogVerbosity::Log, "Current fragmentation is"), 0);
    EXPECT_FALSE(FileExists(Dir, "tsl.meta"));

    Log.Clear();
    TSharedPtr<IPellarn> Cache = OpenCache(Settings);
    EXPECT_EQ(Log.Count("No table file"), 1);
    EXPECT_EQ(SizeCode(*Cache, MakeKey(1)), EIoErrorCode::NotFound);
    EXPECT_EQ(Cache->GetUsedSize(), 0);
}

// An instance that was never initialised has no directory: releasing it
// writes no table file anywhere.
TEST(PellarnTest, ReleasingAnUninitialisedInstanceSavesNothing)
{
    FTempDir Dir;
    const std::filesystem::path Previous = std::filesystem::current_path();
    std::filesystem::current_path(Dir.StdPath());
    {
        TSharedPtr<IPellarn> Cache = IPellarn::CreatePellarn().ToSharedPtr();
    }
    std::filesystem::current_path(Previous);
    EXPECT_TRUE(std::filesystem::is_empty(Dir.StdPath()));
}

// The worker stops without draining its queue: what is still queued is
// never carried out, and reads among it complete with an empty array.
TEST(PellarnTest, StoppedWorkerDropsWhatIsQueued)
{
    FTempDir Dir;
    const FPellarnSettings Settings = SmallSettings(Dir, true, 0, 64, 64);
    const FSHAHash Stored = MakeKey(1);
    const FSHAHash Queued = MakeKey(2);
    const TArray<uint8> Item = MakeBytes(100, 1);
    TFuture<TArray<uint8>> First;
    TFuture<TArray<uint8>> Second;
    {
        TSharedPtr<IPellarn> Cache = OpenCache(Settings);
        FPellarnThread& Thread = static_cast<FPellarn&>(*Cache).Thread;
        Write(*Cache, Stored, Item);
        Drain(*Cache);

        // The worker can take at most the first read and then waits for the
        // cache-wide lock, so the rest is still queued at the stop request.
        // IssueLock first, as every operation takes it before CacheLock.
        {
            TReadScopeLock Issue(Thread.IssueLock);
            Thread.CacheLock.WriteLock();
            First = Thread.QueueRead(0, 0, Stored);
            Thread.QueueWrite(Item.data(), int32(Item.size()), Queued);
            Thread.QueueRemove(Stored);
            Second = Thread.QueueRead(0, 0, Stored);
            Thread.Stop();
            Thread.CacheLock.WriteUnlock();
        }
        Thread.RunnableThread->WaitForCompletion();

        {
            TWriteScopeLock Guard(Thread.QueueLock);
            EXPECT_GE(Thread.Queue.size(), 3u);
        }
        EXPECT_FALSE(Second.IsReady());
        {
            TReadScopeLock Guard(Thread.CacheLock);
            EXPECT_TRUE(Thread.FileTable.Contains(Stored));
            EXPECT_FALSE(Thread.FileTable.Contains(Queued));
        }
    }
    // The first read was either carried out before the stop or dropped.
    ASSERT_TRUE(First.IsReady());
    const TArray<uint8> FirstBytes = First.Consume();
    EXPECT_TRUE(FirstBytes == Item || FirstBytes.empty());
    ASSERT_TRUE(Second.IsReady());
    EXPECT_TRUE(Second.Consume().empty());

    TSharedPtr<IPellarn> Cache = OpenCache(Settings);
    EXPECT_EQ(Read(*Cache, Stored), Item);
    EXPECT_EQ(SizeCode(*Cache, Queued), EIoErrorCode::NotFound);
}

// Releasing an instance whose worker idles or has work queued returns: the
// stop request wakes the worker, and queued reads are answered.
TEST(PellarnTest, ReleaseWithQueuedWorkReturnsAndAnswersEveryRead)
{
    FTempDir Dir;
    std::vector<TFuture<TArray<uint8>>> Futures;
    {
        TSharedPtr<IPellarn> Cache = OpenCache(SmallSettings(Dir, true, 0, 64, 256));
        for (uint32 Seed = 0; Seed < 200; ++Seed)
        {
            Write(*Cache, MakeKey(Seed), MakeBytes(64, Seed));
            Futures.push_back(Cache->ReadData(MakeKey(Seed)));
        }
    }
    for (size_t Index = 0; Index < Futures.size(); ++Index)
    {
        ASSERT_TRUE(Futures[Index].IsReady()) << "read " << Index;
        const TArray<uint8> Bytes = Futures[Index].Consume();
        EXPECT_TRUE(Bytes.empty() || Bytes == MakeBytes(64, uint32(Index))) << "read " << Index;
    }
}
}  // namespace
