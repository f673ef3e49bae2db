// Tests of start-up: what becomes of each state a cache directory can be
// found in, the clean-up of stray block files, and the creation of missing
// ones under every setting that matters.
#include <gtest/gtest.h>

#include <filesystem>
#include <limits>

#include "FaultInjectingPlatformFile.h"
#include "LogCapture.h"
#include "TableImage.h"

namespace
{
// The tests share one small geometry, so sizes can be checked by hand: 16 blocks of 512 bytes make
// a file of 8192 bytes. The widening to int64 comes before the multiplication, so larger constants
// would not overflow int32 on the way.
constexpr int32 BlockBytes = 512;
constexpr int32 FileBlocks = 16;
constexpr int64 FileBytes = int64(BlockBytes) * FileBlocks;

// Only the number of files varies between callers. Block and file size match those of
// MakeStoredImage, so a file that start-up adds is as large as the stored ones and the total is
// simply a multiple of FileBytes.
FPellarnSettings SmallSettings(uint64 NumFiles)
{
    FPellarnSettings Settings;
    Settings.BlockSize = BlockBytes;
    Settings.FileSize = FileBytes;
    Settings.NumFiles = NumFiles;
    return Settings;
}

// Three block files; file 1 holds item A and the first run of item B, file 2
// the second run of B, file 3 nothing.
FTableImage MakeStoredImage()
{
    FTableImage Image;
    // Each record ends with its free runs and then its used runs, as start block and block count.
    // Together they must cover the 16 blocks once: file 1 has 2 + 1 used and 13 free from block 3.
    // The two used runs touch but stay separate because they belong to different items.
    Image.Files = {
        {1, 1, BlockBytes, FileBlocks, {{3, 13}}, {{0, 2}, {2, 1}}},
        {1, 2, BlockBytes, FileBlocks, {{4, 12}}, {{0, 4}}},
        {1, 3, BlockBytes, FileBlocks, {{0, 16}}, {}},
    };
    // A range is file number, start block, block count, and each one has to match a used run
    // above. A holds 2 blocks and B holds 1 + 4, which gives the 7 used blocks that the
    // valid-table test expects. Changing a range here means changing the run lists and that count
    // too.
    Image.Entries = {
        {MakeKey(1), {{1, 0, 2}}, 1700000000, 600},
        {MakeKey(2), {{1, 2, 1}, {2, 0, 4}}, 1700000001, 1200},
    };
    // Equals the highest number listed, so the next file created from this image is tsl_4.data.
    Image.LastFileId = 3;
    return Image;
}

// Keeps the order of the table instead of sorting, so comparisons against a list also check that
// kept files come first and created ones are appended.
std::vector<int32> FileIds(const FFileTable& Table)
{
    std::vector<int32> Ids;
    for (const FBlockFile& File : Table.Files)
    {
        Ids.push_back(File.FileId);
    }
    return Ids;
}

using FNames = std::vector<std::string>;

// Each TEST_F gets a fresh directory and log from this fixture. Tests that loop over cases build
// their own FTestCache inside the loop instead, so files left by one case cannot influence the
// next.
class StartupTest : public testing::Test
{
protected:
    FFileTable& Table() { return Cache.Table(); }
    FString Path(std::string_view Name) const { return Cache.Directory() / Name; }
    FString Dir() const { return Cache.Directory().Get(); }

    // Puts both halves of a store on disk: the block files and the table that names them. Both
    // must exist before Initialize runs, because a table listing a missing block file is rejected
    // as invalid.
    void WriteStoredImage(const FTableImage& Image)
    {
        MakeBlockFiles(Dir(), Image);
        WriteFileBytes(Path("tsl.meta"), Image.Encode());
    }

    FTestCache Cache;
    FLogCapture Log;
};

// --- Outcomes by the state found on disk -----------------------------------------

TEST_F(StartupTest, NoTableFileDeletesEveryBlockFileAndCreatesTheConfiguredNumber)
{
    // Four kinds of leftovers: a full-size block file, an upper-case extension, a file with
    // another extension and a directory whose name ends in .data. The first two must go and the
    // last two must stay, so the extension is matched without regard to case and directories are
    // passed over.
    MakeSparseFile(Path("tsl_3.data"), FileBytes);
    WriteFileBytes(Path("x.DATA"), {1, 2, 3});
    WriteFileBytes(Path("notes.txt"), {1});
    std::filesystem::create_directory(Path("sub.data").ToStd());

    Table().Initialize(SmallSettings(2));

    EXPECT_TRUE(Log.Has(ELogVerbosity::Log, "No table file"));
    EXPECT_EQ(ListDirectory(Dir()), (FNames{"notes.txt", "sub.data", "tsl_1.data", "tsl_2.data"}));
    EXPECT_EQ(FileIds(Table()), (std::vector<int32>{1, 2}));
    // Numbering starts at 1 although tsl_3.data was lying there: without a table, the names of
    // stray files have no say in which number comes next.
    EXPECT_EQ(Table().LastFileId, 2);
    for (const FBlockFile& File : Table().Files)
    {
        EXPECT_EQ(File.BlockSize, BlockBytes);
        EXPECT_EQ(File.NumBlocks, FileBlocks);
        EXPECT_EQ(std::filesystem::file_size(Table().GetFilePath(File).ToStd()),
                  uintmax_t(FileBytes));
    }
    EXPECT_EQ(Table().TotalSize, 2 * FileBytes);
    EXPECT_EQ(Table().UsedSize, 0);
}

// The default size is kept because it is the case that matters: 2 GiB is
// one byte past what an int32 holds. The file system is made to refuse
// reservations, so the file is created sparse and a small disk or a tmpfs
// does not have to find 2 GiB for it; reserving is the block-file tests'
// concern.
TEST(StartupFirstStartTest, DefaultSettingsCreateOneTwoGigabyteFileAndNoTable)
{
    FTestCache Cache;
    FLogCapture Log;
    {
        FScopedFaults Faults;
        Faults->FailAll(EFileOp::Preallocate, EOPNOTSUPP);
        Cache.Table().Initialize(FPellarnSettings());
        // Proves that the reservation was attempted once and that EOPNOTSUPP is not fatal:
        // creation carries on without it, and the full length is still checked below.
        EXPECT_EQ(Faults->GetFailures(EFileOp::Preallocate), 1);
    }

    EXPECT_TRUE(Log.Has(ELogVerbosity::Log, "No table file"));
    ASSERT_EQ(Cache.Table().Files.size(), 1u);
    EXPECT_EQ(Cache.Table().Files[0].FileId, 1);
    EXPECT_EQ(Cache.Table().Files[0].BlockSize, 8192);
    // 2147483648 bytes divided by blocks of 8192 bytes gives 262144 blocks.
    EXPECT_EQ(Cache.Table().Files[0].NumBlocks, 262144);
    EXPECT_EQ(Cache.Table().TotalSize, 2147483648);
    EXPECT_EQ(Cache.Table().UsedSize, 0);
    EXPECT_EQ(ListDirectory(Cache.Directory().Get()), (FNames{"tsl_1.data"}));
    EXPECT_EQ(std::filesystem::file_size(Cache.Directory().StdPath() / "tsl_1.data"),
              uintmax_t(2147483648));
}

struct FInvalidTableCase
{
    const char* Name;
    TArray<uint8> (*MakeBytes)(const FTableImage& Image);
    // Tells apart the two stages of rejection. True means the table was read to its end and then
    // failed validation against the block files; false means reading itself failed, so no range
    // was ever checked.
    bool bInvalidRanges;
    // FileId of the first new block file: after the LastFileId read when the
    // whole file was read, else from 1.
    int32 FirstNewFileId;
};

// The first case encodes the image unchanged. What makes it invalid is that the test never creates
// tsl_5.data, and since the table was read whole, its LastFileId of 5 still counts and the new
// file gets number 6.
const FInvalidTableCase InvalidTables[] = {
    {"a listed block file missing on disk", [](const FTableImage& I) { return I.Encode(); }, true,
     6},
    {"a file cut short",
     [](const FTableImage& I)
     {
         TArray<uint8> Bytes = I.Encode();
         Bytes.resize(Bytes.size() - 2);
         return Bytes;
     },
     false, 1},
    {"a wrong table version",
     [](const FTableImage& I)
     {
         FTableImage Damaged = I;
         // Only the version differs from a readable image, so nothing else can be the cause of the
         // rejection.
         Damaged.Version = 2;
         return Damaged.Encode();
     },
     false, 1},
};

TEST(StartupInvalidTableTest, InvalidTableIsDeletedAndTheStoreStartsEmpty)
{
    for (const FInvalidTableCase& Case : InvalidTables)
    {
        SCOPED_TRACE(Case.Name);
        FTestCache Cache;
        FLogCapture Log;
        FTableImage Image;
        Image.Files = {{1, 5, BlockBytes, FileBlocks, {{0, 16}}, {}}};
        Image.LastFileId = 5;
        WriteFileBytes(Cache.Directory() / "tsl.meta", Case.MakeBytes(Image));
        // A short stray with the name the first new file would get.
        WriteFileBytes(Cache.Directory() / "tsl_1.data", {7, 7, 7});

        Cache.Table().Initialize(SmallSettings(1));

        EXPECT_EQ(Log.Has(ELogVerbosity::Error, "Invalid ranges"), Case.bInvalidRanges);
        EXPECT_TRUE(Log.Has(ELogVerbosity::Log, "Invalid table file"));
        const std::string NewFile = "tsl_" + std::to_string(Case.FirstNewFileId) + ".data";
        // The exact listing covers three things at once: the bad table is gone, the stray
        // tsl_1.data did not survive under a number that is not in use, and no new table was saved
        // for the empty store.
        EXPECT_EQ(ListDirectory(Cache.Directory().Get()), (FNames{NewFile}));
        EXPECT_EQ(FileIds(Cache.Table()), (std::vector<int32>{Case.FirstNewFileId}));
        // Where the new file is tsl_1.data, this also shows that the 3-byte stray of that name was
        // not taken over at its old length.
        EXPECT_EQ(std::filesystem::file_size((Cache.Directory() / NewFile).ToStd()),
                  uintmax_t(FileBytes));
        EXPECT_EQ(Cache.Table().Entries.Num(), 0);
        EXPECT_EQ(Cache.Table().UsedSize, 0);
    }
}

TEST_F(StartupTest, ValidTableKeepsFilesAndEntriesDeletesStraysAndAddsMissingFiles)
{
    const FTableImage Image = MakeStoredImage();
    WriteStoredImage(Image);
    // The stray's number is above the table's LastFileId of 3. It must neither be adopted nor push
    // the numbering on: the missing fourth file becomes tsl_4.data, not tsl_10.data.
    MakeSparseFile(Path("tsl_9.data"), FileBytes);
    WriteFileBytes(Path("notes.txt"), {1});

    Table().Initialize(SmallSettings(4));

    EXPECT_EQ(ListDirectory(Dir()), (FNames{"notes.txt", "tsl.meta", "tsl_1.data", "tsl_2.data",
                                            "tsl_3.data", "tsl_4.data"}));
    EXPECT_EQ(FileIds(Table()), (std::vector<int32>{1, 2, 3, 4}));
    EXPECT_EQ(Table().LastFileId, 4);
    EXPECT_EQ(Table().Entries.Num(), 2);
    for (size_t Index = 0; Index < 3; ++Index)
    {
        EXPECT_TRUE(Table().Files[Index].WriteHandle.IsValid())
            << "a kept file is open for writing";
        EXPECT_FALSE(Table().Files[Index].MappedHandle.IsValid())
            << "the mapping of validation is closed";
    }
    EXPECT_FALSE(Table().Files[3].WriteHandle.IsValid()) << "a created file holds no handle";
    EXPECT_EQ(Table().TotalSize, 4 * FileBytes);
    // Item A has 2 blocks and item B has 1 + 4, so 7 * 512 = 3584 bytes. The counter follows whole
    // blocks, not the item sizes of 600 and 1200 bytes.
    EXPECT_EQ(Table().UsedSize, 7 * BlockBytes);
    // tsl_4.data is therefore on disk but not yet named by the table file. Until a later save
    // lists it, another start would treat it as a stray and create it again.
    EXPECT_EQ(ReadFileBytes(Path("tsl.meta")), Image.Encode())
        << "start-up does not save after creating files";
}

TEST_F(StartupTest, ValidTableWithMoreFilesThanConfiguredKeepsThemAll)
{
    const FTableImage Image = MakeStoredImage();
    WriteStoredImage(Image);
    // NumFiles is a number to fill up to, not a limit. Values below the three files listed, even
    // 0, must not delete a file or drop an entry.
    for (const uint64 NumFiles : {1ull, 0ull})
    {
        SCOPED_TRACE(testing::Message() << "NumFiles " << NumFiles);
        FTestCache Other;
        WriteFileBytes(Other.Directory() / "tsl.meta", Image.Encode());
        MakeBlockFiles(Other.Directory().Get(), Image);
        Other.Table().Initialize(SmallSettings(NumFiles));
        ExpectTableEquals(Other.Table(), Image);
        EXPECT_EQ(ListDirectory(Other.Directory().Get()),
                  (FNames{"tsl.meta", "tsl_1.data", "tsl_2.data", "tsl_3.data"}));
    }
}

// Both cases get past validation of the table and fail only when the kept files are opened for
// writing. That is why the table is not reported as invalid and the files that pass are kept.
struct FLostFileCase
{
    const char* Name;
    bool bShortFile;
};

constexpr FLostFileCase LostFiles[] = {
    {"a listed file shorter than its record", true},
    {"a listed file that cannot be opened for writing", false},
};

TEST(StartupLostFileTest,
     LostFileCostsEveryEntryKeepsPassingFilesAllFreeAndCreatesOnlyTheMissingOnes)
{
    for (const FLostFileCase& Case : LostFiles)
    {
        SCOPED_TRACE(Case.Name);
        FTestCache Cache;
        FLogCapture Log;
        const FTableImage Image = MakeStoredImage();
        MakeBlockFiles(Cache.Directory().Get(), Image);
        WriteFileBytes(Cache.Directory() / "tsl.meta", Image.Encode());
        // A non-zero fill makes damage visible: a file that was cut and extended again would read
        // back as zeros at the end of the test.
        WriteFileBytes(Cache.Directory() / "tsl_1.data", TArray<uint8>(size_t(FileBytes), 0x5A));
        if (Case.bShortFile)
        {
            // Still long enough for B's run in it, so validation passes.
            MakeSparseFile(Cache.Directory() / "tsl_2.data", 4 * BlockBytes);
        }
        {
            FScopedFaults Faults;
            if (!Case.bShortFile)
            {
                // The filter limits the failure to file 2, which exists at full length here, so
                // the failed open is the only thing wrong with it.
                Faults->SetPathFilter("tsl_2.data");
                Faults->FailAll(EFileOp::OpenWrite);
            }
            Cache.Table().Initialize(SmallSettings(3));
        }

        EXPECT_FALSE(Log.Has(ELogVerbosity::Log, "Invalid table file"));
        EXPECT_EQ(Cache.Table().Entries.Num(), 0);
        // Two files pass and one is created to reach three. The lost file's number 2 is not
        // reused; the new file takes the one after LastFileId, 3 + 1 = 4.
        EXPECT_EQ(FileIds(Cache.Table()), (std::vector<int32>{1, 3, 4}));
        EXPECT_EQ(Cache.Table().LastFileId, 4);
        for (const FBlockFile& File : Cache.Table().Files)
        {
            // This holds for file 1 as well, although item A lay entirely inside it: with all
            // entries dropped, its used runs have no owner and go back to one free run of 16
            // blocks.
            EXPECT_TRUE(File.UsedRanges.empty());
            EXPECT_EQ(File.FreeRanges, (TArray<FBlockRange>{{0, FileBlocks}}));
        }
        EXPECT_EQ(Cache.Table().TotalSize, 3 * FileBytes);
        EXPECT_EQ(Cache.Table().UsedSize, 0);
        // The save that replaced the table kept the previous image for reuse.
        EXPECT_EQ(ListDirectory(Cache.Directory().Get()),
                  (FNames{"tsl.meta", "tsl.meta.tmp", "tsl_1.data", "tsl_3.data", "tsl_4.data"}));
        EXPECT_EQ(ReadFileBytes(Cache.Directory() / "tsl_1.data"),
                  TArray<uint8>(size_t(FileBytes), 0x5A))
            << "a passing file is opened without being cut";

        // Saved at once: the table file names neither the lost file nor any entry.
        FTableImage Saved;
        Saved.Files = {{1, 1, BlockBytes, FileBlocks, {{0, 16}}, {}},
                       {1, 3, BlockBytes, FileBlocks, {{0, 16}}, {}}};
        // The saved value is 3 while the table in memory already says 4. The save thus happens
        // after the lost file is dropped and before tsl_4.data is created.
        Saved.LastFileId = 3;
        EXPECT_EQ(ReadFileBytes(Cache.Directory() / "tsl.meta"), Saved.Encode());
    }
}

struct FUnreadableTableCase
{
    const char* Name;
    bool bDeleteFails;
    // Set only together with bDeleteFails. The test looks at this flag first, because
    // FailDeleteAndExistenceCheck arranges both failures in one call.
    bool bExistenceCheckFails;  // with the deletion: nothing may take the file for gone
};

constexpr FUnreadableTableCase UnreadableTables[] = {
    {"the table file cannot be opened", false, false},
    {"the table file can be neither opened nor deleted", true, false},
    {"the table file can be neither opened, deleted nor checked for", true, true},
};

// The block files are deleted and new ones created under the same numbers,
// so the old table must not survive to name them at the next start.
TEST(StartupUnreadableTableTest, UnreadableTableFileNeverOutlivesTheFilesItNames)
{
    for (const FUnreadableTableCase& Case : UnreadableTables)
    {
        SCOPED_TRACE(Case.Name);
        FTestCache Cache;
        FLogCapture Log;
        const FTableImage Image = MakeStoredImage();
        MakeBlockFiles(Cache.Directory().Get(), Image);
        WriteFileBytes(Cache.Directory() / "tsl.meta", Image.Encode());
        {
            FScopedFaults Faults;
            // Faults are confined to the table file, so block files could still be deleted and
            // created. If they stay untouched, that is the decision of start-up and not a side
            // effect of the injection.
            Faults->SetPathFilter("tsl.meta");
            Faults->FailAll(EFileOp::OpenRead);
            if (Case.bExistenceCheckFails)
            {
                Faults->FailDeleteAndExistenceCheck();
            }
            else if (Case.bDeleteFails)
            {
                Faults->FailAll(EFileOp::Delete);
            }
            Cache.Table().Initialize(SmallSettings(3));
            // Checks the set-up as well as the code: where deletion is meant to fail it must
            // really have been attempted, and in the plain case no deletion may have failed.
            EXPECT_EQ(Faults->GetFailures(EFileOp::Delete) > 0, Case.bDeleteFails);
        }
        EXPECT_TRUE(Log.Has(ELogVerbosity::Log, "No table file"));
        EXPECT_EQ(Cache.Table().Entries.Num(), 0);
        if (Case.bDeleteFails)
        {
            EXPECT_EQ(Log.CountContaining(ELogVerbosity::Error, "unreadable table file"), 1);
            EXPECT_EQ(ListDirectory(Cache.Directory().Get()),
                      (FNames{"tsl.meta", "tsl_1.data", "tsl_2.data", "tsl_3.data"}))
                << "nothing is created, and the files it names are not strays";
        }
        else
        {
            EXPECT_EQ(ListDirectory(Cache.Directory().Get()),
                      (FNames{"tsl_1.data", "tsl_2.data", "tsl_3.data"}));
        }

        // The next start, with nothing failing, finds the old items only
        // where their table and their untouched blocks survived together.
        FTestCache Restart;
        // A second table on the same directory plays the next start of the program. It runs after
        // the fault scope has ended, so it reads whatever the first start really left behind.
        Restart.UseDirectory(Cache.Directory().Get());
        Restart.Table().Initialize(SmallSettings(3));
        if (Case.bDeleteFails)
        {
            // Start-up created nothing and left the block files alone, so the old table still
            // describes them and both items come back.
            ExpectTableEquals(Restart.Table(), Image);
        }
        else
        {
            EXPECT_EQ(Restart.Table().Entries.Num(), 0);
        }
    }
}

// --- Temporary image ------------------------------------------------------------

TEST_F(StartupTest, LeftoverTemporaryImageIsRemovedAndTheTableFileWins)
{
    const FTableImage Image = MakeStoredImage();
    WriteStoredImage(Image);
    FTableImage Newer = Image;
    // Dropping item B makes the temporary image differ from the table file, so the final
    // comparison would fail if start-up had used it. Cutting it in half imitates a save that was
    // interrupted.
    Newer.Entries.pop_back();
    TArray<uint8> Partial = Newer.Encode();
    Partial.resize(Partial.size() / 2);
    WriteFileBytes(Path("tsl.meta.tmp"), Partial);

    Table().Initialize(SmallSettings(3));

    EXPECT_FALSE(FileExistsOnDisk(Path("tsl.meta.tmp")));
    ExpectTableEquals(Table(), Image);
}

TEST_F(StartupTest, LeftoverTemporaryImageWithoutATableFileIsRemoved)
{
    // This image is complete and readable, unlike the cut one in the test before, yet it is still
    // not promoted to a table: the store starts empty and numbers its files from 1.
    WriteFileBytes(Path("tsl.meta.tmp"), MakeStoredImage().Encode());
    Table().Initialize(SmallSettings(1));
    EXPECT_TRUE(Log.Has(ELogVerbosity::Log, "No table file"));
    EXPECT_EQ(ListDirectory(Dir()), (FNames{"tsl_1.data"}));
}

// --- Stray files ------------------------------------------------------------------

struct FStrayCase
{
    const char* Name;
    bool bDirectory;
    bool bKept;
};

// With tsl_12.data known. The test is a substring test on the clean name, so
// names that occur inside the known path are kept too.
constexpr FStrayCase StrayCases[] = {
    {"tsl_12.data", false, true},    {"TSL_12.DATA", false, true},   {"2.data", false, true},
    {"L_12.DATA", false, true},      {"tsl_1.data", false, false},   {"x.data", false, false},
    {"a.DATA", false, false},        {"tsl_120.data", false, false}, {"sub.data", true, true},
    {"tsl.meta", false, true},       {"tsl.meta.tmp", false, true},  {"README", false, true},
    {"tsl_7.data.bak", false, true},
};

// Files are all created, then all visited, then all checked, so a visit that removed the wrong
// name would show. 2.data is kept because it occurs inside tsl_12.data; tsl_1.data is deleted
// because there the 1 is followed by a 2, not a dot. tsl_7.data.bak stays because its extension is
// not .data.
TEST_F(StartupTest, StrayFileVisitorDeletesOnlyDataFilesNamedInNoKnownPath)
{
    for (const FStrayCase& Case : StrayCases)
    {
        if (Case.bDirectory)
        {
            std::filesystem::create_directory(Path(Case.Name).ToStd());
        }
        else
        {
            WriteFileBytes(Path(Case.Name), {1});
        }
    }
    const FKnownFileSet Known = {Path("tsl_12.data")};
    FStrayFileVisitor Visitor(Known);
    for (const FStrayCase& Case : StrayCases)
    {
        // The result must be true even after a deletion, since by the convention of directory
        // visitors false would end the walk and leave later strays in place.
        EXPECT_TRUE(Visitor.Visit(*Path(Case.Name), Case.bDirectory)) << Case.Name;
    }
    for (const FStrayCase& Case : StrayCases)
    {
        EXPECT_EQ(FileExistsOnDisk(Path(Case.Name)), Case.bKept) << Case.Name;
    }
}

// --- Creating block files ---------------------------------------------------------------

struct FBlockSizeCase
{
    const char* Name;
    uint64 BlockSize;
    int64 FileSize;
    int32 ExpectedBlockSize;
    int32 ExpectedNumBlocks;
};

// The setting is first brought into the range 1 to 16 MiB and then lowered to FileSize if that is
// smaller; the block count is FileSize / BlockSize rounded down. With 3 * 8192 + 100 bytes that
// gives 3 blocks, and the last 100 bytes belong to none. The largest uint64 guards against
// narrowing to int32 before limiting, which would give -1.
constexpr FBlockSizeCase BlockSizes[] = {
    {"0 is raised to 1", 0, 4096, 1, 4096},
    {"100,000,000 is limited to 16 MiB", 100000000, 33554432, 16777216, 2},
    {"the largest value is limited to 16 MiB", std::numeric_limits<uint64>::max(), 16777216,
     16777216, 1},
    {"65536 is lowered to a FileSize of 4096", 65536, 4096, 4096, 1},
    {"a FileSize that is not a whole number of blocks", 8192, 3 * 8192 + 100, 8192, 3},
};

TEST(StartupBlockSizeTest, EffectiveBlockSizeOfCreatedFiles)
{
    for (const FBlockSizeCase& Case : BlockSizes)
    {
        SCOPED_TRACE(Case.Name);
        FTestCache Cache;
        FPellarnSettings Settings;
        Settings.BlockSize = Case.BlockSize;
        Settings.FileSize = Case.FileSize;
        Cache.Table().Initialize(Settings);
        // An assertion, because the next lines index the first file. NumFiles is left at its
        // default, which yields one file.
        ASSERT_EQ(Cache.Table().Files.size(), 1u);
        EXPECT_EQ(Cache.Table().Files[0].BlockSize, Case.ExpectedBlockSize);
        EXPECT_EQ(Cache.Table().Files[0].NumBlocks, Case.ExpectedNumBlocks);
    }
}

TEST_F(StartupTest, NumFilesZeroCreatesNothing)
{
    Table().Initialize(SmallSettings(0));
    EXPECT_TRUE(Table().Files.empty());
    EXPECT_TRUE(ListDirectory(Dir()).empty());
    EXPECT_EQ(Table().TotalSize, 0);
    EXPECT_EQ(Table().UsedSize, 0);
}

TEST_F(StartupTest, CreationFailingOnTheSecondOfThreeFilesStopsAtOnce)
{
    {
        FScopedFaults Faults;
        Faults->SetPathFilter(".data");
        // Only the second creation fails. A third attempt would succeed and leave tsl_3.data
        // behind, so the listing below proves that none was made.
        Faults->FailNth(EFileOp::Create, 2);
        Table().Initialize(SmallSettings(3));
    }
    EXPECT_EQ(FileIds(Table()), (std::vector<int32>{1}));
    // The number is taken before the file is opened and is not given back on failure, so
    // LastFileId is 2 although only file 1 exists.
    EXPECT_EQ(Table().LastFileId, 2);
    EXPECT_EQ(Log.CountStartingWith(ELogVerbosity::Error,
                                    "Unable to create backing file; open failed: " +
                                        Path("tsl_2.data").ToStd() + ": Input/output error"),
              1);
    EXPECT_EQ(ListDirectory(Dir()), (FNames{"tsl_1.data"}));
    EXPECT_EQ(Table().TotalSize, FileBytes);
}

TEST(StartupFileSizeTest, FileSizeBelowOneCreatesNoFileAndNamesTheSetting)
{
    // The smallest int64 is included because arithmetic on it, such as subtracting 1, would
    // overflow where 0 and -1 cause no trouble.
    for (const int64 FileSize : {int64(0), int64(-1), std::numeric_limits<int64>::min()})
    {
        SCOPED_TRACE(testing::Message() << "FileSize " << FileSize);
        FTestCache Cache;
        FLogCapture Log;
        FPellarnSettings Settings;
        Settings.FileSize = FileSize;
        Cache.Table().Initialize(Settings);
        EXPECT_TRUE(Cache.Table().Files.empty());
        EXPECT_TRUE(ListDirectory(Cache.Directory().Get()).empty());
        EXPECT_EQ(Log.CountContaining(ELogVerbosity::Error, "FileSize"), 1);
        EXPECT_EQ(Cache.Table().TotalSize, 0);
    }
}

TEST_F(StartupTest, NoFileIsCreatedOnceTheFileNumbersAreUsedUp)
{
    FTableImage Image;
    // A valid table without files or entries, whose only content of interest is this number. One
    // more would overflow int32, so creation has to stop before counting up, and LastFileId must
    // stay as it was instead of wrapping to a negative value.
    Image.LastFileId = std::numeric_limits<int32>::max();
    WriteFileBytes(Path("tsl.meta"), Image.Encode());
    Table().Initialize(SmallSettings(1));
    EXPECT_TRUE(Table().Files.empty());
    EXPECT_EQ(Table().LastFileId, std::numeric_limits<int32>::max());
    EXPECT_EQ(Log.CountContaining(ELogVerbosity::Error,
                                  "Unable to create backing file; every file number up to "
                                  "2147483647 is used up"),
              1);
}
}  // namespace
