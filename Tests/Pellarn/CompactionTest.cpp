// Tests of FFileTable::Compact: the packed result, and the rollback when a
// step fails. Each is also checked on disk, at the end and at every moment
// the run changes the directory: "tsl.meta" must always name block files
// that exist, and must describe either the store before the run or the
// store after it, never a mixture.
#include <gtest/gtest.h>

#include <algorithm>
#include <limits>
#include <string>
#include <vector>

#include "FaultInjectingPlatformFile.h"
#include "FileBytes.h"
#include "LogCapture.h"
#include "StoreOnDisk.h"

namespace
{
constexpr int32 BlockSize = 8192;

// Checks the table file on disk before every call that can change the
// directory (a stop may come between any two of them) and once more when
// asked. Problems lists what it found wrong.
class FTableFileWatcher final : public FForwardingPlatformFile
{
public:
    FTableFileWatcher(IPlatformFile& InLower, FString InDirectory,
                      std::vector<std::set<int32>> InAllowedFileSets)
        : FForwardingPlatformFile(InLower),
          Directory(std::move(InDirectory)),
          AllowedFileSets(std::move(InAllowedFileSets))
    {
    }

    TUniquePtr<IFileHandle> OpenWrite(const FString& Filename, bool bAppend,
                                      bool bAllowRead) override
    {
        Check();
        return Lower.OpenWrite(Filename, bAppend, bAllowRead);
    }
    bool DeleteFile(const FString& Filename) override
    {
        Check();
        return Lower.DeleteFile(Filename);
    }
    bool MoveFile(const FString& To, const FString& From) override
    {
        Check();
        return Lower.MoveFile(To, From);
    }
    bool SwapFiles(const FString& A, const FString& B) override
    {
        Check();
        return Lower.SwapFiles(A, B);
    }

    void Check()
    {
        const TUniquePtr<FFileTable> Parsed = ReadTableOnDisk(Directory);
        if (!Parsed)
        {
            Problems.push_back("no readable tsl.meta");
            return;
        }
        const std::set<int32> Listed = ListedFileIds(*Parsed);
        if (std::find(AllowedFileSets.begin(), AllowedFileSets.end(), Listed) ==
            AllowedFileSets.end())
        {
            Problems.push_back("tsl.meta lists " + Describe(Listed));
        }
        const std::string Mismatch = DescribeDiskMismatch(*Parsed, Directory, true);
        if (!Mismatch.empty())
        {
            Problems.push_back(Mismatch);
        }
    }

    std::vector<std::string> Problems;

private:
    FString Directory;
    std::vector<std::set<int32>> AllowedFileSets;
};

struct FStore
{
    FTestCache Cache;
    FFileTable& Table;
    FManualClock Clock;
    std::vector<std::pair<uint32, TArray<uint8>>> Items;

    // As start-up leaves a new store: files created, the table saved.
    FStore(int32 NumFiles, int32 NumBlocks) : Table(Cache.Table())
    {
        AddBlockFiles(Table, NumFiles, NumBlocks, BlockSize);
        Table.SaveTable();
    }

    void Put(uint32 Seed, int64 Size)
    {
        TArray<uint8> Bytes = MakeBytes(size_t(Size), Seed);
        ASSERT_TRUE(Table.WriteData(MakeKey(Seed), Bytes.data(), Size).IsOk()) << Seed;
        Items.emplace_back(Seed, std::move(Bytes));
    }

    void Remove(uint32 Seed)
    {
        ASSERT_TRUE(Table.RemoveData(MakeKey(Seed)));
        std::erase_if(Items, [Seed](const auto& Item) { return Item.first == Seed; });
    }

    // The seed of the first item that does not read back, 0 when all do.
    uint32 FirstUnreadable()
    {
        for (const auto& [Seed, Bytes] : Items)
        {
            TIoStatusOr<TArray<uint8>> Read = Table.ReadData(MakeKey(Seed), 0, 0);
            if (!Read.IsOk() || Read.ValueOrDie() != Bytes)
            {
                return Seed;
            }
        }
        return 0;
    }

    bool IsAnyFileCompacting() const
    {
        return std::any_of(Table.Files.begin(), Table.Files.end(),
                           [](const FBlockFile& File) { return File.bCompacting; });
    }

    FString Dir() const { return Cache.Directory().Get(); }
};

// Runs Compact with a watcher over the directory (and Faults under it),
// closing every handle opened meanwhile before the layers go away.
std::vector<std::string> CompactWatched(FStore& Store, FFaultInjectingPlatformFile& Faults,
                                        std::vector<std::set<int32>> AllowedFileSets)
{
    CloseHandles(Store.Table);
    FTableFileWatcher Watcher(Faults, Store.Dir(), std::move(AllowedFileSets));
    {
        FScopedPlatformFile Installed(Watcher);
        Store.Table.Compact();
        CloseHandles(Store.Table);
    }
    Watcher.Check();
    return Watcher.Problems;
}

TEST(CompactionTest, FragmentedStoreIsPackedIntoANewFile)
{
    // One file of 64 one-block items; every other one removed leaves 32
    // one-block holes, into which six items of five blocks go piece by
    // piece; then the one-block items go too: fragmentation 5.0.
    FStore Store(1, 64);
    for (uint32 Seed = 1; Seed <= 64; ++Seed)
    {
        Store.Put(Seed, 100);
    }
    for (uint32 Seed = 1; Seed <= 64; Seed += 2)
    {
        Store.Remove(Seed);
    }
    for (uint32 Seed = 101; Seed <= 106; ++Seed)
    {
        Store.Put(Seed, 5 * BlockSize - 7);
    }
    for (uint32 Seed = 2; Seed <= 64; Seed += 2)
    {
        Store.Remove(Seed);
    }
    ASSERT_DOUBLE_EQ(Store.Table.GetFragmentation(), 5.0);
    Store.Clock.Seconds = 500;
    FFaultInjectingPlatformFile NoFaults;

    const std::vector<std::string> Problems = CompactWatched(Store, NoFaults, {{1}, {2}});

    EXPECT_EQ(Problems, std::vector<std::string>{});
    ASSERT_EQ(Store.Table.Files.size(), 1u);
    const FBlockFile& File = Store.Table.Files[0];
    EXPECT_EQ(File.FileId, 2);
    EXPECT_EQ(File.FreeRanges, (TArray<FBlockRange>{{30, 34}}));
    EXPECT_FALSE(File.bCompacting);
    EXPECT_DOUBLE_EQ(Store.Table.GetFragmentation(), 1.0);
    EXPECT_EQ(Store.Table.UsedSize, 30 * BlockSize);
    EXPECT_EQ(Store.Table.TotalSize, 64 * BlockSize);
    for (const auto& Element : Store.Table.Entries)
    {
        EXPECT_EQ(Element.Value.LoadAccessTime(), Store.Clock.UnixNow());
    }
    EXPECT_EQ(DescribeSavedDifference(Store.Table, Store.Dir()), "");
    EXPECT_EQ(DescribeDiskMismatch(Store.Dir()), "");
    EXPECT_EQ(Store.FirstUnreadable(), 0u);
}

TEST(CompactionTest, EmptyStoreGetsEmptyNewFiles)
{
    FStore Store(2, 4);
    FFaultInjectingPlatformFile NoFaults;

    const std::vector<std::string> Problems = CompactWatched(Store, NoFaults, {{1, 2}, {3, 4}});

    EXPECT_EQ(Problems, std::vector<std::string>{});
    ASSERT_EQ(Store.Table.Files.size(), 2u);
    EXPECT_EQ(Store.Table.Files[0].FileId, 3);
    EXPECT_EQ(Store.Table.Files[1].FileId, 4);
    EXPECT_TRUE(IsEveryBlockFree(Store.Table));
    EXPECT_EQ(Store.Table.TotalSize, 8 * BlockSize);
    EXPECT_EQ(Store.Table.UsedSize, 0);
    EXPECT_EQ(DescribeSavedDifference(Store.Table, Store.Dir()), "");
    EXPECT_EQ(DescribeDiskMismatch(Store.Dir()), "");
}

TEST(CompactionTest, ItemLargerThanOneFileStaysSplitAcrossTheNewFiles)
{
    FStore Store(2, 4);
    Store.Put(1, 6 * BlockSize);
    Store.Put(2, 100);
    FFaultInjectingPlatformFile NoFaults;

    const std::vector<std::string> Problems = CompactWatched(Store, NoFaults, {{1, 2}, {3, 4}});

    EXPECT_EQ(Problems, std::vector<std::string>{});
    EXPECT_EQ(Store.Table.Find(MakeKey(1))->Ranges,
              (TArray<FFileBlockRange>{{3, 0, 4}, {4, 0, 2}}));
    EXPECT_EQ(Store.Table.Find(MakeKey(2))->Ranges, (TArray<FFileBlockRange>{{4, 2, 1}}));
    EXPECT_TRUE(Store.Table.Files[0].FreeRanges.empty());
    EXPECT_EQ(Store.Table.Files[1].FreeRanges, (TArray<FBlockRange>{{3, 1}}));
    EXPECT_EQ(DescribeSavedDifference(Store.Table, Store.Dir()), "");
    EXPECT_EQ(DescribeDiskMismatch(Store.Dir()), "");
    EXPECT_EQ(Store.FirstUnreadable(), 0u);
}

TEST(CompactionTest, StoreThatWouldFitFewerFilesIsNotShrunkWhenACreationFails)
{
    // The items would fit into the one new file that could be created; the
    // run must still count as failed and keep both old files.
    FStore Store(2, 4);
    Store.Put(1, 100);
    Store.Put(2, 100);
    FFaultInjectingPlatformFile Faults;
    Faults.SetPathFilter(".data");
    Faults.FailNth(EFileOp::Create, 2);

    const std::vector<std::string> Problems = CompactWatched(Store, Faults, {{1, 2}});

    EXPECT_EQ(Problems, std::vector<std::string>{});
    EXPECT_EQ(ListedFileIds(Store.Table), (std::set<int32>{1, 2}));
    EXPECT_EQ(Store.Table.TotalSize, 8 * BlockSize);
    EXPECT_EQ(DescribeDiskMismatch(Store.Dir()), "");
    EXPECT_EQ(Store.FirstUnreadable(), 0u);
}

// Two old files of 16 blocks holding, in iteration order, A (10 blocks, file
// 1), B (10 blocks, file 2), C (8 blocks over both files) and E (one block).
// Faults count from the start of the run; the two new files' creation takes
// one seek and one write each, so call 5 of either is C's first range.
TEST(CompactionTest, FailureRestoresTheStoreInMemoryAndOnDisk)
{
    struct FCase
    {
        const char* Name;
        EFileOp Op;
        int32 Nth;
        bool bBreakReads;  // with Op MapRegion: plain reads fail as well
    };
    constexpr FCase Cases[] = {
        {"first new file cannot be created", EFileOp::Create, 1, false},
        {"second new file cannot be created", EFileOp::Create, 2, false},
        {"an item cannot be read", EFileOp::MapRegion, 3, true},
        {"a new file cannot be opened for writing", EFileOp::OpenWrite, 1, false},
        {"a seek into a new file fails", EFileOp::Seek, 5, false},
        {"a write into a new file fails", EFileOp::Write, 5, false},
    };
    for (const FCase& Case : Cases)
    {
        FLogCapture Log;
        FStore Store(2, 16);
        Store.Put(1, 10 * BlockSize);
        Store.Put(2, 10 * BlockSize);
        Store.Put(3, 8 * BlockSize);
        Store.Put(4, BlockSize);
        Store.Put(5, 100);
        Store.Remove(4);
        ASSERT_EQ(Store.Table.Find(MakeKey(3))->Ranges.size(), 2u) << Case.Name;
        const TUniquePtr<FFileTable> Before = ReadTableOnDisk(Store.Dir());
        ASSERT_TRUE(Before) << Case.Name;
        ASSERT_EQ(DescribeTableDifference(Store.Table, *Before), "") << Case.Name;
        const int64 UsedBefore = Store.Table.UsedSize;
        const int64 TotalBefore = Store.Table.TotalSize;

        FFaultInjectingPlatformFile Faults;
        Faults.SetPathFilter(".data");
        Faults.FailNth(Case.Op, Case.Nth, Case.bBreakReads);
        if (Case.bBreakReads)
        {
            Faults.FailAll(EFileOp::OpenRead);
        }
        const std::vector<std::string> Problems = CompactWatched(Store, Faults, {{1, 2}});

        EXPECT_EQ(Faults.GetFailures(Case.Op) > 0, true) << Case.Name;
        EXPECT_EQ(Problems, std::vector<std::string>{}) << Case.Name;
        // File numbers used by the attempt stay used.
        Before->LastFileId = Store.Table.LastFileId;
        EXPECT_EQ(DescribeTableDifference(Store.Table, *Before), "") << Case.Name;
        EXPECT_FALSE(Store.IsAnyFileCompacting()) << Case.Name;
        EXPECT_EQ(Store.Table.UsedSize, UsedBefore) << Case.Name;
        EXPECT_EQ(Store.Table.TotalSize, TotalBefore) << Case.Name;
        EXPECT_EQ(DescribeSavedDifference(Store.Table, Store.Dir()), "") << Case.Name;
        EXPECT_EQ(DescribeDiskMismatch(Store.Dir()), "") << Case.Name;
        EXPECT_EQ(Store.FirstUnreadable(), 0u) << Case.Name;

        // Nothing of the failed run is left in the way of the next one.
        Store.Table.Compact();
        EXPECT_EQ(ListedFileIds(Store.Table),
                  (std::set<int32>{Store.Table.LastFileId - 1, Store.Table.LastFileId}))
            << Case.Name;
        EXPECT_EQ(DescribeDiskMismatch(Store.Dir()), "") << Case.Name;
        EXPECT_EQ(Store.FirstUnreadable(), 0u) << Case.Name;
    }
}
}  // namespace

// A table may carry file numbers close to the last one (a crafted or damaged
// table loads with LastFileId 2147483647): compaction needs one new number
// per file, and refuses before it changes anything when they are not there.
TEST(CompactionTest, RefusesWhenTheFileNumbersAreUsedUpAndLeavesTheStoreAsItWas)
{
    constexpr int32 Last = std::numeric_limits<int32>::max();
    struct FCase
    {
        const char* Name;
        int32 LastFileId;
        bool bRefused;
    };
    constexpr FCase Cases[] = {
        {"no number left", Last, true},
        {"one left for two files", Last - 1, true},
        {"the last two", Last - 2, false},
    };
    for (const FCase& Case : Cases)
    {
        SCOPED_TRACE(Case.Name);
        FStore Store(2, 8);
        Store.Put(1, 3 * BlockSize);
        Store.Put(2, 100);
        Store.Table.LastFileId = Case.LastFileId;
        Store.Table.SaveTable();
        CloseHandles(Store.Table);
        const TArray<uint8> SavedTable = ReadAll(Store.Dir() / "tsl.meta");
        FLogCapture Log;

        Store.Table.Compact();
        CloseHandles(Store.Table);

        EXPECT_EQ(Log.CountContaining(ELogVerbosity::Error, "Unable to compact"),
                  Case.bRefused ? 1 : 0);
        EXPECT_EQ(Store.FirstUnreadable(), 0u);
        EXPECT_FALSE(Store.IsAnyFileCompacting());
        EXPECT_EQ(DescribeDiskMismatch(Store.Dir()), "");
        if (Case.bRefused)
        {
            EXPECT_EQ(ListedFileIds(Store.Table), (std::set<int32>{1, 2}));
            EXPECT_EQ(Store.Table.LastFileId, Case.LastFileId);
            EXPECT_EQ(ReadAll(Store.Dir() / "tsl.meta"), SavedTable) << "the table was saved";
        }
        else
        {
            EXPECT_EQ(ListedFileIds(Store.Table), (std::set<int32>{Last - 1, Last}));
            EXPECT_EQ(DescribeSavedDifference(Store.Table, Store.Dir()), "");
        }
        // Whatever happened, the directory opens again with every item.
        FFileTable& Table = Store.Table;
        ASSERT_TRUE(Table.LoadTable());
        EXPECT_EQ(Store.FirstUnreadable(), 0u);
        CloseHandles(Store.Table);
    }
}
