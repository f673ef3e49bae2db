// Tests of the table file: its byte layout, loading outside input, and
// saving that survives a stop at any moment and never leaves a stale table.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <limits>
#include <optional>

#include "Core/Archive.h"
#include "FaultInjectingPlatformFile.h"
#include "ForwardingFileHandle.h"
#include "LogCapture.h"
#include "TableImage.h"

namespace
{
constexpr int32 MaxInt32 = std::numeric_limits<int32>::max();

// Three block files of 16 blocks of 512 bytes. File 1 holds item A in one
// run and the first run of item B; file 2 the second run of B, with its free
// runs out of block order; no entry uses file 3.
FTableImage MakeBaseImage()
{
    // Field order is version, FileId, BlockSize, NumBlocks, free runs, used runs, and a run is
    // {start, count}. In file 1 the runs {0, 2}, {2, 1} and {3, 13} cover blocks 0 to 15 once
    // each. The damage cases rely on such a complete tiling, so that one edit breaks one rule.
    FTableImage Image;
    Image.Files = {
        {1, 1, 512, 16, {{3, 13}}, {{0, 2}, {2, 1}}},
        {1, 2, 512, 16, {{10, 6}, {4, 6}}, {{0, 4}}},
        {1, 3, 512, 16, {{0, 16}}, {}},
    };
    // An entry holds its key, its ranges as {FileId, start, count}, its last access time and its
    // size. Each range here equals one used run above, and no run has two owners.
    Image.Entries = {
        {MakeKey(1), {{1, 0, 2}}, 1700000000, 600},
        {MakeKey(2), {{1, 2, 1}, {2, 0, 4}}, 1700000001, 1200},
    };
    // Equal to the highest FileId in use, so lowering it by one already makes the table
    // inconsistent.
    Image.LastFileId = 3;
    return Image;
}

// Byte offsets in the base image, for cases that patch raw counts.
int64 FilesEndOffset(const FTableImage& Image)
{
    // Skips the table version and the block-file count, four bytes each.
    int64 Offset = 8;
    for (const FImageFile& File : Image.Files)
    {
        // Each record has four 4-byte fields and two 4-byte run counts, which make 24 bytes, plus
        // 8 bytes per run. For the base image this gives 8 + 48 + 48 + 32 = 136, the offset of the
        // entry count.
        Offset += 24 + 8 * int64(File.Free.size() + File.Used.size());
    }
    return Offset;
}

// Identifies the file itself rather than its name or content, so a test can follow it through
// renames and exchanges. A missing path gives 0, so two missing files would compare as equal.
ino_t InodeOf(const FString& Path)
{
    // The word struct is needed because the function stat hides the type of the same name.
    struct stat Info = {};
    return stat(*Path, &Info) == 0 ? Info.st_ino : 0;
}

class TableFileTest : public testing::Test
{
protected:
    FFileTable& Table() { return Cache.Table(); }
    FString TablePath() const { return Cache.Directory() / "tsl.meta"; }
    FString TemporaryPath() const { return Cache.Directory() / "tsl.meta.tmp"; }

    // Writes the table file anew on each call, which loops of rejected inputs need, since a
    // rejected load is expected to delete it. The block files are separate and must already be on
    // disk if the load is to succeed.
    bool LoadBytes(const TArray<uint8>& Bytes)
    {
        WriteFileBytes(TablePath(), Bytes);
        return Table().LoadTable();
    }

    // Expects the last load to have rejected the file as LoadTable must.
    void ExpectRejected(const char* What)
    {
        // Checks the state after a rejection but not LastFileId, whose expected value depends on
        // how far the read got. The log check looks at the whole capture, so a caller that loads
        // repeatedly must clear Log before each load, or an earlier line would satisfy it.
        SCOPED_TRACE(What);
        EXPECT_TRUE(Table().Files.empty());
        EXPECT_EQ(Table().Entries.Num(), 0);
        EXPECT_EQ(Table().TotalSize, -1);
        EXPECT_EQ(Table().UsedSize, -1);
        EXPECT_FALSE(FileExistsOnDisk(TablePath())) << "a rejected table file must be deleted";
        EXPECT_TRUE(Log.Has(ELogVerbosity::Log, "Invalid table file"));
    }

    FTestCache Cache;
    FLogCapture Log;
};

// --- The layout ---------------------------------------------------------------

TEST_F(TableFileTest, EmptyTableIsSixteenBytesAndLoadsBackEmpty)
{
    // Four 4-byte numbers remain when there is nothing to list: version 1, no block files, no
    // entries and LastFileId 0.
    Table().SaveTable();
    const TArray<uint8> Expected = {1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
    EXPECT_EQ(ReadFileBytes(TablePath()), Expected);

    // A value the file does not hold, so the 0 expected below can only come from the load.
    Table().LastFileId = 9;
    EXPECT_TRUE(Table().LoadTable());
    EXPECT_TRUE(Table().Files.empty());
    EXPECT_EQ(Table().Entries.Num(), 0);
    EXPECT_EQ(Table().LastFileId, 0);
}

// The sum is 8 bytes of header, 24 + 8 for a record with one run, 4 for the entry count and 4 for
// LastFileId. The expected bytes are written out by hand, so the test does not depend on the
// encoder in FTableImage; they also pin the little-endian order, for example 8192 = 0x2000 stored
// as 00 20 00 00.
TEST_F(TableFileTest, OneBlockFileIsFortyEightBytes)
{
    FTableImage Image;
    Image.Files = {{1, 1, 8192, 262144, {{0, 262144}}, {}}};
    Image.LastFileId = 1;
    FillTable(Table(), Image);
    Table().SaveTable();

    const TArray<uint8> Expected = {
        0x01, 0x00, 0x00, 0x00,                          // table version
        0x01, 0x00, 0x00, 0x00,                          // one block file
        0x01, 0x00, 0x00, 0x00,                          // its version
        0x01, 0x00, 0x00, 0x00,                          // FileId 1
        0x00, 0x20, 0x00, 0x00,                          // BlockSize 8192
        0x00, 0x00, 0x04, 0x00,                          // NumBlocks 262144
        0x01, 0x00, 0x00, 0x00,                          // one free run
        0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x04, 0x00,  // {0, 262144}
        0x00, 0x00, 0x00, 0x00,                          // no used run
        0x00, 0x00, 0x00, 0x00,                          // no entry
        0x01, 0x00, 0x00, 0x00,                          // LastFileId 1
    };
    EXPECT_EQ(ReadFileBytes(TablePath()), Expected);
}

// The 60 bytes are 20 for the key, 4 for the range count, 2 * 12 for the ranges, 8 for the access
// time and 4 for the size.
TEST_F(TableFileTest, EntryWithTwoRangesAddsSixtyBytesEndingWithAccessTimeThenSize)
{
    FTableImage Image;
    Image.Files = {{1, 1, 8192, 16, {{3, 13}}, {{0, 1}, {1, 2}}}};
    Image.LastFileId = 1;
    FillTable(Table(), Image);
    Table().SaveTable();
    const TArray<uint8> Before = ReadFileBytes(TablePath());

    FSHAHash Key;
    for (uint8 Index = 0; Index < 20; ++Index)
    {
        // Twenty different bytes, so a key written in another order or shifted by a byte would not
        // match.
        Key.Hash[Index] = static_cast<uint8>(0xA0 + Index);
    }
    FDataReference DataRef;
    // The ranges are deliberately not in block order: they follow the order of the item's data,
    // and the saved record must keep it.
    DataRef.Ranges = {{1, 1, 2}, {1, 0, 1}};
    // Each byte of the two numbers is different, which makes a swapped byte order or a swap of the
    // two fields visible.
    DataRef.LastAccessTime = 0x0102030405060708;
    DataRef.TotalSize = 0x0A0B0C0D;
    Table().Entries.Add(Key, DataRef);
    Table().SaveTable();
    const TArray<uint8> After = ReadFileBytes(TablePath());

    ASSERT_EQ(After.size(), Before.size() + 60);
    // The last 4 bytes are LastFileId, so the record is the 60 bytes before them. Here the file
    // grows from 64 to 124 bytes: the record lies at 60 to 119 and the entry count at 56, which is
    // 68 bytes from the end.
    TArray<uint8> Record(After.end() - 64, After.end() - 4);
    TArray<uint8> Expected(Key.Hash, Key.Hash + 20);
    const TArray<uint8> Rest = {
        0x02, 0x00, 0x00, 0x00,  // two ranges
        0x01, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x02, 0x00, 0x00,
        0x00, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x01, 0x00,
        0x00, 0x00, 0x08, 0x07, 0x06, 0x05, 0x04, 0x03, 0x02, 0x01,  // LastAccessTime
        0x0D, 0x0C, 0x0B, 0x0A,                                      // TotalSize
    };
    Expected.insert(Expected.end(), Rest.begin(), Rest.end());
    EXPECT_EQ(Record, Expected);
    // The entry count before the record went from 0 to 1.
    EXPECT_EQ(After[After.size() - 68], 1);
}

TEST_F(TableFileTest, SaveWritesWhatTheLayoutAndTheStreamingOperatorsSay)
{
    const FTableImage Image = MakeBaseImage();
    // A load also checks the listed block files against the disk, so they must exist before the
    // table is loaded.
    MakeBlockFiles(Cache.Directory().Get(), Image);
    ASSERT_TRUE(LoadBytes(Image.Encode()));
    ExpectTableEquals(Table(), Image);

    // The save, the archive operators and the independent encoder agree.
    Table().SaveTable();
    // Comparing bytes also checks order: the free runs of file 2 are {10, 6} before {4, 6}, and a
    // load or save that sorted or merged runs would change the image.
    EXPECT_EQ(ReadFileBytes(TablePath()), Image.Encode());
    TArray<uint8> Streamed;
    FMemoryWriter Writer(Streamed);
    Writer << Table();
    EXPECT_EQ(Streamed, Image.Encode());

    // This second cache has no block files on disk. The archive operator is expected to read the
    // table without them, unlike LoadTable.
    FTestCache Other;
    FMemoryReader Reader(Streamed);
    Reader << Other.Table();
    EXPECT_FALSE(Reader.IsError());
    ExpectTableEquals(Other.Table(), Image);
}

TEST_F(TableFileTest, MissingTableFileLeavesTableAndDirectoryUnchanged)
{
    // A table with content, so that a load which cleared it before finding no file would be
    // noticed.
    FTableImage Image;
    Image.Files = {{1, 4, 512, 16, {{0, 16}}, {}}};
    Image.LastFileId = 4;
    FillTable(Table(), Image);

    EXPECT_FALSE(Table().LoadTable());
    EXPECT_TRUE(Log.Has(ELogVerbosity::Log, "No table file"));
    ExpectTableEquals(Table(), Image);
    // Neither a table file nor a temporary file may appear as a side effect of the failed load.
    EXPECT_TRUE(ListDirectory(Cache.Directory().Get()).empty());
}

// --- Loading outside input ------------------------------------------------------

TEST_F(TableFileTest, TableCutBeforeTheEndOfLastFileIdIsRejectedAndDeleted)
{
    const FTableImage Image = MakeBaseImage();
    MakeBlockFiles(Cache.Directory().Get(), Image);
    const TArray<uint8> Whole = Image.Encode();
    // Tries each proper prefix of the 252-byte image, from the empty file to one lacking only the
    // last byte of LastFileId. Cuts fall inside numbers as well as between them.
    for (size_t Cut = 0; Cut < Whole.size(); ++Cut)
    {
        SCOPED_TRACE(testing::Message()
                     << "cut after " << Cut << " of " << Whole.size() << " bytes");
        Log.Clear();
        // Differs from the 3 stored in the image, so a value taken from a partly read table would
        // show up in the check below.
        Table().LastFileId = 1;
        EXPECT_FALSE(LoadBytes(TArray<uint8>(Whole.begin(), Whole.begin() + Cut)));
        ExpectRejected("cut table");
        EXPECT_EQ(Table().LastFileId, 1) << "a table not read whole keeps the earlier LastFileId";
    }
}

TEST_F(TableFileTest, BytesAfterLastFileIdAreIgnored)
{
    const FTableImage Image = MakeBaseImage();
    MakeBlockFiles(Cache.Directory().Get(), Image);
    TArray<uint8> Bytes = Image.Encode();
    // The tail is seven bytes, not a multiple of four, so it cannot pass as a list of further
    // 32-bit fields.
    Bytes.insert(Bytes.end(), {0xFF, 0xFF, 0xFF, 0xFF, 0x02, 0x00, 0x00});
    EXPECT_TRUE(LoadBytes(Bytes));
    ExpectTableEquals(Table(), Image);
}

// Damage edits a fresh copy of the base image. It is a plain function pointer, so the lambdas in
// the rows must not capture anything; that also lets the array be constexpr.
struct FBadTableCase
{
    const char* Name;
    void (*Damage)(FTableImage& Image);
};

// Each row would let a later operation read or write outside a block file,
// overflow an offset, or hand one block to two owners; several of them pass
// the check of runs and files on disk alone.
constexpr FBadTableCase BadTables[] = {
    {"table version 2", [](FTableImage& I) { I.Version = 2; }},
    {"table version 0", [](FTableImage& I) { I.Version = 0; }},
    {"block-file version 2", [](FTableImage& I) { I.Files[1].Version = 2; }},
    {"BlockSize 0 in a file no entry uses", [](FTableImage& I) { I.Files[2].BlockSize = 0; }},
    {"negative BlockSize in a file no entry uses",
     [](FTableImage& I) { I.Files[2].BlockSize = -512; }},
    {"negative NumBlocks",
     [](FTableImage& I)
     {
         // The free list is emptied too, so that the negative count is not accompanied by a run
         // lying outside the file.
         I.Files[2].NumBlocks = -16;
         I.Files[2].Free = {};
     }},
    {"an empty free run",
     [](FTableImage& I) {
         // The empty run starts at 16 and ends at 16, so a check of the end against NumBlocks
         // passes; only the zero count is wrong.
         I.Files[2].Free = {{0, 16}, {16, 0}};
     }},
    {"a free run with a negative start",
     [](FTableImage& I) {
         // Blocks -4 to -1 end at 0, inside the upper limit and without overlapping {0, 16}. Only
         // a check of the start can catch this run.
         I.Files[2].Free = {{-4, 4}, {0, 16}};
     }},
    {"a used run past the end of its file",
     [](FTableImage& I)
     {
         // The used run starts inside the file but ends at 12 + 8 = 20, beyond its 16 blocks. The
         // free run is shortened so that the two do not overlap.
         I.Files[2].Free = {{0, 12}};
         I.Files[2].Used = {{12, 8}};
     }},
    {"an entry range with a negative start",
     [](FTableImage& I) {
         // The range ends at -1 + 2 = 1, within the file, yet its first byte would be at offset
         // -512.
         I.Entries[0].Ranges = {{1, -1, 2}};
     }},
    {"an entry range with a negative count",
     [](FTableImage& I) {
         // The end, 0 - 2 = -2, is below the upper limit, so the sign of the count has to be
         // checked by itself.
         I.Entries[0].Ranges = {{1, 0, -2}};
     }},
    {"an entry range whose end overflows 32 bits",
     [](FTableImage& I) {
         // The true end is MaxInt32 + 8. Wrapped to 32 bits it would be -2147483641, which passes
         // a comparison with 16 blocks, so the sum must not be formed in 32 bits.
         I.Entries[0].Ranges = {{1, MaxInt32 - 8, 16}};
     }},
    {"an entry range lying in a free run",
     [](FTableImage& I) {
         // Blocks 3 and 4 lie within the file but belong to the free run {3, 13}, so a later
         // allocation could hand them to another item.
         I.Entries[0].Ranges = {{1, 3, 2}};
     }},
    {"an entry range inside a larger used run",
     [](FTableImage& I) {
         // The used run is {0, 4}. A range covering only its first half is in bounds and not free,
         // but a non-empty range has to match a used run exactly.
         I.Entries[1].Ranges[1] = {2, 0, 2};
     }},
    {"a used run claimed by two entries",
     [](FTableImage& I) {
         // This is the run item A already holds. Each entry is valid when looked at alone, so
         // claims must be tracked across entries.
         I.Entries[1].Ranges[0] = {1, 0, 2};
     }},
    {"a used run named twice by one entry",
     [](FTableImage& I) {
         // The same claim repeated within one entry, which a check comparing only different
         // entries would miss.
         I.Entries[1].Ranges = {{2, 0, 4}, {2, 0, 4}};
     }},
    {"the same key twice", [](FTableImage& I) { I.Entries[1].Key = I.Entries[0].Key; }},
    {"two records with one FileId", [](FTableImage& I) { I.Files[2].FileId = 2; }},
    {"a FileId above LastFileId", [](FTableImage& I) { I.LastFileId = 2; }},
    {"a negative LastFileId", [](FTableImage& I) { I.LastFileId = -1; }},
    {"an entry naming a FileId no record has",
     [](FTableImage& I) {
         I.Entries[0].Ranges = {{9, 0, 2}};
     }},
    {"file lengths whose sum overflows 64 bits",
     [](FTableImage& I)
     {
         // The entries go because the used runs they name are removed below.
         I.Entries.clear();
         for (FImageFile& File : I.Files)
         {
             // One length is (2^31 - 1)^2 = 2^62 - 2^32 + 1 bytes, which fits in a signed 64-bit
             // number, and so does the sum of two. The third file takes the sum past 2^63 - 1, so
             // checking each length separately is not enough.
             File.BlockSize = MaxInt32;
             File.NumBlocks = MaxInt32;
             File.Free = {{0, MaxInt32}};
             File.Used = {};
         }
     }},
};

TEST_F(TableFileTest, RejectsTablesThatCouldReachOutsideAFileOrShareABlock)
{
    const FTableImage Base = MakeBaseImage();
    MakeBlockFiles(Cache.Directory().Get(), Base);
    // Shows that the image and the block files on disk are acceptable as they stand, so a
    // rejection in the loop comes from the row's damage.
    ASSERT_TRUE(LoadBytes(Base.Encode())) << "the undamaged table must load";

    for (const FBadTableCase& Case : BadTables)
    {
        SCOPED_TRACE(Case.Name);
        // Starts again from the base, so the damage of one row does not carry over to the next.
        FTableImage Image = Base;
        Case.Damage(Image);
        Log.Clear();
        EXPECT_FALSE(LoadBytes(Image.Encode()));
        ExpectRejected(Case.Name);
    }
}

TEST_F(TableFileTest, AnEntryRangePastItsFileIsRejectedEvenWhenTheFileOnDiskIsLonger)
{
    FTableImage Image = MakeBaseImage();
    MakeBlockFiles(Cache.Directory().Get(), Image);
    // The table gives file 1 16 blocks, or 8192 bytes, while the disk now holds 32768. The range
    // below covers bytes 8192 to 10239, which exist on disk, so only a comparison with NumBlocks
    // rejects it.
    MakeSparseFile(Cache.Directory() / "tsl_1.data", 64 * 512);
    Image.Entries[0].Ranges = {{1, 16, 4}};
    EXPECT_FALSE(LoadBytes(Image.Encode()));
    ExpectRejected("range past the file's last block");
}

TEST_F(TableFileTest, AnEntryRangeOfZeroBlocksLoadsAndFailsAtReadTime)
{
    FTableImage Image = MakeBaseImage();
    MakeBlockFiles(Cache.Directory().Get(), Image);
    // The empty range points at block 5, inside a free run, but claims no block there. Unlike a
    // negative count it does not make the load fail; the read reports it instead.
    Image.Entries[0].Ranges = {{1, 0, 2}, {1, 5, 0}};
    ASSERT_TRUE(LoadBytes(Image.Encode()));
    ExpectTableEquals(Table(), Image);
    EXPECT_FALSE(Table().ReadData(Image.Entries[0].Key, 0, 0).IsOk());
    EXPECT_TRUE(Log.Has(ELogVerbosity::Warning, "Invalid block ID (run length of zero)"));
}

TEST_F(TableFileTest, HugeCountsAreRejectedWithoutReservingForThem)
{
    const FTableImage Base = MakeBaseImage();
    MakeBlockFiles(Cache.Directory().Get(), Base);
    const int64 EntriesOffset = FilesEndOffset(Base);
    // Offset 24 is the 8-byte header plus four fields of the first record. Offset 36 adds the
    // free-run count and the single free run, so it holds only while file 1 has exactly one. The
    // entry's range count follows the entry count and a 20-byte key, at 136 + 4 + 20 = 160.
    const struct
    {
        const char* Name;
        int64 Offset;
    } Counts[] = {
        {"block files", 4},
        {"free runs of the first file", 24},
        {"used runs of the first file", 36},
        {"entries", EntriesOffset},
        {"ranges of the first entry", EntriesOffset + 4 + 20},
    };
    for (const auto& Count : Counts)
    {
        // As signed 32-bit numbers these are the largest value, the smallest value and -1, so both
        // huge and negative counts are covered.
        for (const uint32 Value : {0x7FFFFFFFu, 0x80000000u, 0xFFFFFFFFu})
        {
            SCOPED_TRACE(testing::Message() << Count.Name << " = " << Value);
            TArray<uint8> Bytes = Base.Encode();
            // Overwrites only the count, so the data behind it stays that of the base image and is
            // far too short for the claimed number.
            std::memcpy(Bytes.data() + Count.Offset, &Value, 4);
            Log.Clear();
            EXPECT_FALSE(LoadBytes(Bytes));
            ExpectRejected(Count.Name);
        }
    }
}

TEST_F(TableFileTest, ValidationFailureLogsInvalidRangesFirst)
{
    FTableImage Image = MakeBaseImage();
    MakeBlockFiles(Cache.Directory().Get(), Image);
    // No record has FileId 9, while the file itself can be read to its end. The failure is
    // therefore one of validation, not of reading.
    Image.Entries[0].Ranges = {{9, 0, 2}};
    EXPECT_FALSE(LoadBytes(Image.Encode()));
    const std::vector<FCapturedLine> Lines = Log.Lines();
    // Guards the index of the second-last line; with fewer than two lines the subtraction would
    // wrap around.
    ASSERT_GE(Lines.size(), 2u);
    EXPECT_EQ(Lines[Lines.size() - 2].Message, "Invalid ranges");
    EXPECT_EQ(Lines[Lines.size() - 2].Verbosity, ELogVerbosity::Error);
    EXPECT_EQ(Lines.back().Message, "Invalid table file");
}

TEST_F(TableFileTest, RejectedTableKeepsTheLastFileIdItReadOnlyWhenUsable)
{
    // With the largest 32-bit number as LastFileId, the next id would overflow, so the earlier
    // value 2 is expected to stay. In contrast to a cut table, these files are read to the end,
    // and so 7 is adopted although the table is rejected.
    const struct
    {
        const char* Name;
        int32 ReadLastFileId;
        int32 Expected;
    } Cases[] = {
        {"a usable number", 7, 7},
        {"the largest number, which leaves none to hand out", MaxInt32, 2},
    };
    for (const auto& Case : Cases)
    {
        SCOPED_TRACE(Case.Name);
        // Lists a block file that is not on disk, so only validation fails.
        FTableImage Image;
        Image.Files = {{1, 5, 512, 16, {{0, 16}}, {}}};
        Image.LastFileId = Case.ReadLastFileId;
        // Set again for each case, since the previous load may have changed it.
        Table().LastFileId = 2;
        EXPECT_FALSE(LoadBytes(Image.Encode()));
        EXPECT_EQ(Table().LastFileId, Case.Expected);
    }
}

// --- Saving -------------------------------------------------------------------------

// One small store in four states, saved one after another. The second save is
// the first with a table file in place; the third overwrites the image the
// second one kept, growing it; the fourth shrinks it.
std::vector<FTableImage> MakeSaveStates()
{
    FTableImage First;
    First.Files = {{1, 1, 512, 16, {{2, 14}}, {{0, 2}}}};
    First.Entries = {{MakeKey(1), {{1, 0, 2}}, 100, 1000}};
    First.LastFileId = 1;

    FTableImage Second = First;
    Second.Files[0].Free = {{5, 11}};
    // The new run is listed before the older one, so the saved order again differs from block
    // order.
    Second.Files[0].Used = {{2, 3}, {0, 2}};
    Second.Entries.push_back({MakeKey(2), {{1, 2, 3}}, 200, 1500});

    FTableImage Third = Second;
    // Item 1 is dropped, and its run {0, 2} moves from the used list to the end of the free list.
    Third.Files[0].Free = {{5, 11}, {0, 2}};
    Third.Files[0].Used = {{2, 3}};
    Third.Entries.erase(Third.Entries.begin());
    // The images are 104, 160, 112 and 104 bytes long. The third save overwrites the kept 104-byte
    // image with 112 bytes, and the fourth overwrites the kept 160-byte image with 104, so both
    // growing and cutting are exercised.
    return {First, Second, Third, First};
}

// Before every call that changes the directory, records the two files a
// process stopped at that moment would leave; splits each write in two so
// that the middle of a write is recorded as well.
class FStopPointRecorder final : public FForwardingPlatformFile
{
public:
    // An empty optional means the file did not exist, which must stay distinct from a file of zero
    // bytes.
    struct FStopPoint
    {
        std::optional<TArray<uint8>> Table;
        std::optional<TArray<uint8>> Temporary;
    };

    explicit FStopPointRecorder(FString InDirectory)
        : FForwardingPlatformFile(GetPosixPlatformFile()), Directory(std::move(InDirectory))
    {
    }

    // Copies both files as they are on disk at this moment and appends them, so Points is in call
    // order and the entry at Index shows the state before call Index + 1.
    void Record()
    {
        FStopPoint Point;
        if (FileExistsOnDisk(Directory / "tsl.meta"))
        {
            Point.Table = ReadFileBytes(Directory / "tsl.meta");
        }
        if (FileExistsOnDisk(Directory / "tsl.meta.tmp"))
        {
            Point.Temporary = ReadFileBytes(Directory / "tsl.meta.tmp");
        }
        Points.push_back(std::move(Point));
    }

    // Defined after FRecordingHandle, because creating the handle needs the complete type.
    TUniquePtr<IFileHandle> OpenWrite(const FString& Filename, bool bAppend,
                                      bool bAllowRead) override;
    bool DeleteFile(const FString& Filename) override
    {
        Record();
        return Lower.DeleteFile(Filename);
    }
    bool MoveFile(const FString& To, const FString& From) override
    {
        Record();
        return Lower.MoveFile(To, From);
    }
    // Recording comes before the forwarded call, as in the other overrides. The state after the
    // exchange is captured by the next recorded call or by the test's final Record.
    bool SwapFiles(const FString& A, const FString& B) override
    {
        Record();
        return Lower.SwapFiles(A, B);
    }

    std::vector<FStopPoint> Points;

private:
    FString Directory;
};

class FRecordingHandle final : public FForwardingFileHandle
{
public:
    FRecordingHandle(TUniquePtr<IFileHandle> InInner, FStopPointRecorder& InOwner)
        : FForwardingFileHandle(std::move(InInner)), Owner(InOwner)
    {
    }
    // Records before the first half and again between the halves, so a write of 5 bytes is seen
    // after 0 and after 2 bytes. If the first half fails, the second is not attempted and the
    // caller gets the failure.
    bool Write(const uint8* Source, int64 BytesToWrite) override
    {
        const int64 Half = BytesToWrite / 2;
        Owner.Record();
        if (!Inner->Write(Source, Half))
        {
            return false;
        }
        Owner.Record();
        return Inner->Write(Source + Half, BytesToWrite - Half);
    }
    bool Truncate(int64 NewSize) override
    {
        Owner.Record();
        return Inner->Truncate(NewSize);
    }

private:
    // A reference that is not owned: the recorder must outlive the handles it gives out.
    FStopPointRecorder& Owner;
};

TUniquePtr<IFileHandle> FStopPointRecorder::OpenWrite(const FString& Filename, bool bAppend,
                                                      bool bAllowRead)
{
    // Must come before the open, since opening for writing can itself create or empty the file.
    Record();
    TUniquePtr<IFileHandle> Inner = Lower.OpenWrite(Filename, bAppend, bAllowRead);
    // A failed open is passed on as null instead of being wrapped, so the save sees the same
    // failure as without the recorder.
    return Inner ? MakeUnique<FRecordingHandle>(std::move(Inner), *this) : nullptr;
}

TEST_F(TableFileTest, AProcessStoppedAnywhereInASaveLeavesTheOldTableOrTheNewOne)
{
    const std::vector<FTableImage> States = MakeSaveStates();
    for (size_t Save = 0; Save < States.size(); ++Save)
    {
        SCOPED_TRACE(testing::Message() << "save " << Save + 1);
        FillTable(Table(), States[Save]);
        // A new recorder for each save, so its points describe that save alone.
        FStopPointRecorder Recorder(Cache.Directory().Get());
        {
            // Installed only around the save, which keeps the test's own file operations out of
            // the recorded points.
            FScopedPlatformFile Installed(Recorder);
            Table().SaveTable();
        }
        // Adds the state after the last call, which no further call would record.
        Recorder.Record();
        ASSERT_EQ(Recorder.Points.back().Table, States[Save].Encode()) << "the save must complete";

        for (size_t Index = 0; Index < Recorder.Points.size(); ++Index)
        {
            SCOPED_TRACE(testing::Message() << "stopped before call " << Index + 1);
            const FStopPointRecorder::FStopPoint& Point = Recorder.Points[Index];
            const FTableImage* Expected = nullptr;
            // The new image is tried first, then the previous one. Neighbouring states always
            // differ, so a match is unambiguous.
            if (Point.Table == States[Save].Encode())
            {
                Expected = &States[Save];
            }
            else if (Save > 0 && Point.Table == States[Save - 1].Encode())
            {
                Expected = &States[Save - 1];
            }
            else
            {
                // Only before the first save has finished may the table file be absent; Expected
                // then stays null.
                ASSERT_TRUE(Save == 0 && !Point.Table)
                    << "the table file is neither the old nor the new one";
            }

            // What the next start-up makes of the directory as it stood.
            FTestCache Probe;
            // The files made for the new state also suit the previous one, because each state has
            // the same single file of 16 blocks of 512 bytes.
            MakeBlockFiles(Probe.Directory().Get(), States[Save]);
            if (Point.Table)
            {
                WriteFileBytes(Probe.Directory() / "tsl.meta", *Point.Table);
            }
            if (Point.Temporary)
            {
                WriteFileBytes(Probe.Directory() / "tsl.meta.tmp", *Point.Temporary);
            }
            // The settings describe that same file of 8192 bytes, so the start-up finds the
            // configuration the table was saved with.
            FPellarnSettings Settings;
            Settings.NumFiles = 1;
            Settings.FileSize = 16 * 512;
            Settings.BlockSize = 512;
            Probe.Table().Initialize(Settings);
            // Start-up must clear away a leftover temporary file whether it is half written,
            // complete or an older image.
            EXPECT_FALSE(FileExistsOnDisk(Probe.Directory() / "tsl.meta.tmp"));
            if (Expected)
            {
                ExpectTableEquals(Probe.Table(), *Expected);
            }
            else
            {
                EXPECT_EQ(Probe.Table().Entries.Num(), 0);
            }
        }
    }
}

TEST_F(TableFileTest, SaveReusesThePreviousImageFileAsTheNextTemporaryFile)
{
    const std::vector<FTableImage> States = MakeSaveStates();
    FillTable(Table(), States[0]);
    Table().SaveTable();
    const ino_t FirstFile = InodeOf(TablePath());
    EXPECT_FALSE(FileExistsOnDisk(TemporaryPath()))
        << "with no table yet the image is renamed into place";

    FillTable(Table(), States[1]);
    Table().SaveTable();
    const ino_t SecondFile = InodeOf(TablePath());
    // The second image was written to another file while the first was still in place, and then
    // the two were exchanged.
    EXPECT_NE(SecondFile, FirstFile);
    EXPECT_EQ(InodeOf(TemporaryPath()), FirstFile)
        << "the previous image is kept for the next save";

    FillTable(Table(), States[2]);
    Table().SaveTable();
    EXPECT_EQ(InodeOf(TablePath()), FirstFile) << "the kept file was overwritten and put in place";
    EXPECT_EQ(InodeOf(TemporaryPath()), SecondFile);
    EXPECT_EQ(ReadFileBytes(TablePath()), States[2].Encode());

    FillTable(Table(), States[3]);
    Table().SaveTable();
    // The reused file held 160 bytes and the new image has 104. Without the cut 56 old bytes would
    // remain, which a load would not notice because it ignores bytes after LastFileId; hence the
    // comparison of bytes.
    EXPECT_EQ(ReadFileBytes(TablePath()), States[3].Encode())
        << "a smaller image is cut to its length";
}

// In Reason, $tmp stands for the path of the temporary file, known only once the cache exists.
// Every row with bSaved false must contain it, because the test replaces it without checking that
// it was found.
struct FSaveFaultCase
{
    const char* Name;
    void (*Arrange)(FFaultInjectingPlatformFile& Faults, const FString& Directory);
    bool bSaved;
    const char* Reason;  // the end of the Warning line of a failed save
};

constexpr FSaveFaultCase SaveFaults[] = {
    {"no writer for the temporary file",
     [](FFaultInjectingPlatformFile& F, const FString&) { F.FailAll(EFileOp::OpenWrite, EACCES); },
     false, "writing it failed: $tmp: Permission denied"},
    {"a short write (disk full)",
     [](FFaultInjectingPlatformFile& F, const FString&) { F.SetDiskFullAfter(20); }, false,
     "writing it failed: $tmp: No space left on device"},
    {"a failed write",
     [](FFaultInjectingPlatformFile& F, const FString&) { F.FailNth(EFileOp::Write, 1); }, false,
     "writing it failed: $tmp: Input/output error"},
    {"a failed seek",
     [](FFaultInjectingPlatformFile& F, const FString&) { F.FailNth(EFileOp::Seek, 1); }, false,
     "writing it failed: $tmp: Input/output error"},
    // Only a kept image longer than the new one is cut: here an old one of
    // a larger table, whose tail the next save must still cut away.
    {"cutting to length fails",
     [](FFaultInjectingPlatformFile& F, const FString& Directory)
     {
         // The kept image has 104 bytes and the state to be saved 112, so normally nothing would
         // be cut and the fault would not fire. Lengthening the file to 4200 bytes forces the cut,
         // and the fault is armed only afterwards.
         const FString Kept = FString(Directory) / "tsl.meta.tmp";
         TArray<uint8> Longer = ReadFileBytes(Kept);
         Longer.resize(Longer.size() + 4096, 0xA5);
         WriteFileBytes(Kept, Longer);
         F.FailNth(EFileOp::Truncate, 1);
     },
     false, "writing it failed: $tmp: Input/output error"},
    {"the exchange and the rename fail",
     [](FFaultInjectingPlatformFile& F, const FString&) { F.FailAll(EFileOp::Move); }, false,
     "putting it in place failed: $tmp: Input/output error"},
    {"the exchange fails, the rename works",
     [](FFaultInjectingPlatformFile& F, const FString&) { F.FailNth(EFileOp::Move, 1); }, true, ""},
    {"nothing can be put in place, deleted or checked",
     [](FFaultInjectingPlatformFile& F, const FString&)
     {
         // Exchange and rename both count as Move, so failing them all blocks both ways of putting
         // the image in place. Failing only the first, as in the row above, leaves the rename to
         // succeed.
         F.FailAll(EFileOp::Move);
         F.FailDeleteAndExistenceCheck();
     },
     false, "putting it in place failed: $tmp: Input/output error"},
    {"the directory became unreachable",
     [](FFaultInjectingPlatformFile& F, const FString& Directory)
     { F.SetUnreachableDirectory(Directory); },
     false, "writing it failed: $tmp: Permission denied"},
};

// A failed save leaves the table file exactly as the last completed save
// wrote it, says why, and reports the failure; the next save catches up.
TEST(TableFileSaveFaultTest, FailedSaveKeepsTheLastSavedTableAndSaysWhy)
{
    const std::vector<FTableImage> States = MakeSaveStates();
    for (const FSaveFaultCase& Case : SaveFaults)
    {
        SCOPED_TRACE(Case.Name);
        // Every row gets its own directory and table, so the count of failed saves starts afresh
        // and the later "after 1 failed" holds.
        FTestCache Cache;
        const FString TablePath = Cache.Directory() / "tsl.meta";
        const std::string TemporaryPath = (Cache.Directory() / "tsl.meta.tmp").ToStd();
        // Two saves, so that a table file and a kept image both exist.
        FillTable(Cache.Table(), States[0]);
        ASSERT_TRUE(Cache.Table().SaveTable());
        FillTable(Cache.Table(), States[1]);
        ASSERT_TRUE(Cache.Table().SaveTable());
        ASSERT_TRUE(FileExistsOnDisk(Cache.Directory() / "tsl.meta.tmp"));

        FLogCapture Log;
        FillTable(Cache.Table(), States[2]);
        bool bSaved = false;
        int32 Failures = 0;
        {
            FScopedFaults Faults;
            // Restricts the faults to the table file; the filter also matches the temporary file,
            // whose name begins the same way.
            Faults->SetPathFilter("tsl.meta");
            Case.Arrange(Faults.Get(), Cache.Directory().Get());
            bSaved = Cache.Table().SaveTable();
            // Read before the scope ends, as Faults no longer exists after it.
            Failures = Faults->GetAllFailures();
        }
        // A row whose fault was never reached would pass without testing anything.
        ASSERT_GT(Failures, 0) << "the fault fired";
        EXPECT_EQ(bSaved, Case.bSaved);
        if (Case.bSaved)
        {
            EXPECT_EQ(ReadFileBytes(TablePath), States[2].Encode());
            EXPECT_EQ(Log.CountStartingWith(ELogVerbosity::Warning, "Unable to save table file"),
                      0);
            // A successful row has no reason to compare, so it must leave before the placeholder
            // is replaced.
            continue;
        }
        EXPECT_EQ(ReadFileBytes(TablePath), States[1].Encode())
            << "the last saved table stays, untouched";
        std::string Reason = Case.Reason;
        Reason.replace(Reason.find("$tmp"), 4, TemporaryPath);
        const std::string Line = Log.FirstStartingWith(
            ELogVerbosity::Warning, "Unable to save table file " + TablePath.ToStd());
        // Only the start and the end of the line are compared, which leaves the wording between
        // them free.
        EXPECT_TRUE(Line.ends_with(Reason)) << Line;
        EXPECT_EQ(Log.CountContaining(ELogVerbosity::Error, "table file"), 0);

        // The next save without faults writes the current state again.
        EXPECT_TRUE(Cache.Table().SaveTable());
        EXPECT_EQ(ReadFileBytes(TablePath), States[2].Encode());
        EXPECT_EQ(
            Log.CountStartingWith(ELogVerbosity::Log,
                                  "Saved table file " + TablePath.ToStd() + " after 1 failed"),
            1);
    }
}

// A run of failed saves warns once, and every one of them is retried.
TEST(TableFileSaveFaultTest, RepeatedFailuresWarnOnceAndEachSaveIsTried)
{
    const std::vector<FTableImage> States = MakeSaveStates();
    FTestCache Cache;
    FillTable(Cache.Table(), States[0]);
    ASSERT_TRUE(Cache.Table().SaveTable());
    FLogCapture Log;
    {
        FScopedFaults Faults;
        Faults->SetPathFilter("tsl.meta");
        Faults->FailAll(EFileOp::OpenWrite, ENOSPC);
        for (int32 Attempt = 0; Attempt < 3; ++Attempt)
        {
            // Alternates between states 1, 2 and 1, so each attempt has a table that differs from
            // the one before and from the saved state 0.
            FillTable(Cache.Table(), States[1 + Attempt % 2]);
            EXPECT_FALSE(Cache.Table().SaveTable());
        }
        // One failed open per attempt shows that an earlier failure does not stop later saves from
        // trying.
        EXPECT_EQ(Faults->GetFailures(EFileOp::OpenWrite), 3);
    }
    // The first failure is a Warning and the two after it are Verbose, so a lasting fault does not
    // flood the log.
    EXPECT_EQ(Log.CountStartingWith(ELogVerbosity::Warning, "Unable to save table file"), 1);
    EXPECT_EQ(Log.CountStartingWith(ELogVerbosity::Verbose, "Unable to save table file"), 2);
    EXPECT_EQ(ReadFileBytes(Cache.Directory() / "tsl.meta"), States[0].Encode());
    EXPECT_FALSE(Cache.Table().IsSaveOwed()) << "the next change tries again";
}

TEST_F(TableFileTest, DeleteTableFileRemovesTheTableAndTheKeptImage)
{
    const std::vector<FTableImage> States = MakeSaveStates();
    FillTable(Table(), States[0]);
    Table().SaveTable();
    // The second save is what creates the kept image; after one save there would be only the table
    // file to delete.
    FillTable(Table(), States[1]);
    Table().SaveTable();
    Table().DeleteTableFile();
    // No block files were made in this test, so an empty directory means that both files are gone.
    EXPECT_TRUE(ListDirectory(Cache.Directory().Get()).empty());
}
}  // namespace
