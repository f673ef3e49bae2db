// The codec of the table file: the streaming operators that turn the
// records of TableRecords.h into the bytes of "tsl.meta" and back. The layout
// itself lives in TableFileFormat.h.
//
// One set of streaming operators serves both directions. Saving builds the
// whole image in a reused buffer; loading treats the bytes as outside input:
// whatever they say, it never reserves more than the bytes left can hold,
// nor more than a fixed number of elements up front: a longer list grows as
// its elements are actually read.
#include <algorithm>
#include <cstring>
#include <limits>

#include "Core/Archive.h"
#include "Core/Check.h"
#include "TableFileFormat.h"

using namespace TableFileFormat;

namespace
{
// Builds the image in a buffer that outlives it, growing the buffer only when
// the image outgrows every earlier one. It is not an FArchive: the saving
// code, instantiated for it, copies each field straight into place through a
// cursor the compiler can keep in a register, instead of making a virtual
// call per field; the bytes are those the FArchive operators write. Room is
// made once per record, before its fields (MakeRoom).
class FImageWriter
{
public:
    explicit FImageWriter(TArray<uint8>& InBuffer) : Buffer(InBuffer)
    {
        Buffer.resize(Buffer.capacity());
        Cursor = Buffer.data();
        End = Cursor + Buffer.size();
    }

    bool IsLoading() const { return false; }
    bool IsError() const { return false; }
    void SetError() {}
    int64 RemainingBytes() const { return 0; }

    void MakeRoom(int64 Bytes)
    {
        if (End - Cursor < Bytes)
        {
            Grow(Bytes);
        }
    }

    // Cuts the buffer to the image and returns its length.
    int64 Finish()
    {
        const int64 Bytes = Cursor - Buffer.data();
        Buffer.resize(static_cast<size_t>(Bytes));
        return Bytes;
    }

    friend FImageWriter& operator<<(FImageWriter& Ar, int32& Value)
    {
        return Ar.Put(&Value, sizeof(Value));
    }
    friend FImageWriter& operator<<(FImageWriter& Ar, uint32& Value)
    {
        return Ar.Put(&Value, sizeof(Value));
    }
    friend FImageWriter& operator<<(FImageWriter& Ar, int64& Value)
    {
        return Ar.Put(&Value, sizeof(Value));
    }
    // The key's 20 digest bytes in order, as the core operator writes them.
    friend FImageWriter& operator<<(FImageWriter& Ar, FSHAHash& Key)
    {
        return Ar.Put(Key.Hash, sizeof(Key.Hash));
    }

private:
    FImageWriter& Put(const void* Source, int64 Num)
    {
        // Every record made room for all of its fields first.
        TSL_CHECK(End - Cursor >= Num);
        std::memcpy(Cursor, Source, static_cast<size_t>(Num));
        Cursor += Num;
        return *this;
    }

    // Grows by an eighth beyond the need: a table grows an entry at a time,
    // and the slack is cleared at the start of every save.
    void Grow(int64 Bytes)
    {
        const size_t Used = static_cast<size_t>(Cursor - Buffer.data());
        const size_t Needed = Used + static_cast<size_t>(Bytes);
        Buffer.reserve(Needed + Needed / 8);
        Buffer.resize(Buffer.capacity());
        Cursor = Buffer.data() + Used;
        End = Buffer.data() + Buffer.size();
    }

    TArray<uint8>& Buffer;
    uint8* Cursor;
    uint8* End;
};

// Room for a record before its fields are saved; archives need none.
void MakeRoom(FArchive&, int64) {}
void MakeRoom(FImageWriter& Ar, int64 Bytes)
{
    Ar.MakeRoom(Bytes);
}

// Elements reserved before any is read. The bytes left bound a count only
// as far as the file is long, and a sparse file can be terabytes long while
// holding nothing: so beyond this, lists and the entry map grow by doubling
// as elements arrive, in amortised linear time and never to more than twice
// what was read.
constexpr int64 MaxReservedElements = int64(1) << 16;

template <typename ArchiveType>
int64 GetReservation(ArchiveType& Ar, int64 Count, int64 ElementBytes)
{
    return std::min({Count, Ar.RemainingBytes() / ElementBytes, MaxReservedElements});
}

// Saves a list's int32 count, first making room for it and its elements.
template <typename ArchiveType>
void SaveCount(ArchiveType& Ar, size_t Size, int64 ElementBytes)
{
    TSL_CHECK(Size <= size_t(std::numeric_limits<int32>::max()));
    int32 Count = static_cast<int32>(Size);
    MakeRoom(Ar, CountBytes + ElementBytes * int64(Count));
    Ar << Count;
}

// A list: its int32 count, then its elements. Loading rejects a negative
// count and reserves room only as GetReservation allows, so a damaged count
// costs no memory beyond the elements the file really holds; on any failure
// the list is left empty. ListType is a TArray or an entry's FEntryRanges.
template <typename ArchiveType, typename ListType, typename StreamElementType>
void StreamList(ArchiveType& Ar, ListType& List, int64 ElementBytes,
                StreamElementType StreamElement)
{
    if (!Ar.IsLoading())
    {
        SaveCount(Ar, List.size(), ElementBytes);
        for (auto& Element : List)
        {
            StreamElement(Ar, Element);
        }
        return;
    }

    int32 Count = 0;
    Ar << Count;
    List.clear();
    if (Ar.IsError() || Count < 0)
    {
        Ar.SetError();
        return;
    }
    List.reserve(static_cast<size_t>(GetReservation(Ar, Count, ElementBytes)));
    for (int32 Index = 0; Index < Count && !Ar.IsError(); ++Index)
    {
        List.emplace_back();
        StreamElement(Ar, List.back());
    }
    if (Ar.IsError())
    {
        List.clear();
    }
}

// A block file's run list streams as a list of runs; loading fills a plain
// list first, so a damaged count or a short file leaves the runs empty.
template <typename ArchiveType, typename StreamElementType>
void StreamList(ArchiveType& Ar, FRunList& List, int64 ElementBytes,
                StreamElementType StreamElement)
{
    if (!Ar.IsLoading())
    {
        SaveCount(Ar, List.size(), ElementBytes);
        List.ForEach(
            [&](FBlockRange Run)
            {
                StreamElement(Ar, Run);
            });
        return;
    }
    TArray<FBlockRange> Runs;
    StreamList(Ar, Runs, ElementBytes, StreamElement);
    List = Runs;
}

template <typename ArchiveType>
void StreamRun(ArchiveType& Ar, FBlockRange& Run)
{
    Ar << Run.StartBlock;
    Ar << Run.NumBlocks;
}

template <typename ArchiveType>
void StreamFileRun(ArchiveType& Ar, FFileBlockRange& Range)
{
    Ar << Range.FileId;
    Ar << Range.StartBlock;
    Ar << Range.NumBlocks;
}

// A run or range of all zeroes is what a hole in a sparse file reads as, and
// is never valid (a run holds at least one block; FileIds start at 1). A
// load stops at the first one: a huge sparse table would otherwise be read,
// and held in memory, to its end before validation turned it down.
template <typename ArchiveType>
void RejectHole(ArchiveType& Ar, const FBlockRange& Run)
{
    if (Ar.IsLoading() && Run.StartBlock == 0 && Run.NumBlocks == 0)
    {
        Ar.SetError();
    }
}

template <typename ArchiveType>
void RejectHole(ArchiveType& Ar, const FFileBlockRange& Range)
{
    if (Ar.IsLoading() && Range.FileId == 0 && Range.StartBlock == 0 && Range.NumBlocks == 0)
    {
        Ar.SetError();
    }
}

// Loading fills a fresh record; the handles, the compaction flag and the lock
// are not stored and keep the values a new record has.
template <typename ArchiveType>
void StreamBlockFile(ArchiveType& Ar, FBlockFile& File)
{
    MakeRoom(Ar, BlockFileFixedBytes);
    Ar << File.Version;
    if (Ar.IsLoading() && (Ar.IsError() || File.Version != BlockFileVersion))
    {
        Ar.SetError();
        return;
    }
    Ar << File.FileId;
    Ar << File.BlockSize;
    Ar << File.NumBlocks;
    auto StreamListedRun = [](auto& A, FBlockRange& Run)
    {
        StreamRun(A, Run);
        RejectHole(A, Run);
    };
    StreamList(Ar, File.FreeRanges, BlockRangeBytes, StreamListedRun);
    StreamList(Ar, File.UsedRanges, BlockRangeBytes, StreamListedRun);
}

template <typename ArchiveType>
void SaveImage(ArchiveType& Ar, FTableContents& Table)
{
    MakeRoom(Ar, CountBytes);
    Ar << Table.Version;
    StreamList(Ar, Table.Files, BlockFileFixedBytes,
               [](auto& A, FBlockFile& File) { StreamBlockFile(A, File); });

    int32 NumEntries = Table.Entries.Num();
    MakeRoom(Ar, CountBytes);
    Ar << NumEntries;
    for (auto& Element : Table.Entries)
    {
        MakeRoom(Ar, GetEntryRecordBytes(int64(Element.Value.Ranges.size())));
        Ar << Element.Key;
        StreamList(Ar, Element.Value.Ranges, FileBlockRangeBytes,
                   [](auto& A, FFileBlockRange& Range) { StreamFileRun(A, Range); });
        int64 AccessTime = Element.Value.LoadAccessTime();
        Ar << AccessTime;
        Ar << Element.Value.TotalSize;
    }
    MakeRoom(Ar, CountBytes);
    Ar << Table.LastFileId;
}

// Reads stop at the first failure with the archive marked failed, so that no
// field after it is filled with the zeroes a failed archive produces; the
// caller discards what was read. LastFileId changes only when the whole table
// was read.
void LoadImage(FArchive& Ar, FTableContents& Table)
{
    int32 Version = 0;
    Ar << Version;
    Table.Files.clear();
    Table.Entries.Empty();
    if (Ar.IsError() || Version != TableVersion)
    {
        Ar.SetError();
        return;
    }
    Table.Version = Version;

    StreamList(Ar, Table.Files, BlockFileFixedBytes, StreamBlockFile<FArchive>);
    if (Ar.IsError())
    {
        return;
    }

    int32 NumEntries = 0;
    Ar << NumEntries;
    if (Ar.IsError() || NumEntries < 0)
    {
        Ar.SetError();
        return;
    }
    Table.Entries.Empty(static_cast<int32>(GetReservation(Ar, NumEntries, EntryFixedBytes)));
    for (int32 Index = 0; Index < NumEntries; ++Index)
    {
        FSHAHash Key;
        FDataReference DataRef;
        int64 AccessTime = 0;
        Ar << Key;
        StreamList(Ar, DataRef.Ranges, FileBlockRangeBytes,
                   [](FArchive& A, FFileBlockRange& Range)
                   {
                       StreamFileRun(A, Range);
                       RejectHole(A, Range);
                   });
        Ar << AccessTime;
        Ar << DataRef.TotalSize;
        if (Ar.IsError())
        {
            return;
        }
        DataRef.LastAccessTime = AccessTime;
        // A save writes each key once; a file naming one twice was not made
        // by a save, and the map could keep only one of the two. (Add of a
        // present key replaces in place, so the count tells.)
        const int32 NumBefore = Table.Entries.Num();
        Table.Entries.Add(Key, std::move(DataRef));
        if (Table.Entries.Num() == NumBefore)
        {
            Ar.SetError();
            return;
        }
    }

    int32 LastFileId = 0;
    Ar << LastFileId;
    if (!Ar.IsError())
    {
        Table.LastFileId = LastFileId;
    }
}
}  // namespace

FArchive& operator<<(FArchive& Ar, FBlockRange& Range)
{
    StreamRun(Ar, Range);
    return Ar;
}

FArchive& operator<<(FArchive& Ar, FFileBlockRange& Range)
{
    StreamFileRun(Ar, Range);
    return Ar;
}

FArchive& operator<<(FArchive& Ar, FBlockFile& File)
{
    StreamBlockFile(Ar, File);
    return Ar;
}

FArchive& operator<<(FArchive& Ar, FTableContents& Table)
{
    if (Ar.IsLoading())
    {
        LoadImage(Ar, Table);
    }
    else
    {
        SaveImage(Ar, Table);
    }
    return Ar;
}

void EncodeTable(FTableContents& Table, TArray<uint8>& Buffer)
{
    FImageWriter Writer(Buffer);
    SaveImage(Writer, Table);
    Writer.Finish();
}
