// Archives: the memory and file archives the table file is saved and loaded
// through, their byte order, their failure flag and the list streaming that
// must survive a damaged count.
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>

#include "FileBytes.h"
#include "Core/Archive.h"
#include "Core/FileManager.h"
#include "Core/SHAHash.h"
#include "FaultInjectingPlatformFile.h"
#include "TempDir.h"

namespace
{
// One record of every field kind the table file uses, streamed both ways by
// one operator, as the table's own records are.
struct FRecord
{
    uint8 Byte = 0;
    int32 Signed = 0;
    uint32 Unsigned = 0;
    int64 Wide = 0;
    uint64 WideUnsigned = 0;
    FSHAHash Key;
    TArray<int32> List;
    TArray<TArray<uint32>> Nested;

    friend bool operator==(const FRecord&, const FRecord&) = default;
};

FArchive& operator<<(FArchive& Ar, FRecord& Record)
{
    return Ar << Record.Byte << Record.Signed << Record.Unsigned << Record.Wide
              << Record.WideUnsigned << Record.Key << Record.List << Record.Nested;
}

FRecord SampleRecord()
{
    FRecord Record;
    Record.Byte = 0xA5;
    Record.Signed = -123456;
    Record.Unsigned = 0xDEADBEEFu;
    Record.Wide = -(int64(1) << 40) - 7;
    Record.WideUnsigned = 0xFEDCBA9876543210ull;
    for (int Index = 0; Index < 20; ++Index)
    {
        Record.Key.Hash[Index] = static_cast<uint8>(Index * 13 + 1);
    }
    Record.List = {1, -2, 3, 0x7FFFFFFF};
    Record.Nested = {{}, {9}, {10, 11, 12}};
    return Record;
}

}  // namespace

TEST(ArchiveTest, MemoryRoundTripKeepsEveryFieldAndUsesLittleEndianLayout)
{
    FRecord Saved = SampleRecord();
    TArray<uint8> Bytes;
    FMemoryWriter Writer(Bytes);
    EXPECT_TRUE(Writer.IsSaving());
    Writer << Saved;
    EXPECT_FALSE(Writer.IsError());
    // 1 + 4 + 4 + 8 + 8 + 20 + (4 + 4*4) + (4 + 4 + (4 + 4) + (4 + 3*4)) bytes, nothing between.
    ASSERT_EQ(Bytes.size(), 1u + 4 + 4 + 8 + 8 + 20 + 20 + 32);
    EXPECT_EQ(Writer.Tell(), static_cast<int64>(Bytes.size()));
    // The int32 after the first byte, little-endian.
    const uint32 Signed = static_cast<uint32>(Saved.Signed);
    EXPECT_EQ(Bytes[1], Signed & 0xFF);
    EXPECT_EQ(Bytes[4], Signed >> 24);
    // The key's bytes travel in order.
    EXPECT_EQ(0, std::memcmp(&Bytes[25], Saved.Key.Hash, 20));

    FMemoryReader Reader(Bytes);
    EXPECT_TRUE(Reader.IsLoading());
    FRecord Loaded;
    Loaded.List = {77, 78};  // loading replaces, never appends
    Reader << Loaded;
    EXPECT_FALSE(Reader.IsError());
    EXPECT_EQ(Loaded, Saved);
    EXPECT_EQ(Reader.RemainingBytes(), 0);
}

TEST(ArchiveTest, ByteSwappingReversesMultiByteIntegersBothWays)
{
    TArray<uint8> Bytes;
    FMemoryWriter Writer(Bytes);
    Writer.SetByteSwapping(true);
    EXPECT_TRUE(Writer.IsByteSwapping());
    uint8 Byte = 0x11;
    uint32 Word = 0x01020304u;
    int64 Wide = 0x0102030405060708ll;
    Writer << Byte << Word << Wide;
    // The writer must not have swapped the caller's variables in place.
    EXPECT_EQ(Word, 0x01020304u);
    EXPECT_EQ(Wide, 0x0102030405060708ll);
    const TArray<uint8> Expected = {0x11, 1, 2, 3, 4, 1, 2, 3, 4, 5, 6, 7, 8};
    EXPECT_EQ(Bytes, Expected);

    // Read back without swapping: the values come out reversed.
    {
        FMemoryReader Reader(Bytes);
        uint8 LoadedByte = 0;
        uint32 LoadedWord = 0;
        int64 LoadedWide = 0;
        Reader << LoadedByte << LoadedWord << LoadedWide;
        EXPECT_EQ(LoadedByte, 0x11);
        EXPECT_EQ(LoadedWord, 0x04030201u);
        EXPECT_EQ(LoadedWide, 0x0807060504030201ll);
    }
    // Read back swapping: the original values.
    {
        FMemoryReader Reader(Bytes);
        Reader.SetByteSwapping(true);
        uint8 LoadedByte = 0;
        uint32 LoadedWord = 0;
        int64 LoadedWide = 0;
        Reader << LoadedByte << LoadedWord << LoadedWide;
        EXPECT_FALSE(Reader.IsError());
        EXPECT_EQ(LoadedByte, 0x11);
        EXPECT_EQ(LoadedWord, 0x01020304u);
        EXPECT_EQ(LoadedWide, 0x0102030405060708ll);
    }
}

TEST(ArchiveTest, ReadPastTheEndSetsErrorAndLaterLoadsYieldZero)
{
    const TArray<uint8> Bytes = {1, 2, 3, 4, 5, 6};
    FMemoryReader Reader(Bytes);
    int64 Wide = 42;
    Reader << Wide;
    EXPECT_TRUE(Reader.IsError());
    EXPECT_EQ(Wide, 0);
    // Six bytes are still there, but a failed archive yields zeroes.
    uint8 Byte = 9;
    Reader << Byte;
    EXPECT_EQ(Byte, 0);
}

// A damaged count must neither be trusted nor make the loader allocate
// without bound: the rows are counts that a corrupt file could hold.
TEST(ArchiveTest, ListStreamingRejectsBadCountsWithoutOverReserving)
{
    struct FCase
    {
        const char* Name;
        int32 Count;
        int32 ElementsPresent;
        bool bFails;
    };
    constexpr FCase Cases[] = {
        {"negative count", -1, 3, true},
        {"most negative count", INT32_MIN, 3, true},
        {"count beyond the bytes left", 0x7FFFFFFF, 3, true},
        {"count one more than present", 4, 3, true},
        {"zero count", 0, 0, false},
        {"exact count", 3, 3, false},
    };
    for (const FCase& Case : Cases)
    {
        SCOPED_TRACE(Case.Name);
        TArray<uint8> Bytes;
        FMemoryWriter Writer(Bytes);
        int32 Count = Case.Count;
        Writer << Count;
        for (int32 Index = 0; Index < Case.ElementsPresent; ++Index)
        {
            uint32 Element = 100u + static_cast<uint32>(Index);
            Writer << Element;
        }
        const int64 BytesLeftAfterCount = static_cast<int64>(Bytes.size()) - 4;

        FMemoryReader Reader(Bytes);
        TArray<uint32> Loaded;
        Reader << Loaded;
        EXPECT_EQ(Reader.IsError(), Case.bFails);
        if (Case.bFails)
        {
            EXPECT_TRUE(Loaded.empty());
        }
        else
        {
            EXPECT_EQ(NumOf(Loaded), Case.Count);
        }
        // Each element takes at least one byte, so more room than bytes
        // left is never needed.
        EXPECT_LE(static_cast<int64>(Loaded.capacity()), std::max<int64>(BytesLeftAfterCount, 0));
    }
}

TEST(ArchiveTest, FailedListLoadLeavesTheArrayEmptyEvenWhenItHeldElements)
{
    const TArray<uint8> Bytes = {0xFF, 0xFF, 0xFF, 0xFF};  // count -1
    FMemoryReader Reader(Bytes);
    TArray<int32> Loaded = {1, 2, 3};
    Reader << Loaded;
    EXPECT_TRUE(Reader.IsError());
    EXPECT_TRUE(Loaded.empty());
}

class FileArchiveTest : public ::testing::Test
{
protected:
    FTempDir Dir;
    FString Path = Dir / "record.bin";
};

TEST_F(FileArchiveTest, WriterAndReaderRoundTripThroughTheFileSystem)
{
    FRecord Saved = SampleRecord();
    {
        TUniquePtr<FArchive> Writer = IFileManager::Get().CreateFileWriter(Path);
        ASSERT_NE(Writer, nullptr);
        *Writer << Saved;
        EXPECT_TRUE(Writer->Close());
    }
    TArray<uint8> Expected;
    FMemoryWriter Memory(Expected);
    Memory << Saved;
    EXPECT_EQ(ReadAll(Path), Expected) << "the file holds exactly what a memory archive would";

    TUniquePtr<FArchive> Reader = IFileManager::Get().CreateFileReader(Path);
    ASSERT_NE(Reader, nullptr);
    EXPECT_TRUE(Reader->IsLoading());
    EXPECT_EQ(Reader->TotalSize(), static_cast<int64>(Expected.size()));
    FRecord Loaded;
    *Reader << Loaded;
    EXPECT_FALSE(Reader->IsError());
    EXPECT_EQ(Loaded, Saved);
    EXPECT_EQ(Reader->RemainingBytes(), 0);
}

TEST_F(FileArchiveTest, WriterStartsTheFileEmptyAndDestroyingItSaves)
{
    WriteAll(Path, TArray<uint8>(100, 0xEE));
    {
        TUniquePtr<FArchive> Writer = IFileManager::Get().CreateFileWriter(Path);
        ASSERT_NE(Writer, nullptr);
        uint32 Value = 7;
        *Writer << Value;
    }  // no Close: destruction writes
    EXPECT_EQ(ReadAll(Path), (TArray<uint8>{7, 0, 0, 0}));
}

TEST_F(FileArchiveTest, ReaderOfShortFileSetsTheFailureFlag)
{
    WriteAll(Path, {1, 0, 0, 0, 2, 0});
    TUniquePtr<FArchive> Reader = IFileManager::Get().CreateFileReader(Path);
    ASSERT_NE(Reader, nullptr);
    int32 First = 0;
    int32 Second = 5;
    *Reader << First;
    EXPECT_FALSE(Reader->IsError());
    EXPECT_EQ(First, 1);
    *Reader << Second;
    EXPECT_TRUE(Reader->IsError());
    EXPECT_EQ(Second, 0);
}

// The table loader marks the archive failed itself (a wrong version, a
// negative count) and relies on every later load yielding zeroes, whatever
// bytes remain in the file.
TEST_F(FileArchiveTest, ReaderMarkedFailedByItsUserYieldsZeroes)
{
    WriteAll(Path, {0xFF, 0xFF, 0xFF, 0xFF, 9, 9, 9, 9});
    TUniquePtr<FArchive> Reader = IFileManager::Get().CreateFileReader(Path);
    ASSERT_NE(Reader, nullptr);
    TArray<int32> List;
    *Reader << List;  // count -1
    ASSERT_TRUE(Reader->IsError());
    int32 Next = 5;
    *Reader << Next;
    EXPECT_EQ(Next, 0);

    TUniquePtr<FArchive> Second = IFileManager::Get().CreateFileReader(Path);
    ASSERT_NE(Second, nullptr);
    Second->SetError();
    uint8 Byte = 5;
    *Second << Byte;
    EXPECT_EQ(Byte, 0);
}

TEST_F(FileArchiveTest, ReaderOfMissingFileIsNull)
{
    EXPECT_EQ(IFileManager::Get().CreateFileReader(Dir / "absent.bin"), nullptr);
    EXPECT_EQ(IFileManager::Get().CreateFileWriter(Dir / "no-such-dir" / "x.bin"), nullptr);
}

// Saving a table after every change is affordable only because the archive
// costs one write call per save; a load reads in large chunks, and only as
// far as it is streamed.
TEST_F(FileArchiveTest, ArchivesWriteOnceAndReadInChunksOnDemand)
{
    FScopedFaults Faults;
    {
        TUniquePtr<FArchive> Writer = IFileManager::Get().CreateFileWriter(Path);
        ASSERT_NE(Writer, nullptr);
        for (uint32 Index = 0; Index < 1000; ++Index)
        {
            *Writer << Index;
        }
        EXPECT_EQ(Faults->GetCalls(EFileOp::Write), 0) << "nothing is written before the close";
        EXPECT_TRUE(Writer->Close());
    }
    EXPECT_EQ(Faults->GetCalls(EFileOp::Write), 1);

    TUniquePtr<FArchive> Reader = IFileManager::Get().CreateFileReader(Path);
    ASSERT_NE(Reader, nullptr);
    EXPECT_EQ(Faults->GetCalls(EFileOp::Read), 0) << "nothing is read before it is asked for";
    for (uint32 Index = 0; Index < 1000; ++Index)
    {
        uint32 Value = 0;
        *Reader << Value;
        ASSERT_EQ(Value, Index);
    }
    EXPECT_EQ(Faults->GetCalls(EFileOp::Read), 1);
    EXPECT_FALSE(Reader->IsError());
    uint8 Past = 7;
    *Reader << Past;
    EXPECT_TRUE(Reader->IsError()) << "a read past the end fails the archive";
    EXPECT_EQ(Past, 0);
}

// A reader's cost follows what is read, not the file's length: a sparse file
// of 10 GiB costs one buffer and one read for its first bytes, and a long
// field is read straight into its destination.
TEST_F(FileArchiveTest, AHugeSparseFileIsReadOnlyAsFarAsItIsStreamed)
{
    constexpr int64 Huge = int64(10) << 30;
    WriteAll(Path, {1, 0, 0, 0});
    ASSERT_EQ(truncate(*Path, Huge), 0);
    FScopedFaults Faults;
    TUniquePtr<FArchive> Reader = IFileManager::Get().CreateFileReader(Path);
    ASSERT_NE(Reader, nullptr);
    EXPECT_EQ(Reader->TotalSize(), Huge);
    int32 Version = 0;
    *Reader << Version;
    EXPECT_EQ(Version, 1);
    TArray<uint8> Long(1 << 20, 0xAA);
    Reader->Serialize(Long.data(), int64(Long.size()));
    EXPECT_FALSE(Reader->IsError());
    EXPECT_EQ(Long, TArray<uint8>(1 << 20, 0)) << "the hole reads as zeroes";
    EXPECT_EQ(Faults->GetCalls(EFileOp::Read), 2);
    EXPECT_EQ(Reader->Tell(), 4 + (1 << 20));
}

TEST_F(FileArchiveTest, WriterReportsAFailedOrShortWriteOnClose)
{
    struct FCase
    {
        const char* Name;
        bool bFailWrite;
        int64 DiskBytes;
    };
    constexpr FCase Cases[] = {
        {"write fails", true, -1},
        {"disk full part way", false, 6},
    };
    for (const FCase& Case : Cases)
    {
        SCOPED_TRACE(Case.Name);
        FScopedFaults Faults;
        if (Case.bFailWrite)
        {
            Faults->FailNth(EFileOp::Write, 1);
        }
        if (Case.DiskBytes >= 0)
        {
            Faults->SetDiskFullAfter(Case.DiskBytes);
        }
        TUniquePtr<FArchive> Writer = IFileManager::Get().CreateFileWriter(Path);
        ASSERT_NE(Writer, nullptr);
        int64 A = 1;
        int64 B = 2;
        *Writer << A << B;
        EXPECT_FALSE(Writer->Close());
        EXPECT_TRUE(Writer->IsError());
    }
}

TEST_F(FileArchiveTest, AReaderFailsWhenTheFileCannotBeOpenedOrRead)
{
    WriteAll(Path, {1, 2, 3, 4});
    {
        FScopedFaults Faults;
        Faults->FailNth(EFileOp::OpenRead, 1);
        EXPECT_EQ(IFileManager::Get().CreateFileReader(Path), nullptr);
    }
    FScopedFaults Faults;
    Faults->FailNth(EFileOp::Read, 1);
    TUniquePtr<FArchive> Reader = IFileManager::Get().CreateFileReader(Path);
    ASSERT_NE(Reader, nullptr);
    int32 Value = 5;
    *Reader << Value;
    EXPECT_TRUE(Reader->IsError());
    EXPECT_EQ(Value, 0);
    EXPECT_EQ(Faults->GetFailures(EFileOp::Read), 1);
}

// An observed reader hands the observer the file's bytes, each once and in
// file order, whatever mix of small fields, long fields and unread tail the
// parse leaves; ReadToEnd reads only what no parse read, through the buffer.
TEST_F(FileArchiveTest, AnObserverSeesTheWholeFileOnceInOrder)
{
    constexpr int64 Buffer = 64 * 1024;
    TArray<uint8> Bytes(3 * Buffer + 777);
    for (size_t Index = 0; Index < Bytes.size(); ++Index)
    {
        Bytes[Index] = uint8(Index * 131 + Index / 251);
    }
    WriteAll(Path, Bytes);
    struct FCase
    {
        const char* Name;
        std::vector<int64> Fields;  // bytes the parse takes, in turn
        bool bFailLaterRead;
    };
    const FCase Cases[] = {
        {"nothing parsed", {}, false},
        {"one small field, the rest unread", {4}, false},
        {"stops inside the first buffer", {4, 1000, 8}, false},
        {"ends exactly at a buffer's end", {Buffer}, false},
        {"a long field read past the buffer", {4, 2 * Buffer + 5, 3}, false},
        {"parsed to the last byte", {int64(Bytes.size())}, false},
        {"a later read fails", {4}, true},
    };
    for (const FCase& Case : Cases)
    {
        SCOPED_TRACE(Case.Name);
        FScopedFaults Faults;
        TArray<uint8> Seen;
        TUniquePtr<FObservedFileReader> Reader = IFileManager::Get().CreateObservedFileReader(
            Path, [&Seen](const uint8* Data, int64 Num) { Seen.insert(Seen.end(), Data, Data + Num); });
        ASSERT_NE(Reader, nullptr);
        int64 Parsed = 0;
        for (const int64 Field : Case.Fields)
        {
            TArray<uint8> Out(static_cast<size_t>(Field));
            Reader->Serialize(Out.data(), Field);
            ASSERT_FALSE(Reader->IsError());
            EXPECT_TRUE(std::equal(Out.begin(), Out.end(), Bytes.begin() + Parsed));
            Parsed += Field;
        }
        EXPECT_GE(int64(Seen.size()), Parsed);
        const int64 ReadBefore = Faults->GetCalls(EFileOp::Read);
        const int64 Unread = int64(Bytes.size()) - int64(Seen.size());
        if (Case.bFailLaterRead)
        {
            Faults->FailNth(EFileOp::Read, 1);
            EXPECT_FALSE(Reader->ReadToEnd());
            EXPECT_TRUE(Reader->IsError());
            continue;
        }
        ASSERT_TRUE(Reader->ReadToEnd());
        EXPECT_EQ(Seen, Bytes);
        EXPECT_EQ(Reader->Tell(), int64(Bytes.size()));
        // What no parse read goes through the buffer: a read per buffer's worth.
        EXPECT_EQ(Faults->GetCalls(EFileOp::Read) - ReadBefore, (Unread + Buffer - 1) / Buffer);
    }
}
