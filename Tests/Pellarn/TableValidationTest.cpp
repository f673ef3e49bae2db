// Tests of the one check of a table file's contents: the reason it gives for
// each fault, that the loader rejects exactly the tables it faults and logs
// what it always logged, and that it names every fault when asked to.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "Core/Archive.h"
#include "FileBytes.h"
#include "LogCapture.h"
#include "TableValidation.h"
#include "TestStore.h"

namespace
{
constexpr int32 BlockSize = 4096;
constexpr int32 NumBlocks = 16;

// One block file of 16 blocks of 4 KiB: item A (5000 bytes) in blocks 0-1,
// item B (100 bytes) in block 2, blocks 3-15 free.
struct FFixture
{
    FSHAHash KeyA = MakeKey(1);
    FSHAHash KeyB = MakeKey(2);
    FTableContents Table = MakeTwoItemTable(BlockSize, NumBlocks, KeyA, 5000, KeyB, 100);
    int64 BlockFileBytes = int64(BlockSize) * NumBlocks;  // -1: no block file

    FDataReference& A() { return *Table.Entries.Find(KeyA); }
    FDataReference& B() { return *Table.Entries.Find(KeyB); }
    std::string TextA() const { return KeyA.ToString().ToStd(); }
    std::string TextB() const { return KeyB.ToString().ToStd(); }

    // The table file and the block file in Directory.
    void WriteTo(const FTempDir& Directory)
    {
        TArray<uint8> Image;
        FMemoryWriter Writer(Image);
        Writer << Table;
        WriteAll(Directory / "tsl.meta", Image);
        if (BlockFileBytes >= 0)
        {
            WriteAll(Directory / "tsl_1.data", TArray<uint8>(size_t(BlockFileBytes), 0x21));
        }
    }
};

// Reads the table file of Cache's directory into its file table, as the
// loader does before it checks it, and runs every check on it.
FTableValidation ValidateOnDisk(FTestCache& Cache, bool bStopAtFirst)
{
    const TArray<uint8> Bytes = ReadAll(Cache.Directory() / "tsl.meta");
    FMemoryReader Reader(Bytes);
    Reader << Cache.Table();
    EXPECT_FALSE(Reader.IsError());
    return Cache.Table().Validate(AllLoadChecks, bStopAtFirst);
}

struct FFaultCase
{
    const char* Name;
    std::function<void(FFixture&)> Damage;
    // Valid when Text is empty.
    ETableCheck Check;
    std::function<std::string(const FFixture&)> Text;
};

std::function<std::string(const FFixture&)> Says(std::string Text)
{
    return [Text](const FFixture&) { return Text; };
}

const std::vector<FFaultCase>& FaultCases()
{
    using E = ETableCheck;
    static const std::vector<FFaultCase> Cases = {
        {"sound", [](FFixture&) {}, E::Files, Says("")},
        {"an entry range of zero blocks is tolerated",
         [](FFixture& F) {
             F.B().Ranges.push_back({1, 5, 0});
         },
         E::Files, Says("")},
        {"negative LastFileId", [](FFixture& F) { F.Table.LastFileId = -1; }, E::Files,
         Says("LastFileId is -1")},
        {"file id above LastFileId", [](FFixture& F) { F.Table.LastFileId = 0; }, E::Files,
         Says("tsl_1.data has a FileId above LastFileId 0")},
        {"file listed twice",
         [](FFixture& F)
         {
             FBlockFile Twin;
             Twin.FileId = 1;
             Twin.BlockSize = BlockSize;
             Twin.NumBlocks = NumBlocks;
             Twin.FreeRanges = {{0, NumBlocks}};
             F.Table.Files.push_back(std::move(Twin));
         },
         E::Files, Says("tsl_1.data is listed twice")},
        {"block size zero", [](FFixture& F) { F.Table.Files[0].BlockSize = 0; }, E::Files,
         Says("tsl_1.data has block size 0 and 16 blocks")},
        {"runs overlap",
         [](FFixture& F) {
             F.Table.Files[0].FreeRanges = {{1, 15}};
         },
         E::Ranges, Says("tsl_1.data: runs overlap at block 1")},
        {"gap between runs",
         [](FFixture& F) {
             F.Table.Files[0].FreeRanges = {{4, 12}};
         },
         E::Ranges, Says("tsl_1.data: no run covers block 3")},
        {"runs end before the last block", [](FFixture& F) { F.Table.Files[0].NumBlocks = 17; },
         E::Ranges, Says("tsl_1.data: no run covers block 16")},
        {"empty free run",
         [](FFixture& F) {
             F.Table.Files[0].FreeRanges.push_back({16, 0});
         },
         E::Ranges, Says("tsl_1.data has the run {16, 0}, which holds no block")},
        {"block file missing", [](FFixture& F) { F.BlockFileBytes = -1; }, E::Ranges,
         Says("tsl_1.data is listed in the table but missing")},
        {"range in an unlisted file",
         [](FFixture& F) {
             F.B().Ranges = {{2, 2, 1}};
         },
         E::Ranges,
         [](const FFixture& F)
         { return "item " + F.TextB() + " lies in tsl_2.data, which the table does not list"; }},
        {"negative range",
         [](FFixture& F) {
             F.B().Ranges = {{1, 2, -1}};
         },
         E::Ranges,
         [](const FFixture& F)
         { return "item " + F.TextB() + " has the range {2, -1} outside tsl_1.data"; }},
        {"range past the file on disk", [](FFixture& F) { F.BlockFileBytes = 2 * BlockSize; },
         E::Ranges,
         [](const FFixture& F)
         {
             return "item " + F.TextB() +
                    " has the range {2, 1} of tsl_1.data, which reaches past the end of the file "
                    "on disk";
         }},
        {"item larger than its ranges", [](FFixture& F) { F.A().TotalSize = 9000; }, E::Ranges,
         [](const FFixture& F)
         { return "item " + F.TextA() + " is 9000 bytes but its ranges hold 8192"; }},
        {"range that is not a used run",
         [](FFixture& F) {
             F.B().Ranges = {{1, 2, 2}};
         },
         E::Ownership,
         [](const FFixture& F)
         {
             return "item " + F.TextB() +
                    " has the range {2, 2} of tsl_1.data, which is not a "
                    "used run";
         }},
        {"two items on one run",
         [](FFixture& F) {
             F.B().Ranges = {{1, 0, 2}};
         },
         E::Ownership,
         [](const FFixture& F)
         { return "the run {0, 2} of tsl_1.data belongs to two items, one of them " + F.TextB(); }},
        {"range past its record, inside the longer file on disk",
         [](FFixture& F)
         {
             F.B().Ranges = {{1, 16, 1}};
             F.BlockFileBytes = int64(BlockSize) * (NumBlocks + 1);
         },
         E::Ownership,
         [](const FFixture& F)
         { return "item " + F.TextB() + " has the range {16, 1} outside tsl_1.data"; }},
    };
    return Cases;
}

TEST(TableValidationTest, EachFaultHasItsReasonAndTheLoaderRejectsExactlyThoseTables)
{
    for (const FFaultCase& Case : FaultCases())
    {
        SCOPED_TRACE(Case.Name);
        FFixture Fixture;
        Case.Damage(Fixture);
        const std::string Expected = Case.Text(Fixture);

        FTestCache Checked;
        Fixture.WriteTo(Checked.Directory());
        const FTableValidation All = ValidateOnDisk(Checked, false);
        if (Expected.empty())
        {
            EXPECT_TRUE(All.IsValid()) << All.Problems.front().Text;
        }
        else
        {
            ASSERT_EQ(All.Problems.size(), 1u) << All.Problems.back().Text;
            EXPECT_EQ(All.Problems[0].Text, Expected);
            EXPECT_EQ(All.Problems[0].Check, Case.Check);
        }

        // The loader, on the same files: it accepts the table exactly when
        // the check finds nothing, and logs "Invalid ranges" only when the
        // first fault is one of runs, files on disk or coverage.
        FTestCache Loaded;
        Fixture.WriteTo(Loaded.Directory());
        FLogCapture Log;
        EXPECT_EQ(Loaded.Table().LoadTable(), Expected.empty());
        EXPECT_EQ(Log.Has(ELogVerbosity::Error, "Invalid ranges"),
                  !Expected.empty() && Case.Check == ETableCheck::Ranges);
        EXPECT_EQ(Log.Has(ELogVerbosity::Log, "Invalid table file"), !Expected.empty());
        EXPECT_EQ(std::filesystem::exists((Loaded.Directory() / "tsl.meta").ToStd()),
                  Expected.empty());
    }
}

TEST(TableValidationTest, NamesEveryFaultInGroupOrderUnlessToldToStopAtTheFirst)
{
    FFixture Fixture;
    Fixture.Table.Files[0].FreeRanges = {{4, 12}};  // block 3 has no run
    Fixture.A().TotalSize = 9000;                   // more than its two blocks
    Fixture.B().Ranges = {{1, 2, 2}};               // blocks 2-3, not a used run
    FTestCache Cache;
    Fixture.WriteTo(Cache.Directory());

    const FTableValidation All = ValidateOnDisk(Cache, false);
    std::vector<std::string> Texts;
    for (const FTableProblem& Problem : All.Problems)
    {
        Texts.push_back(Problem.Text);
    }
    EXPECT_EQ(Texts, (std::vector<std::string>{
                         "tsl_1.data: no run covers block 3",
                         "item " + Fixture.TextA() + " is 9000 bytes but its ranges hold 8192",
                         "item " + Fixture.TextB() +
                             " has the range {2, 2} of tsl_1.data, which is not a used run"}));

    const FTableValidation First = ValidateOnDisk(Cache, true);
    ASSERT_EQ(First.Problems.size(), 1u);
    EXPECT_EQ(First.Problems[0].Text, Texts[0]);
}

TEST(TableValidationTest, CountsUsedRunsThatNoItemOwnsWithoutFaultingThem)
{
    FFixture Fixture;
    Fixture.Table.Files[0].UsedRanges.push_back({3, 2});
    Fixture.Table.Files[0].FreeRanges = {{5, 11}};
    FTestCache Cache;
    Fixture.WriteTo(Cache.Directory());

    const FTableValidation Validation = ValidateOnDisk(Cache, false);
    EXPECT_TRUE(Validation.IsValid());
    EXPECT_EQ(Validation.UnownedRuns, 1);
    EXPECT_EQ(Validation.UnownedBytes, 2 * BlockSize);
}
}  // namespace
