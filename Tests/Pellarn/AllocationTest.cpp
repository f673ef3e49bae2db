// Range allocation: best fit with its tie rule, the several-runs fallback,
// the rollback when space runs short, release and coalescing.
#include <gtest/gtest.h>

#include "DiskStore.h"
#include "LogCapture.h"

namespace
{
// Drives the table that hands out runs of blocks in block files, and compares its free and used
// lists with expected ones. A run is written as {first block, number of blocks}, with the file id
// in front when it names a file. Most tests push records straight into the table and need no files
// on disk; the coalescing tests create real ones. Free lists are kept longest run first, and the
// allocator's choices depend on that order, so many checks compare lists in order. UsedSize is a
// separate count: allocating and undoing leave it alone, while FreeRange lowers it.
constexpr int32 BS = 8192;

// One file record of a case. The free runs go into the table as written, so a case must list them
// longest first itself. The compacting flag comes last and has a default, so rows that don't need
// it can leave it out.
struct FFileSetup
{
    int32 FileId;
    int32 BlockSize;
    int32 NumBlocks;
    TArray<FBlockRange> Free;
    bool bCompacting = false;
};

class AllocationTest : public FDiskStoreTest
{
protected:
    // Appends to the table without clearing it, so a loop over cases must clear Files first. The
    // records start with no used runs.
    void AddFiles(const TArray<FFileSetup>& Setups)
    {
        for (const FFileSetup& Setup : Setups)
        {
            Table().Files.push_back(MakeFileRecord(Setup.FileId, Setup.BlockSize, Setup.NumBlocks,
                                                   Setup.Free, {}, Setup.bCompacting));
        }
        Table().UsedSize = 0;
    }
};

TEST(InsertRangeTest, KeepsLargestFirstAndPutsEqualLengthsAfterOlderOnes)
{
    struct FCase
    {
        const char* Name;
        FBlockRange New;
        TArray<FBlockRange> Expected;
    };
    // Two runs of length 8 show the tie rule: a new {90, 8} goes behind {20, 8}, not ahead of {0,
    // 8}. Likewise {90, 1} lands after {60, 1}.
    const TArray<FBlockRange> Start = {{0, 8}, {20, 8}, {40, 5}, {60, 1}};
    const FCase Cases[] = {
        {"LongestGoesFirst", {90, 9}, {{90, 9}, {0, 8}, {20, 8}, {40, 5}, {60, 1}}},
        {"EqualGoesAfterEqual", {90, 8}, {{0, 8}, {20, 8}, {90, 8}, {40, 5}, {60, 1}}},
        {"BetweenLengths", {90, 6}, {{0, 8}, {20, 8}, {90, 6}, {40, 5}, {60, 1}}},
        {"ShortestGoesLast", {90, 1}, {{0, 8}, {20, 8}, {40, 5}, {60, 1}, {90, 1}}},
    };
    for (const FCase& Case : Cases)
    {
        FRunList Ranges = Start;
        InsertRange(Ranges, Case.New);
        EXPECT_EQ(Ranges, Case.Expected) << Case.Name << ": got " << Describe(Ranges);
    }
    FRunList Empty;
    InsertRange(Empty, {3, 2});
    EXPECT_EQ(Empty, (TArray<FBlockRange>{{3, 2}}));
}

TEST(InsertRangeDeathTest, RefusesEmptyAndNegativeRuns)
{
    FRunList Ranges;
    // EXPECT_DEATH runs its statement in a child process, so the list here is untouched and can be
    // used again.
    EXPECT_DEATH(InsertRange(Ranges, {5, 0}), "NewRange.NumBlocks > 0");
    EXPECT_DEATH(InsertRange(Ranges, {5, -1}), "NewRange.NumBlocks > 0");
}

// Requests that can be met: which runs are handed out, and what every free
// and used list looks like afterwards.
TEST_F(AllocationTest, HandsOutRunsAsTheTablePrescribes)
{
    // Size is in bytes and is rounded up to whole blocks of the file that serves it. Files are
    // tried in table order, and the first with a single run long enough wins, even if a later one
    // fits tighter: six blocks come out of file 1's run of 20 although file 2 has a run of exactly
    // six.
    struct FCase
    {
        const char* Name;
        TArray<FFileSetup> Files;
        int64 Size;
        TArray<FFileBlockRange> Expected;
        TArray<TArray<FBlockRange>> FreeAfter;  // per file, in list order
        TArray<TArray<FBlockRange>> UsedAfter;
    };
    // Best fit takes the shortest run that is long enough, and the last of equals. For 4 * 8192 +
    // 1 bytes five blocks are needed; the runs at 200 and 300 both have eight, so 300 is taken.
    // Its remainder {305, 3} goes behind {400, 3}, the older run of that length. An exact fit
    // leaves no remainder.
    const FCase Cases[] = {
        {"OneByteFromNewFile", {{1, BS, 100, {{0, 100}}}}, 1, {{1, 0, 1}}, {{{1, 99}}}, {{{0, 1}}}},
        {"RoundsUpToWholeBlocks",
         {{1, BS, 100, {{0, 100}}}},
         2 * BS + 1,
         {{1, 0, 3}},
         {{{3, 97}}},
         {{{0, 3}}}},
        {"BestFitTakesLastOfEqualSmallestRuns",
         {{1, BS, 500, {{10, 50}, {200, 8}, {300, 8}, {400, 3}}}},
         4 * BS + 1,
         {{1, 300, 5}},
         {{{10, 50}, {200, 8}, {400, 3}, {305, 3}}},
         {{{300, 5}}}},
        {"BestFitPrefersSmallerOverFirst",
         {{1, BS, 500, {{0, 50}, {100, 20}, {200, 6}, {300, 2}}}},
         6 * BS,
         {{1, 200, 6}},
         {{{0, 50}, {100, 20}, {300, 2}}},
         {{{200, 6}}}},
        {"ExactRunLeavesNoRemainder",
         {{1, BS, 20, {{0, 4}, {10, 3}}}},
         3 * BS,
         {{1, 10, 3}},
         {{{0, 4}}},
         {{{10, 3}}}},
        {"SecondFileWhenFirstHasNoFittingRun",
         {{1, BS, 10, {{0, 4}, {6, 2}}}, {2, BS, 10, {{0, 10}}}},
         6 * BS,
         {{2, 0, 6}},
         {{{0, 4}, {6, 2}}, {{6, 4}}},
         {{}, {{0, 6}}}},
        {"FirstFittingFileServesAlthoughLaterFitsTighter",
         {{1, BS, 20, {{0, 20}}}, {2, BS, 6, {{0, 6}}}},
         6 * BS,
         {{1, 0, 6}},
         {{{6, 14}}, {{0, 6}}},
         {{{0, 6}}, {}}},
        {"CompactingFileIsSkipped",
         {{1, BS, 100, {{0, 100}}, true}, {2, BS, 10, {{0, 10}}}},
         6 * BS,
         {{2, 0, 6}},
         {{{0, 100}}, {{6, 4}}},
         {{}, {{0, 6}}}},
        {"SeveralRunsLargestFirstSplittingOnlyTheLast",
         {{1, BS, 20, {{0, 4}, {10, 3}}}},
         6 * BS,
         {{1, 0, 4}, {1, 10, 2}},
         {{{12, 1}}},
         {{{0, 4}, {10, 2}}}},
        {"SeveralRunsAcrossFilesOfDifferentBlockSizes",
         {{1, BS, 2, {{0, 2}}}, {2, BS / 2, 4, {{0, 4}}}},
         3 * BS,
         {{1, 0, 2}, {2, 0, 2}},
         {{}, {{2, 2}}},
         {{{0, 2}}, {{0, 2}}}},
        {"SeveralRunsCountEachPieceInItsOwnBlocks",
         {{1, BS, 1, {{0, 1}}}, {2, BS / 2, 12, {{0, 2}, {10, 2}}}},
         3 * BS,
         {{1, 0, 1}, {2, 0, 2}, {2, 10, 2}},
         {{}, {}},
         {{{0, 1}}, {{0, 2}, {10, 2}}}},
        {"SeveralRunsSkipCompactingFile",
         {{1, BS, 50, {{0, 50}}, true}, {2, BS, 10, {{0, 3}, {5, 3}}}},
         5 * BS,
         {{2, 0, 3}, {2, 5, 2}},
         {{{0, 50}}, {{7, 1}}},
         {{}, {{0, 3}, {5, 2}}}},
    };
    // When no single run fits, runs are gathered longest first and only the last is split: six
    // blocks from {0, 4} and {10, 3} give {0, 4} and {10, 2}, leaving {12, 1}. The amount still
    // needed is carried in bytes, since block sizes differ between files: after one block of 8192,
    // the remaining 16384 bytes take four blocks of 4096.
    for (const FCase& Case : Cases)
    {
        // The table lives through the whole loop, and files left from an earlier case would serve
        // this one.
        Table().Files.clear();
        AddFiles(Case.Files);
        const TArray<FFileBlockRange> Result = Table().AllocateBlocks(Case.Size);
        EXPECT_EQ(Result, Case.Expected) << Case.Name << ": got " << Describe(Result);
        for (size_t Index = 0; Index < Case.Files.size(); ++Index)
        {
            // AddFiles keeps the order of the case, so one index selects the file and its expected
            // lists. Every row therefore needs an entry per file in both lists, even an empty one.
            const FBlockFile& File = Table().Files[Index];
            EXPECT_EQ(File.FreeRanges, Case.FreeAfter[Index])
                << Case.Name << ", file " << File.FileId << " free: " << Describe(File.FreeRanges);
            EXPECT_EQ(File.UsedRanges, Case.UsedAfter[Index])
                << Case.Name << ", file " << File.FileId << " used: " << Describe(File.UsedRanges);
        }
        EXPECT_EQ(Table().UsedSize, 0) << Case.Name << ": allocation must not count the bytes";
    }
}

// Requests that cannot be met leave every list holding the runs it held,
// UsedSize where it was, and say how much was gathered before giving up.
TEST_F(AllocationTest, RequestThatCannotBeMetChangesNothing)
{
    struct FCase
    {
        const char* Name;
        TArray<FFileSetup> Files;
        int64 Size;
        const char* Line;  // empty: no line expected
    };
    // The amount reported is what the usable runs hold together. For RunsTogetherTooSmall that is
    // 4 + 3 + 2 = 9 blocks, or 73728 bytes, against the 81920 asked for. Free space in a
    // compacting file does not count, so that row reports 0. A size of zero or less returns no
    // runs and logs no shortage.
    const FCase Cases[] = {
        {"SizeZero", {{1, BS, 10, {{0, 10}}}}, 0, ""},
        {"SizeNegative", {{1, BS, 10, {{0, 10}}}}, -5, ""},
        {"NoFiles",
         {},
         100,
         "Not enough space to satisfy request. Needed 100 bytes, only had 0 available\n"},
        {"NoFreeRuns",
         {{1, BS, 10, {}}},
         100,
         "Not enough space to satisfy request. Needed 100 bytes, only had 0 available\n"},
        {"OnlyFreeFileIsCompacting",
         {{1, BS, 10, {}}, {2, BS, 10, {{0, 10}}, true}},
         BS,
         "Not enough space to satisfy request. Needed 8192 bytes, only had 0 available\n"},
        {"RunsTogetherTooSmall",
         {{1, BS, 20, {{0, 4}, {10, 3}}}, {2, BS, 5, {{3, 2}}}},
         10 * BS,
         "Not enough space to satisfy request. Needed 81920 bytes, only had 73728 available\n"},
        {"GatheredAcrossEqualLengths",
         {{1, BS, 20, {{0, 3}, {10, 3}, {15, 3}}}},
         10 * BS - 1,
         "Not enough space to satisfy request. Needed 81919 bytes, only had 73728 available\n"},
    };
    for (const FCase& Case : Cases)
    {
        Table().Files.clear();
        AddFiles(Case.Files);
        // Used runs that the undo must leave alone.
        for (FBlockFile& File : Table().Files)
        {
            // Each file gets its last block as a used run. It may overlap a free run, as {9, 1}
            // does {0, 10}, because it only serves as a marker that has to survive.
            File.UsedRanges = {{File.NumBlocks - 1, 1}};
        }
        // A value that matches no run, so that both a reset to zero and an adjustment by some
        // blocks would show.
        Table().UsedSize = 12345;
        FLogCapture Log;

        EXPECT_TRUE(Table().AllocateBlocks(Case.Size).empty()) << Case.Name;

        for (size_t Index = 0; Index < Case.Files.size(); ++Index)
        {
            const FBlockFile& File = Table().Files[Index];
            // Compared by start because runs of equal length may come back in another order, as
            // {0, 3}, {10, 3} and {15, 3} could. The sort check below still demands that lengths
            // never increase along the list.
            EXPECT_EQ(ByStart(File.FreeRanges), ByStart(Case.Files[Index].Free))
                << Case.Name << ", file " << File.FileId << " free: " << Describe(File.FreeRanges);
            EXPECT_EQ(File.UsedRanges, (TArray<FBlockRange>{{File.NumBlocks - 1, 1}})) << Case.Name;
            EXPECT_TRUE(std::is_sorted(File.FreeRanges.begin(), File.FreeRanges.end(),
                                       [](const FBlockRange& A, const FBlockRange& B)
                                       { return A.NumBlocks > B.NumBlocks; }))
                << Case.Name
                << ": free list left out of length order: " << Describe(File.FreeRanges);
        }
        EXPECT_EQ(Table().UsedSize, 12345) << Case.Name;
        if (*Case.Line)
        {
            EXPECT_EQ(Log.Count(Case.Line), 1) << Case.Name;
            EXPECT_TRUE(Log.Has(ELogVerbosity::Verbose, Case.Line)) << Case.Name;
        }
        else
        {
            // The search is for part of the line, so a shortage message with any figures in it
            // would fail the case.
            EXPECT_EQ(Log.CountContaining(ELogVerbosity::Verbose, "Not enough space"), 0)
                << Case.Name;
        }
    }
}

// This call yields one run from one given file. It takes the longest run rather than the best fit,
// and MaximumSize is an upper limit in bytes: the caller may get less and has to look at the
// length returned.
TEST_F(AllocationTest, AllocateFromFileTakesTheLargestRunAndSplitsIt)
{
    struct FCase
    {
        const char* Name;
        TArray<FBlockRange> Free;
        bool bCompacting;
        int64 MaximumSize;
        bool bOk;
        // Compared only when bOk is set; failing rows leave it empty.
        FFileBlockRange Expected;
        TArray<FBlockRange> FreeAfter;
        TArray<FBlockRange> UsedAfter;
    };
    // Taking eight blocks of {0, 10} leaves {8, 2}, which moves behind {20, 4} to keep the list
    // longest first. Asking for 50 blocks gives just the ten of the longest run and does not go on
    // to {20, 4}. A compacting file is refused even though it has free runs.
    const FCase Cases[] = {
        {"SplitsLargest",
         {{0, 10}, {20, 4}},
         false,
         3 * BS,
         true,
         {7, 0, 3},
         {{3, 7}, {20, 4}},
         {{0, 3}}},
        {"RemainderOrderedByLength",
         {{0, 10}, {20, 4}},
         false,
         8 * BS,
         true,
         {7, 0, 8},
         {{20, 4}, {8, 2}},
         {{0, 8}}},
        {"TakesWholeRunWhenAskedForMore",
         {{0, 10}, {20, 4}},
         false,
         50 * BS,
         true,
         {7, 0, 10},
         {{20, 4}},
         {{0, 10}}},
        {"ExactLengthTakesWholeRun", {{0, 10}}, false, 10 * BS, true, {7, 0, 10}, {}, {{0, 10}}},
        {"NoFreeRuns", {}, false, BS, false, {}, {}, {}},
        {"Compacting", {{0, 10}}, true, BS, false, {}, {{0, 10}}, {}},
    };
    for (const FCase& Case : Cases)
    {
        Table().Files.clear();
        Table().Files.push_back(MakeFileRecord(7, BS, 30, Case.Free, {}, Case.bCompacting));
        FBlockFile& File = Table().Files[0];
        TIoStatusOr<FFileBlockRange> Result = Table().AllocateFromFile(File, Case.MaximumSize);
        // This must stop the test on a mismatch, since the value is read next and a failed result
        // has none.
        ASSERT_EQ(Result.IsOk(), Case.bOk) << Case.Name;
        if (Case.bOk)
        {
            EXPECT_EQ(Result.ValueOrDie(), Case.Expected) << Case.Name;
        }
        else
        {
            // A file without free runs and a file being compacted report the same code, so a
            // caller cannot tell them apart by it.
            EXPECT_EQ(Result.GetStatus().GetErrorCode(), EIoErrorCode::NotFound) << Case.Name;
        }
        EXPECT_EQ(File.FreeRanges, Case.FreeAfter)
            << Case.Name << ": " << Describe(File.FreeRanges);
        EXPECT_EQ(File.UsedRanges, Case.UsedAfter)
            << Case.Name << ": " << Describe(File.UsedRanges);
    }
}

TEST_F(AllocationTest, AllocateFromFileRefusesAnEmptyRequest)
{
    // In this style the child process runs the test again from its start rather than going on from
    // a bare fork, which keeps it reliable if other threads are running.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    Table().Files.push_back(MakeFileRecord(1, BS, 10, {{0, 10}}));
    EXPECT_DEATH((void)Table().AllocateFromFile(Table().Files[0], 0), "MaximumSize > 0");
}

TEST_F(AllocationTest, FreeRangeReturnsTheRunUnmergedAndUncountsIt)
{
    // The used run {7, 3} fills the gap between {0, 7} and {10, 5}. Freeing it makes blocks 0 to
    // 14 one free stretch, yet three runs must remain, because joining them is left to
    // CoalesceRanges. The freed run goes last, being the shortest.
    Table().Files.push_back(MakeFileRecord(3, BS, 20, {{0, 7}, {10, 5}}, {{15, 5}, {7, 3}}));
    // The used runs are 5 + 3 = 8 blocks, so freeing three leaves five counted.
    Table().UsedSize = 8 * BS;

    Table().FreeRange({3, 7, 3});

    const FBlockFile& File = Table().Files[0];
    EXPECT_EQ(File.UsedRanges, (TArray<FBlockRange>{{15, 5}}));
    EXPECT_EQ(File.FreeRanges, (TArray<FBlockRange>{{0, 7}, {10, 5}, {7, 3}}))
        << Describe(File.FreeRanges);
    EXPECT_EQ(Table().UsedSize, 5 * BS);
}

TEST_F(AllocationTest, FreeRangeOfAnUnrecordedRunChangesNothing)
{
    struct FCase
    {
        const char* Name;
        FFileBlockRange Range;
    };
    // A used run is looked up by its first block: {8, 2} lies inside the used {7, 3} but starts
    // nowhere a run does. The last row is a run that is already free; accepting it would list the
    // same blocks twice and lower UsedSize for nothing.
    const FCase Cases[] = {
        {"UnknownFile", {9, 7, 3}},
        {"NoUsedRunStartsThere", {3, 8, 2}},
        {"FreeRunIsNotUsed", {3, 0, 7}},
    };
    for (const FCase& Case : Cases)
    {
        Table().Files.clear();
        Table().Files.push_back(MakeFileRecord(3, BS, 10, {{0, 7}}, {{7, 3}}));
        Table().UsedSize = 3 * BS;
        Table().FreeRange(Case.Range);
        EXPECT_EQ(Table().Files[0].FreeRanges, (TArray<FBlockRange>{{0, 7}})) << Case.Name;
        EXPECT_EQ(Table().Files[0].UsedRanges, (TArray<FBlockRange>{{7, 3}})) << Case.Name;
        EXPECT_EQ(Table().UsedSize, 3 * BS) << Case.Name;
    }
}

// A failed write gives its runs back this way: each piece returns as it was
// handed out (a split-off remainder stays a run of its own), and UsedSize,
// which never counted them, does not move.
TEST_F(AllocationTest, UndoingAnAllocationReturnsThePiecesWithoutUncountingThem)
{
    // The used runs hold 6 + 7 = 13 blocks. No free run has six, so the request takes {0, 4} and
    // splits {10, 3} into {10, 2} and a free {12, 1}. After the undo {10, 2} and {12, 1} touch but
    // stay apart.
    Table().Files.push_back(MakeFileRecord(1, BS, 20, {{0, 4}, {10, 3}}, {{4, 6}, {13, 7}}));
    Table().UsedSize = 13 * BS;
    const TArray<FFileBlockRange> Ranges = Table().AllocateBlocks(6 * BS);
    ASSERT_EQ(Ranges, (TArray<FFileBlockRange>{{1, 0, 4}, {1, 10, 2}}));

    Table().UndoAllocation(Ranges);

    EXPECT_EQ(ByStart(Table().Files[0].FreeRanges),
              (TArray<FBlockRange>{{0, 4}, {10, 2}, {12, 1}}));
    EXPECT_EQ(ByStart(Table().Files[0].UsedRanges), (TArray<FBlockRange>{{4, 6}, {13, 7}}));
    EXPECT_EQ(Table().UsedSize, 13 * BS);
}

// Coalescing asserts validation afterwards, so these files exist on disk and
// their runs tile them.
TEST_F(AllocationTest, CoalesceMergesChainsOfTouchingFreeRuns)
{
    // Free and Used together must cover blocks 0 to 20 exactly once. Reduced is the number of free
    // runs that merging removes, which is the length of Free minus that of FreeAfter.
    struct FCase
    {
        const char* Name;
        TArray<FBlockRange> Free;
        TArray<FBlockRange> Used;
        TArray<FBlockRange> FreeAfter;  // in list order
        int32 Reduced;
    };
    // Touching runs are found wherever they stand in the list: {6, 2}, {0, 2}, {4, 2}, {2, 2} fold
    // into {0, 8}, four runs into one. With two chains, five runs become two and the longer result
    // {10, 6} comes first. If nothing touches, even equal lengths keep their order, so {18, 3}
    // stays ahead of {10, 3}.
    const FCase Cases[] = {
        {"Pair", {{5, 5}, {0, 5}, {20, 1}}, {{10, 10}}, {{0, 10}, {20, 1}}, 1},
        {"ChainFoldsIntoOne", {{6, 2}, {0, 2}, {4, 2}, {2, 2}}, {{8, 13}}, {{0, 8}}, 3},
        {"TwoChainsLargestFirst",
         {{0, 1}, {1, 1}, {10, 2}, {12, 2}, {14, 2}},
         {{2, 8}, {16, 5}},
         {{10, 6}, {0, 2}},
         3},
        {"UsedRunsSeparateFreeOnes", {{0, 2}, {3, 2}}, {{2, 1}, {5, 16}}, {{0, 2}, {3, 2}}, 0},
        {"NothingTouchesKeepsOrder",
         {{18, 3}, {10, 3}, {0, 1}},
         {{1, 9}, {13, 5}},
         {{18, 3}, {10, 3}, {0, 1}},
         0},
    };
    for (const FCase& Case : Cases)
    {
        Table().Files.clear();
        // Makes a file of 21 blocks of 4096 bytes; an id of 0 means it could not be created.
        const int32 FileId = Table().CreateBlockFile(21 * 4096, 4096);
        ASSERT_NE(FileId, 0) << Case.Name;
        FBlockFile& File = *Table().GetFileForId(FileId);
        File.FreeRanges = Case.Free;
        File.UsedRanges = Case.Used;
        // Catches a mistake in the row here, by name. Otherwise the check inside CoalesceRanges
        // would end the whole test process.
        ASSERT_TRUE(Table().ValidateRanges()) << Case.Name << ": fixture does not tile the file";
        FLogCapture Log;

        // The return value says whether anything was merged, while the log line checked below
        // appears once even when the count is 0.
        EXPECT_EQ(Table().CoalesceRanges(), Case.Reduced > 0) << Case.Name;

        EXPECT_EQ(Table().GetFileForId(FileId)->FreeRanges, Case.FreeAfter)
            << Case.Name << ": " << Describe(Table().GetFileForId(FileId)->FreeRanges);
        EXPECT_EQ(Table().GetFileForId(FileId)->UsedRanges, Case.Used) << Case.Name;
        EXPECT_EQ(Log.Count("Coalesce ranges reduced free range count by " +
                            std::to_string(Case.Reduced)),
                  1)
            << Case.Name;
    }
}

TEST_F(AllocationTest, CoalesceAddsUpWhatEveryFileMerged)
{
    for (int Index = 0; Index < 2; ++Index)
    {
        const int32 FileId = Table().CreateBlockFile(10 * 4096, 4096);
        ASSERT_NE(FileId, 0);
        // Each file goes from three runs to one, which removes two, so the total for both files is
        // 4. A count kept per file would log 2.
        Table().GetFileForId(FileId)->FreeRanges = {{0, 4}, {4, 3}, {7, 3}};
    }
    FLogCapture Log;
    EXPECT_TRUE(Table().CoalesceRanges());
    EXPECT_EQ(Log.Count("Coalesce ranges reduced free range count by 4"), 1);
    for (const FBlockFile& File : Table().Files)
    {
        EXPECT_EQ(File.FreeRanges, (TArray<FBlockRange>{{0, 10}}));
    }
}

TEST_F(AllocationTest, CoalesceStopsOnAnInvalidTable)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const int32 FileId = Table().CreateBlockFile(10 * 4096, 4096);
    ASSERT_NE(FileId, 0);
    Table().GetFileForId(FileId)->FreeRanges = {{0, 4}, {4, 3}};  // blocks 7..9 belong to no run
    // The expected text is a regular expression, so the parentheses of the check's name are
    // escaped.
    EXPECT_DEATH(Table().CoalesceRanges(), "AreListsConsistent\\(\\)");
}
}  // namespace
