// The read path: byte ranges across an item's runs, the request rule, the
// stamping of LastAccessTime, the plain-read fallback, and the consistency
// check of the whole table.
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <functional>
#include <limits>

#include "Core/DateTime.h"
#include "DiskStore.h"
#include "LogCapture.h"

namespace
{
// Offsets and sizes at the two ends of the type catch range checks that add before they compare:
// 50 + Int64Max does not fit in an int64.
constexpr int64 Int64Max = std::numeric_limits<int64>::max();
constexpr int64 Int64Min = std::numeric_limits<int64>::min();

// A request is valid when 0 <= Offset <= ItemSize and Size fits in what is left after Offset. A
// Size of zero or less asks for the rest. With 100 bytes, offset 90 takes size 10 but not 11, and
// offset 100 is still valid with an empty result, while 101 is not.
TEST(ResolveReadRangeTest, AcceptsExactlyTheRequestsInsideTheItem)
{
    struct FCase
    {
        const char* Name;
        int64 ItemSize, Offset, Size;
        bool bValid;
        // Compared only when bValid is set; the zeros in the refused rows are fillers.
        int64 ExpectedOffset, ExpectedCount;
    };
    constexpr FCase Cases[] = {
        {"Whole", 100, 0, 0, true, 0, 100},
        {"Middle", 100, 10, 20, true, 10, 20},
        {"RestFromOffset", 100, 30, 0, true, 30, 70},
        {"NegativeSizeMeansRest", 100, 30, -5, true, 30, 70},
        {"EndsAtEnd", 100, 90, 10, true, 90, 10},
        {"EmptyAtEnd", 100, 100, 0, true, 100, 0},
        {"EmptyItem", 0, 0, 0, true, 0, 0},
        {"LargestItem", 0xFFFFFFFF, 1, 0, true, 1, 0xFFFFFFFE},
        {"NegativeOffset", 100, -1, 0, false, 0, 0},
        {"MostNegativeOffset", 100, Int64Min, 10, false, 0, 0},
        {"OffsetPastEnd", 100, 101, 0, false, 0, 0},
        {"HugeOffset", 100, Int64Max, 0, false, 0, 0},
        {"RunsOnePastEnd", 100, 90, 11, false, 0, 0},
        {"SizeLargerThanItem", 100, 0, 101, false, 0, 0},
        {"SizeThatWouldWrap", 100, 50, Int64Max, false, 0, 0},
        {"AnyByteOfEmptyItem", 0, 0, 1, false, 0, 0},
    };
    for (const FCase& Case : Cases)
    {
        const TOptional<FReadRange> Range = ResolveReadRange(Case.ItemSize, Case.Offset, Case.Size);
        // Has to be an ASSERT: the lines below dereference Range, which is unset for a refused
        // request.
        ASSERT_EQ(Range.IsSet(), Case.bValid) << Case.Name;
        if (Case.bValid)
        {
            EXPECT_EQ(Range->Offset, Case.ExpectedOffset) << Case.Name;
            EXPECT_EQ(Range->Count, Case.ExpectedCount) << Case.Name;
        }
    }
}

// Fixture with two files of sixteen blocks. Their block sizes differ, so the byte length of a run
// depends on its file: two blocks are 16384 bytes in file 1 and 8192 in file 2. The tests reach
// file 1 as Files[0] and file 2 as Files[1].
class ReadPathTest : public FDiskStoreTest
{
protected:
    // File 1 has blocks of 8192 bytes, file 2 of 4096.
    void SetUp() override
    {
        // The ids are asserted because the tests write them as literals in their ranges.
        ASSERT_EQ(Table().CreateBlockFile(16 * 8192, 8192), 1);
        ASSERT_EQ(Table().CreateBlockFile(16 * 4096, 4096), 2);
        Table().RecomputeSizes();
    }

    // The expected bytes of a read. Nothing is checked here, so Offset + Count must stay within
    // Bytes; a Count of zero gives an empty array.
    TArray<uint8> Slice(const TArray<uint8>& Bytes, int64 Offset, int64 Count)
    {
        return TArray<uint8>(Bytes.begin() + Offset, Bytes.begin() + Offset + Count);
    }

    // Reads a range that is expected to succeed. A failure is recorded under Name and an empty
    // array is returned, so the caller's loop goes on to its other rows. The status check matters
    // for empty requests, where a failed read would otherwise compare equal to the expected empty
    // slice.
    TArray<uint8> ReadOk(const FSHAHash& Key, int64 Offset, int64 Size, const char* Name)
    {
        TIoStatusOr<TArray<uint8>> Result = Table().ReadData(Key, Offset, Size);
        EXPECT_TRUE(Result.IsOk()) << Name << ": status " << int(Result.GetStatus().GetErrorCode());
        return Result.IsOk() ? Result.ConsumeValueOrDie() : TArray<uint8>();
    }

    // For reads that are expected to fail: keeps the code and drops any bytes.
    EIoErrorCode ReadStatus(const FSHAHash& Key, int64 Offset, int64 Size)
    {
        return Table().ReadData(Key, Offset, Size).GetStatus().GetErrorCode();
    }
};

// An item laid over three runs in two files of different block sizes, out of
// block order: 8192 + 8192 + 16384 bytes of runs holding 26384 bytes.
TEST_F(ReadPathTest, ReturnsTheRequestedBytesAcrossRunBoundaries)
{
    // A range is file id, first block, number of blocks. The runs hold item bytes 0 to 8191, 8192
    // to 16383 and 16384 onwards; the last has room for 16384 bytes but carries only 10000.
    const TArray<FFileBlockRange> Ranges = {{1, 3, 1}, {2, 5, 2}, {1, 0, 2}};
    const TArray<uint8> Bytes = MakeBytes(26384);
    ASSERT_TRUE(PlaceItem(Table(), MakeKey(1), Bytes, Ranges));

    struct FCase
    {
        const char* Name;
        int64 Offset, Size;
        int64 ExpectedOffset, ExpectedCount;
    };
    // The offsets sit on and around the run boundaries at 8192 and 16384. Offset 8190 with size 4
    // takes two bytes from each side of the first one; offset 8192 with size 0 leaves 26384 - 8192
    // = 18192 bytes.
    constexpr FCase Cases[] = {
        {"Whole", 0, 0, 0, 26384},
        {"WholeBySize", 0, 26384, 0, 26384},
        {"InsideFirstRun", 10, 20, 10, 20},
        {"CrossesFirstBoundary", 8190, 4, 8190, 4},
        {"SkipsFirstRunToTheEnd", 8192, 0, 8192, 18192},
        {"CrossesIntoLastRun", 16383, 2, 16383, 2},
        {"SkipsTwoRuns", 16384, 0, 16384, 10000},
        {"SpansAllThree", 100, 26000, 100, 26000},
        {"LastByte", 26383, 1, 26383, 1},
        {"EmptyAtEnd", 26384, 0, 26384, 0},
    };
    for (const FCase& Case : Cases)
    {
        EXPECT_EQ(ReadOk(MakeKey(1), Case.Offset, Case.Size, Case.Name),
                  Slice(Bytes, Case.ExpectedOffset, Case.ExpectedCount))
            << Case.Name;
    }
}

TEST_F(ReadPathTest, SkipsARunThatLiesWhollyBeforeTheOffsetWithoutMappingIt)
{
    const TArray<uint8> Bytes = MakeBytes(8192 + 100);
    ASSERT_TRUE(PlaceItem(Table(), MakeKey(1), Bytes, {{1, 4, 1}, {1, 9, 1}}));
    // Opens the mapping of file 1 up front; the Reset after it starts the call counts over, so
    // they cover the read alone.
    ASSERT_NE(Table().GetMappedHandle(Table().Files[0]), nullptr);
    Faults->Reset();

    EXPECT_EQ(ReadOk(MakeKey(1), 8192, 0, "Skip"), Slice(Bytes, 8192, 100));
    // One region means only the second run was mapped; a count of two would mean the skipped run
    // was mapped as well.
    EXPECT_EQ(Faults->GetCalls(EFileOp::MapRegion), 1);
}

TEST_F(ReadPathTest, StopsAtTheRunWhereTheRequestEnds)
{
    const TArray<uint8> Bytes = MakeBytes(8192 + 100);
    ASSERT_TRUE(PlaceItem(Table(), MakeKey(1), Bytes, {{1, 4, 1}, {2, 9, 1}}));
    // Only file 1 is opened ahead of the read. File 2 has no mapping yet, so touching the second
    // run would show up as an OpenMapped call.
    ASSERT_NE(Table().GetMappedHandle(Table().Files[0]), nullptr);
    Faults->Reset();

    // The request ends exactly on the run boundary, the case where a loop that tests its remaining
    // count too late would go on to the second run with nothing left to copy.
    EXPECT_EQ(ReadOk(MakeKey(1), 0, 8192, "FirstRunOnly"), Slice(Bytes, 0, 8192));
    EXPECT_EQ(Faults->GetCalls(EFileOp::MapRegion), 1);
    EXPECT_EQ(Faults->GetCalls(EFileOp::OpenMapped), 0) << "the second run's file was opened";
}

TEST_F(ReadPathTest, RequestOutsideTheItemIsRefusedBeforeAnythingIsTouched)
{
    const TArray<uint8> Bytes = MakeBytes(100);
    ASSERT_TRUE(PlaceItem(Table(), MakeKey(1), Bytes, {{1, 0, 1}}, 12345));
    // With no write handle and no mapping left on file 1, a read that got as far as the file would
    // have to open it, and the two counts at the end would show that.
    Table().Files[0].WriteHandle.Reset();
    Faults->Reset();

    struct FCase
    {
        const char* Name;
        int64 Offset, Size;
    };
    constexpr FCase Cases[] = {
        {"NegativeOffset", -1, 0},
        {"NegativeOffsetWithSize", -1, 10},
        {"MostNegativeOffset", Int64Min, 0},
        {"OffsetPastEnd", 101, 0},
        {"HugeOffset", Int64Max, 1},
        {"ByteAfterEnd", 100, 1},
        {"RunsPastEnd", 90, 11},
        {"LargerThanItem", 0, 101},
        {"SizeThatWouldWrap", 50, Int64Max},
    };
    for (const FCase& Case : Cases)
    {
        // A bad range gives the same code as an absent key, so a caller cannot tell the two apart
        // by status.
        EXPECT_EQ(ReadStatus(MakeKey(1), Case.Offset, Case.Size), EIoErrorCode::NotFound)
            << Case.Name;
        // The stamp given to PlaceItem must survive, which holds only if the range is checked
        // before the access time is written.
        EXPECT_EQ(Table().Find(MakeKey(1))->LoadAccessTime(), 12345) << Case.Name;
    }
    EXPECT_EQ(Faults->GetCalls(EFileOp::OpenMapped), 0);
    EXPECT_EQ(Faults->GetCalls(EFileOp::OpenRead), 0);
}

TEST_F(ReadPathTest, ReadOfAPresentKeyStampsItsAccessTimeEvenWhenItFails)
{
    const FDateTime Now(2030, 6, 1, 12, 0, 30);
    FScopedClock Clock([Now] { return Now; });
    // Access times are kept as whole seconds since 1970, so the expected value is the pinned
    // clock's distance from that date in ticks, divided down.
    const int64 NowSeconds = (Now - FDateTime(1970, 1, 1)).GetTicks() / FTimespan::TicksPerSecond;

    // Three present items, all stamped 5 so that a new stamp is visible: a sound one, one with an
    // empty run after its data, and one whose range is swapped for a bad one only after its bytes
    // were placed in a real file.
    ASSERT_TRUE(PlaceItem(Table(), MakeKey(1), MakeBytes(100), {{1, 0, 1}}, 5));
    ASSERT_TRUE(PlaceItem(Table(), MakeKey(2), MakeBytes(100), {{1, 1, 1}, {1, 2, 0}}, 5));
    ASSERT_TRUE(PlaceItem(Table(), MakeKey(3), MakeBytes(100), {{1, 3, 1}}, 5));
    Table().Entries.Find(MakeKey(3))->Ranges = {{9, 0, 1}};  // names no block file

    EXPECT_EQ(ReadStatus(MakeKey(4), 0, 0), EIoErrorCode::NotFound);
    for (uint32 Seed : {1u, 2u, 3u})
    {
        EXPECT_EQ(Table().Find(MakeKey(Seed))->LoadAccessTime(), 5)
            << "absent key touched entry " << Seed;
    }

    // Part of an item is enough to count as an access: this reads 20 of its 100 bytes.
    EXPECT_TRUE(Table().ReadData(MakeKey(1), 10, 20).IsOk());
    EXPECT_EQ(Table().Find(MakeKey(1))->LoadAccessTime(), NowSeconds);

    // Every byte is copied from the first run before the empty one is met;
    // the read fails all the same.
    FLogCapture Log;
    EXPECT_EQ(ReadStatus(MakeKey(2), 0, 0), EIoErrorCode::NotFound);
    EXPECT_EQ(Log.Count("Invalid block ID (run length of zero)"), 1);
    EXPECT_TRUE(Log.Has(ELogVerbosity::Warning, "Invalid block ID (run length of zero)"));
    EXPECT_EQ(Table().Find(MakeKey(2))->LoadAccessTime(), NowSeconds);

    // Drops the warning of the previous read; the next failure has to be silent, and leftover
    // lines would hide that.
    Log.Clear();
    EXPECT_EQ(ReadStatus(MakeKey(3), 0, 0), EIoErrorCode::NotFound);
    EXPECT_TRUE(Log.Lines().empty());
    EXPECT_EQ(Table().Find(MakeKey(3))->LoadAccessTime(), NowSeconds);
}

TEST_F(ReadPathTest, FallsBackToThePlainReadWhenMappingFails)
{
    const TArray<FFileBlockRange> Ranges = {{1, 3, 1}, {2, 5, 2}, {1, 0, 2}};
    const TArray<uint8> Bytes = MakeBytes(26384);
    ASSERT_TRUE(PlaceItem(Table(), MakeKey(1), Bytes, Ranges));

    // A fault to inject. Nth counts calls of Op from the last Faults->Reset(), and with bAndLater
    // false only that single call fails. A read maps one region per run it touches, so {MapRegion,
    // 2, false} hits the middle run of a read that starts in the first.
    struct FFault
    {
        EFileOp Op;
        int32 Nth = 1;  // the first failing call
        bool bAndLater = true;
    };
    struct FCase
    {
        const char* Name;
        TArray<FFault> Faults;
        int64 Offset, Size;
        EIoErrorCode Expected;
    };
    // A read fails only where the plain read fails too. Offset 8200 starts 8 bytes into the second
    // run, so the fallback must seek inside a run, not just to its start. Offset 8000 with size
    // 9000 takes 192 bytes from the first run without a mapping, then 8192 and 616 from the other
    // two. In LastRunUnreadable two runs are already copied when the third fails, and the result
    // is still an error, not a short read.
    const FCase Cases[] = {
        {"NoMapping", {{EFileOp::OpenMapped}}, 0, 0, EIoErrorCode::Ok},
        {"NoRegion", {{EFileOp::MapRegion}}, 0, 0, EIoErrorCode::Ok},
        {"NoMappingSkipInsideRun", {{EFileOp::OpenMapped}}, 8200, 5000, EIoErrorCode::Ok},
        {"NoRegionSkipInsideRun", {{EFileOp::MapRegion}}, 16390, 0, EIoErrorCode::Ok},
        {"OnlyMiddleRunUnmapped", {{EFileOp::MapRegion, 2, false}}, 100, 0, EIoErrorCode::Ok},
        {"OnlyFirstRunUnmapped", {{EFileOp::MapRegion, 1, false}}, 8000, 9000, EIoErrorCode::Ok},
        {"NoMappingNoOpen",
         {{EFileOp::OpenMapped}, {EFileOp::OpenRead}},
         0,
         0,
         EIoErrorCode::ReadError},
        {"NoRegionNoRead",
         {{EFileOp::MapRegion}, {EFileOp::Read}},
         10,
         20,
         EIoErrorCode::ReadError},
        {"NoRegionNoSeek", {{EFileOp::MapRegion}, {EFileOp::Seek}}, 0, 0, EIoErrorCode::ReadError},
        {"LastRunUnreadable",
         {{EFileOp::MapRegion, 3, false}, {EFileOp::Read}},
         0,
         0,
         EIoErrorCode::ReadError},
    };
    for (const FCase& Case : Cases)
    {
        Faults->Reset();
        // A mapping kept from the previous row would be reused, and the OpenMapped faults would
        // then never be met.
        Table().Files[0].MappedHandle.Reset();
        Table().Files[1].MappedHandle.Reset();
        for (const FFault& Fault : Case.Faults)
        {
            Faults->FailNth(Fault.Op, Fault.Nth, Fault.bAndLater);
        }
        TIoStatusOr<TArray<uint8>> Result = Table().ReadData(MakeKey(1), Case.Offset, Case.Size);
        ASSERT_EQ(Result.GetStatus().GetErrorCode(), Case.Expected) << Case.Name;
        if (Result.IsOk())
        {
            // Size 0 means the rest of the item: from offset 16390 that is 26384 - 16390 = 9994
            // bytes.
            const int64 Count = Case.Size > 0 ? Case.Size : int64(Bytes.size()) - Case.Offset;
            EXPECT_EQ(Result.ValueOrDie(), Slice(Bytes, Case.Offset, Count)) << Case.Name;
        }
    }
}

TEST_F(ReadPathTest, FirstReadAfterAWriteClosesTheWriteHandle)
{
    const TArray<uint8> Bytes = MakeBytes(100);
    ASSERT_TRUE(PlaceItem(Table(), MakeKey(1), Bytes, {{1, 0, 1}}));
    // PlaceItem leaves the write handle open, which is the state this test starts from. The
    // handover is checked from both sides: a read trades the write handle for a mapping, and a
    // write drops the mapping.
    ASSERT_TRUE(Table().Files[0].WriteHandle.IsValid());

    EXPECT_EQ(ReadOk(MakeKey(1), 0, 0, "AfterWrite"), Bytes);
    EXPECT_FALSE(Table().Files[0].WriteHandle.IsValid());
    EXPECT_TRUE(Table().Files[0].MappedHandle.IsValid());

    // A mapping reflects the file as it was when opened, so a write must drop
    // it for the next read to see the new bytes.
    const TArray<uint8> Newer = MakeBytes(100, 2);
    // Same key and same block but another byte pattern, so bytes served from the old mapping would
    // not match.
    ASSERT_TRUE(PlaceItem(Table(), MakeKey(1), Newer, {{1, 0, 1}}));
    EXPECT_FALSE(Table().Files[0].MappedHandle.IsValid());
    EXPECT_EQ(ReadOk(MakeKey(1), 0, 0, "AfterSecondWrite"), Newer);
}

TEST_F(ReadPathTest, SizeOfAnItemIsItsTotalSizeAndDoesNotCountAsAnAccess)
{
    // The item fills two blocks, 16384 bytes, yet its size must come back as the 12345 bytes
    // stored, and the stamp of 77 must stay.
    ASSERT_TRUE(PlaceItem(Table(), MakeKey(1), MakeBytes(12345), {{1, 0, 2}}, 77));
    const TIoStatusOr<uint64> Size = Table().GetSize(MakeKey(1));
    ASSERT_TRUE(Size.IsOk());
    EXPECT_EQ(Size.ValueOrDie(), 12345u);
    EXPECT_EQ(Table().Find(MakeKey(1))->LoadAccessTime(), 77);
    EXPECT_EQ(Table().GetSize(MakeKey(2)).GetStatus().GetErrorCode(), EIoErrorCode::NotFound);
}

TEST_F(ReadPathTest, FragmentationIsTheAverageNumberOfRunsPerItem)
{
    // Without items there is nothing to average and the result is NaN, which compares unequal even
    // to itself; callers have to test for it with isnan.
    EXPECT_TRUE(std::isnan(Table().GetFragmentation()));
    ASSERT_TRUE(PlaceItem(Table(), MakeKey(1), MakeBytes(10), {{1, 0, 1}}));
    ASSERT_TRUE(PlaceItem(Table(), MakeKey(2), MakeBytes(10), {{1, 1, 1}}));
    EXPECT_DOUBLE_EQ(Table().GetFragmentation(), 1.0);

    Table().Entries.Empty();
    // The two runs are neighbours in file 1 and still count as two: (2 + 3) / 2 = 2.5.
    ASSERT_TRUE(PlaceItem(Table(), MakeKey(1), MakeBytes(10), {{1, 0, 1}, {1, 1, 1}}));
    ASSERT_TRUE(PlaceItem(Table(), MakeKey(2), MakeBytes(10), {{1, 2, 1}, {1, 3, 1}, {2, 0, 1}}));
    EXPECT_DOUBLE_EQ(Table().GetFragmentation(), 2.5);
}

// Each row damages an otherwise valid store in one way; validation must
// notice, say so once at Error, and stop.
TEST_F(ReadPathTest, ValidationCatchesEveryKindOfDamage)
{
    using FDamage = std::function<void(FFileTable&)>;
    struct FCase
    {
        const char* Name;
        FDamage Damage;
        bool bValid;
    };
    // Looks a file up by id, not by its index in Files, and returns the live record so that a row
    // can damage it in place. The id must exist, since the pointer is dereferenced unchecked; the
    // same goes for the key in Entry below.
    auto File = [](FFileTable& Table, int32 FileId) -> FBlockFile&
    { return *Table.GetFileForId(FileId); };
    auto Entry = [](FFileTable& Table, uint32 Seed) -> FDataReference&
    { return *Table.Entries.Find(MakeKey(Seed)); };
    // The rows rely on the layout stored in the loop below. File 1 is full; file 2 has blocks 0
    // and 1 used and block 2 free, so dropping its free run leaves block 2 covered by nothing.
    // Adding 8192 to item 2's 12388 bytes asks for 20580 where its runs hold 16384. Cutting file 1
    // to three blocks keeps item 1 whole but leaves item 2's block 3 past the end.
    const FCase Cases[] = {
        {"Untouched", [](FFileTable&) {}, true},
        {"UntouchedWithoutMapping", [](FFileTable&) {}, true},
        {"GapBetweenRuns", [&](FFileTable& T) { File(T, 2).FreeRanges.pop_back(); }, false},
        {"OverlappingRuns",
         [&](FFileTable& T)
         {
             // Item 1's run {0, 3} becomes {0, 4} and so claims block 3, which belongs to item 2.
             FRunList& Used = File(T, 1).UsedRanges;
             FBlockRange Grown = Used.RemoveAt(0);
             Grown.NumBlocks += 1;
             Used.Insert(0, Grown);
         },
         false},
        {"RunsEndBeforeFileDoes", [&](FFileTable& T) { File(T, 2).NumBlocks += 1; }, false},
        {"RunsEndAfterFileDoes", [&](FFileTable& T) { File(T, 2).NumBlocks -= 1; }, false},
        {"EmptyRunInList",
         [&](FFileTable& T) {
             File(T, 2).FreeRanges.push_back({0, 0});
         },
         false},
        {"FileMissingOnDisk",
         [&](FFileTable& T) { std::filesystem::remove(T.GetFilePath(File(T, 2)).ToStd()); }, false},
        {"EntryNamesAbsentFile", [&](FFileTable& T) { Entry(T, 1).Ranges[0].FileId = 9; }, false},
        {"EntryRangesShortOfItsSize", [&](FFileTable& T) { Entry(T, 2).TotalSize += 8192; }, false},
        // Tolerated: a read of the item fails on it instead (see above).
        {"EntryHasEmptyRange",
         [&](FFileTable& T) {
             Entry(T, 2).Ranges.push_back({1, 1, 0});
         },
         true},
        {"EntryHasNegativeRange",
         [&](FFileTable& T) {
             Entry(T, 2).Ranges.push_back({1, 1, -1});
         },
         false},
        {"EntryRangePastFileOnDisk",
         [&](FFileTable& T)
         { std::filesystem::resize_file(T.GetFilePath(File(T, 1)).ToStd(), 3 * 8192); },
         false},
    };
    for (const FCase& Case : Cases)
    {
        // A fresh store: item 1 in one run of file 1; item 2 in the last
        // block of file 1 and the first two of file 2.
        Table().Entries.Empty();
        Table().Files.clear();
        // File ids are handed out from this counter; without setting it back the new files would
        // not be 1 and 2 and the asserts below would fail.
        Table().LastFileId = 0;
        // Also lifts the MapRegion fault of the UntouchedWithoutMapping row, which would otherwise
        // stay on for the rows after it.
        Faults->Reset();
        ASSERT_EQ(Table().CreateBlockFile(4 * 8192, 8192), 1);
        ASSERT_EQ(Table().CreateBlockFile(3 * 4096, 4096), 2);
        Table().RecomputeSizes();
        // 20000 bytes need three blocks of 8192. Item 2 then gets the one block left in file 1,
        // and its other 4196 bytes take two blocks of 4096 in file 2. The exact ranges are
        // asserted because the damage is aimed at them.
        ASSERT_EQ(StoreItem(Table(), MakeKey(1), MakeBytes(20000)),
                  (TArray<FFileBlockRange>{{1, 0, 3}}));
        ASSERT_EQ(StoreItem(Table(), MakeKey(2), MakeBytes(8192 + 4196)),
                  (TArray<FFileBlockRange>{{1, 3, 1}, {2, 0, 2}}));
        // Shows that a later failure comes from the damage and not from the store it was applied
        // to.
        ASSERT_TRUE(Table().ValidateRanges()) << Case.Name << ": fixture store is not valid";

        Case.Damage(Table());
        // Closed after the damage so that validation has to look at the files on disk; an open
        // write handle would let a deleted file pass, as the next test shows.
        for (FBlockFile& Each : Table().Files)
        {
            Each.WriteHandle.Reset();
            Each.MappedHandle.Reset();
        }
        // This row differs from Untouched only by the fault set here, and it is picked by name:
        // renaming it in the table alone would turn it into a second Untouched.
        if (std::string_view(Case.Name) == "UntouchedWithoutMapping")
        {
            Faults->FailAll(EFileOp::MapRegion);
        }
        FLogCapture Log;

        EXPECT_EQ(Table().ValidateRanges(), Case.bValid) << Case.Name;
        // Exactly one line for a damaged store, even where one change breaks more than one rule.
        EXPECT_EQ(Log.Count("Invalid ranges"), Case.bValid ? 0 : 1) << Case.Name;
        if (!Case.bValid)
        {
            EXPECT_TRUE(Log.Has(ELogVerbosity::Error, "Invalid ranges")) << Case.Name;
        }
    }
}

TEST_F(ReadPathTest, OpenWriteHandleStandsInForTheFileOnDisk)
{
    Table().Entries.Empty();
    ASSERT_TRUE(Table().ValidateRanges());
    // While this handle is open, validation accepts file 2 without finding it on disk. The same
    // table therefore passes here and fails once the handle is closed below.
    ASSERT_NE(Table().GetWriteHandle(Table().Files[1]), nullptr);
    std::filesystem::remove(PathOf(2).ToStd());
    EXPECT_TRUE(Table().ValidateRanges());

    Table().Files[1].WriteHandle.Reset();
    FLogCapture Log;
    EXPECT_FALSE(Table().ValidateRanges());
    EXPECT_EQ(Log.Count("Invalid ranges"), 1);
}

TEST_F(ReadPathTest, EmptyTableIsValid)
{
    Table().Files.clear();
    EXPECT_TRUE(Table().ValidateRanges());
}
}  // namespace

TEST_F(ReadPathTest, RemovingAnItemWithAnEmptyRangeGivesBackOnlyItsRealRuns)
{
    // Item 1 owns the used run {0, 2}; item 2 owns {2, 1} and carries an empty
    // range that starts where item 1's run does, as a loaded table may.
    FBlockFile& Record = *Table().GetFileForId(1);
    // Used and free runs together must cover each block of the file once: {0, 2}, {2, 1} and {3,
    // 13} make up its 16 blocks. The ValidateRanges call at the end depends on this.
    Record.FreeRanges = {{3, Record.NumBlocks - 3}};
    Record.UsedRanges = {{0, 2}, {2, 1}};
    // The run lists were edited by hand, so the totals must be brought up to date before UsedSize
    // is read below.
    Table().RecomputeSizes();
    ASSERT_TRUE(PlaceItem(Table(), MakeKey(1), MakeBytes(9000, 1), {{1, 0, 2}}));
    // Both the empty range and item 1's run start at block 0, so a removal that looked runs up by
    // first block alone would free item 1's blocks.
    ASSERT_TRUE(PlaceItem(Table(), MakeKey(2), MakeBytes(100, 2), {{1, 2, 1}, {1, 0, 0}}));
    const int64 UsedBefore = Table().UsedSize;

    EXPECT_TRUE(Table().RemoveData(MakeKey(2)));

    // Three used blocks become two, 24576 bytes down to 16384: the empty range gives back nothing.
    EXPECT_EQ(Table().UsedSize, UsedBefore - 8192);
    EXPECT_EQ(Table().GetFileForId(1)->UsedRanges, (TArray<FBlockRange>{{0, 2}}));
    TIoStatusOr<TArray<uint8>> First = Table().ReadData(MakeKey(1), 0, 0);
    ASSERT_TRUE(First.IsOk());
    EXPECT_EQ(First.ValueOrDie(), MakeBytes(9000, 1));
    // Fails if block 2 left the used list without reaching the free one, since that would be a
    // gap.
    EXPECT_TRUE(Table().ValidateRanges());
}
