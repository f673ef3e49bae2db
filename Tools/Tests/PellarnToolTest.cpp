// Tests of the pellarn tool, run as a user runs it: the built binary in a
// child process, with its exit code, its output and what it left on disk
// checked afterwards. HOME and XDG_CACHE_HOME point into the test's own
// directory, so no run touches the real default cache directory.
#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "Core/Archive.h"
#include "LocalRedisCluster.h"
#include "PellarnInternal.h"
#include "TableRecords.h"
#include "TempDir.h"
#include "TestStore.h"
#include "ToolProcess.h"

namespace
{
namespace fs = std::filesystem;

// What one tool run gave back. Run() fills it by brace initialisation in the order of declaration,
// so a field added or moved here has to be added or moved there as well.
struct FRun
{
    int ExitCode = -1;
    bool bSignalled = false;
    std::string Out;
    std::string Err;
};

std::string ReadText(const fs::path& Path)
{
    return ReadTextFile(Path);
}

// Reads through a std::string and converts each char to uint8. The conversion wraps modulo 256, so
// bytes from 0x80 up keep their bit pattern even where char is signed.
TArray<uint8> ReadBytes(const fs::path& Path)
{
    const std::string Text = ReadText(Path);
    return TArray<uint8>(Text.begin(), Text.end());
}

// Creates the parent directories first, so tests can name files in folders that do not exist yet.
// The stream closes when the function returns, so a tool started afterwards sees the whole file.
// Empty Bytes leaves an empty file, which several tests need.
void WriteBytes(const fs::path& Path, const TArray<uint8>& Bytes)
{
    fs::create_directories(Path.parent_path());
    // Truncation matters where a test writes a shorter image over an existing tsl.meta: without it
    // the tail of the old table would remain and the file would not be cut short.
    std::ofstream Stream(Path, std::ios::binary | std::ios::trunc);
    Stream.write(reinterpret_cast<const char*>(Bytes.data()),
                 static_cast<std::streamsize>(Bytes.size()));
}

// Prefix then Index ("f3"), appended: g++ 12 at -O3 reports a false overlap
// (-Wrestrict) in `"f" + std::to_string(Index)`.
std::string NumberedName(const char* Prefix, int64 Index)
{
    std::string Name = Prefix;
    Name += std::to_string(Index);
    return Name;
}

// Works out the key with OpenSSL, apart from the tool, so a key the tool prints is compared with a
// value the tool had no part in. SHA-1 gives 20 bytes, hence 40 hexadecimal characters.
std::string Sha1Hex(const TArray<uint8>& Bytes)
{
    // Has room for the longest digest OpenSSL knows. Just the first Length bytes are set, and just
    // those are converted to text.
    unsigned char Digest[EVP_MAX_MD_SIZE];
    unsigned int Length = 0;
    EVP_Digest(Bytes.data(), Bytes.size(), Digest, &Length, EVP_sha1(), nullptr);
    return BytesToHex(Digest, static_cast<int32>(Length)).ToStd();
}

// Names and contents of every file under Dir, to show a command left it as
// it was. The lock file is left out: the first command to lock a directory
// creates it, empty, and it never holds anything.
std::map<std::string, std::string> Snapshot(const fs::path& Dir)
{
    std::map<std::string, std::string> Files;
    // With an error_code, a directory that cannot be opened gives an end iterator instead of an
    // exception. A missing path or a plain file therefore gives an empty map, and the test of
    // refused directories takes snapshots of both kinds.
    std::error_code Error;
    for (const auto& Entry : fs::recursive_directory_iterator(Dir, Error))
    {
        // Directories are not recorded, so an empty folder made by a command would not show in a
        // snapshot. Stamps() records directories too.
        if (Entry.is_regular_file() && Entry.path().filename() != "tsl.lock")
        {
            // Names are kept relative to Dir, so a test can ask for "tsl.meta" without knowing
            // where the store lies.
            Files[fs::relative(Entry.path(), Dir).string()] = ReadText(Entry.path());
        }
    }
    return Files;
}

// Names and modification times (in nanoseconds) of every entry under Dir,
// directories included, to show a command rewrote nothing, not even with
// the same bytes.
std::map<std::string, int64> Stamps(const fs::path& Dir)
{
    std::map<std::string, int64> Times;
    std::error_code Error;
    for (const auto& Entry : fs::recursive_directory_iterator(Dir, Error))
    {
        struct stat Info;
        // lstat reads the entry itself, so for a symbolic link the time is that of the link and
        // not of its target. Dir is not one of its own entries, so its time is not recorded.
        if (lstat(Entry.path().c_str(), &Info) == 0)
        {
            // The cast to int64 comes before the multiplication. Present-day times give about
            // 1.7e18 nanoseconds, within the 9.2e18 an int64 holds; 2 s and 5 ns become
            // 2000000005.
            Times[fs::relative(Entry.path(), Dir).string()] =
                int64(Info.st_mtim.tv_sec) * 1000000000 + Info.st_mtim.tv_nsec;
        }
    }
    return Times;
}

// Makes a directory read-only for as long as it lives. Permission bits do
// not stop root, so as root it mounts the directory over itself read-only;
// Reason says why it could not, when it could not.
class FReadOnlyDirectory
{
public:
    // The constructor does not fail by itself: a mount that is refused, or a probe that succeeds,
    // is told in Reason. A caller has to look at Reason before it concludes anything from a
    // command that ran on the directory.
    explicit FReadOnlyDirectory(const fs::path& InDir) : Dir(InDir)
    {
        // Root needs two mount calls because Linux ignores MS_RDONLY in the call that makes a bind
        // mount; the flag takes effect in a second call that remounts it.
        if (geteuid() != 0)
        {
            for (const auto& Entry : fs::recursive_directory_iterator(Dir))
            {
                fs::permissions(Entry.path(), AnyWrite, fs::perm_options::remove);
            }
            fs::permissions(Dir, AnyWrite, fs::perm_options::remove);
            bChmodded = true;
        }
        else if (mount(Dir.c_str(), Dir.c_str(), nullptr, MS_BIND, nullptr) != 0)
        {
            Reason = std::string("cannot bind-mount it: ") + std::strerror(errno);
        }
        else if (bMounted = true; mount(nullptr, Dir.c_str(), nullptr,
                                        MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr) != 0)
        {
            // bMounted was set in the initialiser of the if, before the remount was tried. The
            // bind mount from the first call is thus undone by the destructor even when this
            // second call fails.
            Reason = std::string("cannot remount it read-only: ") + std::strerror(errno);
        }
        // Whatever the way, a file must not be creatable now.
        if (Reason.empty())
        {
            const fs::path Probe = Dir / "probe";
            // Tries the effect rather than trusting the steps above. A process that is not root
            // but holds CAP_DAC_OVERRIDE, for example, may still write where the permission bits
            // forbid it.
            const int Descriptor = open(Probe.c_str(), O_WRONLY | O_CREAT, 0600);
            if (Descriptor >= 0)
            {
                close(Descriptor);
                // Takes the probe away again, so the store holds the same files as before when the
                // test goes on after a failed attempt.
                fs::remove(Probe);
                Reason = "a file could still be created in it";
            }
        }
    }
    // Undoes just what the constructor did. An object local to a test body is destroyed before the
    // fixture, so the directory is writable again by the time the fixture's Work goes.
    ~FReadOnlyDirectory()
    {
        if (bMounted)
        {
            // MNT_DETACH takes the mount out of the tree at once, even if something still has a
            // file open below it; a plain unmount would fail as busy then.
            umount2(Dir.c_str(), MNT_DETACH);
        }
        if (bChmodded)
        {
            // Gives back the owner's write bit, which is what deleting the tree needs. The write
            // bits of group and others stay off.
            fs::permissions(Dir, fs::perms::owner_write, fs::perm_options::add);
            for (const auto& Entry : fs::recursive_directory_iterator(Dir))
            {
                fs::permissions(Entry.path(), fs::perms::owner_write, fs::perm_options::add);
            }
        }
    }
    // A copy would carry the same flags, and its destructor would lift the protection while the
    // first object still relied on it.
    FReadOnlyDirectory(const FReadOnlyDirectory&) = delete;
    FReadOnlyDirectory& operator=(const FReadOnlyDirectory&) = delete;

    std::string Reason;  // empty when the directory is read-only

private:
    // The three write bits together. They are used with perm_options::remove, so read and search
    // permission stay and the store can still be listed and read.
    static constexpr fs::perms AnyWrite =
        fs::perms::owner_write | fs::perms::group_write | fs::perms::others_write;
    fs::path Dir;
    // At most one of the two flags is set, according to which branch of the constructor ran; both
    // stay false when the first mount is refused.
    bool bMounted = false;
    bool bChmodded = false;
};

// GoogleTest makes a new fixture object for each test, so a test starts with its own Work
// directory and an empty Contents, and tests share no store.
class FToolTest : public ::testing::Test
{
protected:
    // Runs the tool with Args; stdout and stderr are captured whole, stdin
    // reads the file Input.
    FRun Run(const std::vector<std::string>& Args, const std::string& Input = "/dev/null")
    {
        const FToolRun Process = RunToolProcess(PELLARN_TOOL_PATH, Args, Work.StdPath(), Input);
        // EXPECT and not ASSERT, because the ASSERT macros return without a value and this
        // function has to return one. A tool that did not start is reported here, and the test
        // then goes on with whatever the process result holds.
        EXPECT_TRUE(Process.bStarted) << "cannot start " << PELLARN_TOOL_PATH;
        return FRun{Process.ExitCode, Process.bSignalled, Process.Out, Process.Err};
    }

    // Has to be the place the child's XDG_CACHE_HOME points to, since the test of the default
    // directory looks for the tool's files here.
    fs::path XdgCache() const { return Work.StdPath() / "xdg"; }
    fs::path Path(const std::string& Name) const { return Work.StdPath() / Name; }
    // Just the path: nothing creates the directory until a put or a cache does, so a test can also
    // start from a store that does not exist.
    std::string Store() const { return Path("store").string(); }

    // Files of several sizes in a folder with a subfolder, put into a small
    // store. Returns the keys, in the order of the files.
    std::vector<std::string> PutSampleFiles()
    {
        // Odd indexes go into the subfolder, so the files are input/file0 (1 byte),
        // input/sub/file1 (5000), input/file2 (20000) and input/sub/file3 (100000). In blocks of
        // 4096 bytes they take 1, 2, 5 and 25 blocks.
        const size_t Sizes[] = {1, 5000, 20000, 100000};
        for (size_t Index = 0; Index < std::size(Sizes); ++Index)
        {
            const fs::path File =
                Path("input") / (Index % 2 ? "sub" : "") / NumberedName("file", Index);
            // Each file gets its own second argument, and its path is the key in Contents. Tests
            // look files up by the same path text, so the spelling built here has to match theirs.
            Contents[File.string()] = MakeBytes(Sizes[Index], static_cast<uint32>(Index + 1));
            WriteBytes(File, Contents[File.string()]);
        }
        // The shape is fixed because other tests count on it: 512 KiB in blocks of 4 KiB is 128
        // blocks a file, and two files make 1.00 MiB. The 33 blocks the samples take fit well
        // within that, so nothing is evicted.
        const FRun Put = Run({"put", Path("input").string(), "--dir", Store(), "--file-size",
                              "512K", "--block-size", "4K", "--files", "2"});
        EXPECT_EQ(Put.ExitCode, 0) << Put.Err;
        std::vector<std::string> Keys;
        // Keys follow the sorted paths in Contents, not the order of Sizes. "file2" sorts before
        // "sub/file1", so Keys[0] is the 1-byte item, Keys[1] the 20000-byte one, Keys[2] the
        // 5000-byte one and Keys[3] the 100000-byte one.
        for (const auto& [File, Bytes] : Contents)
        {
            Keys.push_back(Sha1Hex(Bytes));
        }
        return Keys;
    }

    FTempDir Work;
    // Filled by PutSampleFiles(). Its sorted order sets the order of the keys, so another
    // container here would change which item Keys[1] means.
    std::map<std::string, TArray<uint8>> Contents;  // file path -> bytes
};

// Well formed, with 40 hexadecimal digits, so it passes the check of a key's form and reaches the
// lookup. Tests use it where the answer has to be "absent" and not "malformed".
constexpr const char* AbsentKey = "0123456789ABCDEF0123456789ABCDEF01234567";

// Runs a table of wrong command lines, then settings that are each valid but cannot work together,
// then --help. Exit code 2 stands for a mistake in the command line itself, as against the codes
// for a bad directory, table or key.
TEST_F(FToolTest, CommandLineMistakesGiveOneLineAndExitTwo)
{
    struct FCase
    {
        const char* Name;
        // Slots a row does not fill are null pointers, which the loop below skips. The longest
        // rows use six of the seven.
        const char* Args[7];
        const char* Message;
    };
    // Some rows hold a second mistake on purpose and so fix which check comes first. "has A A"
    // gives two keys that are also malformed and must exit with 2, not 5; "put x" names a file
    // that was not created, yet the options are what the message is about.
    constexpr FCase Cases[] = {
        {"no command", {}, "no command given"},
        {"unknown command", {"frobnicate"}, "unknown command 'frobnicate'"},
        {"unknown option", {"stat", "--colour"}, "unknown option '--colour'"},
        {"option without value", {"stat", "--dir"}, "option --dir needs a value"},
        {"size with a bad suffix", {"stat", "--file-size", "12Q"}, "invalid value for --file-size"},
        {"negative size", {"stat", "--mem-cache", "-5"}, "invalid value for --mem-cache"},
        {"block size zero", {"stat", "--block-size", "0"}, "must be at least 1"},
        {"block size above file size",
         {"put", "x", "--block-size", "64K", "--file-size", "4K"},
         "larger than --file-size"},
        {"get without key", {"get"}, "get needs one KEY"},
        {"has with two keys",
         {"has", "A", "A"},
         "has takes one KEY, got 2 ('A', 'A'); give one at a time"},
        {"stat with an argument", {"stat", "extra"}, "takes no arguments"},
        {"range option outside get",
         {"stat", "--offset", "3"},
         "--offset belongs to get, not to stat"},
        {"put without files", {"put"}, "at least one FILE"},
        {"shape option on a reading command",
         {"has", AbsentKey, "--files", "3"},
         "--files sets the shape of a store, which only put, reset and demo create; has never "
         "changes it"},
        {"shape option on rm",
         {"rm", AbsentKey, "--max-size", "1G"},
         "--max-size sets the shape of a store"},
        {"confirmation outside reset",
         {"ls", "--confirm"},
         "--confirm belongs to reset, not to ls"},
        {"a total and a file size",
         {"put", "x", "--max-size", "1G", "--file-size", "1M"},
         "--max-size chooses the file size and the number of files"},
        {"unknown sort", {"ls", "--sort", "name"}, "invalid value for --sort: 'name'"},
    };
    for (const FCase& Case : Cases)
    {
        std::vector<std::string> Args;
        for (const char* Arg : Case.Args)
        {
            if (Arg != nullptr)
            {
                Args.push_back(Arg);
            }
        }
        const FRun Result = Run(Args);
        EXPECT_EQ(Result.ExitCode, 2) << Case.Name << "\n" << Result.Err;
        EXPECT_NE(Result.Err.find(Case.Message), std::string::npos) << Case.Name << "\n"
                                                                    << Result.Err;
        // Searching backwards from position 0 can match at position 0 and nowhere else, so this
        // asks whether the message starts with the tool's name.
        EXPECT_EQ(Result.Err.rfind("pellarn: ", 0), 0u) << Case.Name << "\n" << Result.Err;
        EXPECT_TRUE(Result.Out.empty()) << Case.Name;
    }

    // Settings that cannot make a block file are refused before anything
    // is created.
    for (const char* Command : {"demo", "put"})
    {
        WriteBytes(Path("x.bin"), MakeBytes(10));
        // Each size is accepted alone, but 4 GiB in blocks of 1 byte is 4294967296 blocks, more
        // than the 2147483647 an int32 can count.
        std::vector<std::string> Args{
            Command, "--dir", Path("geometry").string(), "--file-size", "4G", "--block-size", "1"};
        // demo takes no files, while put without one would be refused for that reason and the
        // block count would not be reached.
        if (std::string(Command) == "put")
        {
            Args.push_back(Path("x.bin").string());
        }
        const FRun Result = Run(Args);
        EXPECT_EQ(Result.ExitCode, 2) << Command << "\n" << Result.Err;
        EXPECT_NE(Result.Err.find("it must have 1 to 2147483647"), std::string::npos)
            << Command << "\n"
            << Result.Err;
        EXPECT_FALSE(fs::exists(Path("geometry"))) << Command;
    }

    const FRun Help = Run({"--help"});
    // Help that was asked for is a success and goes to standard output, whereas the mistakes above
    // leave standard output empty.
    EXPECT_EQ(Help.ExitCode, 0);
    EXPECT_NE(Help.Out.find("Exit codes:"), std::string::npos);
}

// Sets up a directory with nothing in it, one with files that are not a cache's, and a plain file;
// a fourth name is left missing. Each row runs one command on one of them and compares the
// contents before and after.
TEST_F(FToolTest, RefusesDirectoriesThatHoldNoCacheAndLeavesThemAlone)
{
    fs::create_directories(Path("empty"));
    WriteBytes(Path("foreign") / "notes.txt", MakeBytes(10));
    // Ends in .data as the cache's block files do, but lacks their tsl_ name, so the extension
    // alone must not make the directory pass for a cache.
    WriteBytes(Path("foreign") / "other.data", MakeBytes(10));
    WriteBytes(Path("plainfile"), MakeBytes(10));
    WriteBytes(Path("input.bin"), MakeBytes(100));
    const std::string Input = Path("input.bin").string();

    struct FCase
    {
        const char* Dir;
        const char* Command;
        int ExitCode;
        const char* Message;
    };
    // Code 3 means there is no directory at that path, which includes a plain file; code 4 means
    // there is one but it holds no cache. There is no row for put on the missing directory,
    // because put creates it, as PutSampleFiles() relies on. Rows share the directories, so each
    // depends on the earlier ones having changed nothing.
    constexpr FCase Cases[] = {
        {"missing", "stat", 3, "no such directory"},
        {"missing", "verify", 3, "no such directory"},
        {"missing", "dump", 3, "no such directory"},
        {"missing", "get", 3, "no such directory"},
        {"missing", "compact", 3, "no such directory"},
        {"plainfile", "stat", 3, "no such directory"},
        {"plainfile", "put", 3, "no such directory"},
        {"empty", "stat", 4, "not a cache directory"},
        {"empty", "verify", 4, "not a cache directory"},
        {"empty", "has", 4, "not a cache directory"},
        {"foreign", "stat", 4, "not a cache directory"},
        {"foreign", "verify", 4, "not a cache directory"},
        {"foreign", "dump", 4, "not a cache directory"},
        {"foreign", "get", 4, "not a cache directory"},
        {"foreign", "rm", 4, "not a cache directory"},
        {"foreign", "compact", 4, "not a cache directory"},
        {"foreign", "put", 4, "not a cache directory"},
        {"foreign", "demo", 2, "new or empty directory"},
    };
    for (const FCase& Case : Cases)
    {
        const fs::path Dir = Path(Case.Dir);
        const auto Before = Snapshot(Dir);
        const std::string Command = Case.Command;
        std::vector<std::string> Args{Command, "--dir", Dir.string()};
        // These commands need a key, and put below needs a file. Without them the run would end
        // with 2 for the command line and would not get as far as the directory.
        if (Command == "get" || Command == "has" || Command == "rm")
        {
            Args.push_back(AbsentKey);
        }
        if (Command == "put")
        {
            Args.push_back(Input);
        }
        const FRun Result = Run(Args);
        const std::string Row = std::string(Case.Dir) + " / " + Case.Command;
        EXPECT_EQ(Result.ExitCode, Case.ExitCode) << Row << "\n" << Result.Err;
        EXPECT_NE(Result.Err.find(Case.Message), std::string::npos) << Row << "\n" << Result.Err;
        EXPECT_EQ(Snapshot(Dir), Before) << Row << ": the directory changed";
    }
    // A snapshot cannot tell a missing directory from an empty one, since both give an empty map,
    // so this needs its own check.
    EXPECT_FALSE(fs::exists(Path("missing"))) << "a refused command created the directory";
}

TEST_F(FToolTest, PutOfAFolderStoresEveryFileUnderItsHashAndReadsBack)
{
    // Lies in the folder that is put but not in Contents. The counts below therefore stay at four
    // items, and the last check expects put to say that it skipped this file.
    WriteBytes(Path("input") / "empty", {});
    const std::vector<std::string> Keys = PutSampleFiles();
    const auto Stored = Snapshot(Store());
    // ASSERT, because without a table file the commands below would fail one after another for
    // this one reason.
    ASSERT_TRUE(Stored.count("tsl.meta")) << "put left no table file";

    const FRun Verify = Run({"verify", "--dir", Store()});
    EXPECT_EQ(Verify.ExitCode, 0) << Verify.Out << Verify.Err;
    EXPECT_NE(Verify.Out.find("4 items"), std::string::npos) << Verify.Out;

    for (const auto& [File, Bytes] : Contents)
    {
        const std::string Key = Sha1Hex(Bytes);
        const FRun Get = Run({"get", Key, "--dir", Store()});
        EXPECT_EQ(Get.ExitCode, 0) << File << "\n" << Get.Err;
        // Comparing inside EXPECT_TRUE keeps a mismatch from printing both values, which run to
        // 100000 raw bytes.
        EXPECT_TRUE(Get.Out == std::string(Bytes.begin(), Bytes.end()))
            << File << ": get returned other bytes";

        const FRun Has = Run({"has", Key, "--dir", Store()});
        EXPECT_EQ(Has.ExitCode, 0) << File;
        // The whole output is compared: key, one space, size in bytes, newline.
        EXPECT_EQ(Has.Out, Key + " " + std::to_string(Bytes.size()) + "\n") << File;
    }

    // Byte ranges of the 20000-byte item, and where they stop being valid.
    const std::string Item = (Path("input") / "file2").string();
    const TArray<uint8>& Bytes = Contents.at(Item);
    struct FCase
    {
        const char* Name;
        int64 Offset;
        int64 Size;  // 0: to the end
        int ExitCode;
    };
    // Blocks are 4096 bytes, so 20 bytes from 4090 end at 4110, in the second block. An offset
    // equal to the size, 20000, is valid and gives nothing, while 20001 is refused; so are 11
    // bytes from 19990, which would end at 20001.
    constexpr FCase Cases[] = {
        {"inside the first block", 10, 5, 0},   {"across a block boundary", 4090, 20, 0},
        {"tail from an offset", 19000, 0, 0},   {"last byte", 19999, 1, 0},
        {"empty tail at the end", 20000, 0, 0}, {"offset past the end", 20001, 0, 1},
        {"size past the end", 19990, 11, 1},
    };
    for (const FCase& Case : Cases)
    {
        const std::string OutFile = Path("range.out").string();
        // Removes the output of the previous case, so a get that writes nothing cannot pass on
        // bytes left from before.
        fs::remove(OutFile);
        const FRun Get =
            Run({"get", Sha1Hex(Bytes), "--dir", Store(), "--offset", std::to_string(Case.Offset),
                 "--size", std::to_string(Case.Size), "-o", OutFile});
        EXPECT_EQ(Get.ExitCode, Case.ExitCode) << Case.Name << "\n" << Get.Err;
        if (Case.ExitCode == 0)
        {
            // Size 0 means the rest of the item: 19000 gives 20000 - 19000 = 1000 bytes, and 20000
            // gives none.
            const int64 Count = Case.Size > 0 ? Case.Size : int64(Bytes.size()) - Case.Offset;
            const TArray<uint8> Expected(Bytes.begin() + Case.Offset,
                                         Bytes.begin() + Case.Offset + Count);
            EXPECT_TRUE(ReadBytes(OutFile) == Expected) << Case.Name;
        }
    }

    // PutSampleFiles() does not hand back what put printed, so the same folder is put once more.
    // The items are already stored, yet put still has to succeed and print each key.
    const FRun Put = Run({"put", Path("input").string(), "--dir", Store()});
    EXPECT_EQ(Put.ExitCode, 0) << Put.Err;
    for (const std::string& Key : Keys)
    {
        // Two spaces separate key and name, as in the output of sha1sum, so the key is matched as
        // a line's first column.
        EXPECT_NE(Put.Out.find(Key + "  "), std::string::npos) << "put did not print " << Key;
    }
    EXPECT_NE(Put.Err.find("skipped"), std::string::npos) << "the empty file was not reported";
}

TEST_F(FToolTest, InspectionCommandsNeverChangeTheDirectory)
{
    const std::vector<std::string> Keys = PutSampleFiles();
    const auto Before = Snapshot(Store());

    const FRun Stat = Run({"stat", "--dir", Store()});
    EXPECT_EQ(Stat.ExitCode, 0) << Stat.Err;
    // The padding between label and number is part of the expected text, so a change to the column
    // widths of stat breaks these checks.
    EXPECT_NE(Stat.Out.find("Items            4"), std::string::npos) << Stat.Out;
    EXPECT_NE(Stat.Out.find("Block files      2"), std::string::npos) << Stat.Out;

    const FRun Dump = Run({"dump", "--dir", Store()});
    EXPECT_EQ(Dump.ExitCode, 0) << Dump.Err;
    for (const std::string& Key : Keys)
    {
        EXPECT_NE(Dump.Out.find("\"Key\": \"" + Key + "\""), std::string::npos)
            << Key << " missing from the dump";
    }
    // The sample store has two block files, tsl_1.data and tsl_2.data, so the last id given out is
    // 2.
    EXPECT_NE(Dump.Out.find("\"LastFileId\": 2"), std::string::npos) << Dump.Out;

    EXPECT_EQ(Run({"verify", "--dir", Store()}).ExitCode, 0);
    // Compares names and bytes, not times. That nothing is rewritten even with equal bytes is
    // shown with Stamps() in the test of the reading commands.
    EXPECT_EQ(Snapshot(Store()), Before) << "stat, dump or verify changed the directory";
}

TEST_F(FToolTest, ADirectoryInUseIsRefusedWithExitEightAndLeftAlone)
{
    const std::vector<std::string> Keys = PutSampleFiles();
    const auto Before = Snapshot(Store());
    // The lock is taken on the tool's own lock file, from this process; the commands run in child
    // processes and so meet it as they would meet any other program's lock.
    const FString LockPath = FString(Store()) / "tsl.lock";

    struct FCase
    {
        std::vector<std::string> Args;
        bool bOnlyReads;  // may run beside other readers
    };
    // The get writes to a file outside the store, so its output does not disturb the snapshot of
    // the store.
    const FCase Cases[] = {
        {{"stat"}, true},
        {{"verify"}, true},
        {{"dump"}, true},
        {{"has", Keys[0]}, true},
        {{"get", Keys[0], "-o", Path("out").string()}, true},
        {{"ls"}, true},
        {{"rm", Keys[0]}, false},
        {{"compact"}, false},
        {{"put", Path("input").string()}, false},
    };

    // An owner (a cache at work) holds the lock exclusively; a reader
    // (another stat, say) holds it shared.
    for (const bool bOwner : {true, false})
    {
        EFileLockResult Result = EFileLockResult::Failed;
        // Held lives for one pass of the loop. The exclusive lock is let go before the shared one
        // is asked for, and the shared one before the commands after the loop, which need the
        // directory free.
        TUniquePtr<IFileLock> Held = GetPosixPlatformFile().TryLockFile(LockPath, bOwner, Result);
        ASSERT_TRUE(Held);
        for (const FCase& Case : Cases)
        {
            std::vector<std::string> Args = Case.Args;
            Args.insert(Args.end(), {"--dir", Store()});
            const FRun Command = Run(Args);
            const std::string Name =
                Case.Args[0] + (bOwner ? " beside an owner" : " beside a reader");
            // Shared locks can be held together, so a reading command succeeds beside a reader. A
            // changing command needs the directory to itself and is refused in both passes.
            if (!bOwner && Case.bOnlyReads)
            {
                EXPECT_EQ(Command.ExitCode, 0) << Name << "\n" << Command.Err;
                continue;
            }
            EXPECT_EQ(Command.ExitCode, 8) << Name << "\n" << Command.Out << Command.Err;
            // The message has to name the store, so that the user knows which directory is busy.
            EXPECT_NE(Command.Err.find(Store() + ": in use by another process"), std::string::npos)
                << Name << "\n"
                << Command.Err;
        }
        EXPECT_EQ(Snapshot(Store()), Before) << "a refused command changed the directory";
    }

    // Once the directory is free again, every command works.
    EXPECT_EQ(Run({"rm", Keys[0], "--dir", Store()}).ExitCode, 0);
    EXPECT_EQ(Run({"verify", "--dir", Store()}).ExitCode, 0);
}

// Flips one bit inside the 5000-byte item and expects verify to name that item and no other. The
// place of the bit comes from the table file, so the test does not assume where put laid the item.
TEST_F(FToolTest, VerifyNamesTheItemWhoseBlockWasDamaged)
{
    const std::vector<std::string> Keys = PutSampleFiles();

    // Find where the 5000-byte item lives, from the table file itself.
    const TArray<uint8> TableBytes = ReadBytes(fs::path(Store()) / "tsl.meta");
    FTableContents Table;
    FMemoryReader Reader(TableBytes);
    Reader << Table;
    // Stops here if the table did not parse, since the file and block looked up below would mean
    // nothing.
    ASSERT_FALSE(Reader.IsError());
    const std::string Victim = Sha1Hex(Contents.at((Path("input") / "sub" / "file1").string()));
    FSHAHash VictimKey;
    ASSERT_TRUE(VictimKey.FromString(Victim));
    // Points into Table, as First below does, so Table must not be changed while either is in use.
    const FDataReference* Ref = Table.Entries.Find(VictimKey);
    ASSERT_NE(Ref, nullptr);
    ASSERT_FALSE(Ref->Ranges.empty());
    const FFileBlockRange& First = Ref->Ranges.front();
    int32 BlockSize = 0;
    for (const FBlockFile& File : Table.Files)
    {
        // Keeps the block size of the file whose id matches and leaves the value alone for the
        // others. With no match it stays 0, which the assertion after the loop catches.
        BlockSize = File.FileId == First.FileId ? File.BlockSize : BlockSize;
    }
    ASSERT_GT(BlockSize, 0);

    const fs::path BlockFile =
        fs::path(Store()) / ("tsl_" + std::to_string(First.FileId) + ".data");
    {
        // Opening for both reading and writing without truncation keeps the rest of the block
        // file. The braces close the stream, so the changed byte is written out before the tool
        // runs.
        std::fstream Stream(BlockFile, std::ios::in | std::ios::out | std::ios::binary);
        // Byte 4321 of the item lies in its second block, 225 bytes in, and before its end at
        // 5000, so real data is hit and not padding. This needs the first range to hold both
        // blocks. With StartBlock 1 the position is 4096 + 4321 = 8417.
        const std::streamoff Position = std::streamoff(First.StartBlock) * BlockSize + 4321;
        Stream.seekg(Position);
        char Byte = 0;
        Stream.read(&Byte, 1);
        // An exclusive or with 1 changes the byte whatever its value was; writing a fixed value
        // could match what was there.
        Byte = static_cast<char>(Byte ^ 0x01);
        // The read moved the position on by one, so it is set back to hit the same byte. A file
        // stream also needs a seek between a read and a write.
        Stream.seekp(Position);
        Stream.write(&Byte, 1);
    }
    // Taken after the damage was done, so the comparison at the end shows that verify reports the
    // fault and does not repair it.
    const auto Before = Snapshot(Store());

    const FRun Verify = Run({"verify", "--dir", Store()});
    // Damage to an item gives exit code 1, while code 7 is kept for a table that cannot be used.
    EXPECT_EQ(Verify.ExitCode, 1) << Verify.Out << Verify.Err;
    EXPECT_NE(Verify.Out.find("damaged " + Victim), std::string::npos) << Verify.Out;
    for (const std::string& Key : Keys)
    {
        if (Key != Victim)
        {
            EXPECT_EQ(Verify.Out.find(Key), std::string::npos)
                << "an intact item was named: " << Key;
        }
    }
    EXPECT_NE(Verify.Out.find("1 of 4 items damaged"), std::string::npos) << Verify.Out;
    EXPECT_EQ(Snapshot(Store()), Before) << "verify changed the directory";
}

TEST_F(FToolTest, AnUnreadableTableIsReportedAndKeptForEveryCommand)
{
    const std::vector<std::string> Keys = PutSampleFiles();
    const fs::path TablePath = fs::path(Store()) / "tsl.meta";
    const TArray<uint8> Whole = ReadBytes(TablePath);
    // Makes sure that cuts at 3 bytes, at 4 bytes and in the middle are three different lengths,
    // each shorter than the whole table.
    ASSERT_GT(Whole.size(), 16u);
    WriteBytes(Path("more.bin"), MakeBytes(300, 9));

    struct FDamage
    {
        const char* Name;
        TArray<uint8> Bytes;
        const char* Message;
    };
    TArray<uint8> Version2 = Whole;
    // The version is stored in the first four bytes, low byte first, so changing the first byte
    // turns version 1 into version 2 and leaves the rest of the table whole.
    Version2[0] = 2;
    // The first two rows are too short to hold the four-byte version, and the third holds that and
    // nothing more. The later cuts fall inside the table's contents, the last of them by a single
    // byte.
    const std::vector<FDamage> Damages = {
        {"empty file", {}, "cut short"},
        {"three bytes", TArray<uint8>(Whole.begin(), Whole.begin() + 3), "cut short"},
        {"version only", TArray<uint8>(Whole.begin(), Whole.begin() + 4), "cut short or damaged"},
        {"cut in the middle", TArray<uint8>(Whole.begin(), Whole.begin() + Whole.size() / 2),
         "cut short or damaged"},
        {"last byte missing", TArray<uint8>(Whole.begin(), Whole.end() - 1),
         "cut short or damaged"},
        {"version 2", Version2, "version 2"},
    };
    // Commands that change the store stand beside those that only read. A put or rm that took a
    // bad table for an empty one would replace it, and the snapshot would show that.
    const std::vector<std::vector<std::string>> Commands = {
        {"stat"},         {"verify"},       {"dump"},        {"compact"},
        {"get", Keys[0]}, {"has", Keys[0]}, {"rm", Keys[0]}, {"put", Path("more.bin").string()},
    };
    for (const FDamage& Damage : Damages)
    {
        for (const std::vector<std::string>& Command : Commands)
        {
            // The damaged image is written anew for each command, so no row depends on what the
            // command before it did.
            WriteBytes(TablePath, Damage.Bytes);
            const auto Before = Snapshot(Store());
            std::vector<std::string> Args = Command;
            Args.push_back("--dir");
            Args.push_back(Store());
            const FRun Result = Run(Args);
            const std::string Row = std::string(Damage.Name) + " / " + Command[0];
            // A crash is told apart from a wrong exit code, because a table with broken lengths
            // could also make the parser read out of bounds.
            EXPECT_FALSE(Result.bSignalled) << Row << ": the tool crashed\n" << Result.Err;
            EXPECT_EQ(Result.ExitCode, 7) << Row << "\n" << Result.Err;
            EXPECT_NE(Result.Err.find("invalid table file: "), std::string::npos) << Row << "\n"
                                                                                  << Result.Err;
            EXPECT_NE(Result.Err.find(Damage.Message), std::string::npos) << Row << "\n"
                                                                          << Result.Err;
            EXPECT_EQ(Snapshot(Store()), Before) << Row << ": the directory changed";
        }
    }

    // A table that reads whole but names a block file that is gone.
    WriteBytes(TablePath, Whole);
    // The table itself is whole again, so the fault lies between it and the directory: it lists
    // two block files and just one is there.
    fs::remove(fs::path(Store()) / "tsl_2.data");
    const FRun Verify = Run({"verify", "--dir", Store()});
    EXPECT_EQ(Verify.ExitCode, 7) << Verify.Err;
    EXPECT_NE(Verify.Err.find("tsl_2.data is listed in the table but missing"), std::string::npos)
        << Verify.Err;
}

// A block file that is a link to a copy of itself elsewhere: the tool, as
// the cache, never reads through it, and reports the file as missing.
TEST_F(FToolTest, ALinkedBlockFileIsNeverReadThrough)
{
    const std::vector<std::string> Keys = PutSampleFiles();
    const fs::path Block = fs::path(Store()) / "tsl_1.data";
    const fs::path Target = Path("outside.data");
    // Moving the file and linking to it keeps the right bytes reachable under the old name. If the
    // tool calls the file missing, it can only be because the name is now a link.
    fs::rename(Block, Target);
    fs::create_symlink(Target, Block);
    const TArray<uint8> TargetBytes = ReadBytes(Target);
    // verify goes through the whole store and get reads one item, so both ways of reading are
    // tried. The output of get goes outside the store.
    for (const std::vector<std::string>& Command : std::vector<std::vector<std::string>>{
             {"verify"}, {"get", Keys[0], "-o", Path("o").string()}})
    {
        std::vector<std::string> Args = Command;
        Args.insert(Args.end(), {"--dir", Store()});
        const FRun Result = Run(Args);
        EXPECT_EQ(Result.ExitCode, 7) << Command[0] << "\n" << Result.Err;
        EXPECT_NE(Result.Err.find("tsl_1.data is listed in the table but missing"),
                  std::string::npos)
            << Command[0] << "\n"
            << Result.Err;
    }
    EXPECT_EQ(ReadBytes(Target), TargetBytes);
    EXPECT_TRUE(fs::is_symlink(Block)) << "the tool changed the directory";
}

// A table file of 10 GiB whose head promises more entries than it holds,
// the rest a hole: the tool reads as far as the promise breaks, not the file.
TEST_F(FToolTest, AHugeSparseTableIsTurnedDownOnItsFirstBytes)
{
    PutSampleFiles();
    const fs::path TablePath = fs::path(Store()) / "tsl.meta";
    // The first four bytes are version 1, low byte first. The last four are 0x7FFFFFFF, a count of
    // 2147483647 entries, with no entry behind it.
    WriteBytes(TablePath, {1, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0x7F});
    // Growing a file this way leaves a hole that reads as zeros, so 10 GiB take almost no disk
    // space. The shift is done in uintmax_t because 10 << 30 does not fit into an int.
    fs::resize_file(TablePath, uintmax_t(10) << 30);
    for (const char* Command : {"stat", "verify", "dump"})
    {
        const FRun Result = Run({Command, "--dir", Store()});
        EXPECT_FALSE(Result.bSignalled) << Command;
        EXPECT_EQ(Result.ExitCode, 7) << Command << "\n" << Result.Err;
        EXPECT_NE(Result.Err.find("invalid table file: cut short or damaged"), std::string::npos)
            << Command << "\n"
            << Result.Err;
    }
    EXPECT_EQ(fs::file_size(TablePath), uintmax_t(10) << 30) << "the tool changed the table";
}

// The tool checks a table with the cache's own validator (whose reasons are
// tested with it); what is the tool's: verify names every reason, the other
// commands the first and refuse to open the cache, a block file of the wrong
// length (which start-up would answer by dropping every item) is a reason
// too, and an item the cache cannot read is damage, not a bad table.
TEST_F(FToolTest, ATableTheCacheWouldDiscardIsExplainedInFull)
{
    constexpr int32 BlockSize = 4096;
    constexpr int32 NumBlocks = 16;
    // 16 blocks of 4096 bytes are 65536 bytes, the length the table expects of its block file.
    constexpr int64 Whole = int64(BlockSize) * NumBlocks;
    const TArray<uint8> BytesA = MakeBytes(5000, 21);  // blocks 0-1
    const TArray<uint8> BytesB = MakeBytes(100, 22);   // block 2
    FSHAHash KeyA;
    FSHAHash KeyB;
    ASSERT_TRUE(KeyA.FromString(Sha1Hex(BytesA)));
    ASSERT_TRUE(KeyB.FromString(Sha1Hex(BytesB)));

    struct FCase
    {
        const char* Name;
        // A plain function pointer, so the edits cannot capture anything and get the two keys as
        // arguments. The unary plus in the rows turns each lambda into such a pointer.
        void (*Edit)(FTableContents&, const FSHAHash& A, const FSHAHash& B);
        int64 BlockFileBytes;
        int VerifyExit;
        // The first entry has a second use: for a table that is refused, it is the one reason has
        // is expected to give.
        std::vector<std::string> Reasons;  // in the order verify names them
    };
    const FCase Cases[] = {
        {"three faults",
         +[](FTableContents& T, const FSHAHash& A, const FSHAHash& B)
         {
             // The items use blocks 0 to 2, so the free run would have to be 3 to 15. Starting it
             // at 4 with 12 blocks leaves block 3 neither used nor free.
             T.Files[0].FreeRanges = {{4, 12}};
             // The two blocks of this item hold 2 * 4096 = 8192 bytes, too few for 9000.
             T.Entries.Find(A)->TotalSize = 9000;
             // File 1, from block 2, two blocks long. The used run is block 2 alone, so the range
             // reaches into block 3 and matches no used run.
             T.Entries.Find(B)->Ranges = {{1, 2, 2}};
         },
         Whole,
         7,
         {"tsl_1.data: no run covers block 3",
          "item " + Sha1Hex(BytesA) + " is 9000 bytes but its ranges hold 8192",
          "item " + Sha1Hex(BytesB) +
              " has the range {2, 2} of tsl_1.data, which is not a used run"}},
        {"block file one block short",
         +[](FTableContents&, const FSHAHash&, const FSHAHash&) {},
         Whole - BlockSize,
         7,
         {"tsl_1.data is 61440 bytes, the table expects 65536"}},
        {"an extra range of zero blocks",
         +[](FTableContents& T, const FSHAHash&, const FSHAHash& B) {
             // A range at block 5 with a length of zero. The table still passes as a whole, so
             // this counts as one damaged item with exit code 1 and the store can be opened.
             T.Entries.Find(B)->Ranges.push_back({1, 5, 0});
         },
         Whole,
         1,
         {"damaged " + Sha1Hex(BytesB) + ": it has a range of zero blocks"}},
    };

    for (const FCase& Case : Cases)
    {
        // Adds the row's name to each failure in this pass, including those whose own message does
        // not say which case it was.
        SCOPED_TRACE(Case.Name);
        // Built anew for each row, because Edit changes the table in place.
        FTableContents Table = MakeTwoItemTable(BlockSize, NumBlocks, KeyA, uint32(BytesA.size()),
                                                KeyB, uint32(BytesB.size()));
        Case.Edit(Table, KeyA, KeyB);
        TArray<uint8> Image;
        FMemoryWriter Writer(Image);
        Writer << Table;
        TArray<uint8> Blocks(static_cast<size_t>(Whole));
        std::copy(BytesA.begin(), BytesA.end(), Blocks.begin());
        // Item B starts at block 2, byte 8192, right after the two blocks of item A. The data has
        // to lie where the table says, or the third case would find more damage than the one it is
        // about.
        std::copy(BytesB.begin(), BytesB.end(), Blocks.begin() + 2 * BlockSize);
        // The cut comes after the copying. In the short case it takes off block 15, which holds no
        // item, so the length of the file is the only thing wrong: 65536 - 4096 = 61440 bytes.
        Blocks.resize(static_cast<size_t>(Case.BlockFileBytes));

        // The row's index in the table gives each case a directory of its own, from table-0 on.
        const fs::path Dir = Path(std::string("table-") + std::to_string(&Case - Cases));
        WriteBytes(Dir / "tsl.meta", Image);
        WriteBytes(Dir / "tsl_1.data", Blocks);
        const auto Before = Snapshot(Dir);

        const FRun Verify = Run({"verify", "--dir", Dir.string()});
        EXPECT_EQ(Verify.ExitCode, Case.VerifyExit) << Verify.Out << Verify.Err;
        size_t Position = 0;
        for (const std::string& Reason : Case.Reasons)
        {
            // Output and error text are searched together, as damage and table faults need not be
            // printed to the same stream. Starting at the previous match makes the order count.
            const size_t Found = (Verify.Out + Verify.Err).find(Reason, Position);
            EXPECT_NE(Found, std::string::npos) << Reason << "\n" << Verify.Out << Verify.Err;
            // After a miss the position stays where it was, so one missing reason does not make
            // the later ones fail too.
            Position = Found == std::string::npos ? Position : Found;
        }

        // Item A is intact in the case that can be opened, so has must find it there although item
        // B is damaged. In the other cases has is refused before any lookup.
        const FRun Has = Run({"has", Sha1Hex(BytesA), "--dir", Dir.string()});
        if (Case.VerifyExit == 7)
        {
            EXPECT_EQ(Has.ExitCode, 7) << Has.Err;
            EXPECT_NE(Has.Err.find("invalid table file: " + Case.Reasons.front()),
                      std::string::npos)
                << Has.Err;
        }
        else
        {
            EXPECT_EQ(Has.ExitCode, 0) << Has.Err;
        }
        if (Case.VerifyExit == 7)
        {
            EXPECT_EQ(Snapshot(Dir), Before) << "a refused directory was changed";
        }
    }
}

TEST_F(FToolTest, KeysAreCheckedBeforeAnythingIsOpened)
{
    const std::vector<std::string> Keys = PutSampleFiles();
    struct FCase
    {
        const char* Name;
        const char* Key;
        int ExitCode;
    };
    // The lengths sit one below and one above the valid 40, and the fourth key has the right
    // length but ends in G. The last row is well formed, so it shows the change from code 5 to
    // code 6.
    constexpr FCase Cases[] = {
        {"too short", "ABC", 5},
        {"39 characters", "0123456789ABCDEF0123456789ABCDEF0123456", 5},
        {"41 characters", "0123456789ABCDEF0123456789ABCDEF012345678", 5},
        {"not hexadecimal", "0123456789ABCDEF0123456789ABCDEF0123456G", 5},
        {"absent", AbsentKey, 6},
    };
    const auto Before = Snapshot(Store());
    for (const FCase& Case : Cases)
    {
        for (const char* Command : {"get", "has", "rm"})
        {
            const FRun Result = Run({Command, Case.Key, "--dir", Store()});
            const std::string Row = std::string(Case.Name) + " / " + Command;
            EXPECT_EQ(Result.ExitCode, Case.ExitCode) << Row << "\n" << Result.Err;
            EXPECT_NE(Result.Err.find(Case.ExitCode == 5 ? "malformed key" : "key absent"),
                      std::string::npos)
                << Row << "\n"
                << Result.Err;
        }
    }
    // Covers the rm of an absent key as well, which opens the store and must still leave it as it
    // was.
    EXPECT_EQ(Snapshot(Store()), Before);

    // A key in lower case names the same item.
    std::string Lower = Keys[0];
    for (char& C : Lower)
    {
        // The cast to unsigned char is needed because std::tolower is undefined for negative
        // values, which a signed char could give.
        C = static_cast<char>(std::tolower(static_cast<unsigned char>(C)));
    }
    EXPECT_EQ(Run({"has", Lower, "--dir", Store()}).ExitCode, 0);
}

// put on a small file system that fills up: items keep going into the
// block file, whose space was reserved, but the growing table cannot be
// saved any more. put says which files the store does not keep and why, and
// exits 1; the directory then still holds the last saved state, intact.
TEST_F(FToolTest, PutOnAFullFileSystemSaysWhatIsNotKeptAndExitsOne)
{
    const fs::path Small = Path("small");
    fs::create_directories(Small);
    // Mounting needs privileges that a normal user lacks, so the test is skipped there and not
    // failed.
    if (mount("tmpfs", Small.c_str(), "tmpfs", 0, "size=4m") != 0)
    {
        GTEST_SKIP() << "mounting a tmpfs is not permitted here: " << std::strerror(errno);
    }
    // Unmounts on each way out of the test, including the early return of a failed ASSERT. It is
    // declared after the mount succeeded, so it has a mount to undo.
    struct FUnmount
    {
        fs::path Dir;
        ~FUnmount() { umount2(Dir.c_str(), MNT_DETACH); }
    } Unmount{Small};
    const std::string SmallStore = (Small / "store").string();

    // A store larger than the file system is not made sparse: put says why.
    WriteBytes(Path("one.bin"), MakeBytes(100, 1));
    // A block file of 64 MiB, or 67108864 bytes, cannot be reserved on a file system of 4 MiB.
    // Reserving it up front shows the lack of space now and not in the middle of later writes.
    const FRun TooLarge = Run({"put", Path("one.bin").string(), "--dir", (Small / "large").string(),
                               "--file-size", "64M"});
    EXPECT_EQ(TooLarge.ExitCode, 1) << TooLarge.Err;
    EXPECT_NE(
        TooLarge.Err.find("the cache could not create its block files: Unable to create "
                          "backing file; reserving 67108864 bytes failed: " +
                          (Small / "large" / "tsl_1.data").string() + ": No space left on device"),
        std::string::npos)
        << TooLarge.Err;
    // The attempt that failed must not leave a partial block file behind.
    EXPECT_FALSE(fs::exists(Small / "large" / "tsl_1.data"));

    for (uint32 Index = 0; Index < 5; ++Index)
    {
        WriteBytes(Path("first") / NumberedName("f", Index), MakeBytes(3000, 100 + Index));
    }
    // 2 MiB in blocks of 4 KiB are 512 blocks. The 5 files here and the 200 later ones take one
    // block each, 205 in all, so the block file does not run out and the table is what fails to
    // grow.
    const FRun First = Run({"put", Path("first").string(), "--dir", SmallStore, "--file-size", "2M",
                            "--block-size", "4K", "--files", "1"});
    ASSERT_EQ(First.ExitCode, 0) << First.Err;
    EXPECT_NE(First.Err.find("put: 5 of 5 files stored, 0 not stored, 0 skipped"),
              std::string::npos)
        << First.Err;

    // The rest of the file system goes to a filler file.
    {
        std::FILE* Filler = std::fopen((Small / "filler").c_str(), "wb");
        ASSERT_NE(Filler, nullptr);
        // Without a buffer each fwrite goes straight to the file system, so a full disk shows as a
        // short count at once. setvbuf has to be called before anything else is done with the
        // stream.
        std::setvbuf(Filler, nullptr, _IONBF, 0);
        const std::vector<char> Chunk(4096, 'F');
        // Writes until a chunk does not fit completely; the loop needs no body.
        while (std::fwrite(Chunk.data(), 1, Chunk.size(), Filler) == Chunk.size())
        {
        }
        std::fclose(Filler);
    }
    for (uint32 Index = 0; Index < 200; ++Index)
    {
        WriteBytes(Path("second") / NumberedName("s", Index), MakeBytes(3000, 500 + Index));
    }
    const FRun Second = Run({"put", Path("second").string(), "--dir", SmallStore});
    EXPECT_EQ(Second.ExitCode, 1) << Second.Err;
    EXPECT_NE(Second.Err.find("of the files put were written but are not in the table file, so "
                              "the store does not keep them: Unable to save table file " +
                              SmallStore + "/tsl.meta"),
              std::string::npos)
        << Second.Err;
    // The new table is written to a file beside the old one, and it is that file which finds no
    // space. The old tsl.meta is therefore still whole, which the checks below rely on.
    EXPECT_NE(Second.Err.find("tsl.meta.tmp: No space left on device"), std::string::npos)
        << Second.Err;
    EXPECT_NE(Second.Err.find("put: "), std::string::npos) << Second.Err;
    // The summary has to agree with the table on disk and must not claim files that were written
    // to blocks but will not be found again.
    EXPECT_EQ(Second.Err.find("put: 200 of 200 files stored"), std::string::npos)
        << "the summary does not count what the table does not keep";

    // Frees the space again. What is checked from here on is the state that the last successful
    // save left.
    fs::remove(Small / "filler");
    const FRun Verify = Run({"verify", "--dir", SmallStore});
    EXPECT_EQ(Verify.ExitCode, 0) << Verify.Out << Verify.Err;
    EXPECT_NE(Verify.Out.find("intact"), std::string::npos) << Verify.Out;
    for (uint32 Index = 0; Index < 5; ++Index)
    {
        // Makes the same bytes again to get their key, so MakeBytes has to return equal bytes for
        // equal arguments.
        const FRun Has = Run({"has", Sha1Hex(MakeBytes(3000, 100 + Index)), "--dir", SmallStore});
        EXPECT_EQ(Has.ExitCode, 0) << "an item of the first put is kept: " << Has.Err;
    }
}

// A directory squatting on the name of the table's temporary image makes
// every save fail (and cannot be deleted as a stray): rm and put say that
// what they did is not kept, and exit 1; the store stays as it was saved.
TEST_F(FToolTest, ChangesThatCannotBeSavedAreReportedAndNotKept)
{
    const std::vector<std::string> Keys = PutSampleFiles();
    fs::remove(fs::path(Store()) / "tsl.meta.tmp");  // the previous image a save keeps
    // create_directory returns false if the name is taken, so the assertion also makes sure that
    // the file removed above is really gone.
    ASSERT_TRUE(fs::create_directory(fs::path(Store()) / "tsl.meta.tmp"));

    // The item exists and its removal from the running cache works; saving is what fails. That is
    // why the code is 1 and not the 6 of an absent key.
    const FRun Remove = Run({"rm", Keys[0], "--dir", Store()});
    EXPECT_EQ(Remove.ExitCode, 1) << Remove.Out << Remove.Err;
    EXPECT_NE(Remove.Err.find("the cache removed " + Keys[0] +
                              " but could not save its table file, which still lists it: "
                              "Unable to save table file " +
                              Store() + "/tsl.meta"),
              std::string::npos)
        << Remove.Err;

    WriteBytes(Path("more") / "new.bin", MakeBytes(7000, 77));
    const FRun Put = Run({"put", Path("more").string(), "--dir", Store()});
    EXPECT_EQ(Put.ExitCode, 1) << Put.Err;
    EXPECT_NE(Put.Err.find("1 of the files put were written but are not in the table file"),
              std::string::npos)
        << Put.Err;
    // The file was written to the blocks but counts as not stored, because the table on disk does
    // not list it.
    EXPECT_NE(Put.Err.find("put: 0 of 1 files stored, 1 not stored, 0 skipped"), std::string::npos)
        << Put.Err;

    // Clears the obstacle before the checks, so they see the store in its usual state. fs::remove
    // also deletes a directory when it is empty.
    fs::remove(fs::path(Store()) / "tsl.meta.tmp");
    EXPECT_EQ(Run({"has", Keys[0], "--dir", Store()}).ExitCode, 0) << "the removal was not kept";
    // The bytes of the new file may lie in the blocks, but the saved table has no entry for them,
    // so the key counts as absent.
    EXPECT_EQ(Run({"has", Sha1Hex(MakeBytes(7000, 77)), "--dir", Store()}).ExitCode, 6);
    // Both commands worked on the store before their saves failed. The old table must still match
    // the block files, so neither may have spoiled blocks that it lists.
    const FRun Verify = Run({"verify", "--dir", Store()});
    EXPECT_EQ(Verify.ExitCode, 0) << Verify.Out << Verify.Err;
}

TEST_F(FToolTest, RemoveAndCompactKeepTheStoreVerifiable)
{
    const std::vector<std::string> Keys = PutSampleFiles();
    // Keys[1] is the 20000-byte item, so five blocks become free and give compact a gap to deal
    // with.
    const FRun Remove = Run({"rm", Keys[1], "--dir", Store()});
    EXPECT_EQ(Remove.ExitCode, 0) << Remove.Err;
    EXPECT_EQ(Remove.Out, "removed " + Keys[1] + "\n");
    EXPECT_EQ(Run({"has", Keys[1], "--dir", Store()}).ExitCode, 6);
    // A second removal is answered with "absent" and not with success.
    EXPECT_EQ(Run({"rm", Keys[1], "--dir", Store()}).ExitCode, 6);

    const FRun Compact = Run({"compact", "--dir", Store()});
    EXPECT_EQ(Compact.ExitCode, 0) << Compact.Err;
    EXPECT_NE(Compact.Out.find("compacted 3 items"), std::string::npos) << Compact.Out;

    const FRun Verify = Run({"verify", "--dir", Store()});
    EXPECT_EQ(Verify.ExitCode, 0) << Verify.Out << Verify.Err;
    EXPECT_NE(Verify.Out.find("3 items"), std::string::npos) << Verify.Out;
    // The items that stayed, looked up by key after compact has run. The verify above reads their
    // data, and this shows that they can still be found.
    for (size_t Index : {size_t(0), size_t(2), size_t(3)})
    {
        EXPECT_EQ(Run({"has", Keys[Index], "--dir", Store()}).ExitCode, 0) << Keys[Index];
    }
}

TEST_F(FToolTest, WithoutDirTheDefaultCacheDirectoryIsUsed)
{
    WriteBytes(Path("one.bin"), MakeBytes(3000, 4));
    // Has no --dir, so the tool has to work out the directory itself. The has at the end leaves it
    // out as well, which shows that both commands come to the same place.
    const FRun Put = Run({"put", Path("one.bin").string(), "--file-size", "64K"});
    EXPECT_EQ(Put.ExitCode, 0) << Put.Err;
    EXPECT_TRUE(fs::exists(XdgCache() / "pellarn" / "TSL" / "tsl.meta"))
        << "not stored in $XDG_CACHE_HOME/pellarn/TSL";
    EXPECT_EQ(Run({"has", Sha1Hex(MakeBytes(3000, 4))}).ExitCode, 0);
}

// has, get and ls read the table file and the block files and nothing
// else: no file is created, deleted or rewritten (not even tsl.meta with an
// access time), and they answer on a store they cannot write.
TEST_F(FToolTest, ReadingCommandsChangeNothingAndWorkOnAReadOnlyStore)
{
    const std::vector<std::string> Keys = PutSampleFiles();
    const std::string Key = Sha1Hex(Contents.at((Path("input") / "sub" / "file1").string()));
    const TArray<uint8>& Bytes = Contents.at((Path("input") / "sub" / "file1").string());
    // Outside the store, so get can write its result even while the store is read-only.
    const fs::path Out = Path("out.bin");
    const std::vector<std::vector<std::string>> Reads = {
        {"has", Key},
        {"get", Key, "-o", Out.string()},
        {"get", Key, "--offset", "10", "--size", "5"},
        {"ls"},
        {"stat"},
        {"verify"},
    };
    // Runs the same reads on the writable and on the read-only store; Where goes into the messages
    // to tell the two passes apart.
    auto CheckReads = [&](const char* Where)
    {
        for (const std::vector<std::string>& Read : Reads)
        {
            std::vector<std::string> Args = Read;
            Args.insert(Args.end(), {"--dir", Store()});
            const FRun Result = Run(Args);
            EXPECT_EQ(Result.ExitCode, 0) << Read[0] << " " << Where << "\n" << Result.Err;
        }
        // Out was written by the get in the loop above, so this check has to come after the loop.
        EXPECT_EQ(ReadBytes(Out), Bytes) << Where;
        const FRun Part = Run({"get", Key, "--offset", "10", "--size", "5", "--dir", Store()});
        // Offset 10 and size 5 mean the bytes 10 to 14, the end being exclusive.
        EXPECT_EQ(Part.Out, std::string(Bytes.begin() + 10, Bytes.begin() + 15)) << Where;
        const FRun Has = Run({"has", Key, "--dir", Store()});
        EXPECT_EQ(Has.Out, Key + " " + std::to_string(Bytes.size()) + "\n") << Where;
        const FRun List = Run({"ls", "--dir", Store()});
        EXPECT_NE(List.Out.find(Key), std::string::npos) << Where << "\n" << List.Out;
    };

    const auto Files = Snapshot(Store());
    // Includes the lock file, which Snapshot() leaves out. The put above has already made it, so a
    // reading command has no reason to add one.
    const auto Times = Stamps(Store());
    CheckReads("on a writable store");
    EXPECT_EQ(Snapshot(Store()), Files) << "a reading command changed a file";
    EXPECT_EQ(Stamps(Store()), Times) << "a reading command created, deleted or rewrote a file";

    // Stays in force until the test ends, so nothing after this line can write to the store.
    FReadOnlyDirectory ReadOnly(Store());
    if (!ReadOnly.Reason.empty())
    {
        // Skips just the second half. Failures from the writable pass are already recorded and
        // still count.
        GTEST_SKIP() << "the store could not be made read-only (" << ReadOnly.Reason
                     << "); shown above only that nothing on it changes";
    }
    CheckReads("on a read-only store");
}

// A mistyped --dir must not quietly start a store: put says what it
// creates, once, and creates no missing parents unless told to. The shape
// of an existing store is not put's to change.
TEST_F(FToolTest, PutSaysWhatStoreItCreatesAndKeepsTheShapeOfAnExistingOne)
{
    WriteBytes(Path("one.bin"), MakeBytes(3000, 4));
    WriteBytes(Path("two.bin"), MakeBytes(5000, 5));
    const std::string One = Path("one.bin").string();
    const std::string Two = Path("two.bin").string();

    // Neither the store nor its parent exists, which is what tells a mistyped path from a new
    // store in a known place.
    const fs::path Typo = Path("no-such-parent") / "store";
    const FRun Refused = Run({"put", One, "--dir", Typo.string(), "--max-size", "1M"});
    EXPECT_EQ(Refused.ExitCode, 3) << Refused.Err;
    EXPECT_NE(Refused.Err.find(Typo.string() + ": no such directory, and neither is " +
                               Path("no-such-parent").string() + "; give --parents to create both"),
              std::string::npos)
        << Refused.Err;
    EXPECT_FALSE(fs::exists(Path("no-such-parent")));

    const FRun Made = Run({"put", One, "--dir", Typo.string(), "--max-size", "1M", "--parents"});
    EXPECT_EQ(Made.ExitCode, 0) << Made.Err;
    // A total of 1 MiB becomes a single file of that size, in the 8 KiB blocks put uses when no
    // block size is given.
    const std::string Note = "creating a new store in " + Typo.string() +
                             " (a new directory): 1.00 MiB: 1 block file of 1.00 MiB in blocks of "
                             "8.0 KiB";
    EXPECT_NE(Made.Err.find(Note), std::string::npos) << Made.Err;
    // The first and the last match are at the same place, so the word occurs once. The check
    // before this one has made sure that it occurs at all.
    EXPECT_EQ(Made.Err.find("creating"), Made.Err.rfind("creating")) << "said more than once";

    // Into the store now there: no note, and shape options only if they
    // repeat its shape.
    const auto Before = Snapshot(Typo);
    // Asks for two files where the store has one. The size of a file stays 1 MiB, so the message
    // speaks of a store of 2.00 MiB.
    const FRun Reshape = Run({"put", Two, "--dir", Typo.string(), "--files", "2"});
    EXPECT_EQ(Reshape.ExitCode, 2) << Reshape.Err;
    EXPECT_NE(Reshape.Err.find("holds a store of 1.00 MiB: 1 block file of 1.00 MiB in blocks of "
                               "8.0 KiB; the shape options would make it 2.00 MiB: 2 block files"),
              std::string::npos)
        << Reshape.Err;
    EXPECT_NE(Reshape.Err.find("pellarn reset --dir " + Typo.string() + " --confirm"),
              std::string::npos)
        << Reshape.Err;
    EXPECT_EQ(Snapshot(Typo), Before) << "a refused put changed the store";
    // The same total as the store was made with is no change of shape, so it is accepted.
    const FRun Again = Run({"put", Two, "--dir", Typo.string(), "--max-size", "1M"});
    EXPECT_EQ(Again.ExitCode, 0) << Again.Err;
    EXPECT_EQ(Again.Err.find("creating"), std::string::npos) << Again.Err;

    // A total above 2 GiB is made of files of at most 2 GiB, as few as
    // hold it (shown by what reset would make, which creates nothing).
    const FRun Chosen = Run({"reset", "--dir", Typo.string(), "--max-size", "5G"});
    // Two files of 2 GiB hold just 4 GiB, so three are needed, and 5 GiB divided by 3 is 1.67 GiB
    // each. Without --confirm reset describes this and exits with 2.
    EXPECT_EQ(Chosen.ExitCode, 2) << Chosen.Err;
    EXPECT_NE(Chosen.Err.find("makes the store anew: 5.00 GiB: 3 block files of 1.67 GiB in "
                              "blocks of 8.0 KiB"),
              std::string::npos)
        << Chosen.Err;
}

// Evictions are reported as what they are: a put into a fresh store evicts
// only its own files; one into a full store evicts older items.
TEST_F(FToolTest, PutTellsOlderItemsFromItsOwnWhenItEvicts)
{
    // In blocks of 4 KiB a file of 60000 bytes takes 15 blocks, and a store of 256 KiB has 64, so
    // four files fit and a fifth does not. Six files therefore force evictions within one put.
    for (int Index = 0; Index < 6; ++Index)
    {
        WriteBytes(Path("first") / NumberedName("f", Index), MakeBytes(60000, 30 + Index));
        WriteBytes(Path("second") / NumberedName("s", Index), MakeBytes(60000, 40 + Index));
    }
    const FRun First = Run({"put", Path("first").string(), "--dir", Store(), "--max-size", "256K",
                            "--block-size", "4K"});
    EXPECT_EQ(First.ExitCode, 0) << First.Err;
    // The store was empty before, so whatever was evicted came from this same put and must not be
    // called older.
    EXPECT_EQ(First.Err.find("older items"), std::string::npos) << First.Err;
    EXPECT_NE(First.Err.find("of the files put now were evicted again by later ones"),
              std::string::npos)
        << First.Err;

    const FRun Second = Run({"put", Path("second").string(), "--dir", Store()});
    EXPECT_EQ(Second.ExitCode, 0) << Second.Err;
    // The four items left from the first put go first, to make room for the first four files. The
    // last two files then evict items of this same put, which are not counted as older.
    EXPECT_NE(Second.Err.find("4 older items were evicted to make room"), std::string::npos)
        << Second.Err;
}

// reset is the way out of exit 7, and the only command that deletes a whole
// store; it does nothing without --confirm, and touches no file that is not
// the cache's.
TEST_F(FToolTest, ResetStartsOverOnlyWhenConfirmedAndIsNamedByTheRefusals)
{
    const std::vector<std::string> Keys = PutSampleFiles();
    // Stands for a user's own file in the store; reset has to leave it alone, which is checked
    // below.
    WriteBytes(fs::path(Store()) / "notes.txt", MakeBytes(10, 9));
    WriteBytes(fs::path(Store()) / "tsl.meta", {2, 0, 0, 0});  // a version this build cannot read

    // The refusals have to give the complete command, with the store's path, so that it can be
    // copied and run.
    const std::string Hint = "pellarn reset --dir " + Store() + " --confirm";
    for (const char* Command : {"has", "get", "rm"})
    {
        const FRun Refused = Run({Command, Keys[0], "--dir", Store()});
        EXPECT_EQ(Refused.ExitCode, 7) << Command << "\n" << Refused.Err;
        EXPECT_NE(Refused.Err.find(Hint), std::string::npos) << Command << "\n" << Refused.Err;
    }

    const auto Before = Snapshot(Store());
    const FRun Unconfirmed = Run({"reset", "--dir", Store()});
    EXPECT_EQ(Unconfirmed.ExitCode, 2) << Unconfirmed.Err;
    EXPECT_NE(Unconfirmed.Err.find("give --confirm to do it"), std::string::npos)
        << Unconfirmed.Err;
    EXPECT_EQ(Snapshot(Store()), Before) << "reset without --confirm changed the store";

    const FRun Reset = Run({"reset", "--dir", Store(), "--confirm"});
    EXPECT_EQ(Reset.ExitCode, 0) << Reset.Err;
    // The new store has the shape of the old one, two files of 512 KiB, although the table at this
    // point is four bytes of another version and cannot be read.
    EXPECT_NE(Reset.Out.find("the store is empty, 1.00 MiB: 2 block files of 512.0 KiB"),
              std::string::npos)
        << Reset.Out;
    EXPECT_EQ(ReadBytes(fs::path(Store()) / "notes.txt"), MakeBytes(10, 9));
    const FRun Stat = Run({"stat", "--dir", Store(), "--json"});
    EXPECT_EQ(Stat.ExitCode, 0) << Stat.Err;
    EXPECT_NE(Stat.Out.find("\"Items\": 0,"), std::string::npos) << Stat.Out;
    // Two files of 524288 bytes each; the total is the size of the block files, so it stays the
    // same in an empty store.
    EXPECT_NE(Stat.Out.find("\"TotalSize\": 1048576,"), std::string::npos) << Stat.Out;
    EXPECT_EQ(Run({"has", Keys[0], "--dir", Store()}).ExitCode, 6);

    // A directory that holds nothing of a cache is never reset.
    fs::create_directories(Path("foreign"));
    // Again a .data file without the cache's naming. Even with --confirm, reset must refuse the
    // directory and keep the file.
    WriteBytes(Path("foreign") / "keep.data", MakeBytes(5, 1));
    const FRun Foreign = Run({"reset", "--dir", Path("foreign").string(), "--confirm"});
    EXPECT_EQ(Foreign.ExitCode, 4) << Foreign.Err;
    EXPECT_TRUE(fs::exists(Path("foreign") / "keep.data"));
}

// ls lists keys with size and last access, oldest access first (the order
// of eviction) or largest first; stat and ls speak JSON on request.
TEST_F(FToolTest, ListsItemsByAccessOrSizeAndSpeaksJson)
{
    const std::vector<std::string> Keys = PutSampleFiles();
    // Give the items distinct ages, the 5000-byte one the oldest.
    const fs::path TablePath = fs::path(Store()) / "tsl.meta";
    TArray<uint8> Image = ReadBytes(TablePath);
    FTableContents Table;
    {
        // The braces end the reader's life before Image is cleared and filled again below.
        FMemoryReader Reader(Image);
        Reader << Table;
        ASSERT_FALSE(Reader.IsError());
    }
    struct FItem
    {
        size_t Size;
        int64 LastAccessTime;
        std::string Key;
    };
    std::vector<FItem> Items;
    for (const auto& [File, Bytes] : Contents)
    {
        FSHAHash Key;
        ASSERT_TRUE(Key.FromString(Sha1Hex(Bytes)));
        // The 5000-byte item gets 1700000000, which is 2023-11-14 22:13:20 UTC, the text expected
        // below. The others get later times.
        const int64 Time = 1700000000 + int64(Bytes.size() == 5000 ? 0 : Bytes.size() % 1000 + 1);
        Table.Entries.Find(Key)->LastAccessTime = Time;
        Items.push_back(FItem{Bytes.size(), Time, Sha1Hex(Bytes)});
    }
    // Emptied first, so that it holds nothing but the edited table when it is written back.
    Image.clear();
    FMemoryWriter Writer(Image);
    Writer << Table;
    WriteBytes(TablePath, Image);

    auto KeysOf = [](const std::string& Listing)
    {
        std::vector<std::string> Listed;
        std::istringstream Lines(Listing);
        for (std::string Line; std::getline(Lines, Line);)
        {
            // Each line starts with its key of 40 characters; the size and time after it are
            // dropped here.
            Listed.push_back(Line.substr(0, 40));
        }
        return Listed;
    };
    // Sorts a copy, so Items keeps its order and can be used again with another comparison. The
    // result is compared with the tool's listing key by key.
    auto Expected = [&Items](auto Less)
    {
        std::vector<FItem> Sorted = Items;
        std::sort(Sorted.begin(), Sorted.end(), Less);
        std::vector<std::string> Listed;
        for (const FItem& Item : Sorted)
        {
            Listed.push_back(Item.Key);
        }
        return Listed;
    };

    const FRun ByAccess = Run({"ls", "--dir", Store()});
    EXPECT_EQ(ByAccess.ExitCode, 0) << ByAccess.Err;
    EXPECT_EQ(KeysOf(ByAccess.Out), Expected([](const FItem& A, const FItem& B)
                                             { return A.LastAccessTime < B.LastAccessTime; }));
    const FItem& Oldest = *std::find_if(Items.begin(), Items.end(),
                                        [](const FItem& Item) { return Item.Size == 5000; });
    // The whole first line is compared, so the column widths and the time format are fixed by this
    // check.
    EXPECT_EQ(ByAccess.Out.substr(0, ByAccess.Out.find('\n')),
              Oldest.Key + "       5000  2023-11-14 22:13:20 UTC");
    const FRun BySize = Run({"ls", "--dir", Store(), "--sort", "size"});
    // The four sizes all differ, so largest first allows just one order.
    EXPECT_EQ(KeysOf(BySize.Out),
              Expected([](const FItem& A, const FItem& B) { return A.Size > B.Size; }));

    const FRun Json = Run({"ls", "--dir", Store(), "--json", "--sort", "size"});
    EXPECT_EQ(Json.ExitCode, 0) << Json.Err;
    EXPECT_EQ(Json.Out.substr(0, 2), "[\n");
    EXPECT_NE(Json.Out.find("{\"Key\": \"" + Oldest.Key +
                            "\", \"Size\": 5000, \"LastAccessTime\": 1700000000, "
                            "\"LastAccess\": \"2023-11-14 22:13:20 UTC\"}"),
              std::string::npos)
        << Json.Out;

    const FRun Stat = Run({"stat", "--dir", Store(), "--json"});
    EXPECT_EQ(Stat.ExitCode, 0) << Stat.Err;
    // The numbers follow from the samples: 1 + 5000 + 20000 + 100000 = 125001 bytes, two files of
    // 524288 make 1048576, and 524288 / 4096 = 128 blocks.
    for (const std::string& Field :
         {"\"Directory\": \"" + Store() + "\"", std::string("\"Items\": 4,"),
          std::string("\"ItemBytes\": 125001,"), std::string("\"TotalSize\": 1048576,"),
          std::string("\"OldestAccessTime\": 1700000000,"),
          std::string(
              "{\"FileId\": 1, \"Bytes\": 524288, \"BlockSize\": 4096, \"NumBlocks\": 128")})
    {
        EXPECT_NE(Stat.Out.find(Field), std::string::npos) << Field << "\n" << Stat.Out;
    }
    EXPECT_EQ(Stat.Out.back(), '\n');
    EXPECT_TRUE(Stat.Err.empty()) << Stat.Err;
}

// put - stores standard input and prints its key; a name holding a
// backslash or a newline is printed escaped the way sha1sum prints it.
TEST_F(FToolTest, PutStoresStandardInputAndEscapesNamesLikeSha1sum)
{
    const TArray<uint8> Piped = MakeBytes(7000, 11);
    WriteBytes(Path("piped.bin"), Piped);
    const fs::path Odd = Path("odd");
    WriteBytes(Odd / "back\\slash", MakeBytes(100, 12));
    // The name holds a real newline. Printed as it is, it would split the line in two and break
    // whatever reads the output line by line.
    WriteBytes(Odd / "new\nline", MakeBytes(200, 13));

    // The second argument of Run() is the file the child reads as standard input, so "-" stores
    // the bytes of piped.bin.
    const FRun Put = Run({"put", "-", Odd.string(), "--dir", Store(), "--max-size", "1M"},
                         Path("piped.bin").string());
    EXPECT_EQ(Put.ExitCode, 0) << Put.Err;
    // Lines come in the order of the arguments, with the folder's files by name. A line with an
    // escaped name starts with a backslash before the key; a backslash in the name is doubled, and
    // a newline becomes a backslash and the letter n.
    const std::string Expected = Sha1Hex(Piped) + "  -\n" + "\\" + Sha1Hex(MakeBytes(100, 12)) +
                                 "  " + Odd.string() + "/back\\\\slash\n" + "\\" +
                                 Sha1Hex(MakeBytes(200, 13)) + "  " + Odd.string() +
                                 "/new\\nline\n";
    EXPECT_EQ(Put.Out, Expected);
    const FRun Get = Run({"get", Sha1Hex(Piped), "--dir", Store()});
    EXPECT_EQ(Get.Out, std::string(Piped.begin(), Piped.end()));

    // Standard input can be read through just once, so a second "-" would have nothing left to
    // store.
    const FRun Twice = Run({"put", "-", "-", "--dir", Store()});
    EXPECT_EQ(Twice.ExitCode, 1);
    EXPECT_NE(Twice.Err.find("'-' (standard input) is given twice"), std::string::npos)
        << Twice.Err;
}

// An input that cannot be stored is turned away by its size before a byte
// of it is read (the texts differ from those of a read that overruns).
TEST_F(FToolTest, InputsTooLargeAreRefusedBeforeTheyAreRead)
{
    // Makes an empty file and then sets its length, which leaves a hole. Gigabytes of input thus
    // cost almost no disk space.
    auto Sparse = [this](const std::string& Name, uintmax_t Bytes)
    {
        WriteBytes(Path(Name), {});
        fs::resize_file(Path(Name), Bytes);
        return Path(Name).string();
    };
    const std::string Huge = Sparse("huge.bin", uintmax_t(3) << 30);
    // 2147483647 bytes, the most one item can hold. It passes the limit for an item and is refused
    // by the size of the store, so it shows that the first limit is not set one too low. Rounded,
    // it prints as 2.00 GiB.
    const std::string Largest = Sparse("largest.bin", (uintmax_t(1) << 31) - 1);
    const std::string Big = Sparse("big.bin", uintmax_t(2) << 20);
    struct FCase
    {
        std::string File;
        bool bStandardInput;
        std::string Message;
    };
    // Two limits are tried, each for a named file and for standard input: the most an item can
    // hold, and the size of this store. Standard input is a regular file here, so its size can be
    // known without reading it.
    const FCase Cases[] = {
        {Huge, false, Huge + ": 3.00 GiB is more than one item can hold (at most 2 GiB - 1 bytes)"},
        {Huge, true, "standard input: 3.00 GiB is more than one item can hold"},
        {Largest, false, Largest + ": 2.00 GiB does not fit into the store of 1.00 MiB"},
        {Big, false, Big + ": 2.00 MiB does not fit into the store of 1.00 MiB"},
        {Big, true, "standard input: 2.00 MiB does not fit into the store of 1.00 MiB"},
    };
    for (const FCase& Case : Cases)
    {
        const FRun Put = Case.bStandardInput
                             ? Run({"put", "-", "--dir", Store(), "--max-size", "1M"}, Case.File)
                             : Run({"put", Case.File, "--dir", Store(), "--max-size", "1M"});
        EXPECT_EQ(Put.ExitCode, 1) << Case.Message << "\n" << Put.Err;
        EXPECT_NE(Put.Err.find(Case.Message), std::string::npos) << Put.Err;
        EXPECT_TRUE(Put.Out.empty()) << Put.Out;
    }
}

TEST_F(FToolTest, InspectionReadsTheChangeLogAsStartUpApplies)
{
    // A cache with the change log on, copied as a kill would leave it: the
    // table file is the checkpoint of the first change, and the log holds
    // the rest, among them a removal of a key the table file still lists.
    FPellarnSettings Settings;
    // This test runs the cache inside its own process to make the files, and uses the tool just to
    // look at them afterwards.
    Settings.Directory = FString(Store());
    Settings.BlockSize = 4096;
    Settings.FileSize = 256 * 1024;
    Settings.bUseWorkerThread = false;
    // Has the cache write changes to tsl.log, the file the end of this test cuts short.
    Settings.bLogTableChanges = true;
    std::vector<TArray<uint8>> Items;
    for (uint32 Index = 0; Index < 5; ++Index)
    {
        // Sizes are 3000, 8000, 13000, 18000 and 23000 bytes, 18 blocks of 4096 in all. The block
        // file has 64, so nothing is evicted and the counts below depend on the writes and the
        // removal alone.
        Items.push_back(MakeBytes(3000 + 5000 * Index, Index + 50));
    }
    auto KeyOf = [](const TArray<uint8>& Bytes)
    {
        FSHAHash Key;
        EXPECT_TRUE(Key.FromString(Sha1Hex(Bytes)));
        return Key;
    };
    const fs::path Killed = Path("killed");
    {
        TSharedPtr<FPellarn> Cache = MakeShared<FPellarn>();
        Cache->Initialize(Settings);
        for (const TArray<uint8>& Bytes : Items)
        {
            ASSERT_TRUE(Cache->WriteData(KeyOf(Bytes), Bytes.data(), int32(Bytes.size())).IsOk());
        }
        // Has to be the last change, because the torn log below loses its last record and that has
        // to be this removal.
        Cache->RemoveData(KeyOf(Items[0]));
        fs::create_directories(Killed);
        // The copy is made while the cache is still alive. Once the braces end its life, an
        // orderly shutdown could bring the table up to date, and the log would have nothing left
        // to show.
        for (const auto& Entry : fs::directory_iterator(Store()))
        {
            fs::copy_file(Entry.path(), Killed / Entry.path().filename());
        }
    }
    const std::string Dir = Killed.string();
    const auto Before = Snapshot(Killed);

    const FRun Stat = Run({"stat", "--dir", Dir});
    EXPECT_EQ(Stat.ExitCode, 0) << Stat.Err;
    EXPECT_NE(Stat.Out.find("changes applied"), std::string::npos) << Stat.Out;
    // Five items written and one removed. The table file alone, without the log, would give
    // another number.
    EXPECT_NE(Stat.Out.find("Items            4"), std::string::npos) << Stat.Out;
    const FRun Dump = Run({"dump", "--dir", Dir});
    EXPECT_EQ(Dump.ExitCode, 0) << Dump.Err;
    // This key is in the table file and its removal just in the log, so it shows that removals are
    // applied. The last item, checked next, is the opposite case: it was added after the table was
    // saved.
    EXPECT_EQ(Dump.Out.find(Sha1Hex(Items[0])), std::string::npos) << "a removed key is listed";
    EXPECT_NE(Dump.Out.find(Sha1Hex(Items[4])), std::string::npos) << "a logged key is missing";
    const FRun List = Run({"ls", "--dir", Dir});
    EXPECT_EQ(List.ExitCode, 0) << List.Err;
    EXPECT_EQ(List.Out.find(Sha1Hex(Items[0])), std::string::npos) << "a removed key is listed";
    EXPECT_NE(List.Out.find(Sha1Hex(Items[4])), std::string::npos) << "a logged key is missing";
    const FRun Verify = Run({"verify", "--dir", Dir});
    EXPECT_EQ(Verify.ExitCode, 0) << Verify.Out << Verify.Err;
    EXPECT_NE(Verify.Out.find("4 items"), std::string::npos) << Verify.Out;
    EXPECT_EQ(Snapshot(Killed), Before) << "an inspection changed the directory";
    const FRun Json = Run({"stat", "--json", "--dir", Dir});
    EXPECT_NE(Json.Out.find("\"ChangeLog\": {"), std::string::npos) << Json.Out;

    // A torn last record (the removal): the tool stops where the cache
    // stops, and says so.
    TArray<uint8> Log = ReadBytes(Killed / "tsl.log");
    // Cuts into the last record without reaching the one before it, as if the write had stopped
    // half way.
    Log.resize(Log.size() - 3);
    WriteBytes(Killed / "tsl.log", Log);
    const FRun TornStat = Run({"stat", "--dir", Dir});
    EXPECT_EQ(TornStat.ExitCode, 0) << TornStat.Err;
    EXPECT_NE(TornStat.Out.find("the last record is incomplete"), std::string::npos)
        << TornStat.Out;
    // The removal no longer counts, so the first item is back and there are five again.
    EXPECT_NE(TornStat.Out.find("Items            5"), std::string::npos) << TornStat.Out;
    const FRun TornVerify = Run({"verify", "--dir", Dir});
    // A torn end is what a kill can leave behind and not damage to an item, so verify still
    // succeeds.
    EXPECT_EQ(TornVerify.ExitCode, 0) << TornVerify.Out << TornVerify.Err;
    EXPECT_NE(TornVerify.Out.find("5 items"), std::string::npos) << TornVerify.Out;
}

TEST_F(FToolTest, DemoPassesAndLeavesAVerifiableStore)
{
    const std::string Dir = Path("demo").string();
    const FRun Demo = Run({"demo", "--dir", Dir});
    // Both streams go into the message, since demo tells on standard output which of its checks
    // failed.
    EXPECT_EQ(Demo.ExitCode, 0) << Demo.Out << Demo.Err;
    EXPECT_NE(Demo.Out.find("OnDataEvicted raised"), std::string::npos) << Demo.Out;
    EXPECT_NE(Demo.Out.find("every check passed"), std::string::npos) << Demo.Out;

    const FRun Verify = Run({"verify", "--dir", Dir});
    EXPECT_EQ(Verify.ExitCode, 0) << Verify.Out << Verify.Err;

    // Without --dir it cleans up after itself.
    const FRun Temporary = Run({"demo"});
    EXPECT_EQ(Temporary.ExitCode, 0) << Temporary.Out << Temporary.Err;
    const std::string Marker = "pellarn demo in ";
    const size_t At = Temporary.Out.find(Marker);
    // ASSERT, because the position is used right below to cut out the path.
    ASSERT_NE(At, std::string::npos);
    // Takes the text from the end of the marker to the next space, so it counts on a temporary
    // path that holds no space.
    const std::string TempDir = Temporary.Out.substr(
        At + Marker.size(), Temporary.Out.find(' ', At + Marker.size()) - At - Marker.size());
    EXPECT_FALSE(fs::exists(TempDir)) << TempDir << " was left behind";
}
}  // namespace

TEST_F(FToolTest, PutAndGetShareItemsThroughARemoteTier)
{
    if (!FLocalRedisCluster::IsInstalled())
    {
        GTEST_SKIP() << "redis-server and redis-cli are not installed";
    }
    FLocalRedisCluster Server(0);
    ASSERT_EQ(Server.GetError(), "");
    // The argument is the namespace the items are kept under, as the test of stat shows by using
    // two of them on one cluster.
    const std::string Address = Server.GetAddress("tool");
    const TArray<uint8> Bytes = MakeBytes(50000, 5);
    WriteBytes(Path("shared.bin"), Bytes);
    const std::string Key = Sha1Hex(Bytes);
    const std::string Whole(Bytes.begin(), Bytes.end());

    // Directory a fills the tier and directory b, which does not exist yet, reads from it. They
    // have nothing else in common, so an item found in b can only have come through the tier.
    const FRun Put = Run({"put", Path("shared.bin").string(), "--dir", Path("a").string(),
                          "--file-size", "1M", "--remote", Address});
    ASSERT_EQ(Put.ExitCode, 0) << Put.Err;
    EXPECT_NE(Put.Err.find("1 offers stored"), std::string::npos) << Put.Err;

    // A new directory: the range comes from the tier, and the item stays.
    const FRun Get = Run({"get", Key, "--dir", Path("b").string(), "--file-size", "1M", "--remote",
                          Address, "--offset", "100", "--size", "10"});
    // Without a tier, get on a missing directory ends with code 3. With one it succeeds here, as
    // the item can be fetched.
    ASSERT_EQ(Get.ExitCode, 0) << Get.Err;
    EXPECT_EQ(Get.Out, Whole.substr(100, 10));
    EXPECT_NE(Get.Err.find("Remote tier: 1 hits"), std::string::npos) << Get.Err;
    // Leaves out --remote, so the answer comes from directory b alone. The earlier get asked for
    // 10 bytes, yet all 50000 have to be there.
    const FRun Local = Run({"get", Key, "--dir", Path("b").string()});
    EXPECT_EQ(Local.ExitCode, 0) << Local.Err;
    EXPECT_TRUE(Local.Out == Whole) << "the item read from the tier was not kept whole";

    const FRun Stat = Run({"stat", "--dir", Path("b").string(), "--remote", Address});
    EXPECT_EQ(Stat.ExitCode, 0) << Stat.Err;
    EXPECT_NE(Stat.Out.find("Remote tier      1 of 1 items held"), std::string::npos) << Stat.Out;
    EXPECT_NE(Stat.Out.find("Remote tier: 1 hits, 0 misses, 0 errors"), std::string::npos)
        << Stat.Out;

    const FRun Absent = Run({"get", AbsentKey, "--dir", Path("b").string(), "--remote", Address});
    // Missing in the directory and in the tier is still the plain "absent" code and not an error
    // of the tier.
    EXPECT_EQ(Absent.ExitCode, 6) << Absent.Err;
    // The option does not belong to has, so this is a mistake in the command line although the key
    // is there.
    const FRun Misplaced = Run({"has", Key, "--dir", Path("b").string(), "--remote", Address});
    EXPECT_EQ(Misplaced.ExitCode, 2) << Misplaced.Err;
}

namespace
{
// Bytes the nodes have sent to their clients so far (INFO stats).
int64 BytesSentByNodes(const FLocalRedisCluster& Cluster)
{
    // The nodes count from their own start, so a single total says little; the caller takes it
    // twice and uses the difference.
    int64 Total = 0;
    for (int Node = 0; Node < Cluster.GetNumNodes(); ++Node)
    {
        const std::string Info = Cluster.Cli(Node, "INFO stats");
        const std::string Field = "total_net_output_bytes:";
        const size_t At = Info.find(Field);
        // A node whose reply lacks the field adds nothing to the total.
        if (At != std::string::npos)
        {
            // stoll stops at the first character that is not a digit, so the rest of the reply
            // after the number does no harm.
            Total += std::stoll(Info.substr(At + Field.size()));
        }
    }
    return Total;
}

int CountOf(const std::string& Text, const std::string& Part)
{
    int Count = 0;
    // Moves on by one character after each match, so overlapping matches count: "aa" is found
    // twice in "aaa". Part must not be empty.
    for (size_t At = Text.find(Part); At != std::string::npos; At = Text.find(Part, At + 1))
    {
        ++Count;
    }
    return Count;
}
}  // namespace

// stat with the tier's address reports each node, the items under the
// namespace and how many of the directory's items the tier holds, by asking
// the nodes for keys and lengths: the values themselves never travel. Items
// of another namespace and keys that are not items do not count; a master
// that is down is reported as such while the others still answer.
TEST_F(FToolTest, StatReportsTheTierWithoutMovingItsValues)
{
    if (!FLocalRedisCluster::IsInstalled())
    {
        GTEST_SKIP() << "redis-server and redis-cli are not installed";
    }
    FLocalRedisCluster Cluster(3);
    ASSERT_EQ(Cluster.GetError(), "");
    // A Redis cluster by default refuses keys until all its slots are served, so the puts below
    // have to wait for that.
    ASSERT_TRUE(Cluster.WaitForClusterOk(10000));
    const std::string Address = Cluster.GetAddress("stat");

    // Six shared items, large enough that moving them would show in the
    // nodes' traffic; b holds four of them and one of its own.
    constexpr size_t ItemSize = 200000;
    for (uint32 Index = 0; Index < 6; ++Index)
    {
        // Equal size and second argument give equal bytes and so the same key. The first four
        // files of shared and local are therefore the same items, although they are put from
        // different folders.
        WriteBytes(Path("shared") / NumberedName("item", Index), MakeBytes(ItemSize, 40 + Index));
        if (Index < 4)
        {
            WriteBytes(Path("local") / NumberedName("item", Index),
                       MakeBytes(ItemSize, 40 + Index));
        }
    }
    // Goes into directory b but not into the tier, so it is the one miss that stat has to report.
    WriteBytes(Path("local") / "own", MakeBytes(1000, 99));
    WriteBytes(Path("elsewhere.bin"), MakeBytes(1000, 98));
    const FRun Shared = Run({"put", Path("shared").string(), "--dir", Path("a").string(),
                             "--file-size", "4M", "--remote", Address});
    ASSERT_EQ(Shared.ExitCode, 0) << Shared.Err;
    ASSERT_NE(Shared.Err.find("6 offers stored"), std::string::npos) << Shared.Err;
    const FRun Other = Run({"put", Path("elsewhere.bin").string(), "--dir", Path("c").string(),
                            "--file-size", "1M", "--remote", Cluster.GetAddress("other")});
    ASSERT_EQ(Other.ExitCode, 0) << Other.Err;
    // Has the right namespace but no key after it, so counting each name under the prefix would
    // give one item too many.
    ASSERT_TRUE(Cluster.SetRaw("stat:not-an-item", "x"));
    // Put without --remote, so the tier learns nothing of this directory and still lacks the file
    // called own.
    const FRun Local =
        Run({"put", Path("local").string(), "--dir", Path("b").string(), "--file-size", "4M"});
    ASSERT_EQ(Local.ExitCode, 0) << Local.Err;

    const int64 SentBefore = BytesSentByNodes(Cluster);
    const FRun Stat = Run({"stat", "--dir", Path("b").string(), "--remote", Address});
    // Just the stat run lies between the two readings, so the puts before it do not count.
    const int64 Sent = BytesSentByNodes(Cluster) - SentBefore;
    EXPECT_EQ(Stat.ExitCode, 0) << Stat.Err;
    EXPECT_EQ(CountOf(Stat.Out, "  node 127.0.0.1:"), 3) << Stat.Out;
    EXPECT_EQ(CountOf(Stat.Out, " up, "), 3) << Stat.Out;
    // Six items of 200000 bytes are 1200000 bytes, or 1.14 MiB. The item of the other namespace
    // and the stray key would show as a higher count.
    EXPECT_NE(Stat.Out.find("Remote tier      6 items, 1.14 MiB, on 3 of 3 nodes answering"),
              std::string::npos)
        << Stat.Out;
    // Directory b has five items, four of them shared. The four hits and one miss in the next
    // check are the same count.
    EXPECT_NE(Stat.Out.find("Remote tier      4 of 5 items held"), std::string::npos) << Stat.Out;
    EXPECT_NE(Stat.Out.find("Remote tier: 4 hits, 1 misses, 0 errors"), std::string::npos)
        << Stat.Out;
    // Keys, lengths and the INFO replies of this check: far below one item.
    EXPECT_LT(Sent, int64(ItemSize) / 2) << "stat moved values: " << Sent << " bytes sent";

    Cluster.Kill(0);
    const FRun Degraded = Run({"stat", "--dir", Path("b").string(), "--remote", Address});
    // A node that is down is something to report and not a failure of stat, so the exit code stays
    // 0. The number of items is not checked here, since it depends on which keys that node held.
    EXPECT_EQ(Degraded.ExitCode, 0) << Degraded.Err;
    EXPECT_EQ(CountOf(Degraded.Out, " down: "), 1) << Degraded.Out;
    EXPECT_EQ(CountOf(Degraded.Out, " up, "), 2) << Degraded.Out;
    EXPECT_NE(Degraded.Out.find("on 2 of 3 nodes answering"), std::string::npos) << Degraded.Out;
    EXPECT_NE(Degraded.Out.find(", 1 errors"), std::string::npos) << Degraded.Out;
}
