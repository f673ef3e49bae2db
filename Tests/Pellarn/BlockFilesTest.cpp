// Block files: naming, creation and preallocation (and how a failed creation
// leaves the table), the switch between the write handle and the mapping,
// the plain read, and deletion.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cerrno>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <limits>
#include <thread>

#include "DiskStore.h"
#include "LogCapture.h"

namespace
{
using BlockFilesTest = FDiskStoreTest;

// Reads through the standard library rather than the platform file, so it neither trips an
// injected fault nor adds to the counted calls. A file that cannot be opened gives an empty array,
// which is why callers check the size before they look at the last byte.
TArray<uint8> ReadWholeFile(const FString& Path)
{
    std::ifstream Stream(*Path, std::ios::binary);
    return TArray<uint8>(std::istreambuf_iterator<char>(Stream), std::istreambuf_iterator<char>());
}

TEST_F(BlockFilesTest, NumbersFilesFromOneAndNamesThemAfterTheNumber)
{
    // The number handed out is the return value, and 0 is kept for failure, so numbering has to
    // start at 1.
    EXPECT_EQ(Table().CreateBlockFile(4 * 4096, 4096), 1);
    EXPECT_EQ(Table().CreateBlockFile(4 * 4096, 4096), 2);

    ASSERT_EQ(Table().Files.size(), 2u);
    EXPECT_EQ(Table().LastFileId, 2);
    EXPECT_EQ(Table().GetFilePath(Table().Files[0]), Cache.Directory() / "tsl_1.data");
    EXPECT_EQ(Table().GetFilePath(Table().Files[1]), Cache.Directory() / "tsl_2.data");
    EXPECT_TRUE(std::filesystem::exists((Cache.Directory() / "tsl_2.data").ToStd()));
    // Creation leaves the byte counters to the caller and keeps no handle.
    EXPECT_EQ(Table().GetTotalSize(), -1);
    // Handles are opened on demand by GetWriteHandle and GetMappedHandle, so a new record must
    // hold neither.
    EXPECT_FALSE(Table().Files[0].WriteHandle.IsValid());
    EXPECT_FALSE(Table().Files[0].MappedHandle.IsValid());
}

// The block count is the file size divided by the block size, rounded down, and the file on disk
// is cut to that many whole blocks. All cases share one table, so each gets the next number.
TEST_F(BlockFilesTest, PreallocatesWholeBlocksEndingInTheMarkerByte)
{
    struct FCase
    {
        const char* Name;
        int64 FileSize;
        int32 BlockSize;
        int32 NumBlocks;
    };
    // TwoAndAHalfBlocks asks for 20480 bytes in blocks of 8192: 2 whole blocks, so 16384 bytes on
    // disk. OneByteShortOfThree asks for 1535 bytes in blocks of 512: again 2 blocks, 1024 bytes.
    const FCase Cases[] = {
        {"ExactBlocks", 3 * 4096, 4096, 3},
        {"TwoAndAHalfBlocks", 2 * 8192 + 4096, 8192, 2},
        {"OneByteShortOfThree", 3 * 512 - 1, 512, 2},
        {"OneBlock", 8192, 8192, 1},
    };
    for (const FCase& Case : Cases)
    {
        const int32 FileId = Table().CreateBlockFile(Case.FileSize, Case.BlockSize);
        ASSERT_NE(FileId, 0) << Case.Name;
        const FBlockFile& File = *Table().GetFileForId(FileId);
        EXPECT_EQ(File.Version, 1) << Case.Name;
        EXPECT_EQ(File.BlockSize, Case.BlockSize) << Case.Name;
        EXPECT_EQ(File.NumBlocks, Case.NumBlocks) << Case.Name;
        // A range is a first block and a count. One run from block 0 must cover the file, since a
        // split list would hide room for large items.
        EXPECT_EQ(File.FreeRanges, (TArray<FBlockRange>{{0, Case.NumBlocks}})) << Case.Name;
        EXPECT_TRUE(File.UsedRanges.empty()) << Case.Name;
        EXPECT_FALSE(File.bCompacting) << Case.Name;

        const TArray<uint8> Contents = ReadWholeFile(Table().GetFilePath(File));
        // Has to stop the test on a mismatch: back() on an empty array below would be undefined.
        ASSERT_EQ(int64(Contents.size()), int64(Case.NumBlocks) * Case.BlockSize) << Case.Name;
        EXPECT_EQ(Contents.back(), 0x21) << Case.Name;
    }
}

// Every way creation can fail: one Error line, no record, no file left on
// disk, and the number is used up so the next file gets the one after it.
TEST_F(BlockFilesTest, FailedCreationUsesUpTheNumberAndLeavesNoFile)
{
    struct FCase
    {
        const char* Name;
        EFileOp Op;  // EFileOp::Count: no fault, the settings themselves are refused
        int32 Error;
        int64 FileSize;
        int32 BlockSize;
        const char* Cause;  // what the line says after the path
    };
    // The refused settings probe the division and the narrowing to int32. 2147483648 one-byte
    // blocks is one more than int32 holds; 4294967297 cut to 32 bits would be 1 and look valid, so
    // the check must come before the cast; 4095 / 4096 gives 0 blocks; and a block size of 0 must
    // be caught before anything is divided by it.
    const FCase Cases[] = {
        {"CannotOpen", EFileOp::Create, EACCES, 4 * 4096, 4096, ": Permission denied"},
        {"CannotSeekToLastByte", EFileOp::Seek, EIO, 4 * 4096, 4096, ": Input/output error"},
        {"CannotWriteLastByte", EFileOp::Write, ENOSPC, 4 * 4096, 4096,
         ": No space left on device"},
        {"CannotReserveTheSpace", EFileOp::Preallocate, ENOSPC, 4 * 4096, 4096,
         ": No space left on device"},
        {"ReservationFailsOtherwise", EFileOp::Preallocate, EIO, 4 * 4096, 4096,
         ": Input/output error"},
        {"TooManyBlocks", EFileOp::Count, 0, int64(std::numeric_limits<int32>::max()) + 1, 1,
         ": 2147483648 bytes in blocks of 1 bytes is no usable number of blocks"},
        {"FarTooManyBlocks", EFileOp::Count, 0, std::numeric_limits<int64>::max(), 2,
         ": 9223372036854775807 bytes in blocks of 2 bytes"},
        {"CountThatWrapsToOneBlock", EFileOp::Count, 0, (int64(1) << 32) + 1, 1,
         ": 4294967297 bytes in blocks of 1 bytes"},
        {"SmallerThanOneBlock", EFileOp::Count, 0, 4095, 4096, ": 4095 bytes in blocks of 4096"},
        {"NoBlockSize", EFileOp::Count, 0, 4096, 0, ": 4096 bytes in blocks of 0 bytes"},
    };
    for (const FCase& Case : Cases)
    {
        // Puts the numbering back so that every case fails on number 1 and PathOf(1) is the right
        // path. Only the records go: the tsl_2.data of the previous case is still on disk when
        // this one creates number 2 again.
        Table().Files.clear();
        Table().LastFileId = 0;
        Faults->Reset();
        if (Case.Op != EFileOp::Count)
        {
            // The false limits the fault to the first such call, because the creation at the end
            // of this pass must succeed.
            Faults->FailNth(Case.Op, 1, false, Case.Error);
        }
        // Made anew in each pass, so the count of one Error line covers this case alone.
        FLogCapture Log;

        EXPECT_EQ(Table().CreateBlockFile(Case.FileSize, Case.BlockSize), 0) << Case.Name;

        // The line names the file and why, after the fixed text.
        EXPECT_EQ(Log.CountStartingWith(ELogVerbosity::Error, "Unable to create backing file"), 1)
            << Case.Name;
        const std::string Line =
            Log.FirstStartingWith(ELogVerbosity::Error, "Unable to create backing file");
        // Cause is matched as a fragment directly after the path, so a case may give just the
        // start of the reason.
        EXPECT_NE(Line.find(PathOf(1).ToStd() + Case.Cause), std::string::npos)
            << Case.Name << ": " << Line;
        EXPECT_TRUE(Table().Files.empty()) << Case.Name;
        EXPECT_EQ(Table().LastFileId, 1) << Case.Name;
        EXPECT_FALSE(std::filesystem::exists(PathOf(1).ToStd())) << Case.Name;

        // Number 1 has no record and no file by now, yet it must not be handed out again.
        EXPECT_EQ(Table().CreateBlockFile(4 * 4096, 4096), 2) << Case.Name;
        ASSERT_EQ(Table().Files.size(), 1u) << Case.Name;
        EXPECT_EQ(Table().Files[0].FileId, 2) << Case.Name;
    }
}

// A new block file owns its whole space on disk: no block the table lends
// can later fail to find room.
TEST_F(BlockFilesTest, CreationReservesTheWholeFileOnDisk)
{
    const int32 FileId = Table().CreateBlockFile(64 * 4096, 4096);
    ASSERT_NE(FileId, 0);
    struct stat Info;
    ASSERT_EQ(stat(*PathOf(FileId), &Info), 0);
    EXPECT_EQ(Info.st_size, 64 * 4096);
    // The length alone proves nothing, as a sparse file reports the same st_size. st_blocks counts
    // units of 512 bytes whatever the file system's block size, so 64 * 4096 bytes need at least
    // 512 of them; the file system may use more.
    EXPECT_GE(int64(Info.st_blocks) * 512, int64(64 * 4096)) << "every block is allocated";
    EXPECT_EQ(Faults->GetCalls(EFileOp::Preallocate), 1);
}

// Only a file system that cannot reserve at all gets a sparse file of the
// full length, and says so once.
TEST_F(BlockFilesTest, WhereNothingCanBeReservedTheFileIsSparseAndOneWarningSaysSo)
{
    // This error code alone selects the sparse fallback. With ENOSPC or EIO from the same call,
    // creation fails, as the cases above show.
    Faults->FailAll(EFileOp::Preallocate, EOPNOTSUPP);
    FLogCapture Log;
    ASSERT_EQ(Table().CreateBlockFile(4 * 4096, 4096), 1);
    ASSERT_EQ(Table().CreateBlockFile(4 * 4096, 4096), 2);
    // Both creations tried to reserve, so it is the second warning that is held back, not the
    // second attempt.
    EXPECT_EQ(Faults->GetFailures(EFileOp::Preallocate), 2);
    EXPECT_EQ(Log.CountStartingWith(ELogVerbosity::Warning,
                                    "The file system cannot reserve space for " +
                                        PathOf(1).ToStd() + " (Operation not supported)"),
              1);
    EXPECT_EQ(Log.CountContaining(ELogVerbosity::Warning, "cannot reserve"), 1) << "once";
    // Looks at the second file, the one without a warning: it too must have the full length and
    // the marker at its end.
    const TArray<uint8> Contents = ReadWholeFile(PathOf(2));
    ASSERT_EQ(Contents.size(), size_t(4 * 4096));
    EXPECT_EQ(Contents.back(), 0x21);
}

// A run's block count is an int32, so 2147483647 is the upper limit; one block more is the
// TooManyBlocks case above.
TEST_F(BlockFilesTest, AcceptsTheLargestBlockCountThatFitsARun)
{
    // One-byte blocks keep the file at 2 GiB, left sparse: the test is about
    // the count, and need not reserve 2 GiB of the machine's disk.
    Faults->FailAll(EFileOp::Preallocate, EOPNOTSUPP);
    const int32 MaxBlocks = std::numeric_limits<int32>::max();
    const int32 FileId = Table().CreateBlockFile(MaxBlocks, 1);
    ASSERT_NE(FileId, 0);
    EXPECT_EQ(Table().GetFileForId(FileId)->FreeRanges, (TArray<FBlockRange>{{0, MaxBlocks}}));
    EXPECT_EQ(std::filesystem::file_size(PathOf(FileId).ToStd()), uint64(MaxBlocks));
}

// Leaves bWritesBesideReads at its default. Then opening either handle closes the other, and
// asking again for the open one returns the same object.
TEST_F(BlockFilesTest, WriteHandleAndMappingExcludeEachOther)
{
    ASSERT_EQ(Table().CreateBlockFile(4 * 4096, 4096), 1);
    FBlockFile& File = Table().Files[0];

    IFileHandle* Writer = Table().GetWriteHandle(File);
    ASSERT_NE(Writer, nullptr);
    EXPECT_EQ(Table().GetWriteHandle(File), Writer);
    EXPECT_FALSE(File.MappedHandle.IsValid());
    // The write handle keeps the contents (no truncation) and writes anywhere.
    const uint8 Byte = 0x5A;
    ASSERT_TRUE(Writer->Seek(4096) && Writer->Write(&Byte, 1));

    IMappedFileHandle* Mapped = Table().GetMappedHandle(File);
    ASSERT_NE(Mapped, nullptr);
    EXPECT_FALSE(File.WriteHandle.IsValid());
    EXPECT_EQ(Mapped->GetFileSize(), 4 * 4096);
    // Maps block 1 only, so index 0 is file offset 4096, the byte just written. Index 4095 still
    // reads zero because the marker lies in block 3, at offset 16383.
    TUniquePtr<IMappedFileRegion> Region = Mapped->MapRegion(4096, 4096);
    ASSERT_NE(Region, nullptr);
    EXPECT_EQ(Region->GetMappedPtr()[0], 0x5A);
    EXPECT_EQ(Region->GetMappedPtr()[4095], 0x00);
    // The region must go before the mapping it came from, which the next GetWriteHandle closes.
    Region.reset();

    EXPECT_EQ(Faults->GetCalls(EFileOp::OpenMapped), 1);
    EXPECT_EQ(Table().GetMappedHandle(File), Mapped);
    EXPECT_EQ(Faults->GetCalls(EFileOp::OpenMapped), 1) << "an open mapping must be reused";

    ASSERT_NE(Table().GetWriteHandle(File), nullptr);
    EXPECT_FALSE(File.MappedHandle.IsValid());
    // Two opens: the first request and the one after the mapping closed that handle. Creating the
    // file counts as EFileOp::Create, not here.
    EXPECT_EQ(Faults->GetCalls(EFileOp::OpenWrite), 2);
    EXPECT_EQ(std::filesystem::file_size(PathOf(1).ToStd()), 4u * 4096);
}

// While reads run on the callers' threads beside the worker's writes, the
// worker writes through the handle as readers copy out of the mapping, so
// neither handle may close the other, nor may the plain read; and what the
// handle writes is what the mapping shows.
TEST_F(BlockFilesTest, WithWritesBesideReadsTheHandleAndTheMappingStayOpenTogether)
{
    // Set before any handle is opened, so both opens below already follow the shared rule.
    Table().bWritesBesideReads = true;
    ASSERT_EQ(Table().CreateBlockFile(4 * 4096, 4096), 1);
    FBlockFile& File = Table().Files[0];

    IFileHandle* Writer = Table().GetWriteHandle(File);
    ASSERT_NE(Writer, nullptr);
    IMappedFileHandle* Mapped = Table().GetMappedHandle(File);
    ASSERT_NE(Mapped, nullptr);
    EXPECT_EQ(File.WriteHandle.Get(), Writer) << "mapping the file closed its write handle";
    TUniquePtr<IMappedFileRegion> Region = Mapped->MapRegion(4096, 4096);
    ASSERT_NE(Region, nullptr);
    // Taken before the write on purpose: the check below then proves that a view already in a
    // reader's hands sees the new byte, not just a region mapped later.
    const uint8* View = Region->GetMappedPtr();

    const uint8 Byte = 0x6B;
    ASSERT_TRUE(Writer->Seek(4096 + 7) && Writer->Write(&Byte, 1));
    EXPECT_EQ(View[7], 0x6B) << "the mapping does not show what the handle wrote";
    EXPECT_EQ(Table().GetWriteHandle(File), Writer);
    EXPECT_EQ(File.MappedHandle.Get(), Mapped) << "the write handle closed the mapping";

    uint8 Back = 0;
    // File 1, one block from block 1, skipping 7 bytes, at most 1 byte: offset 4096 + 7 = 4103,
    // the byte written above.
    ASSERT_TRUE(Table().ReadBlocks(1, 1, 1, 7, &Back, 1));
    EXPECT_EQ(Back, 0x6B);
    EXPECT_EQ(File.WriteHandle.Get(), Writer) << "the plain read closed the write handle";
    // Equal pointers could also come from a handle closed and reopened at the same address; the
    // counts rule that out.
    EXPECT_EQ(Faults->GetCalls(EFileOp::OpenWrite), 1);
    EXPECT_EQ(Faults->GetCalls(EFileOp::OpenMapped), 1);
}

TEST_F(BlockFilesTest, FailedOpenLeavesNoHandleOfEitherKind)
{
    ASSERT_EQ(Table().CreateBlockFile(4 * 4096, 4096), 1);
    FBlockFile& File = Table().Files[0];
    ASSERT_NE(Table().GetMappedHandle(File), nullptr);

    Faults->FailNth(EFileOp::OpenWrite, 1);
    EXPECT_EQ(Table().GetWriteHandle(File), nullptr);
    EXPECT_FALSE(File.MappedHandle.IsValid()) << "the mapping is closed before the open is tried";

    ASSERT_NE(Table().GetWriteHandle(File), nullptr);
    // A mapping was already opened in this test, so the fault counts calls from here on, not from
    // the start.
    Faults->FailNth(EFileOp::OpenMapped, 1);
    EXPECT_EQ(Table().GetMappedHandle(File), nullptr);
    EXPECT_FALSE(File.WriteHandle.IsValid());
}

// Readers under the shared cache lock race to map the same file: the first
// one maps it, the others must find and share that mapping.
TEST_F(BlockFilesTest, ConcurrentReadersShareOneMapping)
{
    ASSERT_EQ(Table().CreateBlockFile(4 * 4096, 4096), 1);
    // Starts with the write handle open, so the thread that maps the file also has to close that
    // handle while the others hold the same shared lock.
    ASSERT_NE(Table().GetWriteHandle(Table().Files[0]), nullptr);
    constexpr int NumThreads = 8;
    IMappedFileHandle* Seen[NumThreads] = {};
    std::atomic<int> Ready{0};
    std::vector<std::thread> Threads;
    for (int Index = 0; Index < NumThreads; ++Index)
    {
        Threads.emplace_back(
            [&, Index]
            {
                TReadScopeLock Guard(Cache.Thread().CacheLock);
                Ready.fetch_add(1);
                // Holds every thread until all eight own the lock, so that the calls really
                // overlap. This ends only because the lock is shared; with an exclusive one the
                // first thread would wait forever.
                while (Ready.load() < NumThreads)
                {
                }
                // Each thread writes its own slot, and the slots are read after the joins, so Seen
                // needs no lock.
                Seen[Index] = Table().GetMappedHandle(Table().Files[0]);
            });
    }
    for (std::thread& Thread : Threads)
    {
        Thread.join();
    }
    for (int Index = 0; Index < NumThreads; ++Index)
    {
        EXPECT_NE(Seen[Index], nullptr);
        EXPECT_EQ(Seen[Index], Table().Files[0].MappedHandle.Get()) << "thread " << Index;
    }
    EXPECT_EQ(Faults->GetCalls(EFileOp::OpenMapped), 1);
    EXPECT_FALSE(Table().Files[0].WriteHandle.IsValid());
}

TEST_F(BlockFilesTest, PlainReadHonoursSkipAndLimitAndChecksLength)
{
    ASSERT_EQ(Table().CreateBlockFile(8 * 1024, 1024), 1);
    const TArray<uint8> Bytes = MakeBytes(8 * 1024 - 1);
    // The item starts at block 0 of the file, so a file offset is also an index into Bytes; the
    // comparison below relies on that.
    ASSERT_TRUE(PlaceItem(Table(), MakeKey(1), Bytes, {{1, 0, 8}}));
    // Blocks 6 and 7 are cut off on disk.
    std::filesystem::resize_file(PathOf(1).ToStd(), 6 * 1024);

    struct FCase
    {
        const char* Name;
        int32 FileId;
        int32 StartBlock;
        int32 NumBlocks;
        int64 Skip;
        int64 MaxBytes;
        bool bWithDest;
        bool bExpected;
        int64 ExpectedFrom;  // file offset of the first byte read
        int64 ExpectedCount;
    };
    constexpr int64 Unlimited = std::numeric_limits<int64>::max();
    // SkipIntoRange starts at 2 * 1024 + 100 = 2148 and has 2048 - 100 = 1948 bytes left.
    // PastEndOfFile wants blocks 5 and 6, up to offset 7168, but the file now ends at 6144.
    // Without a destination, ReadBlocks only checks that the file is long enough.
    const FCase Cases[] = {
        {"WholeRange", 1, 2, 2, 0, Unlimited, true, true, 2048, 2048},
        {"SkipIntoRange", 1, 2, 2, 100, Unlimited, true, true, 2148, 1948},
        {"LimitedBySkipAndMax", 1, 2, 2, 100, 10, true, true, 2148, 10},
        {"PastEndOfFile", 1, 5, 2, 0, Unlimited, true, false, 0, 0},
        {"UnknownFile", 4, 0, 1, 0, Unlimited, true, false, 0, 0},
        {"LengthCheckInside", 1, 0, 6, 0, Unlimited, false, true, 0, 0},
        {"LengthCheckTruncated", 1, 5, 2, 0, Unlimited, false, false, 0, 0},
        {"LengthCheckUnknownFile", 4, 0, 1, 0, Unlimited, false, false, 0, 0},
    };
    for (const FCase& Case : Cases)
    {
        // Opened again for every case, so that each call on file 1, failing ones included, has a
        // write handle to close.
        ASSERT_NE(Table().GetWriteHandle(Table().Files[0]), nullptr);
        // Larger than the longest expected read of 2048 bytes, so the byte after the data exists
        // and still shows the filler if the limit held.
        TArray<uint8> Dest(4096, 0xEE);
        const bool bResult =
            Table().ReadBlocks(Case.FileId, Case.StartBlock, Case.NumBlocks, Case.Skip,
                               Case.bWithDest ? Dest.data() : nullptr, Case.MaxBytes);
        EXPECT_EQ(bResult, Case.bExpected) << Case.Name;
        if (Case.FileId == 1)
        {
            EXPECT_FALSE(Table().Files[0].WriteHandle.IsValid())
                << Case.Name << ": write handle left open";
        }
        if (Case.bExpected && Case.bWithDest)
        {
            EXPECT_TRUE(std::equal(Dest.begin(), Dest.begin() + Case.ExpectedCount,
                                   Bytes.begin() + Case.ExpectedFrom))
                << Case.Name;
            EXPECT_EQ(Dest[size_t(Case.ExpectedCount)], 0xEE)
                << Case.Name << ": read past the limit";
        }
    }
}

TEST_F(BlockFilesTest, PlainReadFailsWhenTheFileSystemDoes)
{
    ASSERT_EQ(Table().CreateBlockFile(4 * 1024, 1024), 1);
    // The three steps of a plain read. The seek is made even for offset 0, or its fault would not
    // fail this read.
    const EFileOp Ops[] = {EFileOp::OpenRead, EFileOp::Seek, EFileOp::Read};
    for (EFileOp Op : Ops)
    {
        Faults->Reset();
        Faults->FailNth(Op, 1);
        uint8 Dest[1024];
        EXPECT_FALSE(Table().ReadBlocks(1, 0, 1, 0, Dest, 1024)) << ToString(Op);
        EXPECT_TRUE(Table().ReadBlocks(1, 0, 1, 0, Dest, 1024))
            << ToString(Op) << ": only one call was to fail";
    }
}

TEST_F(BlockFilesTest, DeletingRemovesTheRecordEvenWhenTheFileStays)
{
    for (int Index = 0; Index < 3; ++Index)
    {
        ASSERT_NE(Table().CreateBlockFile(2 * 1024, 1024), 0);
    }
    // File 2 is deleted with its write handle open, so deletion has to cope with a handle in use.
    ASSERT_NE(Table().GetWriteHandle(Table().Files[1]), nullptr);

    EXPECT_FALSE(Table().DeleteBlockFile(7));
    EXPECT_EQ(Table().Files.size(), 3u);

    EXPECT_TRUE(Table().DeleteBlockFile(2));
    EXPECT_FALSE(std::filesystem::exists(PathOf(2).ToStd()));
    ASSERT_EQ(Table().Files.size(), 2u);
    EXPECT_EQ(Table().Files[0].FileId, 1);
    // The remaining records keep their order and numbers, so a file's number is not its index:
    // file 3 now sits at index 1.
    EXPECT_EQ(Table().Files[1].FileId, 3);

    Faults->FailNth(EFileOp::Delete, 1);
    // False here does not mean that nothing changed: unlike the unknown number 7, the record is
    // gone and only the file stays.
    EXPECT_FALSE(Table().DeleteBlockFile(1));
    EXPECT_TRUE(std::filesystem::exists(PathOf(1).ToStd()));
    ASSERT_EQ(Table().Files.size(), 1u);
    EXPECT_EQ(Table().Files[0].FileId, 3);
    // Deleting never lowers the last number, so a later file cannot take the name of one still on
    // disk.
    EXPECT_EQ(Table().LastFileId, 3);
}
}  // namespace
