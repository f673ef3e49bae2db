// Saves that fail: the table file on disk must stay a true older state of
// the store. For every way blocks are freed (removal, eviction, overwrite,
// compaction returning to the old files, the start-up reset after a lost
// block file), a save fails after the freeing, the next write would go into
// the freed blocks, and the cache is then closed with saves still failing.
// A fresh start with nothing failing must then serve every item of the last
// completed save intact, serve no key with bytes other than its own, and the
// tool's verify must pass. Once saves work again, the freed blocks take the
// next write.
#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <map>
#include <string>

#include <openssl/evp.h>

#include "EndToEnd.h"
#include "FaultInjectingPlatformFile.h"
#include "FileBytes.h"
#include "LogCapture.h"
#include "PellarnInternal.h"
#include "ToolProcess.h"

namespace
{
constexpr uint64 BlockSize = 4096;
constexpr int32 ItemBytes_ = 2 * 4096 - 100;  // two blocks
constexpr int64 ItemsPerFile = 5;

FPellarnSettings StoreSettings(const FTempDir& Dir, uint64 NumFiles = 1)
{
    FPellarnSettings Settings = SmallSettings(Dir, false, 0, BlockSize, 2 * ItemsPerFile);
    Settings.NumFiles = NumFiles;
    return Settings;
}

FFileTable& TableOf(IPellarn& Cache)
{
    return static_cast<FPellarn&>(Cache).Thread.FileTable;
}

TArray<uint8> ItemBytes(uint32 Seed, uint32 Version)
{
    return MakeBytes(ItemBytes_, Seed * 1000 + Version);
}

// The key of item Seed: the SHA-1 of its first version's bytes, as the tool
// stores files, so that the tool's verify can check every item.
FSHAHash KeyOf(uint32 Seed)
{
    const TArray<uint8> Bytes = ItemBytes(Seed, 0);
    FSHAHash Key;
    unsigned int Length = 0;
    EVP_Digest(Bytes.data(), Bytes.size(), Key.Hash, &Length, EVP_sha1(), nullptr);
    return Key;
}

// Every item written, by key, so that any bytes served can be told apart.
struct FItems
{
    std::map<std::string, TArray<uint8>> Bytes;  // key text -> the bytes written last
    std::map<std::string, std::vector<TArray<uint8>>> Versions;

    // Writes item Seed through the cache; a later version (an overwrite of
    // the key, which the cache's own WriteData skips for a present key) goes
    // straight to the file table.
    TArray<uint8> Put(IPellarn& Cache, uint32 Seed, uint32 Version = 0)
    {
        TArray<uint8> Data = ItemBytes(Seed, Version);
        const FSHAHash Key = KeyOf(Seed);
        Versions[Key.ToString().ToStd()].push_back(Data);
        Bytes[Key.ToString().ToStd()] = Data;
        if (Version == 0)
        {
            EXPECT_TRUE(Cache.WriteData(Key, Data.data(), int32(Data.size())).IsOk());
        }
        else
        {
            FPellarnThread& Thread = static_cast<FPellarn&>(Cache).Thread;
            TWriteScopeLock Guard(Thread.CacheLock);
            (void)Thread.FileTable.WriteData(Key, Data.data(), int64(Data.size()));
        }
        return Data;
    }
    TArray<uint8> Of(uint32 Seed) { return Bytes[KeyOf(Seed).ToString().ToStd()]; }

    // Writes items 1 to Count, each noted in Saved with its bytes.
    void PutFirst(IPellarn& Cache, uint32 Count, std::map<uint32, TArray<uint8>>& Saved)
    {
        for (uint32 Seed = 1; Seed <= Count; ++Seed)
        {
            Saved[Seed] = Put(Cache, Seed);
        }
    }
};

// Gives item N the access time N, so that item 1 is the oldest and the
// next eviction takes it, and saves that.
void AgeItems(IPellarn& Cache)
{
    FPellarnThread& Thread = static_cast<FPellarn&>(Cache).Thread;
    TWriteScopeLock Guard(Thread.CacheLock);
    for (uint32 Seed = 1; Seed <= 2 * ItemsPerFile; ++Seed)
    {
        if (FDataReference* Entry = Thread.FileTable.Find(KeyOf(Seed)))
        {
            Entry->StoreAccessTime(Seed);
        }
    }
    ASSERT_TRUE(Thread.FileTable.SaveTable());
}

// Saves fail for the table file only: the block files keep working.
void FailSaves(FFaultInjectingPlatformFile& Faults)
{
    Faults.SetPathFilter("tsl.meta");
    Faults.FailAll(EFileOp::OpenWrite, ENOSPC);
}

// A fresh start with nothing failing: each key in Intact is served with
// exactly those bytes, every other key served is one the test wrote, with
// bytes it wrote under that key, and the tool's verify passes. (An overwrite
// stores bytes that are not the key's SHA-1, which verify reports as damage
// by design; runs that hold one check in process only.)
void ExpectFreshStartServesOnly(const FTempDir& Dir, const FPellarnSettings& Settings,
                                const FItems& Items, const std::map<uint32, TArray<uint8>>& Intact,
                                bool bToolVerify = true)
{
    {
        TSharedPtr<IPellarn> Cache = OpenCache(Settings);
        for (const auto& [Seed, Bytes] : Intact)
        {
            EXPECT_EQ(Read(*Cache, KeyOf(Seed)), Bytes) << "item " << Seed;
        }
        std::vector<FSHAHash> Keys;
        for (const auto& Element : TableOf(*Cache).Entries)
        {
            Keys.push_back(Element.Key);
        }
        for (const FSHAHash& Key : Keys)
        {
            const std::string Text = Key.ToString().ToStd();
            const auto Known = Items.Versions.find(Text);
            ASSERT_NE(Known, Items.Versions.end()) << Text << " was never written";
            const TArray<uint8> Served = Read(*Cache, Key);
            EXPECT_NE(std::find(Known->second.begin(), Known->second.end(), Served),
                      Known->second.end())
                << Text << " is served with bytes never written under it";
        }
    }
    if (!bToolVerify)
    {
        return;
    }
    FTempDir Work;
    const FToolRun Verify =
        RunToolProcess(PELLARN_TOOL_PATH, {"verify", "--dir", *Dir.Get()}, Work.StdPath());
    ASSERT_TRUE(Verify.bStarted);
    EXPECT_EQ(Verify.ExitCode, 0) << Verify.Out << Verify.Err;
    EXPECT_NE(Verify.Out.find("intact"), std::string::npos) << Verify.Out;
}

struct FFreeingCase
{
    const char* Name;
    // Frees the blocks of item 1 in a full store of items 1 to 5, then writes
    // an item that only those blocks could take. Returns the key written.
    uint32 (*FreeAndWrite)(IPellarn& Cache, FItems& Items);
    // Whether the freeing took item 1 away in memory (a fresh start after a
    // completed save no longer has it).
    bool bRemovesItemOne;
};

uint32 RemoveThenWrite(IPellarn& Cache, FItems& Items)
{
    Cache.RemoveData(KeyOf(1));
    Items.Put(Cache, 6);
    return 6;
}

uint32 WriteThatEvicts(IPellarn& Cache, FItems& Items)
{
    Items.Put(Cache, 6);
    return 6;
}

uint32 Overwrite(IPellarn& Cache, FItems& Items)
{
    Items.Put(Cache, 1, 1);
    return 1;
}

uint32 RemoveCompactThenWrite(IPellarn& Cache, FItems& Items)
{
    Cache.RemoveData(KeyOf(1));
    Cache.Compact();
    Items.Put(Cache, 6);
    return 6;
}

constexpr FFreeingCase FreeingCases[] = {
    {"removal", RemoveThenWrite, true},
    {"eviction", WriteThatEvicts, true},
    {"overwrite", Overwrite, true},
    {"compaction that returns to the old files", RemoveCompactThenWrite, true},
};

TEST(SaveFailureTest, BlocksFreedWhileSavesFailAreNotWrittenUntilASaveRecordsThemFree)
{
    for (const FFreeingCase& Case : FreeingCases)
    {
        SCOPED_TRACE(Case.Name);
        FTempDir Dir;
        const FPellarnSettings Settings = StoreSettings(Dir);
        FItems Items;
        std::map<uint32, TArray<uint8>> Saved;
        FEntryRanges ItemOneRanges;
        {
            TSharedPtr<IPellarn> Cache = OpenCache(Settings);
            Items.PutFirst(*Cache, ItemsPerFile, Saved);
            ItemOneRanges = TableOf(*Cache).Find(KeyOf(1))->Ranges;
            AgeItems(*Cache);
        }

        // Saves fail from the freeing on, up to and including the shutdown's.
        {
            FScopedFaults Faults;
            FLogCapture Log;
            TSharedPtr<IPellarn> Cache = OpenCache(Settings);
            const TArray<uint8> Before = ReadAll(Dir / "tsl.meta");
            FailSaves(Faults.Get());
            const uint32 Written = Case.FreeAndWrite(*Cache, Items);
            EXPECT_GT(Faults->GetFailures(EFileOp::OpenWrite), 0) << "the fault fired";
            EXPECT_EQ(Log.CountStartingWith(ELogVerbosity::Warning, "Unable to save table file " +
                                                                        (Dir / "tsl.meta").ToStd()),
                      1);
            EXPECT_EQ(Log.CountStartingWith(
                          ELogVerbosity::Error,
                          "Unable to write hash " + KeyOf(Written).ToString().ToStd() +
                              ": the table file on disk still names freed "
                              "blocks, and saving it failed: writing it "
                              "failed: " +
                              (Dir / "tsl.meta.tmp").ToStd() + ": No space left on device"),
                      1)
                << "refused, with the reason";
            EXPECT_FALSE(Cache->GetSize(KeyOf(Written)).IsOk()) << "not stored";
            Cache.reset();
            EXPECT_EQ(ReadAll(Dir / "tsl.meta"), Before) << "the saved table is untouched";
        }
        ExpectFreshStartServesOnly(Dir, Settings, Items, Saved);

        // With saves working, the same freeing makes room in those blocks.
        {
            TSharedPtr<IPellarn> Cache = OpenCache(Settings);
            AgeItems(*Cache);
            const uint32 Written = Case.FreeAndWrite(*Cache, Items);
            ASSERT_TRUE(Cache->GetSize(KeyOf(Written)).IsOk());
            if (std::string_view(Case.Name) != "compaction that returns to the old files")
            {
                EXPECT_EQ(TableOf(*Cache).Find(KeyOf(Written))->Ranges, ItemOneRanges)
                    << "the freed blocks took it";
            }
            Saved.erase(1);
            Saved[Written] = Items.Of(Written);
        }
        ExpectFreshStartServesOnly(Dir, Settings, Items, Saved,
                                   std::string_view(Case.Name) != "overwrite");
    }
}

// With free blocks elsewhere, a failing save refuses nothing: the write goes
// around the held blocks, and only the one that needs them is refused.
TEST(SaveFailureTest, WritesGoAroundHeldBlocksAndOnlyOneThatNeedsThemIsRefused)
{
    FTempDir Dir;
    const FPellarnSettings Settings = StoreSettings(Dir);
    FItems Items;
    std::map<uint32, TArray<uint8>> Saved;
    {
        FScopedFaults Faults;
        TSharedPtr<IPellarn> Cache = OpenCache(Settings);
        Items.PutFirst(*Cache, ItemsPerFile - 1, Saved);
        FailSaves(Faults.Get());
        Cache->RemoveData(KeyOf(1));
        Items.Put(*Cache, 6);
        EXPECT_TRUE(Cache->GetSize(KeyOf(6)).IsOk()) << "stored in the free slot";
        Items.Put(*Cache, 7);
        EXPECT_FALSE(Cache->GetSize(KeyOf(7)).IsOk()) << "only item 1's blocks were left";
        EXPECT_EQ(Read(*Cache, KeyOf(6)), Items.Of(6));
        EXPECT_GE(Faults->GetFailures(EFileOp::OpenWrite), 3);

        // The next change after the disk has room saves, and the held
        // blocks take the write.
        Faults->Reset();
        Items.Put(*Cache, 7);
        EXPECT_TRUE(Cache->GetSize(KeyOf(7)).IsOk());
    }
    Saved.erase(1);
    Saved[6] = Items.Of(6);
    Saved[7] = Items.Of(7);
    ExpectFreshStartServesOnly(Dir, Settings, Items, Saved);
}

// The cache directory becomes unreachable by its path while the cache runs
// (renamed away, or a parent loses its search permission); the open write
// handle keeps working. A removal and a write then land in memory and in
// blocks the saved table has free; the restored directory serves the item
// the saved table lists, with its own bytes.
TEST(SaveFailureTest, UnreachableDirectoryNeverServesOneKeysBytesUnderAnother)
{
    for (const int32 Error : {EACCES, ENOENT})
    {
        SCOPED_TRACE(*DescribeFileErrorCode(Error));
        FTempDir Dir;
        const FPellarnSettings Settings = StoreSettings(Dir);
        FItems Items;
        std::map<uint32, TArray<uint8>> Saved;
        {
            FScopedFaults Faults;
            FLogCapture Log;
            TSharedPtr<IPellarn> Cache = OpenCache(Settings);
            Saved[1] = Items.Put(*Cache, 1);
            Faults->SetUnreachableDirectory(Dir.Get(), Error);
            Cache->RemoveData(KeyOf(1));
            Items.Put(*Cache, 2);
            EXPECT_TRUE(Cache->GetSize(KeyOf(2)).IsOk())
                << "written through the open handle, around item 1's blocks";
            EXPECT_NE(TableOf(*Cache).Find(KeyOf(2))->Ranges[0].StartBlock, 0);
            Cache.reset();
            EXPECT_GT(Faults->GetUnreachableFailures(), 0);
            // Other lines may name the reason too (the shutdown's check of
            // the block file, for one); the save's own says it once.
            int32 SaveLines = 0;
            for (const FCapturedLine& Line : Log.Lines())
            {
                SaveLines += Line.Verbosity == ELogVerbosity::Warning &&
                             Line.Message.find("Unable to save table file") != std::string::npos &&
                             Line.Message.find(DescribeFileErrorCode(Error).ToStd()) !=
                                 std::string::npos;
            }
            EXPECT_EQ(SaveLines, 1) << "the failed save says why, once";
        }
        ExpectFreshStartServesOnly(Dir, Settings, Items, Saved);
    }
}

// Deleting and checking for files both fail, and so do saves: nothing may
// take the table file for gone, and the saved items survive.
TEST(SaveFailureTest, FailedDeleteAndExistenceCheckLoseNothingSaved)
{
    FTempDir Dir;
    const FPellarnSettings Settings = StoreSettings(Dir);
    FItems Items;
    std::map<uint32, TArray<uint8>> Saved;
    {
        FScopedFaults Faults;
        TSharedPtr<IPellarn> Cache = OpenCache(Settings);
        Items.PutFirst(*Cache, ItemsPerFile, Saved);
        Faults->FailDeleteAndExistenceCheck();
        Faults->FailAll(EFileOp::Move);
        Cache->RemoveData(KeyOf(2));
        Items.Put(*Cache, 6);
        EXPECT_FALSE(Cache->GetSize(KeyOf(6)).IsOk());
        Cache.reset();
        EXPECT_GT(Faults->GetFailures(EFileOp::Move), 0);
    }
    ExpectFreshStartServesOnly(Dir, Settings, Items, Saved);
}

// A listed block file cannot be opened at start-up (nor deleted), so every
// entry is given up and the blocks of the file that passed are freed; the
// save that would record that fails. Writes then fill the new block file and
// the one that needs the freed blocks is refused; when the lost file is back
// the saved table serves every item intact.
TEST(SaveFailureTest, StartUpResetHoldsTheFreedBlocksUntilItsSaveCompletes)
{
    FTempDir Dir;
    const FPellarnSettings Settings = StoreSettings(Dir, 2);
    FItems Items;
    std::map<uint32, TArray<uint8>> Saved;
    {
        TSharedPtr<IPellarn> Cache = OpenCache(Settings);
        Items.PutFirst(*Cache, 2 * ItemsPerFile, Saved);
    }
    {
        FFaultInjectingPlatformFile LostFile;
        LostFile.SetPathFilter("tsl_2.data");
        LostFile.FailAll(EFileOp::OpenWrite, EACCES);
        LostFile.FailAll(EFileOp::Delete, EACCES);
        FFaultInjectingPlatformFile Saves(static_cast<IPlatformFile&>(LostFile));
        FailSaves(Saves);
        FScopedPlatformFile Installed(Saves);
        FLogCapture Log;
        TSharedPtr<IPellarn> Cache = OpenCache(Settings);
        EXPECT_EQ(Log.CountStartingWith(ELogVerbosity::Warning,
                                        "Lost block file; opening it failed: " +
                                            (Dir / "tsl_2.data").ToStd() + ": Permission denied"),
                  1);
        EXPECT_EQ(TableOf(*Cache).Entries.Num(), 0) << "every entry was given up";
        for (uint32 Seed = 11; Seed <= 10 + ItemsPerFile; ++Seed)
        {
            Items.Put(*Cache, Seed);
            EXPECT_TRUE(Cache->GetSize(KeyOf(Seed)).IsOk()) << "the new block file takes " << Seed;
        }
        Items.Put(*Cache, 20);
        EXPECT_FALSE(Cache->GetSize(KeyOf(20)).IsOk()) << "only freed blocks were left";
        Cache.reset();
        EXPECT_GT(LostFile.GetFailures(EFileOp::OpenWrite), 0);
        EXPECT_GT(Saves.GetFailures(EFileOp::OpenWrite), 0);
    }
    ExpectFreshStartServesOnly(Dir, Settings, Items, Saved);
}
}  // namespace
