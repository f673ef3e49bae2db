// Tests of names in the cache directory that do not hold what they say: a
// block file or table that is a symbolic link, a FIFO, a directory, or a
// file the process may not read or write. The cache never follows a link,
// never opens anything but a regular file, treats the rest as missing or
// invalid with the usual recovery, and says what it found, with the path
// and the reason.
#include <fcntl.h>
#include <grp.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <string>

#include <gtest/gtest.h>

#include "EndToEnd.h"
#include "FileBytes.h"
#include "LogCapture.h"
#include "TestStore.h"

namespace
{
namespace fs = std::filesystem;

// 16 blocks of 4 KiB, no worker, no memory cache: every read goes to disk.
FPellarnSettings SmallStore(const FString& Directory)
{
    return SmallSettings(Directory, false, 0, 4096, 16);
}

const FSHAHash StoredKey = MakeKey(1);
const TArray<uint8> StoredBytes = MakeBytes(10000, 1);

// A store in Directory holding StoredKey, released again.
void MakeStore(const FString& Directory)
{
    TSharedPtr<FPellarn> Cache = MakeShared<FPellarn>();
    Cache->Initialize(SmallStore(Directory));
    (void)Cache->WriteData(StoredKey, StoredBytes.data(), int32(StoredBytes.size()));
}

// What lstat says of Path: its mode and modification time, with the bytes
// when it is a regular file.
std::string Describe(const fs::path& Path)
{
    struct stat Info;
    if (lstat(Path.c_str(), &Info) != 0)
    {
        return "absent";
    }
    std::string Text = std::to_string(Info.st_mode) + " " + std::to_string(Info.st_mtim.tv_sec) +
                       "." + std::to_string(Info.st_mtim.tv_nsec);
    if (S_ISREG(Info.st_mode))
    {
        const TArray<uint8> Bytes = ReadAll(FString(Path.string()));
        Text += ' ';
        Text.append(Bytes.begin(), Bytes.end());
    }
    return Text;
}

bool IsRegularFile(const fs::path& Path)
{
    struct stat Info;
    return lstat(Path.c_str(), &Info) == 0 && S_ISREG(Info.st_mode);
}

// A new item can be stored and read back, and the stored one is not there.
void ExpectWorkingEmptyStore(FPellarn& Cache)
{
    EXPECT_FALSE(Cache.Contains(StoredKey));
    EXPECT_TRUE(Cache.ReadData(StoredKey, 0, 0).Consume().empty());
    const TArray<uint8> Bytes = MakeBytes(5000, 2);
    (void)Cache.WriteData(MakeKey(2), Bytes.data(), int32(Bytes.size()));
    EXPECT_EQ(Cache.ReadData(MakeKey(2), 0, 0).Consume(), Bytes);
}

int WarningsNaming(const FLogCapture& Log, const fs::path& Path, const std::string& What)
{
    int Count = 0;
    for (const FCapturedLine& Line : Log.Lines())
    {
        Count += Line.Verbosity == ELogVerbosity::Warning &&
                 Line.Message.find(Path.string()) != std::string::npos &&
                 Line.Message.find(What) != std::string::npos;
    }
    return Count;
}
}  // namespace

// A link under a block file's or the table's name, to a file outside the
// directory that holds just what the name should: with its target read, the
// store would serve the target's bytes, and a later write would overwrite it.
TEST(UnusualFilesTest, ALinkIsNeverFollowedNorItsTargetTouched)
{
    for (const char* Name : {"tsl_1.data", "tsl.meta"})
    {
        SCOPED_TRACE(Name);
        FTempDir Dir;
        FTempDir Outside;
        MakeStore(Dir.Get());
        const fs::path Link = Dir.StdPath() / Name;
        const fs::path Target = Outside.StdPath() / "target";
        fs::rename(Link, Target);
        fs::create_symlink(Target, Link);
        const std::string TargetBefore = Describe(Target);
        {
            FLogCapture Log;
            TSharedPtr<FPellarn> Cache = MakeShared<FPellarn>();
            Cache->Initialize(SmallStore(Dir.Get()));
            EXPECT_GE(WarningsNaming(Log, Link, "a symbolic link, which is never followed"), 1);
            ExpectWorkingEmptyStore(*Cache);
        }
        EXPECT_EQ(Describe(Target), TargetBefore) << "the link's target changed";
        EXPECT_TRUE(IsRegularFile(Link) || !fs::exists(fs::symlink_status(Link)))
            << "the link is still there";
    }
}

// A FIFO under the table's name: an open for reading would wait for a
// writer for ever, with the cache-wide lock held.
TEST(UnusualFilesTest, AFifoTableIsPassedOverAtOnce)
{
    FTempDir Dir;
    MakeStore(Dir.Get());
    const fs::path Table = Dir.StdPath() / "tsl.meta";
    fs::remove(Table);
    ASSERT_EQ(mkfifo(Table.c_str(), 0644), 0);

    FLogCapture Log;
    TSharedPtr<FPellarn> Cache = MakeShared<FPellarn>();
    std::future<void> Started = std::async(std::launch::async, [&Cache, &Dir]
                                           { Cache->Initialize(SmallStore(Dir.Get())); });
    if (Started.wait_for(std::chrono::seconds(20)) != std::future_status::ready)
    {
        // Free the stuck open before failing, so the test can end.
        const int Writer = open(Table.c_str(), O_WRONLY | O_NONBLOCK);
        Started.wait();
        close(Writer);
        FAIL() << "Initialize waited on the FIFO";
    }
    EXPECT_GE(WarningsNaming(Log, Table, "a FIFO, not a regular file"), 1);
    ExpectWorkingEmptyStore(*Cache);
    Cache.reset();
    EXPECT_TRUE(IsRegularFile(Table)) << "the shutdown saved a table in its place";
}

// A directory in place of the table or of a listed block file: never
// opened, the table counts as missing or invalid, and the store starts
// afresh beside the directory, which stays as it is.
TEST(UnusualFilesTest, ADirectoryInPlaceOfAFileCountsAsMissing)
{
    for (const char* Name : {"tsl.meta", "tsl_1.data"})
    {
        SCOPED_TRACE(Name);
        FTempDir Dir;
        MakeStore(Dir.Get());
        const fs::path Path = Dir.StdPath() / Name;
        fs::remove(Path);
        fs::create_directory(Path);
        fs::create_directory(Path / "inside");
        {
            FLogCapture Log;
            TSharedPtr<FPellarn> Cache = MakeShared<FPellarn>();
            Cache->Initialize(SmallStore(Dir.Get()));
            EXPECT_GE(WarningsNaming(Log, Path, "a directory, not a regular file"), 1);
            ExpectWorkingEmptyStore(*Cache);
        }
        EXPECT_TRUE(fs::is_directory(Path / "inside")) << "the directory was touched";
        // Opened again, the store still serves what it holds, exactly.
        TSharedPtr<FPellarn> Again = MakeShared<FPellarn>();
        Again->Initialize(SmallStore(Dir.Get()));
        const TArray<uint8> Read = Again->ReadData(MakeKey(2), 0, 0).Consume();
        EXPECT_TRUE(Read.empty() || Read == MakeBytes(5000, 2));
    }
}

namespace
{
// Runs Body as a user that file modes bind: directly, or, for root (whom no
// mode keeps from a file), in a forked child that has given root up. Body
// answers "" or what went wrong; it must not use gtest's assertions, which
// a child cannot report.
void RunWithoutRoot(const std::function<std::string()>& Body)
{
    if (geteuid() != 0)
    {
        EXPECT_EQ(Body(), "");
        return;
    }
    int Pipe[2];
    ASSERT_EQ(pipe(Pipe), 0);
    const pid_t Child = fork();
    ASSERT_GE(Child, 0);
    if (Child == 0)
    {
        close(Pipe[0]);
        std::string Result = "cannot give up root";
        if (setgroups(0, nullptr) == 0 && setgid(65534) == 0 && setuid(65534) == 0)
        {
            Result = Body();
        }
        (void)!write(Pipe[1], Result.data(), Result.size());
        _exit(0);
    }
    close(Pipe[1]);
    std::string Result;
    char Buffer[512];
    for (ssize_t Got; (Got = read(Pipe[0], Buffer, sizeof(Buffer))) > 0;)
    {
        Result.append(Buffer, size_t(Got));
    }
    close(Pipe[0]);
    int Status = 0;
    ASSERT_EQ(waitpid(Child, &Status, 0), Child);
    ASSERT_TRUE(WIFEXITED(Status)) << "the unprivileged run died";
    if (Result == "cannot give up root")
    {
        GTEST_SKIP() << "running as root, and root could not be given up for this test";
    }
    EXPECT_EQ(Result, "");
}
}  // namespace

// Files the process may not read or write: what becomes of the store is the
// usual recovery, and the log says which file and why.
TEST(UnusualFilesTest, FilesThatCannotBeOpenedAreLoggedWithTheReason)
{
    struct FCase
    {
        const char* Name;
        mode_t Mode;
    };
    constexpr FCase Cases[] = {
        {"tsl_1.data", 0000},
        {"tsl_1.data", 0400},
        {"tsl.meta", 0000},
    };
    for (const FCase& Case : Cases)
    {
        SCOPED_TRACE(std::string(Case.Name) + " mode " + std::to_string(Case.Mode));
        FTempDir Dir;
        // Searchable and writable by the user the body may run as.
        ASSERT_EQ(chmod(Dir.StdPath().c_str(), 0777), 0);
        RunWithoutRoot(
            [&]() -> std::string
            {
                MakeStore(Dir.Get());
                const fs::path Path = Dir.StdPath() / Case.Name;
                if (chmod(Path.c_str(), Case.Mode) != 0)
                {
                    return "chmod failed";
                }
                FLogCapture Log;
                TSharedPtr<FPellarn> Cache = MakeShared<FPellarn>();
                Cache->Initialize(SmallStore(Dir.Get()));
                if (WarningsNaming(Log, Path, "Permission denied") < 1)
                {
                    return "no Warning names " + Path.string() + " and the reason";
                }
                if (Cache->Contains(StoredKey) &&
                    Cache->ReadData(StoredKey, 0, 0).Consume() != StoredBytes)
                {
                    return "the stored item is reported but reads wrong";
                }
                const TArray<uint8> Bytes = MakeBytes(5000, 2);
                (void)Cache->WriteData(MakeKey(2), Bytes.data(), int32(Bytes.size()));
                if (Cache->ReadData(MakeKey(2), 0, 0).Consume() != Bytes)
                {
                    return "the store does not work afterwards";
                }
                return "";
            });
    }
}
