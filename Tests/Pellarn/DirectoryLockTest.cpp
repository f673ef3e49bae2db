// Tests of the directory lock: one cache instance owns a cache directory for
// as long as it lives, against other processes and other instances alike,
// and an instance that cannot own it touches nothing there.
#include <poll.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "EndToEnd.h"
#include "LogCapture.h"
#include "TableFileFormat.h"
#include "TestStore.h"

namespace
{
namespace fs = std::filesystem;

// Every entry of Dir with its type, size, modification time and contents:
// equal snapshots mean nothing was created, deleted or written.
std::map<std::string, std::string> Snapshot(const fs::path& Dir)
{
    std::map<std::string, std::string> Entries;
    for (const auto& Entry : fs::directory_iterator(Dir))
    {
        struct stat Info;
        lstat(Entry.path().c_str(), &Info);
        std::ostringstream Text;
        Text << Info.st_mode << " " << Info.st_size << " " << Info.st_mtim.tv_sec << "."
             << Info.st_mtim.tv_nsec << " ";
        if (S_ISREG(Info.st_mode))
        {
            std::ifstream Stream(Entry.path(), std::ios::binary);
            Text << Stream.rdbuf();
        }
        Entries[Entry.path().filename().string()] = Text.str();
    }
    return Entries;
}

// 16 blocks of 4 KiB, with a worker and a memory cache.
FPellarnSettings SmallStore(const FString& Directory)
{
    return SmallSettings(Directory, true, 1 << 20, 4096, 16);
}

// What an instance that was never initialised answers, whatever the
// directory holds: no sizes, nothing present, writes and removals dropped.
void ExpectNoStore(FPellarn& Cache, const FSHAHash& StoredKey)
{
    EXPECT_EQ(Cache.GetTotalSize(), -1);
    EXPECT_EQ(Cache.GetUsedSize(), -1);
    EXPECT_TRUE(std::isnan(Cache.GetFragmentation()));
    EXPECT_FALSE(Cache.Contains(StoredKey));
    EXPECT_FALSE(Cache.GetSize(StoredKey).IsOk());
    EXPECT_TRUE(Cache.ReadData(StoredKey, 0, 0).Consume().empty());

    const FSHAHash NewKey = MakeKey(77);
    const TArray<uint8> Bytes = MakeBytes(3000, 77);
    EXPECT_TRUE(Cache.WriteData(NewKey, Bytes.data(), int32(Bytes.size())).IsOk());
    EXPECT_TRUE(Cache.ReadData(NewKey, 0, 0).Consume().empty());
    EXPECT_FALSE(Cache.Contains(NewKey));
    Cache.RemoveData(StoredKey);
    Cache.Compact();
    EXPECT_EQ(Cache.GetTotalSize(), -1);
}

bool ReadByte(int Fd, char Expected)
{
    pollfd Poll{Fd, POLLIN, 0};
    char Byte = 0;
    return poll(&Poll, 1, 30000) == 1 && read(Fd, &Byte, 1) == 1 && Byte == Expected;
}

// The child's half of the two-process test: opens the store, writes one
// item, tells the parent, waits for its word, then releases the cache. The
// exit code says whether all of that worked.
[[noreturn]] void RunOwner(const FString& Directory, const FSHAHash& Key,
                           const TArray<uint8>& Bytes, int ToParent, int FromParent)
{
    int Code = 0;
    {
        TSharedRef<IPellarn> Cache = IPellarn::CreatePellarn();
        Cache->Initialize(SmallStore(Directory));
        Cache->WriteData(Key, Bytes.data(), int32(Bytes.size())).IsOk();
        // A read of an absent key waits until the write before it is stored.
        (void)Cache->ReadData(MakeKey(999), 0, 0).Consume();
        if (Cache->GetTotalSize() <= 0 || !Cache->GetSize(Key).IsOk())
        {
            Code = 1;
        }
        if (write(ToParent, "r", 1) != 1 || !ReadByte(FromParent, 'g'))
        {
            Code = 2;
        }
    }
    _exit(Code);
}
}  // namespace

TEST(DirectoryLockTest, ASecondProcessIsRefusedTouchesNothingAndOpensOnceTheFirstHasGone)
{
    FTempDir Dir;
    const FSHAHash Key = MakeKey(1);
    const TArray<uint8> Bytes = MakeBytes(10000, 1);

    int ToParent[2];
    int ToChild[2];
    ASSERT_EQ(pipe(ToParent), 0);
    ASSERT_EQ(pipe(ToChild), 0);
    const pid_t Child = fork();
    ASSERT_GE(Child, 0);
    if (Child == 0)
    {
        RunOwner(Dir.Get(), Key, Bytes, ToParent[1], ToChild[0]);
    }
    ASSERT_TRUE(ReadByte(ToParent[0], 'r')) << "the owning process did not get ready";

    const auto Before = Snapshot(Dir.StdPath());
    ASSERT_TRUE(Before.count("tsl.meta") && Before.count("tsl_1.data") && Before.count("tsl.lock"));
    {
        FLogCapture Log;
        TSharedPtr<FPellarn> Second = MakeShared<FPellarn>();
        Second->Initialize(SmallStore(Dir.Get()));
        EXPECT_EQ(Log.CountContaining(ELogVerbosity::Error,
                                      "Cache directory " + Dir.Get().ToStd() +
                                          " is in use by another process"),
                  1);
        ExpectNoStore(*Second, Key);
        Second.reset();
    }
    EXPECT_EQ(Snapshot(Dir.StdPath()), Before) << "the refused process changed the directory";

    ASSERT_EQ(write(ToChild[1], "g", 1), 1);
    int Status = 0;
    ASSERT_EQ(waitpid(Child, &Status, 0), Child);
    EXPECT_TRUE(WIFEXITED(Status) && WEXITSTATUS(Status) == 0) << "status " << Status;
    for (int Fd : {ToParent[0], ToParent[1], ToChild[0], ToChild[1]})
    {
        close(Fd);
    }

    TSharedPtr<FPellarn> Third = MakeShared<FPellarn>();
    Third->Initialize(SmallStore(Dir.Get()));
    EXPECT_EQ(Third->GetTotalSize(), 64 * 1024);
    EXPECT_EQ(Third->ReadData(Key, 0, 0).Consume(), Bytes);
}

TEST(DirectoryLockTest, AnotherInstanceOfTheSameProcessIsRefusedAndMayInitialiseLater)
{
    FTempDir Dir;
    const FSHAHash Key = MakeKey(2);
    const TArray<uint8> Bytes = MakeBytes(5000, 2);
    FPellarnSettings Settings = SmallStore(Dir.Get());
    Settings.bUseWorkerThread = false;

    TSharedPtr<FPellarn> First = MakeShared<FPellarn>();
    First->Initialize(Settings);
    ASSERT_TRUE(First->WriteData(Key, Bytes.data(), int32(Bytes.size())).IsOk());
    const auto Before = Snapshot(Dir.StdPath());

    TSharedPtr<FPellarn> Second = MakeShared<FPellarn>();
    {
        FLogCapture Log;
        Second->Initialize(Settings);
        EXPECT_EQ(Log.CountContaining(ELogVerbosity::Error, "is in use by another process"), 1);
    }
    ExpectNoStore(*Second, Key);
    EXPECT_EQ(Snapshot(Dir.StdPath()), Before);
    EXPECT_EQ(First->ReadData(Key, 0, 0).Consume(), Bytes) << "the owner lost its item";

    First.reset();
    Second->Initialize(Settings);
    EXPECT_EQ(Second->GetTotalSize(), 64 * 1024);
    EXPECT_EQ(Second->ReadData(Key, 0, 0).Consume(), Bytes);
}

namespace
{
// Tries the directory's lock each time the table file is put in place, which
// the shutdown does last of all with the files.
class FLockProbe final : public FForwardingPlatformFile
{
public:
    explicit FLockProbe(const FString& InLockPath)
        : FForwardingPlatformFile(GetPosixPlatformFile()), LockPath(InLockPath)
    {
    }
    bool SwapFiles(const FString& A, const FString& B) override
    {
        Probe();
        return Lower.SwapFiles(A, B);
    }
    bool MoveFile(const FString& To, const FString& From) override
    {
        Probe();
        return Lower.MoveFile(To, From);
    }

    int32 Saves = 0;
    int32 SavesWhileFree = 0;

private:
    void Probe()
    {
        EFileLockResult Result = EFileLockResult::Failed;
        TUniquePtr<IFileLock> Lock = Lower.TryLockFile(LockPath, false, Result);
        ++Saves;
        SavesWhileFree += Result == EFileLockResult::Locked ? 1 : 0;
    }

    FString LockPath;
};
}  // namespace

TEST(DirectoryLockTest, TheLockOutlastsTheShutdownsSaveAndGoesWithTheInstance)
{
    FTempDir Dir;
    const FString LockPath = Dir / TableFileFormat::DirectoryLockFileName;
    FLockProbe Probe(LockPath);
    {
        FScopedPlatformFile Installed(Probe);
        FPellarnSettings Settings = SmallStore(Dir.Get());
        Settings.bUseWorkerThread = false;
        TSharedRef<IPellarn> Cache = IPellarn::CreatePellarn();
        Cache->Initialize(Settings);
        const TArray<uint8> Bytes = MakeBytes(100, 3);
        ASSERT_TRUE(Cache->WriteData(MakeKey(3), Bytes.data(), int32(Bytes.size())).IsOk());
    }
    EXPECT_GE(Probe.Saves, 2) << "the write and the shutdown each save";
    EXPECT_EQ(Probe.SavesWhileFree, 0) << "the table was saved while the directory was free";

    // Released, and a new instance from the factory owns the directory at once.
    EFileLockResult Result = EFileLockResult::Failed;
    EXPECT_TRUE(GetPosixPlatformFile().TryLockFile(LockPath, true, Result));
    EXPECT_EQ(Result, EFileLockResult::Locked);
    TSharedRef<IPellarn> Next = IPellarn::CreatePellarn();
    Next->Initialize(SmallStore(Dir.Get()));
    EXPECT_TRUE(Next->Contains(MakeKey(3)));
    EXPECT_TRUE(fs::exists(Dir.StdPath() / "tsl.lock")) << "the lock file is never deleted";
}
