// Tests of FFileTable::WriteData and RemoveData: replacing an item, making
// room by eviction, the store step and its failures, and the table file that
// every completed change leaves on disk.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "FaultInjectingPlatformFile.h"
#include "LogCapture.h"
#include "StoreOnDisk.h"

namespace
{
constexpr int32 BlockSize = 8192;

// A store of NumFiles files of NumBlocks blocks that records every key
// OnDataEvicted names.
struct FStore
{
    FTestCache Cache;
    FFileTable& Table;
    std::vector<FSHAHash> Evicted;
    FManualClock Clock;

    FStore(int32 NumFiles, int32 NumBlocks) : Table(Cache.Table())
    {
        AddBlockFiles(Table, NumFiles, NumBlocks, BlockSize);
        Cache.Object().OnDataEvicted.Add([this](const FSHAHash& Key) { Evicted.push_back(Key); });
    }

    // Stores Size bytes under MakeKey(Seed) and gives the entry Time, saving
    // again so that the table file keeps matching the table.
    TArray<uint8> Put(uint32 Seed, int64 Size, int64 Time)
    {
        TArray<uint8> Bytes = MakeBytes(size_t(Size), Seed);
        EXPECT_TRUE(Table.WriteData(MakeKey(Seed), Bytes.data(), Size).IsOk()) << "put " << Seed;
        if (FDataReference* Entry = Table.Find(MakeKey(Seed)))
        {
            Table.Entries.StampAccess(MakeKey(Seed), *Entry, Time);
            Table.SaveTable();
        }
        return Bytes;
    }

    bool ReadsBack(uint32 Seed, const TArray<uint8>& Bytes)
    {
        TIoStatusOr<TArray<uint8>> Read = Table.ReadData(MakeKey(Seed), 0, 0);
        return Read.IsOk() && Read.ValueOrDie() == Bytes;
    }

    FString Dir() const { return Cache.Directory().Get(); }
};

std::string Hex(uint32 Seed)
{
    return *MakeKey(Seed).ToString();
}

TEST(WritePathTest, SmallItemTakesOneBlockAndIsSaved)
{
    FLogCapture Log;
    FStore Store(1, 8);
    const TArray<uint8> Bytes = MakeBytes(100);

    ASSERT_TRUE(Store.Table.WriteData(MakeKey(1), Bytes.data(), 100).IsOk());

    const FDataReference* Entry = Store.Table.Find(MakeKey(1));
    ASSERT_NE(Entry, nullptr);
    EXPECT_EQ(Entry->Ranges, (TArray<FFileBlockRange>{{1, 0, 1}}));
    EXPECT_EQ(Entry->TotalSize, 100u);
    EXPECT_EQ(Entry->LoadAccessTime(), Store.Clock.UnixNow());
    EXPECT_EQ(Store.Table.UsedSize, BlockSize);
    EXPECT_EQ(Log.Count("Wrote hash " + Hex(1) + " of 100 bytes, total size is 8192 out of 65536"),
              1);
    EXPECT_EQ(DescribeSavedDifference(Store.Table, Store.Dir()), "");
    EXPECT_EQ(DescribeDiskMismatch(Store.Dir()), "");
    EXPECT_TRUE(Store.ReadsBack(1, Bytes));
}

TEST(WritePathTest, OverwriteFreesTheOldBlocksBeforeMakingRoom)
{
    // The store is full; the item being replaced is the newer one, so making
    // room before removing it would evict the other item instead.
    FLogCapture Log;
    FStore Store(1, 4);
    const TArray<uint8> Older = Store.Put(2, 2 * BlockSize, 5);
    Store.Put(1, 2 * BlockSize, 10);
    const TArray<uint8> Replacement = MakeBytes(2 * BlockSize, 99);

    ASSERT_TRUE(Store.Table.WriteData(MakeKey(1), Replacement.data(), 2 * BlockSize).IsOk());

    EXPECT_EQ(Log.Count("Overwriting hash " + Hex(1) + " of 16384 bytes"), 1);
    EXPECT_TRUE(Store.Evicted.empty());
    EXPECT_EQ(Log.CountContaining(ELogVerbosity::Verbose, "Evicting Data"), 0);
    EXPECT_EQ(Store.Table.UsedSize, 4 * BlockSize);
    EXPECT_EQ(DescribeSavedDifference(Store.Table, Store.Dir()), "");
    EXPECT_TRUE(Store.ReadsBack(1, Replacement));
    EXPECT_TRUE(Store.ReadsBack(2, Older));
}

TEST(WritePathTest, ItemLargerThanTheStoreEvictsEverythingAndFails)
{
    FLogCapture Log;
    FStore Store(1, 4);
    for (uint32 Seed = 1; Seed <= 3; ++Seed)
    {
        Store.Put(Seed, 100, Seed);
    }
    const TArray<uint8> Huge = MakeBytes(4 * BlockSize + 1, 7);

    const FIoStatus Status = Store.Table.WriteData(MakeKey(7), Huge.data(), int64(Huge.size()));

    EXPECT_EQ(Status.GetErrorCode(), EIoErrorCode::NotFound);
    EXPECT_TRUE(Log.Has(ELogVerbosity::Error, "Unable to fit data into cache"));
    EXPECT_EQ(Store.Evicted, (std::vector<FSHAHash>{MakeKey(1), MakeKey(2), MakeKey(3)}));
    EXPECT_EQ(Store.Table.Entries.Num(), 0);
    EXPECT_TRUE(IsEveryBlockFree(Store.Table));
    EXPECT_EQ(Store.Table.UsedSize, 0);
    EXPECT_EQ(DescribeSavedDifference(Store.Table, Store.Dir()), "");
}

TEST(WritePathTest, ItemTooLargeToRecordEvictsNothing)
{
    FLogCapture Log;
    FStore Store(1, 4);
    const TArray<uint8> Kept = Store.Put(1, 100, 1);
    const uint8 Byte = 0;

    // Never read: the size alone rules the item out.
    const FIoStatus Status = Store.Table.WriteData(MakeKey(2), &Byte, int64(1) << 32);

    EXPECT_EQ(Status.GetErrorCode(), EIoErrorCode::NotFound);
    EXPECT_TRUE(Store.Evicted.empty());
    EXPECT_TRUE(Store.ReadsBack(1, Kept));
}

TEST(WritePathTest, ZeroBytesRemoveTheOldItemAndStoreNothing)
{
    FLogCapture Log;
    FStore Store(1, 4);
    Store.Put(1, 3 * BlockSize, 1);
    const uint8 Byte = 0;

    EXPECT_EQ(Store.Table.WriteData(MakeKey(1), &Byte, 0).GetErrorCode(), EIoErrorCode::NotFound);
    EXPECT_EQ(Store.Table.WriteData(MakeKey(2), &Byte, 0).GetErrorCode(), EIoErrorCode::NotFound);

    EXPECT_FALSE(Store.Table.Contains(MakeKey(1)));
    EXPECT_FALSE(Store.Table.Contains(MakeKey(2)));
    EXPECT_TRUE(IsEveryBlockFree(Store.Table));
    EXPECT_EQ(Store.Table.UsedSize, 0);
    EXPECT_TRUE(Store.Evicted.empty());
    EXPECT_EQ(Log.CountContaining(ELogVerbosity::Error, ""), 0);
    EXPECT_EQ(DescribeSavedDifference(Store.Table, Store.Dir()), "");
}

// Room is counted in block bytes: each small item below holds a whole block,
// and one block is free before the write.
TEST(WritePathTest, MakingRoomEvictsOldestUntilTheBlockBytesCoverTheShortfall)
{
    struct FCase
    {
        const char* Name;
        int64 Size;
        int32 NumEvicted;
        bool bStored;
    };
    constexpr FCase Cases[] = {
        {"exactly the free bytes", BlockSize, 0, true},
        {"one byte over the free bytes", BlockSize + 1, 1, true},
        {"two blocks", 2 * BlockSize, 1, true},
        {"one byte over two blocks", 2 * BlockSize + 1, 2, true},
        {"the whole store", 4 * BlockSize, 3, true},
        {"one byte over the store", 4 * BlockSize + 1, 3, false},
    };
    for (const FCase& Case : Cases)
    {
        FLogCapture Log;
        FStore Store(1, 4);
        // Inserted newest first, so that iteration order and age disagree.
        Store.Put(3, 100, 30);
        Store.Put(2, 100, 20);
        Store.Put(1, 100, 10);
        const TArray<uint8> Bytes = MakeBytes(size_t(Case.Size), 9);

        const FIoStatus Status = Store.Table.WriteData(MakeKey(9), Bytes.data(), Case.Size);

        const std::vector<FSHAHash> Oldest = {MakeKey(1), MakeKey(2), MakeKey(3)};
        EXPECT_EQ(Store.Evicted,
                  std::vector<FSHAHash>(Oldest.begin(), Oldest.begin() + Case.NumEvicted))
            << Case.Name;
        EXPECT_EQ(Status.IsOk(), Case.bStored) << Case.Name;
        EXPECT_EQ(Log.Count("Unable to fit data into cache"), Case.bStored ? 0 : 1) << Case.Name;
        if (Case.bStored)
        {
            const int64 ItemBlocks = (Case.Size + BlockSize - 1) / BlockSize;
            EXPECT_EQ(Store.Table.UsedSize, (3 - Case.NumEvicted + ItemBlocks) * BlockSize)
                << Case.Name;
            EXPECT_TRUE(Store.ReadsBack(9, Bytes)) << Case.Name;
        }
        EXPECT_EQ(DescribeSavedDifference(Store.Table, Store.Dir()), "") << Case.Name;
    }
}

TEST(WritePathTest, EvictionReleasingNothingEndsTheMakingOfRoom)
{
    // A table file may list an entry without ranges; as the oldest item it
    // is evicted first, releases 0 bytes, and the write gives up although
    // the two other items could still have been evicted.
    FLogCapture Log;
    FStore Store(1, 2);
    const TArray<uint8> A = Store.Put(1, BlockSize, 5);
    const TArray<uint8> B = Store.Put(2, BlockSize, 6);
    FDataReference Empty;
    Empty.TotalSize = 100;
    Empty.StoreAccessTime(0);
    Store.Table.Entries.Add(MakeKey(3), Empty);
    const TArray<uint8> Bytes = MakeBytes(BlockSize, 9);

    const FIoStatus Status = Store.Table.WriteData(MakeKey(9), Bytes.data(), BlockSize);

    EXPECT_EQ(Status.GetErrorCode(), EIoErrorCode::NotFound);
    EXPECT_EQ(Store.Evicted, std::vector<FSHAHash>{MakeKey(3)});
    EXPECT_EQ(Log.Count("Unable to fit data into cache"), 1);
    EXPECT_FALSE(Store.Table.Contains(MakeKey(9)));
    EXPECT_TRUE(Store.ReadsBack(1, A));
    EXPECT_TRUE(Store.ReadsBack(2, B));
}

// A store of two files of two blocks each, one block of the first holding a
// kept item: a three-block item then goes into file 1's last block and both
// blocks of file 2, so every fault can hit either of its two ranges.
TEST(WritePathTest, FailedCopyLeavesNoEntryAndEveryBlockFree)
{
    struct FCase
    {
        const char* Name;
        EFileOp Op;
        int32 Nth;
        int64 DiskBytes;  // > 0: the disk fills after this many bytes
        // The Error line ends with the failing step, then "path: reason".
        const char* Step;
        const char* File;
        const char* Reason;
    };
    constexpr FCase Cases[] = {
        {"first file cannot be opened", EFileOp::OpenWrite, 1, 0,
         "opening its block file failed: ", "tsl_1.data", "Input/output error"},
        {"second file cannot be opened", EFileOp::OpenWrite, 2, 0,
         "opening its block file failed: ", "tsl_2.data", "Input/output error"},
        {"first seek fails", EFileOp::Seek, 1, 0, "at block 1 failed: ", "tsl_1.data",
         "Input/output error"},
        {"second seek fails", EFileOp::Seek, 2, 0, "at block 0 failed: ", "tsl_2.data",
         "Input/output error"},
        {"first write fails", EFileOp::Write, 1, 0, "at block 1 failed: ", "tsl_1.data",
         "Input/output error"},
        {"second write fails", EFileOp::Write, 2, 0, "at block 0 failed: ", "tsl_2.data",
         "Input/output error"},
        {"disk fills in the second range", EFileOp::Count, 0, BlockSize + 100,
         "at block 0 failed: ", "tsl_2.data", "No space left on device"},
    };
    for (const FCase& Case : Cases)
    {
        FStore Store(2, 2);
        const TArray<uint8> Kept = Store.Put(1, 100, 1);
        const TArray<uint8> Bytes = MakeBytes(3 * BlockSize, 9);
        CloseHandles(Store.Table);
        FLogCapture Log;
        {
            FScopedFaults Faults;
            Faults->SetPathFilter(".data");
            if (Case.DiskBytes > 0)
            {
                Faults->SetDiskFullAfter(Case.DiskBytes);
            }
            else
            {
                Faults->FailNth(Case.Op, Case.Nth);
            }

            const FIoStatus Status = Store.Table.WriteData(MakeKey(9), Bytes.data(), 3 * BlockSize);

            EXPECT_EQ(Status.GetErrorCode(), EIoErrorCode::NotFound) << Case.Name;
            CloseHandles(Store.Table);
        }
        const std::string Prefix = "Unable to write hash " + MakeKey(9).ToString().ToStd();
        const std::string Line = Log.FirstStartingWith(ELogVerbosity::Error, Prefix);
        EXPECT_TRUE(Line.ends_with(std::string(Case.Step) + (Store.Dir() / Case.File).ToStd() +
                                   ": " + Case.Reason))
            << Case.Name << ": " << Line;
        EXPECT_FALSE(Store.Table.Contains(MakeKey(9))) << Case.Name;
        EXPECT_EQ(Store.Table.UsedSize, BlockSize) << Case.Name;
        EXPECT_EQ(CountBlocks(Store.Table.Files[0].FreeRanges), 1) << Case.Name;
        EXPECT_EQ(CountBlocks(Store.Table.Files[1].FreeRanges), 2) << Case.Name;
        EXPECT_EQ(CountBlocks(Store.Table.Files[0].UsedRanges), 1) << Case.Name;
        EXPECT_TRUE(Store.Table.Files[1].UsedRanges.empty()) << Case.Name;
        // Nothing was saved for the failed write.
        EXPECT_EQ(DescribeSavedDifference(Store.Table, Store.Dir()), "") << Case.Name;
        EXPECT_TRUE(Store.ReadsBack(1, Kept)) << Case.Name;

        // The blocks given back are usable: the same write now succeeds, its
        // ranges listed in the order the bytes went in.
        ASSERT_TRUE(Store.Table.WriteData(MakeKey(9), Bytes.data(), 3 * BlockSize).IsOk())
            << Case.Name;
        EXPECT_EQ(Store.Table.Find(MakeKey(9))->Ranges,
                  (TArray<FFileBlockRange>{{1, 1, 1}, {2, 0, 2}}))
            << Case.Name;
        EXPECT_TRUE(Store.ReadsBack(9, Bytes)) << Case.Name;
    }
}

TEST(WritePathTest, RemovingAbsentKeyChangesNothingOnDisk)
{
    FStore Store(1, 4);
    Store.Put(1, 100, 1);
    std::filesystem::remove(PathOf(Store.Dir(), "tsl.meta"));

    EXPECT_FALSE(Store.Table.RemoveData(MakeKey(2)));

    EXPECT_FALSE(std::filesystem::exists(PathOf(Store.Dir(), "tsl.meta")));
    EXPECT_TRUE(Store.Table.Contains(MakeKey(1)));
}

TEST(WritePathTest, RemovingPresentKeyFreesItsBlocksAndSaves)
{
    FStore Store(2, 2);
    Store.Put(1, 3 * BlockSize, 1);
    const TArray<uint8> Kept = Store.Put(2, 100, 2);

    EXPECT_TRUE(Store.Table.RemoveData(MakeKey(1)));

    EXPECT_FALSE(Store.Table.Contains(MakeKey(1)));
    EXPECT_EQ(Store.Table.UsedSize, BlockSize);
    EXPECT_EQ(
        CountBlocks(Store.Table.Files[0].FreeRanges) + CountBlocks(Store.Table.Files[1].FreeRanges),
        3);
    EXPECT_EQ(DescribeSavedDifference(Store.Table, Store.Dir()), "");
    EXPECT_TRUE(Store.ReadsBack(2, Kept));
    EXPECT_FALSE(Store.Table.RemoveData(MakeKey(1)));
}
}  // namespace
