// bSyncToDisk: which forced writes a save makes, that a group of deferred
// changes shares one set of them, that nothing is forced by default, and
// what a failed forced write does to the save. (What a power cut leaves is
// PowerCutTest's subject.)
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>

#include "EndToEnd.h"
#include "FaultInjectingPlatformFile.h"
#include "FileBytes.h"
#include "LogCapture.h"
#include "PellarnInternal.h"
#include "PowerCutPlatformFile.h"

namespace
{
constexpr uint64 BlockSize = 4096;

FPellarnSettings MakeSettings(const FTempDir& Dir, bool bSyncToDisk)
{
    // Two block files of 16 blocks; items of three blocks alternate between
    // them only once the first is full.
    FPellarnSettings Settings = SmallSettings(Dir, false, 0, BlockSize, 16);
    Settings.NumFiles = 2;
    Settings.bSyncToDisk = bSyncToDisk;
    return Settings;
}

struct FForcedWrites
{
    int32 Flushes = 0;      // fdatasync
    int32 FullFlushes = 0;  // fsync
    int32 DirectorySyncs = 0;
};

FForcedWrites Take(FFaultInjectingPlatformFile& Faults)
{
    FForcedWrites Counts{Faults.GetCalls(EFileOp::Flush), Faults.GetCalls(EFileOp::FullFlush),
                         Faults.GetCalls(EFileOp::SyncDirectory)};
    Faults.Reset();
    return Counts;
}

struct FGroupCase
{
    const char* Name;
    bool bSyncToDisk;
    bool bDeferred;  // the writes form one group (MaxSaveDelayMs at work)
    // Forced writes of 8 writes of 3 blocks, which fill the first file (5
    // items) and go on into the second.
    FForcedWrites Expected;
};

class SyncToDiskGroupTest : public ::testing::TestWithParam<FGroupCase>
{
};

TEST_P(SyncToDiskGroupTest, ASaveForcesWhatItNamesOnceAndTheDefaultForcesNothing)
{
    const FGroupCase& Case = GetParam();
    FScopedFaults Faults;
    FTempDir Dir;
    TSharedPtr<FPellarn> Cache = MakeShared<FPellarn>();
    Cache->Initialize(MakeSettings(Dir, Case.bSyncToDisk));
    const FForcedWrites AtStart = Take(Faults.Get());
    // One fsync per created block file, and the directory once.
    EXPECT_EQ(AtStart.FullFlushes, Case.bSyncToDisk ? 2 : 0);
    EXPECT_EQ(AtStart.DirectorySyncs, Case.bSyncToDisk ? 1 : 0);

    // The first save also makes the new files' names durable and creates the
    // temporary table file afresh; the second reuses it.
    Write(*Cache, MakeKey(100), MakeBytes(100, 100));
    Write(*Cache, MakeKey(101), MakeBytes(100, 101));
    Take(Faults.Get());

    FPellarnThread& Thread = Cache->Thread;
    {
        TWriteScopeLock Guard(Thread.CacheLock);
        for (uint32 Index = 0; Index < 8; ++Index)
        {
            const FFileTable::FSaveDeferral Deferral(Thread.FileTable, Case.bDeferred);
            const TArray<uint8> Bytes = MakeBytes(3 * BlockSize - 10, Index);
            ASSERT_TRUE(
                Thread.FileTable.WriteData(MakeKey(Index), Bytes.data(), int64(Bytes.size()))
                    .IsOk());
        }
        EXPECT_EQ(Thread.FileTable.FlushOwedSave(), Case.bDeferred);
    }
    const FForcedWrites Counts = Take(Faults.Get());
    EXPECT_EQ(Counts.Flushes, Case.Expected.Flushes);
    EXPECT_EQ(Counts.FullFlushes, Case.Expected.FullFlushes) << "steady state: no fsync";
    EXPECT_EQ(Counts.DirectorySyncs, Case.Expected.DirectorySyncs);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SyncToDiskGroupTest,
    ::testing::Values(FGroupCase{"Default", false, false, {0, 0, 0}},
                      FGroupCase{"DefaultDeferred", false, true, {0, 0, 0}},
                      // Each save: its block file, the image, the directory.
                      FGroupCase{"EverySave", true, false, {8 + 8, 0, 8}},
                      // One save for the group: both block files, the image, the directory.
                      FGroupCase{"OneGroup", true, true, {2 + 1, 0, 1}}),
    [](const ::testing::TestParamInfo<FGroupCase>& Info) { return Info.param.Name; });

// A full store under churn: each write evicts, and the blocks it frees may
// take new bytes only once a forced save has recorded them free. The worker
// tells a write how many bytes the writes queued behind it need
// (EvictAheadBytes); evicting for those as well lets one forced save serve
// the group.
TEST(SyncToDiskChurnTest, AGroupOfEvictingWritesSharesOneForcedSaveWhenItEvictsAhead)
{
    struct FCase
    {
        const char* Name;
        bool bEvictAhead;
        int32 MaxDirectorySyncs;  // for 8 writes that each need an eviction
        int32 MinDirectorySyncs;
    };
    const FCase Cases[] = {{"one save per write", false, 9, 8}, {"evicting ahead", true, 4, 1}};
    for (const FCase& Case : Cases)
    {
        FScopedFaults Faults;
        FTempDir Dir;
        // Two files of 64 blocks: an eighth of the store is five items.
        FPellarnSettings Settings = SmallSettings(Dir, false, 0, BlockSize, 64);
        Settings.NumFiles = 2;
        Settings.bSyncToDisk = true;
        TSharedPtr<FPellarn> Cache = MakeShared<FPellarn>();
        Cache->Initialize(Settings);
        const int64 ItemBytes = 3 * BlockSize - 10;
        // 42 items of three blocks fill both files but for two blocks.
        for (uint32 Index = 0; Index < 42; ++Index)
        {
            Write(*Cache, MakeKey(Index), MakeBytes(size_t(ItemBytes), Index));
        }
        Faults->Reset();
        int32 Evictions = 0;
        Cache->OnDataEvicted.Add([&Evictions](const FSHAHash&) { ++Evictions; });

        FPellarnThread& Thread = Cache->Thread;
        {
            TWriteScopeLock Guard(Thread.CacheLock);
            for (uint32 Index = 100; Index < 108; ++Index)
            {
                const FFileTable::FSaveDeferral Deferral(Thread.FileTable, true);
                Thread.FileTable.EvictAheadBytes =
                    Case.bEvictAhead ? int64(107 - Index) * ItemBytes : 0;
                const TArray<uint8> Bytes = MakeBytes(size_t(ItemBytes), Index);
                ASSERT_TRUE(
                    Thread.FileTable.WriteData(MakeKey(Index), Bytes.data(), ItemBytes).IsOk())
                    << Case.Name;
            }
            Thread.FileTable.EvictAheadBytes = 0;
            Thread.FileTable.FlushOwedSave();
        }
        const int32 Syncs = Faults->GetCalls(EFileOp::SyncDirectory);
        EXPECT_LE(Syncs, Case.MaxDirectorySyncs) << Case.Name;
        EXPECT_GE(Syncs, Case.MinDirectorySyncs) << Case.Name;
        // Evicting ahead takes no more items than the group needs room for
        // (the store's eighth caps it).
        EXPECT_GE(Evictions, 8) << Case.Name;
        EXPECT_LE(Evictions, 8 + 5) << Case.Name;
        for (uint32 Index = 100; Index < 108; ++Index)
        {
            EXPECT_EQ(Read(*Cache, MakeKey(Index)), MakeBytes(size_t(ItemBytes), Index))
                << Case.Name;
        }
        Cache->OnDataEvicted.Clear();
    }
}

// A forced write that fails fails the save: the table file on disk keeps the
// last completed save, a Warning gives the reason, and what that file gives
// to items is never written over.
struct FFailureCase
{
    const char* Name;
    EFileOp Op;
    const char* PathPart;  // the calls of this kind that fail: paths containing it
    const char* Reason;    // in the Warning
    bool bInPlace;         // the new image was put in place before the failure
};

class SyncToDiskFailureTest : public ::testing::TestWithParam<FFailureCase>
{
};

TEST_P(SyncToDiskFailureTest, AFailedForcedWriteFailsTheSaveAndKeepsTheLastSavedTable)
{
    const FFailureCase& Case = GetParam();
    FScopedFaults Faults;
    FTempDir Dir;
    const FString MetaPath = Dir / "tsl.meta";
    const FString TemporaryPath = Dir / "tsl.meta.tmp";
    const TArray<uint8> A = MakeBytes(3 * BlockSize, 1);
    const TArray<uint8> B = MakeBytes(3 * BlockSize, 2);
    TSharedPtr<FPellarn> Cache = MakeShared<FPellarn>();
    Cache->Initialize(MakeSettings(Dir, true));
    Write(*Cache, MakeKey(1), A);
    Write(*Cache, MakeKey(2), MakeBytes(10, 3));  // the temporary file now exists
    const TArray<uint8> Saved = ReadAll(MetaPath);

    FLogCapture Log;
    Faults->SetPathFilter(FString(Case.PathPart));
    Faults->FailAll(Case.Op);
    Write(*Cache, MakeKey(3), B);
    ASSERT_GT(Faults->GetFailures(Case.Op), 0) << "the fault fired";
    EXPECT_EQ(Log.CountContaining(ELogVerbosity::Warning, "Unable to save table file"), 1);
    EXPECT_EQ(Log.CountContaining(ELogVerbosity::Warning, Case.Reason), 1);
    EXPECT_TRUE(Cache->Contains(MakeKey(3))) << "the cache runs on from memory";

    // The table file on disk: the last completed save, unless the image was
    // put in place (then its directory entry is what may not be on the device,
    // and the previous image, under the temporary name, must stay as it is).
    const TArray<uint8> OldImage = ReadAll(Case.bInPlace ? TemporaryPath : MetaPath);
    EXPECT_EQ(OldImage, Saved);

    // While the fault lasts, later saves fail too and never touch the image
    // that may be the one on the device.
    Write(*Cache, MakeKey(4), MakeBytes(10, 4));
    EXPECT_EQ(ReadAll(Case.bInPlace ? TemporaryPath : MetaPath), Saved);

    // Once it is gone, the next change saves everything.
    Faults->Reset();
    Cache->RemoveData(MakeKey(2));
    Cache.reset();
    TSharedPtr<FPellarn> Reopened = MakeShared<FPellarn>();
    Reopened->Initialize(MakeSettings(Dir, true));
    EXPECT_EQ(Read(*Reopened, MakeKey(1)), A);
    EXPECT_EQ(Read(*Reopened, MakeKey(3)), B);
    EXPECT_FALSE(Reopened->Contains(MakeKey(2)));
}

INSTANTIATE_TEST_SUITE_P(Cases, SyncToDiskFailureTest,
                         ::testing::Values(FFailureCase{"BlockFile", EFileOp::Flush, ".data",
                                                        "forcing to disk failed", false},
                                           FFailureCase{"Image", EFileOp::Flush, "tsl.meta.tmp",
                                                        "writing it failed", false},
                                           FFailureCase{"Directory", EFileOp::SyncDirectory, "",
                                                        "forcing the directory to disk failed",
                                                        true}),
                         [](const ::testing::TestParamInfo<FFailureCase>& Info)
                         { return Info.param.Name; });

// Opens Directory with a fresh cache object and expects each item there with
// its bytes.
void ExpectServes(FPellarnSettings Settings, const FString& Directory,
                  const std::map<uint32, TArray<uint8>>& Items)
{
    Settings.Directory = Directory;
    // Reading is all this start does; forcing what it reads would only cost time.
    Settings.bSyncToDisk = false;
    TSharedPtr<FPellarn> Cache = MakeShared<FPellarn>();
    Cache->Initialize(Settings);
    for (const auto& [Seed, Bytes] : Items)
    {
        EXPECT_TRUE(Read(*Cache, MakeKey(Seed)) == Bytes)
            << "item " << Seed << " missing or wrong in " << *Directory;
    }
}

// A save puts its image in place and then cannot force the directory. A
// kill now leaves that image as the table file, so the blocks it gives to
// items must keep their bytes until a save completes: B, written by that
// save and then removed, must not have its blocks taken by C meanwhile. With
// the change log, the log on disk continues the image before, so no record
// may be appended behind it once the image is in place; here the sync fails
// only once and the append that follows could force it.
TEST(SyncToDiskHeldRunsTest, BlocksOfAnImageInPlaceKeepTheirBytesUntilASaveCompletes)
{
    struct FCase
    {
        const char* Name;
        bool bLogTableChanges;
        bool bSyncFailsFromThenOn;
    };
    constexpr FCase Cases[] = {{"whole-table saves", false, true},
                               {"change log, one failed sync", true, false}};
    for (const FCase& Case : Cases)
    {
        SCOPED_TRACE(Case.Name);
        FTempDir Dir;
        // One file of four blocks: A and B fill it, so C can only take B's.
        FPellarnSettings Settings = SmallSettings(Dir, false, 0, BlockSize, 4);
        Settings.bSyncToDisk = true;
        Settings.bLogTableChanges = Case.bLogTableChanges;
        const std::map<uint32, TArray<uint8>> Items = {{1, MakeBytes(2 * BlockSize - 100, 1)},
                                                       {2, MakeBytes(2 * BlockSize - 100, 2)},
                                                       {3, MakeBytes(2 * BlockSize - 100, 3)}};
        FScopedFaults Faults;
        TSharedPtr<FPellarn> Cache = MakeShared<FPellarn>();
        Cache->Initialize(Settings);
        Write(*Cache, MakeKey(1), Items.at(1));
        FChangeLog& ChangeLog = Cache->Thread.FileTable.ChangeLog;
        if (Case.bLogTableChanges)
        {
            // B's save is a checkpoint, the later ones appends.
            TWriteScopeLock Issue(Cache->Thread.IssueLock);
            TWriteScopeLock Guard(Cache->Thread.CacheLock);
            ChangeLog.MinCheckpointBytes = ChangeLog.GetFileBytes();
            ChangeLog.CheckpointFactor = 0;
        }

        Faults->SetPathFilter(Dir.Get());
        Faults->FailNth(EFileOp::SyncDirectory, 1, Case.bSyncFailsFromThenOn);
        const int32 ExchangesBefore = Faults->GetCalls(EFileOp::Move);
        Write(*Cache, MakeKey(2), Items.at(2));
        ASSERT_EQ(Faults->GetFailures(EFileOp::SyncDirectory), 1) << "the fault fired";
        ASSERT_GT(Faults->GetCalls(EFileOp::Move), ExchangesBefore) << "after the exchange";
        if (Case.bLogTableChanges)
        {
            TWriteScopeLock Issue(Cache->Thread.IssueLock);
            TWriteScopeLock Guard(Cache->Thread.CacheLock);
            ChangeLog.MinCheckpointBytes = 1 << 20;
        }
        Cache->RemoveData(MakeKey(2));
        // Refused or stored: either way not over bytes a restart may serve.
        (void)Cache->WriteData(MakeKey(3), Items.at(3).data(), int32(Items.at(3).size()));

        FTempDir Killed;
        CopyDirectory(Dir, Killed);
        FPellarnSettings Restart = Settings;
        Restart.Directory = Killed.Get();
        Restart.bSyncToDisk = false;
        TSharedPtr<FPellarn> Reopened = MakeShared<FPellarn>();
        Reopened->Initialize(Restart);
        EXPECT_TRUE(Read(*Reopened, MakeKey(1)) == Items.at(1)) << "A, saved, is there";
        for (const uint32 Seed : {2u, 3u})
        {
            EXPECT_TRUE(!Reopened->Contains(MakeKey(Seed)) ||
                        Read(*Reopened, MakeKey(Seed)) == Items.at(Seed))
                << "item " << Seed << " served with bytes not its own";
        }
    }
}

// Compaction's switching save puts its image in place, and then the
// directory sync fails, as does every one after it for a while. The table
// file in place names the new block files, while the device may still hold
// the one that names the old files: a restart from either (a kill now, or a
// power cut now) serves every item, and the first save that completes
// deletes the old files.
TEST(SyncToDiskCompactionTest, ADirectorySyncFailingAfterTheSwitchLosesNoItem)
{
    struct FCase
    {
        const char* Name;
        bool bLogTableChanges;
    };
    constexpr FCase Cases[] = {{"whole-table saves", false}, {"with the change log", true}};
    for (const FCase& Case : Cases)
    {
        SCOPED_TRACE(Case.Name);
        FTempDir Dir;
        FPellarnSettings Settings = MakeSettings(Dir, true);
        Settings.bLogTableChanges = Case.bLogTableChanges;
        std::map<uint32, TArray<uint8>> Items = {{1, MakeBytes(3 * BlockSize - 10, 1)},
                                                 {2, MakeBytes(3 * BlockSize - 10, 2)}};
        {
            TSharedPtr<FPellarn> Cache = MakeShared<FPellarn>();
            Cache->Initialize(Settings);
            for (const auto& [Seed, Bytes] : Items)
            {
                Write(*Cache, MakeKey(Seed), Bytes);
            }
        }

        // The double takes what the directory holds now as on the device.
        FPowerCutPlatformFile PowerCut(Dir.Get());
        FFaultInjectingPlatformFile Faults(PowerCut);
        FScopedPlatformFile Installed(Faults);
        TSharedPtr<FPellarn> Cache = MakeShared<FPellarn>();
        Cache->Initialize(Settings);
        {
            FLogCapture Log;
            // The sync that makes the new files' names durable before the
            // switching save passes; the one after its exchange fails.
            Faults.SetPathFilter(Dir.Get());
            Faults.FailNth(EFileOp::SyncDirectory, 2, true);
            Cache->Compact();
            ASSERT_GT(Faults.GetFailures(EFileOp::SyncDirectory), 0) << "the fault fired";
            ASSERT_GT(Faults.GetCalls(EFileOp::Move), 0) << "after the exchange";
            EXPECT_EQ(
                Log.CountContaining(ELogVerbosity::Warning, "forcing the directory to disk failed"),
                1);
        }
        std::vector<int32> FileIds;
        {
            TReadScopeLock Issue(Cache->Thread.IssueLock);
            TReadScopeLock Guard(Cache->Thread.CacheLock);
            for (const FBlockFile& File : Cache->Thread.FileTable.Files)
            {
                FileIds.push_back(File.FileId);
            }
        }
        EXPECT_EQ(FileIds, (std::vector<int32>{3, 4})) << "the run stands";
        for (const auto& [Seed, Bytes] : Items)
        {
            EXPECT_EQ(Read(*Cache, MakeKey(Seed)), Bytes) << "item " << Seed;
        }

        // A kill now leaves the table file in place; a power cut may leave
        // the one before.
        FTempDir Killed;
        CopyDirectory(Dir, Killed);
        ExpectServes(Settings, Killed.Get(), Items);
        FTempDir Cuts;
        for (uint64 Seed = 1; Seed <= 20; ++Seed)
        {
            const FString State = Cuts / ("cut" + std::to_string(Seed));
            PowerCut.ProduceState(State.ToStd(), Seed);
            ExpectServes(Settings, State, Items);
        }

        // Once the directory can be forced again, the next change completes
        // a save, and the old files go.
        Faults.Reset();
        Items[3] = MakeBytes(100, 3);
        Write(*Cache, MakeKey(3), Items[3]);
        EXPECT_FALSE(FileExists(Dir, "tsl_1.data"));
        EXPECT_FALSE(FileExists(Dir, "tsl_2.data"));
        EXPECT_TRUE(FileExists(Dir, "tsl_3.data"));
        Cache.reset();
        ExpectServes(Settings, Dir.Get(), Items);
    }
}
}  // namespace
