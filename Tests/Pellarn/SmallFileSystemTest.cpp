// A cache on a small file system: a real 16 MiB tmpfs where the machine lets
// the test mount one, and always the fault-injecting equivalent (a file
// system with 16 MiB free). The store's creation fails cleanly when its
// space cannot be reserved, and a file system that fills up while the cache
// runs costs none of the items the last completed save lists.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <sys/mount.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>

#include "EndToEnd.h"
#include "FaultInjectingPlatformFile.h"
#include "LogCapture.h"
#include "PellarnInternal.h"
#include "ToolProcess.h"

namespace
{
namespace fs = std::filesystem;

constexpr int64 FileSystemBytes = 16 << 20;

FSHAHash Sha1Key(const TArray<uint8>& Bytes)
{
    FSHAHash Key;
    unsigned int Length = 0;
    EVP_Digest(Bytes.data(), Bytes.size(), Key.Hash, &Length, EVP_sha1(), nullptr);
    return Key;
}

// One of the two small file systems, with a directory for the cache on it.
class FSmallFileSystem
{
public:
    virtual ~FSmallFileSystem() = default;
    // Empty when it is ready, else why it cannot be had here.
    virtual std::string Prepare() = 0;
    // Takes every byte still free.
    virtual void Fill() = 0;
    // Gives the filled bytes back.
    virtual void Empty() = 0;
    virtual const char* Name() const = 0;
    FString CacheDir() const { return FString((Root.StdPath() / "cache").string()); }

protected:
    FTempDir Root;
};

class FTmpfs final : public FSmallFileSystem
{
public:
    ~FTmpfs() override
    {
        if (bMounted)
        {
            umount2(Root.StdPath().c_str(), MNT_DETACH);
        }
    }
    const char* Name() const override { return "tmpfs"; }
    std::string Prepare() override
    {
        const std::string Options = "size=" + std::to_string(FileSystemBytes);
        if (mount("tmpfs", Root.StdPath().c_str(), "tmpfs", 0, Options.c_str()) != 0)
        {
            return std::string("mounting a tmpfs is not permitted here: ") + std::strerror(errno);
        }
        bMounted = true;
        fs::create_directory(Root.StdPath() / "cache");
        return {};
    }
    void Fill() override
    {
        std::FILE* File = std::fopen((Root.StdPath() / "filler").c_str(), "wb");
        ASSERT_NE(File, nullptr);
        std::setvbuf(File, nullptr, _IONBF, 0);
        const std::vector<char> Chunk(4096, 'F');
        while (std::fwrite(Chunk.data(), 1, Chunk.size(), File) == Chunk.size())
        {
        }
        std::fclose(File);
    }
    void Empty() override { fs::remove(Root.StdPath() / "filler"); }

private:
    bool bMounted = false;
};

class FFaultyFileSystem final : public FSmallFileSystem
{
public:
    const char* Name() const override { return "fault-injecting file system"; }
    std::string Prepare() override
    {
        fs::create_directory(Root.StdPath() / "cache");
        Faults = std::make_unique<FScopedFaults>();
        (*Faults)->SetPathFilter(Root.Get());
        (*Faults)->SetFreeSpace(FileSystemBytes);
        return {};
    }
    void Fill() override { (*Faults)->SetFreeSpace(0); }
    void Empty() override { (*Faults)->SetFreeSpace(FileSystemBytes); }
    ~FFaultyFileSystem() override { Faults.reset(); }

private:
    std::unique_ptr<FScopedFaults> Faults;
};

std::unique_ptr<FSmallFileSystem> MakeFileSystem(bool bReal)
{
    if (bReal)
    {
        return std::make_unique<FTmpfs>();
    }
    return std::make_unique<FFaultyFileSystem>();
}

FPellarnSettings Settings(const FString& Dir, int64 FileSize, uint64 NumFiles)
{
    FPellarnSettings Result;
    Result.Directory = Dir;
    Result.BlockSize = 4096;
    Result.FileSize = FileSize;
    Result.NumFiles = NumFiles;
    Result.bUseWorkerThread = false;
    return Result;
}

std::vector<std::string> DataFiles(const FString& Dir)
{
    std::vector<std::string> Names;
    for (const auto& Entry : fs::directory_iterator(Dir.ToStd()))
    {
        if (Entry.path().extension() == ".data")
        {
            Names.push_back(Entry.path().filename().string());
        }
    }
    std::sort(Names.begin(), Names.end());
    return Names;
}

class SmallFileSystemTest : public ::testing::TestWithParam<bool>
{
protected:
    void SetUp() override
    {
        FileSystem = MakeFileSystem(GetParam());
        const std::string Why = FileSystem->Prepare();
        if (!Why.empty())
        {
            GTEST_SKIP() << Why << " (the fault-injecting equivalent runs in the other case)";
        }
    }

    std::unique_ptr<FSmallFileSystem> FileSystem;
};

TEST_P(SmallFileSystemTest, CreationFailsCleanlyWhenTheSpaceCannotBeReserved)
{
    const FString Dir = FileSystem->CacheDir();
    FLogCapture Log;
    {
        // The first 10 MiB file fits; the second cannot get its space.
        TSharedPtr<IPellarn> Cache = OpenCache(Settings(Dir, 10 << 20, 2));
        EXPECT_EQ(Cache->GetTotalSize(), 10 << 20) << "the store runs with the file it has";
        EXPECT_EQ(DataFiles(Dir), (std::vector<std::string>{"tsl_1.data"}))
            << "no partial file is left";
    }
    const std::string Line = Log.FirstStartingWith(ELogVerbosity::Error,
                                                   "Unable to create backing file; reserving "
                                                   "10485760 bytes failed: " +
                                                       (Dir / "tsl_2.data").ToStd() + ": ");
    EXPECT_TRUE(Line.ends_with("No space left on device")) << Line;

    // A store larger than the whole file system is refused, not made sparse.
    fs::remove_all(Dir.ToStd());
    fs::create_directory(Dir.ToStd());
    TSharedPtr<IPellarn> Cache = OpenCache(Settings(Dir, int64(1) << 40, 1));
    EXPECT_EQ(Cache->GetTotalSize(), 0);
    EXPECT_TRUE(DataFiles(Dir).empty());
}

TEST_P(SmallFileSystemTest, AFullFileSystemDuringSavesLosesNoSavedItem)
{
    const FString Dir = FileSystem->CacheDir();
    const FPellarnSettings StoreSettings = Settings(Dir, 8 << 20, 1);
    std::map<FSHAHash, TArray<uint8>> Saved;  // the last completed save's items
    std::map<FSHAHash, TArray<uint8>> Later;  // stored while the disk is full
    std::map<FSHAHash, TArray<uint8>> Removed;
    FLogCapture Log;
    {
        TSharedPtr<IPellarn> Cache = OpenCache(StoreSettings);
        for (uint32 Seed = 1; Seed <= 100; ++Seed)
        {
            TArray<uint8> Bytes = MakeBytes(10000 + Seed * 37, Seed);
            const FSHAHash Key = Sha1Key(Bytes);
            Write(*Cache, Key, Bytes);
            ASSERT_TRUE(Cache->GetSize(Key).IsOk()) << Seed;
            Saved[Key] = std::move(Bytes);
        }

        FileSystem->Fill();
        // Items go on into the reserved block file; the growing table cannot
        // be saved, so the file on disk keeps the 100 items.
        for (uint32 Seed = 101; Seed <= 160; ++Seed)
        {
            TArray<uint8> Bytes = MakeBytes(10000 + Seed * 37, Seed);
            const FSHAHash Key = Sha1Key(Bytes);
            Write(*Cache, Key, Bytes);
            EXPECT_TRUE(Cache->GetSize(Key).IsOk()) << "the block file has room for " << Seed;
            EXPECT_EQ(Read(*Cache, Key), Bytes);
            Later[Key] = std::move(Bytes);
        }
        // Removals while saves fail hold their blocks for the saved table.
        while (Removed.size() < 10)
        {
            Cache->RemoveData(Saved.begin()->first);
            Removed.insert(*Saved.begin());
            Saved.erase(Saved.begin());
        }
        // And the blocks they freed are not what the next items get.
        for (uint32 Seed = 161; Seed <= 170; ++Seed)
        {
            TArray<uint8> Bytes = MakeBytes(10000 + Seed * 37, Seed);
            const FSHAHash Key = Sha1Key(Bytes);
            Write(*Cache, Key, Bytes);
            Later[Key] = std::move(Bytes);
        }
        EXPECT_EQ(Log.CountStartingWith(ELogVerbosity::Warning, "Unable to save table file"), 1);
        EXPECT_EQ(
            Log.CountContaining(ELogVerbosity::Warning, "tsl.meta.tmp: No space left on device"),
            1);
    }

    // The cache closed while the disk was full: a fresh start, with room
    // again, finds every item it was not told to remove intact.
    FileSystem->Empty();
    {
        TSharedPtr<IPellarn> Cache = OpenCache(StoreSettings);
        for (const auto& [Key, Bytes] : Saved)
        {
            EXPECT_EQ(Read(*Cache, Key), Bytes) << Key.ToString().ToStd();
        }
        // A real file system may still take a save that grows the table by
        // less than its last page holds, so these may or may not be there.
        for (const auto* Maybe : {&Later, &Removed})
        {
            for (const auto& [Key, Bytes] : *Maybe)
            {
                const TArray<uint8> Got = Read(*Cache, Key);
                EXPECT_TRUE(Got.empty() || Got == Bytes) << Key.ToString().ToStd();
            }
        }
    }
    FTempDir Work;
    const FToolRun Verify =
        RunToolProcess(PELLARN_TOOL_PATH, {"verify", "--dir", *Dir}, Work.StdPath());
    EXPECT_EQ(Verify.ExitCode, 0) << Verify.Out << Verify.Err;
    EXPECT_NE(Verify.Out.find("intact"), std::string::npos) << Verify.Out;
}

// Once the disk has room again, the next change saves everything the cache
// kept in memory meanwhile.
TEST_P(SmallFileSystemTest, TheFirstChangeWithRoomAgainSavesWhatTheFullDiskHeldBack)
{
    const FString Dir = FileSystem->CacheDir();
    const FPellarnSettings StoreSettings = Settings(Dir, 8 << 20, 1);
    std::map<FSHAHash, TArray<uint8>> Items;
    FLogCapture Log;
    {
        TSharedPtr<IPellarn> Cache = OpenCache(StoreSettings);
        for (uint32 Seed = 1; Seed <= 120; ++Seed)
        {
            if (Seed == 41)
            {
                FileSystem->Fill();
            }
            if (Seed == 101)
            {
                FileSystem->Empty();
            }
            TArray<uint8> Bytes = MakeBytes(9000 + Seed * 13, Seed);
            const FSHAHash Key = Sha1Key(Bytes);
            Write(*Cache, Key, Bytes);
            Items[Key] = std::move(Bytes);
        }
        EXPECT_EQ(Log.CountStartingWith(ELogVerbosity::Log, "Saved table file "), 1);
    }
    TSharedPtr<IPellarn> Cache = OpenCache(StoreSettings);
    for (const auto& [Key, Bytes] : Items)
    {
        EXPECT_EQ(Read(*Cache, Key), Bytes) << Key.ToString().ToStd();
    }
}

INSTANTIATE_TEST_SUITE_P(FileSystems, SmallFileSystemTest, ::testing::Values(true, false),
                         [](const ::testing::TestParamInfo<bool>& Info)
                         { return Info.param ? "RealTmpfs" : "FaultInjected"; });
}  // namespace
