// Group commit of table saves (MaxSaveDelayMs): saves are deferred only
// while further changes wait in the queue, the file on disk catches up once
// the queue is idle, and no saved table ever names blocks that were given new
// bytes after they were freed.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <random>
#include <set>
#include <thread>

#include "Core/Archive.h"
#include "Core/Paths.h"
#include "Core/PlatformFile.h"
#include "EndToEnd.h"
#include "ForwardingFileHandle.h"
#include "PellarnInternal.h"
#include "SequencePoints.h"

namespace
{
bool EndsWith(std::string_view Text, std::string_view Suffix)
{
    return Text.size() >= Suffix.size() && Text.substr(Text.size() - Suffix.size()) == Suffix;
}

// Blocks of one file that some entry of a saved table owns.
using FOwnedBlocks = std::set<std::pair<int32, int64>>;  // (FileId, block)

// A platform file that watches what the cache does to its directory:
//  * counts table saves (the exchange or rename that puts "tsl.meta" in place);
//  * keeps the blocks the last saved table gives to entries, and records a
//    violation whenever bytes are written into one of them;
//  * can hold the next mapped read until the test lets it go, so that the
//    test can queue work behind a busy worker.
class FWatchingPlatformFile final : public FForwardingPlatformFile
{
public:
    FWatchingPlatformFile() : FForwardingPlatformFile(GetPosixPlatformFile()) {}

    int32 GetSaves() const { return Saves.load(); }
    int32 GetViolations() const { return Violations.load(); }
    int32 GetBlockWrites() const { return BlockWrites.load(); }

    // The next MapRegion waits (after Points.Reached(1)) until Points.Reached(2).
    void HoldNextMappedRead() { bHoldNextMap.store(true); }
    FSequencePoints Points;

    // Extra time every block-file write takes, to make a queue outlast a delay.
    void SetWriteDelay(std::chrono::milliseconds Delay) { WriteDelay = Delay; }

    TUniquePtr<IFileHandle> OpenWrite(const FString& Filename, bool bAppend,
                                      bool bAllowRead) override
    {
        TUniquePtr<IFileHandle> Inner = Lower.OpenWrite(Filename, bAppend, bAllowRead);
        if (!Inner || !EndsWith(Filename.View(), ".data"))
        {
            return Inner;
        }
        return MakeUnique<FWatchedHandle>(std::move(Inner), *this, FileIdOf(Filename));
    }

    TUniquePtr<IMappedFileHandle> OpenMapped(const FString& Filename) override
    {
        TUniquePtr<IMappedFileHandle> Inner = Lower.OpenMapped(Filename);
        return Inner ? MakeUnique<FHeldMappedHandle>(std::move(Inner), *this) : nullptr;
    }

    bool SwapFiles(const FString& A, const FString& B) override
    {
        const bool bResult = Lower.SwapFiles(A, B);
        if (bResult)
        {
            RecordSave(EndsWith(A.View(), "tsl.meta") ? A : B);
        }
        return bResult;
    }

    bool MoveFile(const FString& To, const FString& From) override
    {
        const bool bResult = Lower.MoveFile(To, From);
        if (bResult && EndsWith(To.View(), "tsl.meta"))
        {
            RecordSave(To);
        }
        return bResult;
    }

private:
    class FWatchedHandle final : public FForwardingFileHandle
    {
    public:
        FWatchedHandle(TUniquePtr<IFileHandle> InInner, FWatchingPlatformFile& InOwner,
                       int32 InFileId)
            : FForwardingFileHandle(std::move(InInner)), Owner(InOwner), FileId(InFileId)
        {
        }
        bool Write(const uint8* Source, int64 Bytes) override
        {
            Owner.CheckWrite(FileId, Inner->Tell(), Bytes);
            return Inner->Write(Source, Bytes);
        }

    private:
        FWatchingPlatformFile& Owner;
        int32 FileId;
    };

    class FHeldMappedHandle final : public IMappedFileHandle
    {
    public:
        FHeldMappedHandle(TUniquePtr<IMappedFileHandle> InInner, FWatchingPlatformFile& InOwner)
            : Inner(std::move(InInner)), Owner(InOwner)
        {
        }
        int64 GetFileSize() const override { return Inner->GetFileSize(); }
        TUniquePtr<IMappedFileRegion> MapRegion(int64 Offset, int64 Bytes, bool bPreload) override
        {
            if (Owner.bHoldNextMap.exchange(false))
            {
                Owner.Points.Reached(1);
                Owner.Points.Wait(2);
            }
            return Inner->MapRegion(Offset, Bytes, bPreload);
        }

    private:
        TUniquePtr<IMappedFileHandle> Inner;
        FWatchingPlatformFile& Owner;
    };

    static int32 FileIdOf(const FString& Path)
    {
        const std::string Name = FPaths::GetCleanFilename(Path).ToStd();
        return std::atoi(Name.c_str() + 4);  // "tsl_<id>.data"
    }

    void RecordSave(const FString& TablePath)
    {
        TArray<uint8> Bytes;
        TUniquePtr<IFileHandle> Reader = Lower.OpenRead(TablePath);
        ASSERT_TRUE(Reader);
        Bytes.resize(size_t(Reader->Size()));
        ASSERT_TRUE(Reader->Read(Bytes.data(), int64(Bytes.size())));

        FFileTable Snapshot(nullptr);
        FMemoryReader Archive(Bytes);
        Archive << Snapshot;
        ASSERT_FALSE(Archive.IsError());

        FOwnedBlocks Owned = OwnedBlocks(Snapshot);
        std::lock_guard<std::mutex> Guard(Mutex);
        BlockSizes.clear();
        for (const FBlockFile& File : Snapshot.Files)
        {
            BlockSizes.emplace_back(File.FileId, File.BlockSize);
        }
        LastSaved = std::move(Owned);
        ++Saves;
    }

    void CheckWrite(int32 FileId, int64 Position, int64 Bytes)
    {
        if (WriteDelay.count() > 0)
        {
            std::this_thread::sleep_for(WriteDelay);
        }
        ++BlockWrites;
        std::lock_guard<std::mutex> Guard(Mutex);
        int32 BlockSize = 0;
        for (const auto& [Id, Size] : BlockSizes)
        {
            BlockSize = Id == FileId ? Size : BlockSize;
        }
        if (BlockSize <= 0 || Bytes <= 0)
        {
            return;  // a file the saved table does not know holds nothing it names
        }
        for (int64 Block = Position / BlockSize; Block <= (Position + Bytes - 1) / BlockSize;
             ++Block)
        {
            if (LastSaved.count({FileId, Block}))
            {
                ++Violations;
                ADD_FAILURE() << "bytes written into block " << Block << " of file " << FileId
                              << ", which the table file on disk gives to an entry";
                return;
            }
        }
    }

    std::atomic<int32> Saves{0};
    std::atomic<int32> Violations{0};
    std::atomic<int32> BlockWrites{0};
    std::atomic<bool> bHoldNextMap{false};
    std::chrono::milliseconds WriteDelay{0};
    std::mutex Mutex;
    FOwnedBlocks LastSaved;
    std::vector<std::pair<int32, int32>> BlockSizes;
};

FPellarnSettings GroupSettings(const FTempDir& Dir, int64 MaxSaveDelayMs)
{
    FPellarnSettings Settings = SmallSettings(Dir, true, 0, 4096, 32);
    Settings.MaxSaveDelayMs = MaxSaveDelayMs;
    return Settings;
}

// The table file as it is on disk, loaded by the cache's own code.
void ExpectDiskMatchesMemory(IPellarn& Cache, const FTempDir& Dir)
{
    FFileTable& Table = static_cast<FPellarn&>(Cache).Thread.FileTable;
    FFileTable OnDisk(nullptr);
    TArray<uint8> Bytes;
    {
        TUniquePtr<IFileHandle> Reader = GetPosixPlatformFile().OpenRead(Dir / "tsl.meta");
        ASSERT_TRUE(Reader);
        Bytes.resize(size_t(Reader->Size()));
        ASSERT_TRUE(Reader->Read(Bytes.data(), int64(Bytes.size())));
    }
    FMemoryReader Archive(Bytes);
    Archive << OnDisk;
    ASSERT_FALSE(Archive.IsError());

    TReadScopeLock Guard(static_cast<FPellarn&>(Cache).Thread.CacheLock);
    ASSERT_EQ(OnDisk.Entries.Num(), Table.Entries.Num());
    for (const auto& Entry : Table.Entries)
    {
        const FDataReference* Saved = OnDisk.Entries.Find(Entry.Key);
        ASSERT_NE(Saved, nullptr) << Entry.Key.ToString().ToStd();
        EXPECT_EQ(Saved->Ranges, Entry.Value.Ranges);
        EXPECT_EQ(Saved->TotalSize, Entry.Value.TotalSize);
    }
    EXPECT_EQ(OnDisk.LastFileId, Table.LastFileId);
}

// Queues Count writes behind a worker held inside a read, then lets it go.
void QueueWritesBehindBusyWorker(IPellarn& Cache, FWatchingPlatformFile& Watch, int32 Count,
                                 uint32 Seed)
{
    const FSHAHash Anchor = MakeKey(Seed);
    Write(Cache, Anchor, MakeBytes(100, Seed));
    Drain(Cache);

    Watch.HoldNextMappedRead();
    TFuture<TArray<uint8>> Held = Cache.ReadData(Anchor);
    Watch.Points.Wait(1);
    for (int32 Index = 1; Index <= Count; ++Index)
    {
        Write(Cache, MakeKey(Seed + uint32(Index)), MakeBytes(1000, Seed + uint32(Index)));
    }
    Watch.Points.Reached(2);
    EXPECT_EQ(Held.Consume(), MakeBytes(100, Seed));
    Drain(Cache);
}
}  // namespace

TEST(GroupCommitTest, SavesAreDeferredOnlyWhileChangesWaitAndTheFileCatchesUp)
{
    struct FCase
    {
        const char* Name;
        int64 MaxSaveDelayMs;
        int32 ExpectedSaves;  // for 20 queued writes
    };
    constexpr FCase Cases[] = {
        {"off: every write saves", 0, 20},
        // The first 19 writes find another change waiting; the last one does
        // not, and its save records all 20.
        {"on: one save for the burst", 60000, 1},
    };
    for (const FCase& Case : Cases)
    {
        SCOPED_TRACE(Case.Name);
        FTempDir Dir;
        FWatchingPlatformFile Watch;
        FScopedPlatformFile Installed(Watch);
        {
            TSharedPtr<IPellarn> Cache = OpenCache(GroupSettings(Dir, Case.MaxSaveDelayMs));
            const FSHAHash Anchor = MakeKey(1000);
            Write(*Cache, Anchor, MakeBytes(100, 1000));
            Drain(*Cache);

            Watch.HoldNextMappedRead();
            TFuture<TArray<uint8>> Held = Cache->ReadData(Anchor);
            Watch.Points.Wait(1);
            const int32 SavesBefore = Watch.GetSaves();
            for (uint32 Index = 1; Index <= 20; ++Index)
            {
                Write(*Cache, MakeKey(Index), MakeBytes(1000, Index));
            }
            Watch.Points.Reached(2);
            EXPECT_EQ(Held.Consume(), MakeBytes(100, 1000));
            Drain(*Cache);

            EXPECT_EQ(Watch.GetSaves() - SavesBefore, Case.ExpectedSaves);
            ExpectDiskMatchesMemory(*Cache, Dir);
            for (uint32 Index = 1; Index <= 20; ++Index)
            {
                EXPECT_EQ(Read(*Cache, MakeKey(Index)), MakeBytes(1000, Index)) << Index;
            }
        }
    }
}

TEST(GroupCommitTest, AnIdleQueueSavesEveryChangeEvenWithTheSettingOn)
{
    FTempDir Dir;
    FWatchingPlatformFile Watch;
    FScopedPlatformFile Installed(Watch);
    TSharedPtr<IPellarn> Cache = OpenCache(GroupSettings(Dir, 60000));
    const int32 SavesBefore = Watch.GetSaves();
    for (uint32 Index = 1; Index <= 5; ++Index)
    {
        Write(*Cache, MakeKey(Index), MakeBytes(500, Index));
        Drain(*Cache);
        EXPECT_EQ(Watch.GetSaves() - SavesBefore, int32(Index));
    }
    Cache->RemoveData(MakeKey(3));
    Drain(*Cache);
    EXPECT_EQ(Watch.GetSaves() - SavesBefore, 6);
    ExpectDiskMatchesMemory(*Cache, Dir);
}

TEST(GroupCommitTest, AnOwedSaveIsPaidOnceTheDelayRunsOutEvenWhileChangesKeepComing)
{
    FTempDir Dir;
    FWatchingPlatformFile Watch;
    FScopedPlatformFile Installed(Watch);
    TSharedPtr<IPellarn> Cache = OpenCache(GroupSettings(Dir, 1));
    // Each block write now outlasts the 1 ms delay, so a save owed by one
    // write is due by the time the next one has been carried out.
    Watch.SetWriteDelay(std::chrono::milliseconds(5));
    const int32 SavesBefore = Watch.GetSaves();
    QueueWritesBehindBusyWorker(*Cache, Watch, 10, 2000);
    // One save for the anchor, then at least one per pair of queued writes.
    EXPECT_GE(Watch.GetSaves() - SavesBefore, 6);
    ExpectDiskMatchesMemory(*Cache, Dir);
}

TEST(GroupCommitTest, NoSavedTableEverNamesBlocksThatWereRewrittenAfterTheyWereFreed)
{
    // A store of 32 blocks kept full: writes evict, overwrite and reuse the
    // blocks that removals just freed, in bursts queued behind a busy worker.
    struct FCase
    {
        const char* Name;
        int64 MaxSaveDelayMs;
    };
    constexpr FCase Cases[] = {{"saves after every change", 0}, {"deferred saves", 50}};
    for (const FCase& Case : Cases)
    {
        SCOPED_TRACE(Case.Name);
        FTempDir Dir;
        FWatchingPlatformFile Watch;
        FScopedPlatformFile Installed(Watch);
        std::mt19937 Random(7);
        std::map<uint32, TArray<uint8>> Expected;  // what may be present, by seed
        {
            TSharedPtr<IPellarn> Cache = OpenCache(GroupSettings(Dir, Case.MaxSaveDelayMs));
            const FSHAHash Anchor = MakeKey(99999);
            Write(*Cache, Anchor, MakeBytes(10, 99999));
            Drain(*Cache);
            for (int32 Burst = 0; Burst < 12; ++Burst)
            {
                Watch.HoldNextMappedRead();
                TFuture<TArray<uint8>> Held = Cache->ReadData(Anchor);
                Watch.Points.Wait(1);
                for (int32 Step = 0; Step < 25; ++Step)
                {
                    const uint32 Seed = Random() % 40;
                    if (Random() % 5 == 0)
                    {
                        Cache->RemoveData(MakeKey(Seed));
                        continue;
                    }
                    // A fresh content per write: an overwrite changes the bytes.
                    TArray<uint8> Bytes = MakeBytes(1 + Random() % (3 * 4096), Random());
                    Cache->RemoveData(MakeKey(Seed));
                    Write(*Cache, MakeKey(Seed), Bytes);
                    Expected[Seed] = std::move(Bytes);
                }
                Watch.Points.Reached(2);
                Held.Wait();
                Drain(*Cache);
                ExpectDiskMatchesMemory(*Cache, Dir);
            }
        }
        EXPECT_GT(Watch.GetBlockWrites(), 200);
        EXPECT_EQ(Watch.GetViolations(), 0);

        // What the saved table lists after the restart reads back exactly.
        TSharedPtr<IPellarn> Reopened = OpenCache(GroupSettings(Dir, Case.MaxSaveDelayMs));
        for (const auto& [Seed, Bytes] : Expected)
        {
            if (Reopened->GetSize(MakeKey(Seed)).IsOk())
            {
                EXPECT_EQ(Read(*Reopened, MakeKey(Seed)), Bytes) << Seed;
            }
        }
    }
}
