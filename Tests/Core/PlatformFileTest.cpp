// The POSIX platform file against the real file system: what the block files
// and the table file lean on (open-for-write flags, positioned I/O, mapped
// regions, directory iteration, renames) and the file manager's directories.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <fstream>
#include <iterator>
#include <set>
#include <thread>
#include <tuple>
#include <utility>

#include "FileBytes.h"
#include "Core/FileManager.h"
#include "Core/PlatformFile.h"
#include "TempDir.h"

namespace
{
// Deterministic bytes that differ from offset to offset.
TArray<uint8> MakeTestBytes(int64 Count, uint32 Seed = 1)
{
    // Parentheses matter here: braces would pick the list form used elsewhere in the tests and
    // make a one-element array holding Count instead of Count elements.
    TArray<uint8> Bytes(static_cast<size_t>(Count));
    // The state depends on the seed alone, so a shorter array is always a prefix of a longer one
    // with the same seed. TruncateCutsAndZeroExtends relies on this when it expects the first 10
    // of 100 bytes to equal MakeTestBytes(10).
    uint32 State = Seed * 2654435761u + 1;
    for (uint8& Byte : Bytes)
    {
        // The unsigned arithmetic wraps modulo 2^32 by design. The top byte is taken because the
        // low byte of such a generator repeats every 256 steps: data built from it would look the
        // same one 4096-byte page further on, and a view mapped at the wrong page would still
        // compare equal.
        State = State * 1664525u + 1013904223u;
        Byte = static_cast<uint8>(State >> 24);
    }
    return Bytes;
}

IPlatformFile& Platform()
{
    return IPlatformFile::GetPlatformPhysical();
}

// GoogleTest builds a new fixture object for each test, so no test sees another's files through
// Dir. Path is only a name at first; a test that needs the file must create it.
class PlatformFileTest : public ::testing::Test
{
protected:
    FTempDir Dir;
    // Must stay declared after Dir, since members are initialized in declaration order and this
    // initializer reads Dir.
    FString Path = Dir / "file.bin";
};
}  // namespace

TEST_F(PlatformFileTest, OpenWriteWithoutAppendCreatesOrTruncates)
{
    {
        // The inner scope closes this handle before the same name is filled and opened again
        // below. The two flags are append and allow-read, in that order.
        TUniquePtr<IFileHandle> Handle = Platform().OpenWrite(Path, false, false);
        ASSERT_NE(Handle, nullptr) << "creates a missing file";
        EXPECT_EQ(Handle->Size(), 0);
    }
    EXPECT_TRUE(Platform().FileExists(Path));

    // Gives the second open something to cut; on the empty file left by the first one, a missing
    // truncation would go unnoticed.
    WriteAll(Path, MakeTestBytes(300));
    TUniquePtr<IFileHandle> Handle = Platform().OpenWrite(Path, false, false);
    ASSERT_NE(Handle, nullptr);
    EXPECT_EQ(Handle->Size(), 0);
    EXPECT_EQ(Handle->Tell(), 0);
    // Asked by name while the handle is still open, so the cut must have reached the file at the
    // open and not wait for the close.
    EXPECT_EQ(Platform().FileSize(Path), 0);
}

// Block files are opened with (true, true) and written at each range's
// offset; an append-only descriptor would put every write at the end.
TEST_F(PlatformFileTest, OpenWriteWithAppendKeepsContentsAndWritesWhereSought)
{
    const TArray<uint8> Original = MakeTestBytes(4096);
    WriteAll(Path, Original);
    TUniquePtr<IFileHandle> Handle = Platform().OpenWrite(Path, true, true);
    ASSERT_NE(Handle, nullptr);
    EXPECT_EQ(Handle->Size(), 4096);
    EXPECT_EQ(Handle->Tell(), 4096) << "positioned at the end";

    const TArray<uint8> Patch = {0xA1, 0xA2, 0xA3};
    ASSERT_TRUE(Handle->Seek(1001));
    ASSERT_TRUE(Handle->Write(Patch.data(), 3));
    EXPECT_EQ(Handle->Tell(), 1004);
    ASSERT_TRUE(Handle->Seek(0));
    ASSERT_TRUE(Handle->Write(Patch.data(), 1));
    // With a descriptor that always appends, the two writes would have landed at the end and left
    // sizes of 4099 and then 4100, so the unchanged 4096 shows that both went where Seek put them.
    EXPECT_EQ(Handle->Size(), 4096) << "writes inside the file never grow it";

    // Allow-read: the same handle reads back what it wrote.
    uint8 Back[3] = {};
    // The one-byte write at 0 left the position at 1, so the read needs its own seek back to the
    // patch.
    ASSERT_TRUE(Handle->Seek(1001));
    ASSERT_TRUE(Handle->Read(Back, 3));
    EXPECT_TRUE(std::equal(Back, Back + 3, Patch.begin()));

    // A write past the end extends the file, zero-filling the gap.
    ASSERT_TRUE(Handle->Seek(5000));
    // The seek to 5000 passed the end at 4096 without changing the file; this write does. It fills
    // 5000 to 5002, making the size 5003, and leaves 904 bytes (4096 to 4999) that nobody wrote.
    ASSERT_TRUE(Handle->Write(Patch.data(), 3));
    EXPECT_EQ(Handle->Size(), 5003);
    Handle.reset();

    TArray<uint8> Expected = Original;
    Expected[0] = 0xA1;
    std::copy(Patch.begin(), Patch.end(), Expected.begin() + 1001);
    // Order matters: the resize adds the zero gap from 4096 up to 5000, and only then does the
    // insert put the three patch bytes at 5000, which gives the 5003 bytes seen above.
    Expected.resize(5000, 0);
    Expected.insert(Expected.end(), Patch.begin(), Patch.end());
    EXPECT_EQ(ReadAll(Path), Expected);
}

TEST_F(PlatformFileTest, ReadHandleReadsExactlyAndRefusesShortReads)
{
    const TArray<uint8> Bytes = MakeTestBytes(1000);
    WriteAll(Path, Bytes);
    EXPECT_EQ(Platform().OpenRead(Dir / "absent.bin", false), nullptr);

    TUniquePtr<IFileHandle> Handle = Platform().OpenRead(Path, false);
    ASSERT_NE(Handle, nullptr);
    EXPECT_EQ(Handle->Size(), 1000);
    TArray<uint8> Part(10);
    // Seeking to 985 and reading 10 bytes ends at 995 of 1000. The next 10-byte read then finds
    // only 5 and must fail as a whole, so a caller never has to handle a partly filled buffer
    // reported as success.
    ASSERT_TRUE(Handle->Seek(995 - 10));
    ASSERT_TRUE(Handle->Read(Part.data(), 10));
    EXPECT_TRUE(std::equal(Part.begin(), Part.end(), Bytes.begin() + 985));
    EXPECT_EQ(Handle->Tell(), 995);
    EXPECT_FALSE(Handle->Read(Part.data(), 10)) << "only 5 bytes are left";
    EXPECT_FALSE(Handle->Seek(-1));
    EXPECT_FALSE(Handle->Write(Part.data(), 1)) << "a read handle does not write";
}

TEST_F(PlatformFileTest, TruncateCutsAndZeroExtends)
{
    WriteAll(Path, MakeTestBytes(100));
    TUniquePtr<IFileHandle> Handle = Platform().OpenWrite(Path, true, true);
    ASSERT_NE(Handle, nullptr);
    ASSERT_TRUE(Handle->Truncate(10));
    EXPECT_EQ(Handle->Size(), 10);
    // Growing again after the cut must give zeros in bytes 10 to 19, not the old contents that
    // stood there before Truncate(10).
    ASSERT_TRUE(Handle->Truncate(20));
    EXPECT_EQ(Handle->Size(), 20);
    // The refused length must leave the handle usable: both flushes after it still succeed, and
    // the contents compared at the end are those of the 20-byte file.
    EXPECT_FALSE(Handle->Truncate(-1));
    EXPECT_TRUE(Handle->Flush(false));
    EXPECT_TRUE(Handle->Flush(true));
    Handle.reset();
    TArray<uint8> Expected = MakeTestBytes(10);
    Expected.resize(20, 0);
    EXPECT_EQ(ReadAll(Path), Expected);
}

// Reads copy from a view at StartBlock * BlockSize plus a skip, so views at
// any byte offset, across page boundaries, must hold the file's bytes.
TEST_F(PlatformFileTest, MappedRegionsAtUnalignedOffsetsHoldTheFileBytes)
{
    // 12411 bytes: three full 4096-byte pages and a last one holding 123 bytes, so the cases can
    // also reach into a partly filled page.
    constexpr int64 FileSize = 3 * 4096 + 123;
    const TArray<uint8> Bytes = MakeTestBytes(FileSize);
    WriteAll(Path, Bytes);
    TUniquePtr<IMappedFileHandle> Mapped = Platform().OpenMapped(Path);
    ASSERT_NE(Mapped, nullptr);
    EXPECT_EQ(Mapped->GetFileSize(), FileSize);

    struct FCase
    {
        const char* Name;
        int64 Offset;
        int64 Length;
    };
    // Offsets are chosen around multiples of 4096, as a system mapping can only start on a page
    // boundary and the region has to make up the difference. For example, offset 4095 with length
    // 2 takes the last byte of one page and the first of the next. The empty view at 777 must
    // still give a region, of size 0.
    constexpr FCase Cases[] = {
        {"first byte", 0, 1},
        {"whole file", 0, FileSize},
        {"odd offset inside a page", 1, 4095},
        {"across one page boundary", 4095, 2},
        {"across two page boundaries", 4097, 8191},
        {"from a page boundary to the end", 8192, FileSize - 8192},
        {"last byte", FileSize - 1, 1},
        {"empty view inside", 777, 0},
    };
    for (const FCase& Case : Cases)
    {
        SCOPED_TRACE(Case.Name);
        for (bool bPreload : {false, true})
        {
            // Preloading may change when pages are read but not what they hold, so both settings
            // face the same checks. Each region is released before the next one is mapped.
            TUniquePtr<IMappedFileRegion> Region =
                Mapped->MapRegion(Case.Offset, Case.Length, bPreload);
            ASSERT_NE(Region, nullptr);
            ASSERT_EQ(Region->GetMappedSize(), Case.Length);
            // For the empty view only the region and its size are checked; nothing is required of
            // its pointer.
            if (Case.Length > 0)
            {
                EXPECT_TRUE(std::equal(Region->GetMappedPtr(), Region->GetMappedPtr() + Case.Length,
                                       Bytes.begin() + Case.Offset));
            }
        }
        // The view in place holds the same bytes, with no region to release.
        SetLastFileError(EIO);
        // EIO was planted just before, so the 0 read below proves that this successful call
        // cleared the error, and not merely that no error had occurred. The empty view at 777 must
        // be non-null here too.
        const uint8* View = Mapped->GetMappedView(Case.Offset, Case.Length);
        ASSERT_NE(View, nullptr);
        EXPECT_EQ(GetLastFileError(), 0);
        EXPECT_TRUE(std::equal(View, View + Case.Length, Bytes.begin() + Case.Offset));
    }
}

TEST_F(PlatformFileTest, MappedRegionOutsideTheFileIsNull)
{
    constexpr int64 FileSize = 10000;
    WriteAll(Path, MakeTestBytes(FileSize));
    TUniquePtr<IMappedFileHandle> Mapped = Platform().OpenMapped(Path);
    ASSERT_NE(Mapped, nullptr);

    struct FCase
    {
        const char* Name;
        int64 Offset;
        int64 Length;
    };
    // Offset 1 with length INT64_MAX has a sum that does not fit in int64: a bounds test written
    // as offset plus length against the size could wrap to a negative number and accept it. Offset
    // 9999 with length 2 is the tightest miss, ending at 10001.
    constexpr FCase Cases[] = {
        {"one byte past the end", FileSize, 1},
        {"ends one byte past the end", FileSize - 1, 2},
        {"whole file plus one", 0, FileSize + 1},
        {"starts far past the end", FileSize + 4096, 1},
        {"negative offset", -1, 1},
        {"negative length", 0, -1},
        {"offset plus length overflows", 1, INT64_MAX},
        {"largest offset", INT64_MAX, 1},
    };
    for (const FCase& Case : Cases)
    {
        EXPECT_EQ(Mapped->MapRegion(Case.Offset, Case.Length), nullptr) << Case.Name;
        SetLastFileError(0);
        // The error was reset to 0 after MapRegion failed on the same range, so the EINVAL checked
        // next can only come from this call.
        EXPECT_EQ(Mapped->GetMappedView(Case.Offset, Case.Length), nullptr) << Case.Name;
        EXPECT_EQ(GetLastFileError(), EINVAL) << Case.Name;
    }

    // A handle that keeps no mapping of its own (a test layer wrapping the
    // real one, say) has no view: its readers then ask MapRegion, which it
    // can fail as it likes.
    class FRegionsOnly final : public IMappedFileHandle
    {
    public:
        // Only a reference is kept, so the wrapped handle must outlive the wrapper. In this test
        // Mapped is declared first and therefore destroyed last.
        explicit FRegionsOnly(IMappedFileHandle& InInner) : Inner(InInner) {}
        int64 GetFileSize() const override { return Inner.GetFileSize(); }
        TUniquePtr<IMappedFileRegion> MapRegion(int64 Offset, int64 Bytes, bool bPreload) override
        {
            return Inner.MapRegion(Offset, Bytes, bPreload);
        }

    private:
        IMappedFileHandle& Inner;
    };
    FRegionsOnly Wrapper(*Mapped);
    // FRegionsOnly does not override GetMappedView, so this runs the interface's default. It must
    // answer null even though bytes 0 to 99 lie inside the file, while MapRegion succeeds for the
    // very same range.
    EXPECT_EQ(Wrapper.GetMappedView(0, 100), nullptr);
    EXPECT_NE(Wrapper.MapRegion(0, 100, false), nullptr);
}

TEST_F(PlatformFileTest, MappedHandleSeesTheFileAsItWasWhenOpened)
{
    WriteAll(Path, MakeTestBytes(5000));
    EXPECT_EQ(Platform().OpenMapped(Dir / "absent.bin"), nullptr);
    TUniquePtr<IMappedFileHandle> Mapped = Platform().OpenMapped(Path);
    ASSERT_NE(Mapped, nullptr);
    {
        TUniquePtr<IFileHandle> Writer = Platform().OpenWrite(Path, true, true);
        ASSERT_NE(Writer, nullptr);
        const TArray<uint8> More = MakeTestBytes(3000, 7);
        // No seek is needed, as an append open starts at the end. The file on disk is now 8000
        // bytes long while the mapped handle still stands at 5000.
        ASSERT_TRUE(Writer->Write(More.data(), 3000));
    }
    EXPECT_EQ(Mapped->GetFileSize(), 5000);
    // The range ends at 6000, which is inside the grown file but beyond the 5000 bytes known at
    // the open. The bounds check must use the size from the open, not ask the file again.
    EXPECT_EQ(Mapped->MapRegion(4000, 2000), nullptr);

    // Two views at once, each valid after the other is gone.
    TUniquePtr<IMappedFileRegion> A = Mapped->MapRegion(0, 100);
    TUniquePtr<IMappedFileRegion> B = Mapped->MapRegion(4900, 100);
    ASSERT_NE(A, nullptr);
    ASSERT_NE(B, nullptr);
    // Releasing the first view must unmap only its own range; B is read afterwards to show it.
    A.reset();
    const TArray<uint8> Bytes = MakeTestBytes(5000);
    EXPECT_TRUE(std::equal(B->GetMappedPtr(), B->GetMappedPtr() + 100, Bytes.begin() + 4900));
}

TEST_F(PlatformFileTest, EmptyFileMapsWithNoRegions)
{
    WriteAll(Path, {});
    // The system refuses a mapping of length zero, so an empty file needs a path of its own: the
    // open still yields a handle, with size 0, and must not be reported as a failure.
    TUniquePtr<IMappedFileHandle> Mapped = Platform().OpenMapped(Path);
    ASSERT_NE(Mapped, nullptr);
    EXPECT_EQ(Mapped->GetFileSize(), 0);
    EXPECT_EQ(Mapped->MapRegion(0, 1), nullptr);
    EXPECT_EQ(Mapped->GetMappedView(0, 1), nullptr);
    // Contrast with the empty view at 777 in a file that has bytes, which is non-null. A caller
    // cannot take null for a zero-length view as proof that the file could not be opened.
    EXPECT_EQ(Mapped->GetMappedView(0, 0), nullptr) << "nothing is mapped to point into";
}

namespace
{
// Records each path with its directory flag, and can end the iteration early. The default of
// INT_MAX lets a test's few entries all pass.
class FCollectingVisitor final : public IDirectoryVisitor
{
public:
    explicit FCollectingVisitor(int InStopAfter = INT_MAX) : StopAfter(InStopAfter) {}
    bool Visit(const char* FilenameOrDirectory, bool bIsDirectory) override
    {
        Seen.emplace(FilenameOrDirectory, bIsDirectory);
        // The entry is recorded before the decision, so the one that reaches the limit is kept.
        // With StopAfter 2, the first visit returns 1 < 2, true, and the second 2 < 2, false,
        // leaving two entries.
        return static_cast<int>(Seen.size()) < StopAfter;
    }
    // A sorted set, because the file system hands out entries in no promised order and the tests
    // compare against a fixed list.
    std::set<std::pair<std::string, bool>> Seen;
    int StopAfter;
};
}  // namespace

TEST_F(PlatformFileTest, IterateDirectoryVisitsEachEntryOnceWithItsFullPath)
{
    WriteAll(Dir / "tsl_1.data", {1});
    WriteAll(Dir / "tsl.meta", {2});
    ASSERT_TRUE(Platform().CreateDirectory(Dir / "Sub"));
    WriteAll(Dir / "Sub" / "nested.data", {3});  // not an entry of Dir

    FCollectingVisitor Visitor;
    EXPECT_TRUE(Platform().IterateDirectory(Dir.Get(), Visitor));
    const std::set<std::pair<std::string, bool>> Expected = {
        {(Dir / "tsl_1.data").ToStd(), false},
        {(Dir / "tsl.meta").ToStd(), false},
        {(Dir / "Sub").ToStd(), true},
    };
    EXPECT_EQ(Visitor.Seen, Expected);

    // A trailing separator on the directory does not double it in the paths.
    FCollectingVisitor Trailing;
    EXPECT_TRUE(Platform().IterateDirectory(Dir.Get() + "/", Trailing));
    EXPECT_EQ(Trailing.Seen, Expected);
}

TEST_F(PlatformFileTest, IterateDirectoryStopsWhenAskedAndFailsOnMissingDirectory)
{
    for (int Index = 0; Index < 5; ++Index)
    {
        WriteAll(Dir / FString::Printf("f%d", Index).ToStd(), {1});
    }
    FCollectingVisitor Stopping(2);
    // False covers both a visitor that stopped and a directory that could not be read; the entries
    // seen tell the two apart here. Which two of the five files come first is up to the file
    // system, so only their count is checked.
    EXPECT_FALSE(Platform().IterateDirectory(Dir.Get(), Stopping));
    EXPECT_EQ(Stopping.Seen.size(), 2u);

    FCollectingVisitor Missing;
    EXPECT_FALSE(Platform().IterateDirectory(Dir / "absent", Missing));
    EXPECT_TRUE(Missing.Seen.empty());

    FCollectingVisitor Empty;
    ASSERT_TRUE(Platform().CreateDirectory(Dir / "Empty"));
    // An empty directory is a success with no visits, unlike the missing one above.
    EXPECT_TRUE(Platform().IterateDirectory(Dir / "Empty", Empty));
    EXPECT_TRUE(Empty.Seen.empty());
}

TEST_F(PlatformFileTest, ExistsSizeDeleteAndMove)
{
    const FString Other = Dir / "other.bin";
    EXPECT_FALSE(Platform().FileExists(Path));
    // -1 stands for no size, so that 0 stays free for a file that exists and is empty.
    EXPECT_EQ(Platform().FileSize(Path), -1);
    EXPECT_FALSE(Platform().DeleteFile(Path));
    EXPECT_FALSE(Platform().FileExists(Dir.Get())) << "a directory is not a file";
    EXPECT_EQ(Platform().FileSize(Dir.Get()), -1);

    WriteAll(Path, MakeTestBytes(17));
    WriteAll(Other, MakeTestBytes(5, 2));
    EXPECT_TRUE(Platform().FileExists(Path));
    EXPECT_EQ(Platform().FileSize(Path), 17);

    // The destination comes first, then the source. The 17 bytes from Path replace the 5 bytes in
    // Other, and swapping the arguments would lose the wrong file.
    ASSERT_TRUE(Platform().MoveFile(Other, Path)) << "replaces the target";
    EXPECT_FALSE(Platform().FileExists(Path));
    EXPECT_EQ(ReadAll(Other), MakeTestBytes(17));

    EXPECT_TRUE(Platform().DeleteFile(Other));
    EXPECT_FALSE(Platform().FileExists(Other));
}

TEST_F(PlatformFileTest, SwapFilesExchangesOrLeavesBothAlone)
{
    const FString Other = Dir / "other.bin";
    WriteAll(Path, {1, 1});
    WriteAll(Other, {2, 2, 2});
    // Either outcome is accepted, since an exchange depends on the file system. What is fixed is
    // that false means neither name changed, so a caller can fall back to another way with both
    // files intact.
    if (Platform().SwapFiles(Path, Other))
    {
        EXPECT_EQ(ReadAll(Path), (TArray<uint8>{2, 2, 2}));
        EXPECT_EQ(ReadAll(Other), (TArray<uint8>{1, 1}));
    }
    else
    {
        EXPECT_EQ(ReadAll(Path), (TArray<uint8>{1, 1}));
        EXPECT_EQ(ReadAll(Other), (TArray<uint8>{2, 2, 2}));
    }
    EXPECT_FALSE(Platform().SwapFiles(Path, Dir / "absent.bin"));
}

TEST_F(PlatformFileTest, FileManagerMakesDirectoryTreesAndDeletes)
{
    IFileManager& Manager = IFileManager::Get();
    const FString Deep = Dir / "a/b/c";
    EXPECT_FALSE(Manager.DirectoryExists(Deep));
    EXPECT_FALSE(Manager.MakeDirectory(Deep, false)) << "parents are missing";
    EXPECT_TRUE(Manager.MakeDirectory(Deep, true));
    EXPECT_TRUE(Manager.DirectoryExists(Deep));
    EXPECT_TRUE(Manager.MakeDirectory(Deep, true)) << "an existing tree is fine";
    EXPECT_TRUE(Manager.MakeDirectory(Dir / "a/b/d/", true)) << "trailing separator";
    EXPECT_TRUE(Manager.DirectoryExists(Dir / "a/b/d"));

    WriteAll(Path, {1});
    // Path is a regular file and cannot be a parent directory. The size check after it shows that
    // the failed call did not remove or replace the file to make room.
    EXPECT_FALSE(Manager.MakeDirectory(Path / "x", true)) << "a file stands in the way";
    EXPECT_EQ(Manager.FileSize(Path), 1);
    EXPECT_TRUE(Manager.Delete(Path));
    EXPECT_FALSE(Platform().FileExists(Path));
    EXPECT_TRUE(Manager.Delete(Path)) << "absent is fine unless required";
    EXPECT_FALSE(Manager.Delete(Path, true));

    const FString Moved = Dir / "moved.bin";
    WriteAll(Path, {4});
    // Takes the destination first, like the platform's MoveFile.
    EXPECT_TRUE(Manager.Move(Moved, Path));
    EXPECT_EQ(ReadAll(Moved), (TArray<uint8>{4}));
}

// Callers judge a file absent only from ENOENT, and name the cause of every
// failure in their log lines, so each failed call must leave the operating
// system's own error, and a successful one must clear it.
TEST_F(PlatformFileTest, EveryFailedCallLeavesItsErrnoAndASuccessClearsIt)
{
    WriteAll(Path, MakeTestBytes(64));
    const FString Missing = Dir / "missing.bin";
    const FString SubDir = Dir / "sub";
    ASSERT_TRUE(Platform().CreateDirectory(SubDir));

    struct FCase
    {
        const char* Name;
        // A plain function pointer, so the lambdas cannot capture and get the three paths as
        // arguments. Each returns true when its call succeeded, with pointers and sizes reduced to
        // a bool, so one EXPECT_FALSE serves all rows.
        bool (*Run)(const FString& File, const FString& Missing, const FString& SubDir);
        int32 Error;
    };
    const FCase Cases[] = {
        {"OpenRead of a missing file",
         [](const FString&, const FString& M, const FString&)
         { return Platform().OpenRead(M, false) != nullptr; },
         ENOENT},
        {"OpenWrite in a missing directory",
         [](const FString&, const FString& M, const FString&)
         { return Platform().OpenWrite(M / "x.bin", false, false) != nullptr; },
         ENOENT},
        {"OpenWrite of a directory",
         [](const FString&, const FString&, const FString& D)
         { return Platform().OpenWrite(D, true, true) != nullptr; },
         EISDIR},
        {"OpenMapped of a missing file",
         [](const FString&, const FString& M, const FString&)
         { return Platform().OpenMapped(M) != nullptr; },
         ENOENT},
        {"FileExists of a missing file",
         [](const FString&, const FString& M, const FString&) { return Platform().FileExists(M); },
         ENOENT},
        {"FileExists of a directory: the name is taken",
         [](const FString&, const FString&, const FString& D) { return Platform().FileExists(D); },
         EISDIR},
        {"FileSize of a missing file",
         [](const FString&, const FString& M, const FString&)
         { return Platform().FileSize(M) >= 0; },
         ENOENT},
        {"DeleteFile of a missing file",
         [](const FString&, const FString& M, const FString&) { return Platform().DeleteFile(M); },
         ENOENT},
        {"DeleteFile of a directory",
         [](const FString&, const FString&, const FString& D) { return Platform().DeleteFile(D); },
         EISDIR},
        {"MoveFile of a missing file",
         [](const FString& F, const FString& M, const FString&)
         { return Platform().MoveFile(F + ".moved", M); },
         ENOENT},
        {"DirectoryExists of a file",
         [](const FString& F, const FString&, const FString&)
         { return Platform().DirectoryExists(F); },
         ENOTDIR},
        {"CreateDirectory over a file",
         [](const FString& F, const FString&, const FString&)
         { return Platform().CreateDirectory(F); },
         ENOTDIR},
        {"IterateDirectory of a missing directory",
         [](const FString&, const FString& M, const FString&)
         {
             class FNone final : public IDirectoryVisitor
             {
             public:
                 bool Visit(const char*, bool) override { return true; }
             } Visitor;
             return Platform().IterateDirectory(M, Visitor);
         },
         ENOENT},
        {"Read past the end",
         [](const FString& F, const FString&, const FString&)
         {
             TUniquePtr<IFileHandle> Handle = Platform().OpenRead(F, false);
             uint8 Bytes[128];
             // The file has 64 bytes and 128 are asked for. The system reports such a shortage as
             // a byte count, not as an error, so ENODATA has to be set by the handle. The handle
             // is destroyed on return, before the test reads the error, so closing must not
             // overwrite it.
             return Handle && Handle->Read(Bytes, 128);
         },
         ENODATA},
        {"Seek before the start",
         [](const FString& F, const FString&, const FString&)
         {
             TUniquePtr<IFileHandle> Handle = Platform().OpenRead(F, false);
             return Handle && Handle->Seek(-1);
         },
         EINVAL},
    };
    for (const FCase& Case : Cases)
    {
        // Starts every row from a successful call with the error at 0, so a code found after Run
        // cannot be left over from the row before.
        ASSERT_TRUE(Platform().FileExists(Path));
        EXPECT_EQ(GetLastFileError(), 0) << "a success clears the error";
        EXPECT_FALSE(Case.Run(Path, Missing, SubDir)) << Case.Name;
        EXPECT_EQ(GetLastFileError(), Case.Error)
            << Case.Name << ": " << *DescribeFileErrorCode(GetLastFileError());
        // Only ENOENT may count as absent. EISDIR and ENOTDIR mean that something holds the name,
        // and treating them as absent would let a caller take a name that is in use.
        EXPECT_EQ(IsNoSuchFileError(GetLastFileError()), Case.Error == ENOENT) << Case.Name;
    }
}

TEST_F(PlatformFileTest, TheLastErrorBelongsToTheCallingThreadAndDescribesPathAndReason)
{
    EXPECT_EQ(Platform().OpenRead(Dir / "missing.bin", false), nullptr);
    ASSERT_EQ(GetLastFileError(), ENOENT);
    std::thread Other(
        [this]
        {
            // Must come before any file call on this thread, while the main thread still holds
            // ENOENT. The later EISDIR differs from that on purpose, so an error shared between
            // threads would show up on either side.
            EXPECT_EQ(GetLastFileError(), 0) << "a new thread starts clear";
            EXPECT_FALSE(Platform().FileExists(Dir.Get()));
            EXPECT_EQ(GetLastFileError(), EISDIR);
        });
    Other.join();
    EXPECT_EQ(GetLastFileError(), ENOENT) << "another thread's calls leave this one's alone";
    // Without a code, the description uses the calling thread's last error, here still the ENOENT
    // checked above. The overload with a code, used next, does not depend on that state.
    EXPECT_EQ(DescribeFileError(Dir / "missing.bin").ToStd(),
              (Dir / "missing.bin").ToStd() + ": No such file or directory");
    EXPECT_EQ(DescribeFileError(FString("/x"), ENOSPC).ToStd(), "/x: No space left on device");
    EXPECT_EQ(DescribeFileErrorCode(0).ToStd(), "no error reported");
}

// The file manager's delete judges a file absent only from "no such file":
// a name it cannot delete for another reason is a failure.
TEST_F(PlatformFileTest, FileManagerDeleteFailsWhenTheNameIsTakenButCannotBeDeleted)
{
    const FString SubDir = Dir / "tsl.meta";
    ASSERT_TRUE(Platform().CreateDirectory(SubDir));
    EXPECT_FALSE(IFileManager::Get().Delete(SubDir));
    EXPECT_EQ(GetLastFileError(), EISDIR);
    EXPECT_TRUE(IFileManager::Get().Delete(Dir / "never-there"));
    // Delete returned true and yet the error is ENOENT, as the file was absent. Callers must go by
    // the return value here and not read a nonzero error as failure.
    EXPECT_EQ(GetLastFileError(), ENOENT);
}
TEST_F(PlatformFileTest, SyncDirectoryNeedsADirectory)
{
    WriteAll(Path, MakeTestBytes(10));
    const std::tuple<FString, bool, int32> Cases[] = {
        {Dir.Get(), true, 0}, {Dir / "missing", false, ENOENT}, {Path, false, ENOTDIR}};
    for (const auto& [Target, bSynced, Error] : Cases)
    {
        EXPECT_EQ(Platform().SyncDirectory(Target), bSynced) << *Target;
        EXPECT_EQ(GetLastFileError(), Error) << *Target;
    }
}

// Block files reserve their space with Preallocate: the file grows with
// zeros, keeps its bytes, owns its blocks on disk, and is never cut.
TEST_F(PlatformFileTest, PreallocateGrowsWithZerosKeepsTheBytesAndNeverCuts)
{
    const TArray<uint8> Original = MakeTestBytes(1000);
    WriteAll(Path, Original);
    TUniquePtr<IFileHandle> Handle = Platform().OpenWrite(Path, true, true);
    ASSERT_NE(Handle, nullptr);
    // Only EOPNOTSUPP, a file system that cannot reserve space, skips the test; with any other
    // error the assertion fails.
    if (!Handle->Preallocate(256 * 1024))
    {
        ASSERT_EQ(GetLastFileError(), EOPNOTSUPP) << *DescribeFileErrorCode(GetLastFileError());
        GTEST_SKIP() << "the file system under " << *Dir.Get() << " cannot reserve space";
    }
    EXPECT_EQ(GetLastFileError(), 0);
    EXPECT_EQ(Handle->Size(), 256 * 1024);
    EXPECT_TRUE(Handle->Preallocate(4096)) << "a smaller reservation";
    EXPECT_EQ(Handle->Size(), 256 * 1024) << "does not cut";
    Handle.reset();

    struct stat Info;
    ASSERT_EQ(stat(*Path, &Info), 0);
    // On Linux st_blocks counts units of 512 bytes, so 262144 bytes need at least 512 of them. A
    // file merely extended with a hole would show the same size but far fewer blocks, and could
    // still run out of space on a later write.
    EXPECT_GE(int64(Info.st_blocks) * 512, int64(256 * 1024));
    TArray<uint8> Expected = Original;
    Expected.resize(256 * 1024, 0);
    EXPECT_EQ(ReadAll(Path), Expected);
    // The temporary handle is closed at the end of this statement, so the EINVAL read next must
    // survive the close.
    EXPECT_FALSE(Platform().OpenWrite(Path, true, true)->Preallocate(-1));
    EXPECT_EQ(GetLastFileError(), EINVAL);
}

// A name that holds a link, a directory or a FIFO is never opened, by any
// open: the error says what the name holds, nothing waits, a link's target
// is neither read nor written nor cut, and deleting the name removes the
// link alone. The directory scan reports the link as itself.
TEST_F(PlatformFileTest, OnlyRegularFilesAreOpenedAndLinksAreNeverFollowed)
{
    const FString Target = Dir / "target.bin";
    const TArray<uint8> TargetBytes = MakeTestBytes(8192);
    WriteAll(Target, TargetBytes);
    ASSERT_TRUE(Platform().CreateDirectory(Dir / "elsewhere"));

    struct FCase
    {
        const char* Name;
        int32 Error;
        // Puts the thing to be refused at Path. An ASSERT inside one of these functions leaves
        // only that function, so the test body runs on after a failed setup.
        void (*Make)(const FString& Path, const FString& Target, const FString& Directory);
    };
    // A link to a directory must give the link's error and not EISDIR, and a dangling one must not
    // give ENOENT: either would mean the link had been followed. With ENOENT a caller would also
    // take the name as free.
    const FCase Cases[] = {
        {"link to a file", FileErrorSymbolicLink,
         [](const FString& Path, const FString& To, const FString&)
         { ASSERT_EQ(symlink(*To, *Path), 0); }},
        {"link to a directory", FileErrorSymbolicLink,
         [](const FString& Path, const FString&, const FString& To)
         { ASSERT_EQ(symlink(*To, *Path), 0); }},
        {"dangling link", FileErrorSymbolicLink,
         [](const FString& Path, const FString& To, const FString&)
         { ASSERT_EQ(symlink((To.ToStd() + ".absent").c_str(), *Path), 0); }},
        {"directory", EISDIR,
         [](const FString& Path, const FString&, const FString&)
         { ASSERT_EQ(mkdir(*Path, 0755), 0); }},
        {"FIFO", FileErrorFifo,
         [](const FString& Path, const FString&, const FString&)
         { ASSERT_EQ(mkfifo(*Path, 0644), 0); }},
    };
    int Index = 0;
    for (const FCase& Case : Cases)
    {
        SCOPED_TRACE(Case.Name);
        // Each row gets a name of its own, tsl_1.data onwards, because the directory and the FIFO
        // are not removed at the end of their rows. This Path hides the fixture's member.
        const FString Path = Dir / ("tsl_" + std::to_string(++Index) + ".data");
        Case.Make(Path, Target, Dir / "elsewhere");
        EXPECT_TRUE(IsNotRegularFileError(Case.Error));

        // A plain open of a FIFO for reading blocks until a writer arrives, and none ever does
        // here, so waiting would show up as a hung test.
        EXPECT_EQ(Platform().OpenRead(Path, false), nullptr);
        EXPECT_EQ(GetLastFileError(), Case.Error);
        EXPECT_EQ(Platform().OpenMapped(Path), nullptr);
        EXPECT_EQ(GetLastFileError(), Case.Error);
        // False is the truncating open, which would empty the 8192-byte target if it went through
        // a link; true is the open that keeps contents.
        for (const bool bAppend : {false, true})
        {
            EXPECT_EQ(Platform().OpenWrite(Path, bAppend, bAppend), nullptr);
            EXPECT_EQ(GetLastFileError(), Case.Error);
        }
        EXPECT_FALSE(Platform().FileExists(Path));
        EXPECT_EQ(GetLastFileError(), Case.Error);
        EXPECT_EQ(Platform().FileSize(Path), -1);
        EXPECT_FALSE(Platform().SwapFiles(Target, Path));
        EXPECT_EQ(GetLastFileError(), Case.Error);
        EXPECT_NE(DescribeFileError(Path).ToStd().find(Path.ToStd() + ": a "), std::string::npos)
            << *DescribeFileError(Path);

        // Starts at the opposite value, so the Failed expected below must have been written by
        // TryLockFile.
        EFileLockResult Result = EFileLockResult::Locked;
        EXPECT_EQ(Platform().TryLockFile(Path, true, Result), nullptr);
        EXPECT_EQ(Result, EFileLockResult::Failed);

        // Deletion is tried for links only, as DeleteFile refuses a directory. For the link to a
        // directory, the scan must still report false as the directory flag.
        if (Case.Error == FileErrorSymbolicLink)
        {
            FCollectingVisitor Visitor;
            EXPECT_TRUE(Platform().IterateDirectory(Dir.Get(), Visitor));
            EXPECT_TRUE(Visitor.Seen.count({Path.ToStd(), false})) << "a link is no directory";
            EXPECT_TRUE(Platform().DeleteFile(Path));
        }
        // Compared in full after each row, so a write, a cut or a swap through the name is caught
        // in the row that caused it.
        EXPECT_EQ(ReadAll(Target), TargetBytes) << "the target was written or cut";
    }
    EXPECT_TRUE(Platform().DirectoryExists(Dir / "elsewhere")) << "a link's deletion went through";
    // This must spell the same name that the dangling link points to. An open for writing that
    // followed the link would have created the file there.
    EXPECT_FALSE(Platform().FileExists(Target + ".absent")) << "a dangling link's target was made";
}
