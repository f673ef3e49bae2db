// Tests that loading a table file costs what the table holds, not what the
// file's length or its keys' bytes would make it cost: huge sparse files are
// turned down after their first bytes and within a small memory budget, and
// keys that share their first bytes load as any others do, in file order.
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "FileBytes.h"
#include "ForwardingFileHandle.h"
#include "LogCapture.h"
#include "TableImage.h"
#include "TestStore.h"

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define PELLARN_TEST_SANITIZED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define PELLARN_TEST_SANITIZED 1
#endif
#endif

namespace
{
constexpr int64 TenGiB = int64(10) << 30;

void Put32(TArray<uint8>& Bytes, int64 Value)
{
    for (int Index = 0; Index < 4; ++Index)
    {
        Bytes.push_back(static_cast<uint8>(uint64(Value) >> (8 * Index)));
    }
}

// The first bytes of a table file that a hole of 10 GiB follows. Each makes
// a count promise the zeroes then have to keep.
struct FSparseShape
{
    const char* Name;
    TArray<uint8> Head;
    bool bLoads;  // the table is whole before the hole starts
};

std::vector<FSparseShape> SparseShapes()
{
    std::vector<FSparseShape> Shapes;
    Shapes.push_back({"only zeroes", {}, false});
    {
        TArray<uint8> Head;
        Put32(Head, 1);           // version
        Put32(Head, 0x7FFFFFFF);  // block files
        Shapes.push_back({"a count of block files", Head, false});
    }
    {
        TArray<uint8> Head;
        Put32(Head, 1);
        Put32(Head, 1);
        for (int64 Field : {1, 1, 512, 0x7FFFFFFF, 0x7FFFFFFF})  // a record, its free-run count
        {
            Put32(Head, Field);
        }
        Shapes.push_back({"a count of runs", Head, false});
    }
    {
        TArray<uint8> Head;
        Put32(Head, 1);
        Put32(Head, 0);
        Put32(Head, 0x7FFFFFFF);  // entries
        Shapes.push_back({"a count of entries", Head, false});
    }
    {
        FTableImage Image;
        Image.Files.push_back({1, 1, 512, 16, {{0, 16}}, {}});
        Image.LastFileId = 1;
        TArray<uint8> Head = Image.Encode();
        Head.resize(Head.size() - 8);  // the entry count and LastFileId go
        Put32(Head, 1);
        for (int Index = 0; Index < 20; ++Index)
        {
            Head.push_back(0x5A);  // the key
        }
        Put32(Head, 0x7FFFFFFF);  // its ranges
        Shapes.push_back({"a count of ranges", Head, false});
    }
    {
        TArray<uint8> Head;
        for (int64 Field : {1, 0, 0, 0})
        {
            Put32(Head, Field);
        }
        Shapes.push_back({"an empty table, then the hole", Head, true});
    }
    return Shapes;
}

// Writes Head and makes the file 10 GiB long; the rest is a hole.
void WriteSparseTable(const FString& Path, const TArray<uint8>& Head)
{
    WriteAll(Path, Head);
    ASSERT_EQ(truncate(*Path, TenGiB), 0);
}

bool Exists(const FString& Path)
{
    return access(*Path, F_OK) == 0;
}

// Counts the bytes read through the handles it opens.
class FReadCounter final : public FForwardingPlatformFile
{
public:
    FReadCounter() : FForwardingPlatformFile(GetPosixPlatformFile()) {}

    TUniquePtr<IFileHandle> OpenRead(const FString& Filename, bool bAllowWrite) override
    {
        TUniquePtr<IFileHandle> Inner = Lower.OpenRead(Filename, bAllowWrite);
        return Inner ? MakeUnique<FCountedHandle>(std::move(Inner), BytesRead) : nullptr;
    }

    int64 BytesRead = 0;

private:
    class FCountedHandle final : public FForwardingFileHandle
    {
    public:
        FCountedHandle(TUniquePtr<IFileHandle> InInner, int64& InBytes)
            : FForwardingFileHandle(std::move(InInner)), Bytes(InBytes)
        {
        }
        bool Read(uint8* Destination, int64 Count) override
        {
            Bytes += Count;
            return Inner->Read(Destination, Count);
        }

    private:
        int64& Bytes;
    };
};
}  // namespace

TEST(TableLoadBoundsTest, AHugeSparseTableIsDecidedOnItsFirstBytes)
{
    for (const FSparseShape& Shape : SparseShapes())
    {
        SCOPED_TRACE(Shape.Name);
        FTestCache Cache;
        const FString Path = Cache.Directory() / "tsl.meta";
        WriteSparseTable(Path, Shape.Head);
        FLogCapture Log;
        FReadCounter Counter;
        {
            FScopedPlatformFile Installed(Counter);
            EXPECT_EQ(Cache.Table().LoadTable(), Shape.bLoads);
        }

        // A buffer's worth at most, never the file.
        EXPECT_LE(Counter.BytesRead, 64 * 1024);
        EXPECT_EQ(Exists(Path), Shape.bLoads) << "a rejected table is deleted";
        EXPECT_EQ(Log.Count("Invalid table file"), Shape.bLoads ? 0 : 1);
        EXPECT_TRUE(Cache.Table().Entries.IsEmpty());
        EXPECT_TRUE(Cache.Table().Files.empty());
    }
}

// The same loads in a process that may not map more than 256 MiB beyond what
// it holds already: a load that read the file into memory, or reserved what
// its counts promise, would die there of std::bad_alloc.
TEST(TableLoadBoundsTest, AHugeSparseTableLoadsWithinASmallMemoryCap)
{
#ifdef PELLARN_TEST_SANITIZED
    GTEST_SKIP() << "the sanitizers reserve terabytes of address space, so an address-space "
                    "cap cannot be set under them";
#else
    for (const FSparseShape& Shape : SparseShapes())
    {
        SCOPED_TRACE(Shape.Name);
        FTempDir Dir;
        WriteSparseTable(Dir / "tsl.meta", Shape.Head);
        const pid_t Child = fork();
        ASSERT_GE(Child, 0);
        if (Child == 0)
        {
            long Pages = 0;
            std::ifstream("/proc/self/statm") >> Pages;
            const rlim_t Cap = rlim_t(Pages) * rlim_t(sysconf(_SC_PAGESIZE)) + (rlim_t(256) << 20);
            const rlimit Limit{Cap, Cap};
            if (setrlimit(RLIMIT_AS, &Limit) != 0)
            {
                _exit(3);
            }
            // An allocation beyond the cap throws; the child must end here
            // rather than unwind into the test runner.
            try
            {
                FLogCapture Quiet;
                TSharedPtr<FPellarn> Cache = MakeShared<FPellarn>();
                TWriteScopeLock Guard(Cache->Thread.CacheLock);
                Cache->CacheDirectory = Dir.Get();
                const bool bLoaded = Cache->Thread.FileTable.LoadTable();
                _exit(bLoaded == Shape.bLoads ? 0 : 1);
            }
            catch (...)
            {
                _exit(2);
            }
        }
        int Status = 0;
        ASSERT_EQ(waitpid(Child, &Status, 0), Child);
        ASSERT_TRUE(WIFEXITED(Status)) << "the load died of signal " << WTERMSIG(Status);
        EXPECT_NE(WEXITSTATUS(Status), 2) << "the load ran out of memory";
        EXPECT_EQ(WEXITSTATUS(Status), 0);
    }
#endif
}

// Keys that share all but their last bytes, many of them: they load whole,
// in the order of the file, and save back to the same bytes.
TEST(TableLoadBoundsTest, KeysSharingTheirFirstBytesLoadInFileOrder)
{
    constexpr uint32 Count = 20000;
    FTableImage Image;
    for (uint32 Index = 0; Index < Count; ++Index)
    {
        FImageEntry Entry;
        std::memset(Entry.Key.Hash, 0xC3, 16);
        std::memcpy(Entry.Key.Hash + 16, &Index, sizeof(Index));
        Entry.LastAccessTime = 1700000000 + Index;
        Image.Entries.push_back(Entry);
    }
    FTestCache Cache;
    const TArray<uint8> Bytes = Image.Encode();
    WriteAll(Cache.Directory() / "tsl.meta", Bytes);

    ASSERT_TRUE(Cache.Table().LoadTable());
    ASSERT_EQ(Cache.Table().Entries.Num(), int32(Count));
    uint32 Expected = 0;
    for (const auto& Element : Cache.Table().Entries)
    {
        uint32 Index = 0;
        std::memcpy(&Index, Element.Key.Hash + 16, sizeof(Index));
        ASSERT_EQ(Index, Expected) << "iteration left the file's order";
        ++Expected;
    }
    Cache.Table().SaveTable();
    EXPECT_EQ(ReadAll(Cache.Directory() / "tsl.meta"), Bytes);
}
