// The file table's lookups and byte counters.
#include <gtest/gtest.h>

#include "DiskStore.h"

namespace
{
using FileTableTest = FDiskStoreTest;

TEST_F(FileTableTest, NewTableHasNoCountsUntilTheyAreComputed)
{
    // -1 means "not computed yet", which differs from 0, the true size of a table without files.
    // The getters do not trigger the count themselves; RecomputeSizes fills in both values and
    // returns the used one.
    EXPECT_EQ(Table().GetUsedSize(), -1);
    EXPECT_EQ(Table().GetTotalSize(), -1);
    EXPECT_EQ(Table().RecomputeSizes(), 0);
    EXPECT_EQ(Table().GetUsedSize(), 0);
    EXPECT_EQ(Table().GetTotalSize(), 0);
}

TEST_F(FileTableTest, FindsStoredKeysOnly)
{
    EXPECT_EQ(Table().Find(MakeKey(1)), nullptr);
    EXPECT_FALSE(Table().Contains(MakeKey(1)));

    FDataReference Ref;
    Ref.TotalSize = 4321;
    Table().Entries.Add(MakeKey(1), Ref);
    FSHAHash SameBucket = MakeKey(1);
    SameBucket.Hash[19] ^= 1;  // hashes alike, compares unequal

    ASSERT_NE(Table().Find(MakeKey(1)), nullptr);
    EXPECT_EQ(Table().Find(MakeKey(1))->TotalSize, 4321u);
    EXPECT_TRUE(Table().Contains(MakeKey(1)));
    // A lookup that accepted a matching hash without comparing the whole key would return the
    // entry of MakeKey(1) here.
    EXPECT_EQ(Table().Find(SameBucket), nullptr);
    EXPECT_FALSE(Table().Contains(SameBucket));
}

TEST_F(FileTableTest, RangesSizeCountsEachRunInItsOwnFilesBlocks)
{
    // The one free run covers all ten blocks, yet the cases below still expect full sizes:
    // GetRangesSize multiplies run lengths by block size and consults neither the free list nor
    // the file's length.
    Table().Files.push_back(MakeFileRecord(1, 8192, 10, {{0, 10}}));
    Table().Files.push_back(MakeFileRecord(2, 512, 10, {{0, 10}}));
    struct FCase
    {
        const char* Name;
        TArray<FFileBlockRange> Ranges;
        int64 Expected;
    };
    // Ranges are {file id, first block, block count}. MixedBlockSizes gives 24576 + 2048 = 26624
    // bytes. In BeyondInt32 a single run is already 2^31 bytes, one more than int32 can hold.
    const FCase Cases[] = {
        {"Empty", {}, 0},
        {"ThreeAndTwoBlocks", {{1, 0, 3}, {1, 5, 2}}, 5 * 8192},
        {"MixedBlockSizes", {{1, 0, 3}, {2, 0, 4}}, 3 * 8192 + 4 * 512},
        {"AbsentFileCountsNothing", {{1, 0, 3}, {9, 0, 4}}, 3 * 8192},
        {"BeyondInt32", {{1, 0, 262144}, {1, 0, 262144}}, int64(2) * 262144 * 8192},
    };
    for (const FCase& Case : Cases)
    {
        EXPECT_EQ(Table().GetRangesSize(Case.Ranges), Case.Expected) << Case.Name;
    }
    Table().Files.clear();
    EXPECT_EQ(Table().GetRangesSize(TArray<FFileBlockRange>{{1, 0, 3}}), 0);
}

TEST_F(FileTableTest, RecomputedSizesCountEveryBlockThatIsNotFree)
{
    struct FFile
    {
        int32 BlockSize;
        int32 NumBlocks;
        TArray<FBlockRange> Free;
    };
    struct FCase
    {
        const char* Name;
        TArray<FFile> Files;
        int64 Total;
        int64 Used;
    };
    // Free runs are {first block, count}, so {7, 3} leaves 7 of 10 blocks used, and {0, 50} with
    // {60, 40} leaves 10 of 100. An empty free list means a full file.
    const FCase Cases[] = {
        {"TenBlocksSevenUsed", {{8192, 10, {{7, 3}}}}, 10 * 8192, 7 * 8192},
        {"AllFree", {{4096, 8, {{0, 8}}}}, 8 * 4096, 0},
        {"TwoFilesOfDifferentBlockSizes",
         {{8192, 10, {{7, 3}}}, {512, 100, {{0, 50}, {60, 40}}}},
         10 * 8192 + 100 * 512,
         7 * 8192 + 10 * 512},
        {"DefaultStoreBeyondInt32",
         {{8192, 262144, {{100, 262044}}}, {8192, 262144, {}}},
         int64(2) * 262144 * 8192,
         int64(262144 + 100) * 8192},
    };
    for (const FCase& Case : Cases)
    {
        // The table outlives each case and keeps its previous sizes, so RecomputeSizes has to
        // replace the old totals, not add to them.
        Table().Files.clear();
        int32 FileId = 0;
        for (const FFile& File : Case.Files)
        {
            // Used runs are deliberately left out: the count comes from the free lists.
            Table().Files.push_back(
                MakeFileRecord(++FileId, File.BlockSize, File.NumBlocks, File.Free));
        }
        EXPECT_EQ(Table().RecomputeSizes(), Case.Used) << Case.Name;
        EXPECT_EQ(Table().GetUsedSize(), Case.Used) << Case.Name;
        EXPECT_EQ(Table().GetTotalSize(), Case.Total) << Case.Name;
    }
}

TEST_F(FileTableTest, FileForIdFindsTheRecordByNumberNotPosition)
{
    // Ids 5 and 2 sit at positions 0 and 1, so using an id as an index would wrongly find records
    // for 0 and 1.
    Table().Files.push_back(MakeFileRecord(5, 8192, 1, {}));
    Table().Files.push_back(MakeFileRecord(2, 8192, 1, {}));
    EXPECT_EQ(Table().GetFileForId(2), &Table().Files[1]);
    EXPECT_EQ(Table().GetFileForId(5), &Table().Files[0]);
    EXPECT_EQ(Table().GetFileForId(1), nullptr);
    EXPECT_EQ(Table().GetFileForId(0), nullptr);
}
}  // namespace
