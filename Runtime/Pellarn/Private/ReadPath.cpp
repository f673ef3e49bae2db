// The file table's read side: reading stored items back, their sizes, the
// fragmentation figure, and the consistency check of the whole table.
//
// Reads run under the shared side of the cache-wide lock, several at once.
// They copy out of the block files through the files' shared mappings (the
// platform's view of a range in place, or else one region per range,
// released right after its copy) and fall back to a plain positioned read
// when a file cannot be mapped. Their only lasting effects
// are an entry's LastAccessTime, stored atomically, and the handle state of
// the files they touch.
#include <algorithm>
#include <limits>

#include "PellarnInternal.h"
#include "TableValidation.h"

TOptional<FReadRange> ResolveReadRange(int64 ItemSize, int64 Offset, int64 Size)
{
    if (Offset < 0 || Offset > ItemSize)
    {
        return {};
    }
    // ItemSize - Offset cannot overflow here, and comparing Size against it
    // (rather than Offset + Size against ItemSize) keeps a huge Size from
    // wrapping around.
    const int64 Available = ItemSize - Offset;
    const int64 Count = Size > 0 ? Size : Available;
    if (Count > Available)
    {
        return {};
    }
    return FReadRange{Offset, Count};
}

TArray<uint8> CopyReadRange(const TArray<uint8>& Bytes, int64 Offset, int64 Size)
{
    const TOptional<FReadRange> Range = ResolveReadRange(int64(Bytes.size()), Offset, Size);
    if (!Range.IsSet())
    {
        return TArray<uint8>();
    }
    const auto First = Bytes.begin() + Range->Offset;
    return TArray<uint8>(First, First + Range->Count);
}

namespace
{
// Appends Count bytes, starting Skip bytes into the range, to Output through
// the file's mapping; false (Output unchanged) when the file or the range
// cannot be mapped.
bool AppendMapped(FFileTable& Table, FBlockFile& File, const FFileBlockRange& Range, int64 Skip,
                  int64 Count, TArray<uint8>& Output)
{
    IMappedFileHandle* Mapped = Table.GetMappedHandle(File);
    if (!Mapped)
    {
        return false;
    }
    const int64 RangeBytes = int64(Range.NumBlocks) * int64(File.BlockSize);
    const int64 RangeStart = int64(Range.StartBlock) * int64(File.BlockSize);
    // The whole range is asked for, not only the bytes copied, so that a
    // view and a region agree on which reads fall back to the plain read.
    if (const uint8* View = Mapped->GetMappedView(RangeStart, RangeBytes))
    {
        Output.insert(Output.end(), View + Skip, View + Skip + Count);
        return true;
    }
    TUniquePtr<IMappedFileRegion> Region = Mapped->MapRegion(RangeStart, RangeBytes, false);
    if (!Region || Region->GetMappedSize() < Skip + Count)
    {
        return false;
    }
    const uint8* Source = Region->GetMappedPtr() + Skip;
    Output.insert(Output.end(), Source, Source + Count);
    return true;
}

// The block files as the cache sees them: through its own handles, so that
// an open write handle counts as proof of existence (asking the file system
// again would only add a race with nothing to gain) and a range is on disk
// when it can be mapped, or else when the plain read finds the file long
// enough. Only "no such file" proves a file missing: a check that failed
// otherwise says nothing, and the ranges still have to be found on disk.
class FTableDisk final : public IBlockFileDisk
{
public:
    explicit FTableDisk(FFileTable& InTable) : Table(InTable) {}

    bool FileExists(FBlockFile& File) override
    {
        if (File.WriteHandle.IsValid())
        {
            return true;
        }
        const FString Path = Table.GetFilePath(File);
        if (IPlatformFile::GetPlatformPhysical().FileExists(Path))
        {
            return true;
        }
        const int32 Error = GetLastFileError();
        TSL_LOG(Warning, "Block file not usable; %s", *DescribeFileError(Path, Error));
        // A link, a directory or a FIFO under the name is known not to be
        // the block file, as surely as its absence.
        return !IsNoSuchFileError(Error) && !IsNotRegularFileError(Error);
    }

    bool IsRangeOnDisk(FBlockFile& File, const FFileBlockRange& Range) override
    {
        if (IMappedFileHandle* Mapped = Table.GetMappedHandle(File))
        {
            const int64 RangeBytes = int64(Range.NumBlocks) * int64(File.BlockSize);
            if (Mapped->MapRegion(int64(Range.StartBlock) * int64(File.BlockSize), RangeBytes,
                                  false))
            {
                return true;
            }
        }
        return Table.ReadBlocks(File, Range.StartBlock, Range.NumBlocks, 0, nullptr,
                                std::numeric_limits<int64>::max());
    }

    int64 GetFileLength(FBlockFile&) override { return -1; }

private:
    FFileTable& Table;
};

// A disk on which every listed file and range is present: the checks then
// look at the table's own lists alone.
class FListsOnly final : public IBlockFileDisk
{
public:
    bool FileExists(FBlockFile&) override { return true; }
    bool IsRangeOnDisk(FBlockFile&, const FFileBlockRange&) override { return true; }
    int64 GetFileLength(FBlockFile&) override { return -1; }
};
}  // namespace

TIoStatusOr<TArray<uint8>> FFileTable::ReadData(FSHAHash Key, int64 Offset, int64 Size)
{
    FDataReference* DataRef = Find(Key);
    if (!DataRef)
    {
        return FIoStatus(EIoErrorCode::NotFound);
    }
    // A request outside the item is the caller's mistake, not an access: it
    // is turned away before it can refresh the item's age.
    const TOptional<FReadRange> Request = ResolveReadRange(DataRef->TotalSize, Offset, Size);
    if (!Request)
    {
        return FIoStatus(EIoErrorCode::NotFound);
    }
    Entries.StampAccess(Key, *DataRef, GetUnixTimeNow());

    // Reserved at its final size and filled by appending, so the bytes are
    // written once: value-initialising the array first would cost almost as
    // much as the copy itself.
    TArray<uint8> Output;
    Output.reserve(static_cast<size_t>(Request->Count));
    int64 SeekRemaining = Request->Offset;
    int64 SizeRemaining = Request->Count;
    for (const FFileBlockRange& Range : DataRef->Ranges)
    {
        // Checked before the completion test on purpose: a damaged entry
        // fails every read of it, not only the reads that reach the bad run.
        if (Range.NumBlocks <= 0)
        {
            TSL_LOG(Warning, "Invalid block ID (run length of zero)");
            return FIoStatus(EIoErrorCode::NotFound);
        }
        if (SizeRemaining == 0)
        {
            break;
        }
        FBlockFile* File = GetFileForId(Range.FileId);
        if (!File)
        {
            return FIoStatus(EIoErrorCode::NotFound);
        }
        const int64 RangeBytes = int64(Range.NumBlocks) * int64(File->BlockSize);
        int64 Skip = 0;
        if (SeekRemaining > 0)
        {
            Skip = std::min(SeekRemaining, RangeBytes);
            SeekRemaining -= Skip;
        }
        if (RangeBytes - Skip == 0)
        {
            continue;  // the whole range lies before Offset
        }
        const int64 ReadSize = std::min(RangeBytes - Skip, SizeRemaining);
        if (!AppendMapped(*this, *File, Range, Skip, ReadSize, Output))
        {
            const size_t Written = Output.size();
            Output.resize(Written + static_cast<size_t>(ReadSize));
            if (!ReadBlocks(Range.FileId, Range.StartBlock, Range.NumBlocks, Skip,
                            Output.data() + Written, ReadSize))
            {
                TSL_LOG(Warning, "Unable to read hash %s; reading block %d failed: %s",
                        *Key.ToString(), Range.StartBlock, *DescribeFileError(GetFilePath(*File)));
                return FIoStatus(EIoErrorCode::ReadError);
            }
        }
        SizeRemaining -= ReadSize;
    }
    // Ranges that end before the item does belong to a damaged entry; the
    // missing tail is not handed out as if it were the item's bytes.
    if (SizeRemaining != 0)
    {
        return FIoStatus(EIoErrorCode::NotFound);
    }
    return Output;
}

TIoStatusOr<uint64> FFileTable::GetSize(const FSHAHash& Key)
{
    const FDataReference* DataRef = Find(Key);
    if (!DataRef)
    {
        return FIoStatus(EIoErrorCode::NotFound);
    }
    return uint64(DataRef->TotalSize);
}

double FFileTable::GetFragmentation()
{
    if (Entries.IsEmpty())
    {
        return std::numeric_limits<double>::quiet_NaN();
    }
    double Ranges = 0.0;
    for (const auto& Element : Entries)
    {
        Ranges += static_cast<double>(Element.Value.Ranges.size());
    }
    return Ranges / static_cast<double>(Entries.Num());
}

FTableValidation FFileTable::Validate(uint8 Checks, bool bStopAtFirst)
{
    FTableDisk Disk(*this);
    return ValidateTable(*this, Disk, Checks, bStopAtFirst);
}

bool FFileTable::AreListsConsistent()
{
    FListsOnly Disk;
    return ValidateTable(*this, Disk, uint8(ETableCheck::Ranges), true).IsValid();
}

bool FFileTable::ValidateRanges()
{
    if (Validate(uint8(ETableCheck::Ranges), true).IsValid())
    {
        return true;
    }
    TSL_LOG(Error, "Invalid ranges");
    return false;
}
