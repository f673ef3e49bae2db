// The table file: the file table kept in "tsl.meta" across runs.
//
// One set of streaming operators serves both directions; the layout itself
// lives in TableFileFormat.h. Saving builds the whole image in the table's
// reused buffer, writes it with one call into a temporary file beside the
// table file, and then puts it in place with one atomic exchange (or rename),
// so a process that stops at any moment leaves either the previous table or
// the new one, never a short file. Loading treats the file as outside input:
// whatever its bytes, it never reserves more than the bytes left can hold,
// and it accepts only a table that cannot make a later operation read or
// write outside a block file or hand one block to two owners.
//
// Everything here runs under the exclusive side of the cache-wide lock,
// except DeleteTableFile, which touches only the files on disk.
#include <algorithm>
#include <cstring>
#include <limits>
#include <unordered_map>

#include "Core/Archive.h"
#include "Core/FileManager.h"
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

// A list: its int32 count, then its elements. Loading rejects a negative
// count and reserves no more elements than the bytes left could hold at
// ElementBytes each, so a damaged count cannot make it allocate beyond what
// the file's size justifies; on any failure the list is left empty.
template <typename ArchiveType, typename ElementType, typename StreamElementType>
void StreamList(ArchiveType& Ar, TArray<ElementType>& List, int64 ElementBytes,
                StreamElementType StreamElement)
{
    if (!Ar.IsLoading())
    {
        TSL_CHECK(List.size() <= size_t(std::numeric_limits<int32>::max()));
        int32 Count = static_cast<int32>(List.size());
        MakeRoom(Ar, CountBytes + ElementBytes * int64(Count));
        Ar << Count;
        for (ElementType& Element : List)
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
    List.reserve(static_cast<size_t>(std::min<int64>(Count, Ar.RemainingBytes() / ElementBytes)));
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
    StreamList(Ar, File.FreeRanges, BlockRangeBytes,
               [](auto& A, FBlockRange& Run) { StreamRun(A, Run); });
    StreamList(Ar, File.UsedRanges, BlockRangeBytes,
               [](auto& A, FBlockRange& Run) { StreamRun(A, Run); });
}

template <typename ArchiveType>
void SaveImage(ArchiveType& Ar, FFileTable& Table)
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
void LoadImage(FArchive& Ar, FFileTable& Table)
{
    int32 Version = 0;
    Ar << Version;
    Table.Files.clear();
    Table.Entries.Empty();
    if (Ar.IsError() || Version != TableVersion)
    {
        Ar.SetError();
        Table.TotalSize = -1;
        Table.UsedSize = -1;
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
    Table.Entries.Empty(
        static_cast<int32>(std::min<int64>(NumEntries, Ar.RemainingBytes() / EntryFixedBytes)));
    for (int32 Index = 0; Index < NumEntries; ++Index)
    {
        FSHAHash Key;
        FDataReference DataRef;
        int64 AccessTime = 0;
        Ar << Key;
        StreamList(Ar, DataRef.Ranges, FileBlockRangeBytes, StreamFileRun<FArchive>);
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

// The checks of a table just read that come before ValidateRanges: block
// files that a later operation could not address (two records with one
// FileId, a FileId that the next new file would take again, a block size
// below 1, a negative length) or whose lengths overflow 64 bits when the byte
// counters add them up. They also keep ValidateRanges, which looks files up
// by FileId, from facing thousands of records that all name one file.
bool AreFilesSound(const FFileTable& Table)
{
    if (Table.LastFileId < 0)
    {
        return false;
    }
    TSet<int32> FileIds;
    FileIds.reserve(Table.Files.size());
    int64 StoreBytes = 0;
    for (const FBlockFile& File : Table.Files)
    {
        if (File.FileId < 1 || File.FileId > Table.LastFileId || File.BlockSize < 1 ||
            File.NumBlocks < 0 || !FileIds.insert(File.FileId).second)
        {
            return false;
        }
        // Each length fits (both factors are int32); their sum must as well.
        if (StoreBytes > std::numeric_limits<int64>::max() - File.GetFileBytes())
        {
            return false;
        }
        StoreBytes += File.GetFileBytes();
    }
    return true;
}

bool IsRunInsideFile(int64 StartBlock, int64 NumBlocks, int64 FileBlocks)
{
    return StartBlock >= 0 && NumBlocks >= 1 && StartBlock + NumBlocks <= FileBlocks;
}

// The checks that come after ValidateRanges, which has found each file's runs
// tiling it, the files on disk, and each entry's ranges on disk covering its
// size. What remains is ownership: every run lies inside its file's blocks,
// and every entry range of one block or more is exactly one used run of its
// file that no other range names, so no block has two owners and no range
// reaches past its file's last block (a file on disk may be longer than its
// record). An entry range of zero blocks owns nothing and is left alone.
bool AreEntriesSound(const FFileTable& Table)
{
    // A run by its place: the file's index in Files and its first block.
    struct FPlacedRun
    {
        size_t FileIndex;
        int32 StartBlock;
        int32 NumBlocks;
    };
    auto ByPlace = [](const FPlacedRun& A, const FPlacedRun& B)
    {
        return A.FileIndex < B.FileIndex ||
               (A.FileIndex == B.FileIndex && A.StartBlock < B.StartBlock);
    };
    auto SamePlace = [](const FPlacedRun& A, const FPlacedRun& B)
    { return A.FileIndex == B.FileIndex && A.StartBlock == B.StartBlock; };

    TArray<FPlacedRun> Used;
    std::unordered_map<int32, size_t> FileIndexById;
    FileIndexById.reserve(Table.Files.size());
    for (size_t FileIndex = 0; FileIndex < Table.Files.size(); ++FileIndex)
    {
        const FBlockFile& File = Table.Files[FileIndex];
        FileIndexById.emplace(File.FileId, FileIndex);
        for (const FBlockRange& Run : File.FreeRanges)
        {
            if (!IsRunInsideFile(Run.StartBlock, Run.NumBlocks, File.NumBlocks))
            {
                return false;
            }
        }
        for (const FBlockRange& Run : File.UsedRanges)
        {
            if (!IsRunInsideFile(Run.StartBlock, Run.NumBlocks, File.NumBlocks))
            {
                return false;
            }
            Used.push_back(FPlacedRun{FileIndex, Run.StartBlock, Run.NumBlocks});
        }
    }

    // The runs the entries own. Ranges mostly follow one another in one file,
    // so the last lookup is tried first.
    TArray<FPlacedRun> Owned;
    Owned.reserve(Used.size());
    int32 LastFileId = 0;
    size_t LastFileIndex = 0;
    for (const auto& Element : Table.Entries)
    {
        for (const FFileBlockRange& Range : Element.Value.Ranges)
        {
            if (Range.StartBlock < 0 || Range.NumBlocks < 0)
            {
                return false;
            }
            if (Range.NumBlocks == 0)
            {
                continue;
            }
            if (Range.FileId != LastFileId || LastFileId == 0)
            {
                const auto Found = FileIndexById.find(Range.FileId);
                if (Found == FileIndexById.end())
                {
                    return false;
                }
                LastFileId = Range.FileId;
                LastFileIndex = Found->second;
            }
            if (!IsRunInsideFile(Range.StartBlock, Range.NumBlocks,
                                 Table.Files[LastFileIndex].NumBlocks))
            {
                return false;
            }
            Owned.push_back(FPlacedRun{LastFileIndex, Range.StartBlock, Range.NumBlocks});
        }
    }

    // Both lists in place order, then one walk: each owned run must be a
    // used run, whole, and no place may be owned twice.
    std::sort(Used.begin(), Used.end(), ByPlace);
    std::sort(Owned.begin(), Owned.end(), ByPlace);
    for (size_t Index = 1; Index < Used.size(); ++Index)
    {
        if (SamePlace(Used[Index], Used[Index - 1]))
        {
            return false;
        }
    }
    size_t UsedIndex = 0;
    for (size_t Index = 0; Index < Owned.size(); ++Index)
    {
        const FPlacedRun& Run = Owned[Index];
        if (Index > 0 && SamePlace(Run, Owned[Index - 1]))
        {
            return false;
        }
        while (UsedIndex < Used.size() && ByPlace(Used[UsedIndex], Run))
        {
            ++UsedIndex;
        }
        if (UsedIndex == Used.size() || !SamePlace(Used[UsedIndex], Run) ||
            Used[UsedIndex].NumBlocks != Run.NumBlocks)
        {
            return false;
        }
    }
    return true;
}

// Writes Image over whatever the file at Path holds, then cuts it to the
// image's length. The file is opened without truncating it: when it is the
// previous image, its pages are overwritten in place, which costs far less
// than filling a new file.
bool WriteImage(IPlatformFile& PlatformFile, const FString& Path, const TArray<uint8>& Image)
{
    TUniquePtr<IFileHandle> Handle = PlatformFile.OpenWrite(Path, true, false);
    const int64 Bytes = static_cast<int64>(Image.size());
    return Handle && Handle->Seek(0) && Handle->Write(Image.data(), Bytes) &&
           Handle->Truncate(Bytes);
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

FArchive& operator<<(FArchive& Ar, FFileTable& Table)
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

FString FFileTable::GetTableFilePath() const
{
    return GetCacheDirectory() / TableFileName;
}

namespace
{
// After a save, or once no table file is left, no change is waiting to be
// recorded and no freed block is named by the file on disk.
void MarkSaved(FFileTable& Table)
{
    Table.bSaveOwed.store(false, std::memory_order_relaxed);
    Table.bBlocksFreedSinceSave = false;
}
}  // namespace

void FFileTable::SaveTable()
{
    const FString Path = GetTableFilePath();
    const FString TemporaryPath = GetCacheDirectory() / TemporaryFileName;

    FImageWriter Writer(SaveBuffer);
    SaveImage(Writer, *this);
    Writer.Finish();

    // The exchange leaves the previous image under the temporary name, where
    // the next save overwrites it in place. With no table file yet, or on a
    // file system that cannot exchange names, a plain rename puts it in place.
    IPlatformFile& PlatformFile = IPlatformFile::GetPlatformPhysical();
    const bool bWritten = WriteImage(PlatformFile, TemporaryPath, SaveBuffer);
    if (bWritten &&
        (PlatformFile.SwapFiles(TemporaryPath, Path) || PlatformFile.MoveFile(Path, TemporaryPath)))
    {
        MarkSaved(*this);
        return;
    }
    const FString Reason =
        bWritten
            ? FString::Printf("putting it in place failed: %s", *DescribeFileError(TemporaryPath))
            : FString::Printf("writing it failed: %s", *DescribeFileError(TemporaryPath));

    // The table file on disk now describes an earlier state whose blocks may
    // since have gone to other items; a restart must find no table rather
    // than serve one item's bytes under another key.
    PlatformFile.DeleteFile(TemporaryPath);
    if (PlatformFile.DeleteFile(Path) || !PlatformFile.FileExists(Path))
    {
        // No file names any block now, so freed blocks are safe to reuse.
        MarkSaved(*this);
        TSL_LOG(Warning, "Unable to save table file %s; deleted the stale one; %s", *Path, *Reason);
    }
    else
    {
        TSL_LOG(Error, "Unable to save table file %s, nor to delete the stale one; %s; %s", *Path,
                *Reason, *DescribeFileError(Path));
    }
}

bool FFileTable::LoadTable()
{
    const FString Path = GetTableFilePath();
    IFileManager& FileManager = IFileManager::Get();
    TUniquePtr<FArchive> Reader = FileManager.CreateFileReader(Path, 0);
    if (!Reader)
    {
        TSL_LOG(Log, "No table file");
        return false;
    }

    const int32 PreviousLastFileId = LastFileId;
    *Reader << *this;
    if (!Reader->IsError() && AreFilesSound(*this) && ValidateRanges() && AreEntriesSound(*this))
    {
        return true;
    }

    Files.clear();
    Entries.Empty();
    TotalSize = -1;
    UsedSize = -1;
    // A number read from a rejected file is kept only when new block files
    // can count on from it.
    if (LastFileId < 0 || LastFileId == std::numeric_limits<int32>::max())
    {
        LastFileId = PreviousLastFileId;
    }
    Reader.reset();
    FileManager.Delete(Path, false, false, false);
    TSL_LOG(Log, "Invalid table file");
    return false;
}

void FFileTable::DeleteTableFile()
{
    IPlatformFile& PlatformFile = IPlatformFile::GetPlatformPhysical();
    PlatformFile.DeleteFile(GetTableFilePath());
    // The previous image a save keeps for reuse describes an older state still.
    PlatformFile.DeleteFile(GetCacheDirectory() / TemporaryFileName);
}
