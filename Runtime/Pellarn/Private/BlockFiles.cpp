// Block files: the preallocated backing files that hold the stored bytes.
//
// A block file is "tsl_<FileId>.data" in the cache directory, NumBlocks x
// BlockSize bytes long, its space reserved on disk, from the moment it is
// created, with no header: all of its structure lives in the file table.
// Each record owns at most one
// long-lived handle at a time, either a write handle (the write path) or a
// memory mapping (the read path), and switches between them under its own
// lock, because readers running under the shared side of the cache-wide lock
// may open, close or replace handles concurrently. While reads run on the
// callers' threads beside the worker's writes (bWritesBesideReads), a record
// keeps both open instead: the worker writes through its handle while
// readers copy out of the mapping, so closing either would pull it from
// under the other side, and a write after a read would otherwise unmap the
// whole file only for the next read to map it again. Every file access goes
// through IPlatformFile::GetPlatformPhysical() so that tests can inject
// faults underneath.
#include <algorithm>
#include <cerrno>
#include <limits>

#include "PellarnInternal.h"
#include "TableFileFormat.h"

namespace
{
constexpr uint8 PreallocationByte = 0x21;
}  // namespace

FString FFileTable::GetFilePath(const FBlockFile& File) const
{
    FString Path = GetCacheDirectory();
    Path.PathAppend(TableFileFormat::MakeBlockFileName(File.FileId));
    return Path;
}

int32 FFileTable::CreateBlockFile(int64 FileSize, int32 BlockSize)
{
    // Only a damaged or crafted table can have used up the file numbers; the
    // next one would wrap around to a negative number that no later load
    // accepts.
    if (LastFileId == std::numeric_limits<int32>::max())
    {
        TSL_LOG(Error, "Unable to create backing file; every file number up to %d is used up",
                LastFileId);
        return 0;
    }
    // The number is used up even when the creation fails, so a file left
    // behind by a failed attempt can never be mistaken for a later one.
    const int32 FileId = ++LastFileId;
    TSL_CHECK(GetFileForId(FileId) == nullptr);
    // Block files and LastFileId reach the disk only with a whole table.
    ChangeLog.NoteUnloggable();

    FBlockFile File;
    File.Version = 1;
    File.FileId = FileId;
    File.BlockSize = BlockSize;

    // Refuse settings that cannot make a usable file before anything touches
    // the disk: a block count that does not fit the int32 run fields, or a
    // file smaller than one block (which would hold no run at all).
    const FString Path = GetFilePath(File);
    const int64 NumBlocks = BlockSize > 0 ? FileSize / BlockSize : 0;
    if (NumBlocks < 1 || NumBlocks > int64(std::numeric_limits<int32>::max()))
    {
        TSL_LOG(Error,
                "Unable to create backing file %s: %lld bytes in blocks of %d bytes is no "
                "usable number of blocks",
                *Path, static_cast<long long>(FileSize), BlockSize);
        return 0;
    }

    IPlatformFile& PlatformFile = IPlatformFile::GetPlatformPhysical();
    TUniquePtr<IFileHandle> Handle = PlatformFile.OpenWrite(Path, false, false);
    if (!Handle)
    {
        TSL_LOG(Error, "Unable to create backing file; open failed: %s", *DescribeFileError(Path));
        return 0;
    }

    File.NumBlocks = static_cast<int32>(NumBlocks);
    File.FreeRanges.push_back(FBlockRange{0, File.NumBlocks});

    // The whole file's space is reserved now, so that a write into any block
    // the table lends finds its room on disk: a sparse file would let the
    // store believe in space the file system does not have. No room is a
    // failed creation; only a file system that cannot reserve at all gets a
    // sparse file, and a Warning.
    if (!Handle->Preallocate(File.GetFileBytes()))
    {
        const int32 Error = GetLastFileError();
        if (Error != EOPNOTSUPP)
        {
            Handle.reset();
            TSL_LOG(Error, "Unable to create backing file; reserving %lld bytes failed: %s",
                    static_cast<long long>(File.GetFileBytes()), *DescribeFileError(Path, Error));
            PlatformFile.DeleteFile(Path);
            return 0;
        }
        if (!bWarnedSparseFiles)
        {
            bWarnedSparseFiles = true;
            TSL_LOG(Warning,
                    "The file system cannot reserve space for %s (%s); block files are sparse, "
                    "and writes into them fail once it is full",
                    *Path, *DescribeFileErrorCode(Error));
        }
    }

    // The last byte is written as well: it fixes the length where nothing
    // could be reserved. A file that did not get its full length would let a
    // later mapped read run past its end, so a failure here fails the
    // creation and takes the partial file away.
    const uint8 Byte = PreallocationByte;
    const bool bPreallocated = Handle->Seek(File.GetFileBytes() - 1) && Handle->Write(&Byte, 1);
    int32 Error = GetLastFileError();
    // Durable mode forces the new file's length and allocation once, here,
    // so that later saves force only the bytes written into it. Its name
    // reaches the device with the directory sync the next save starts with.
    const bool bForced = !bPreallocated || !bSyncToDisk || Handle->Flush(true);
    if (!bForced)
    {
        Error = GetLastFileError();
    }
    Handle.reset();
    if (!bPreallocated || !bForced)
    {
        TSL_LOG(Error, "Unable to create backing file; %s %lld bytes failed: %s",
                bPreallocated ? "forcing to disk its" : "giving it",
                static_cast<long long>(File.GetFileBytes()), *DescribeFileError(Path, Error));
        PlatformFile.DeleteFile(Path);
        return 0;
    }
    bDirectorySyncOwed = bDirectorySyncOwed || bSyncToDisk;

    Files.push_back(std::move(File));
    return FileId;
}

IFileHandle* FFileTable::GetWriteHandle(FBlockFile& File)
{
    if (IFileHandle* Handle = File.WriteHandle.Get())
    {
        return Handle;
    }
    TWriteScopeLock Guard(*File.Lock);
    // Another thread may have opened it while this one waited for the lock.
    if (!File.WriteHandle.IsValid())
    {
        if (!bWritesBesideReads)
        {
            File.MappedHandle.Reset();
        }
        File.WriteHandle.Reset(
            IPlatformFile::GetPlatformPhysical().OpenWrite(GetFilePath(File), true, true));
    }
    return File.WriteHandle.Get();
}

IMappedFileHandle* FFileTable::GetMappedHandle(FBlockFile& File)
{
    if (IMappedFileHandle* Handle = File.MappedHandle.Get())
    {
        return Handle;
    }
    TWriteScopeLock Guard(*File.Lock);
    // Concurrent readers share one mapping: only the first one opens it.
    if (!File.MappedHandle.IsValid())
    {
        if (!bWritesBesideReads)
        {
            File.WriteHandle.Reset();
        }
        const FString Path = GetFilePath(File);
        File.MappedHandle.Reset(IPlatformFile::GetPlatformPhysical().OpenMapped(Path));
        if (!File.MappedHandle.IsValid())
        {
            TSL_LOG(Warning, "Unable to map block file; %s", *DescribeFileError(Path));
        }
    }
    return File.MappedHandle.Get();
}

bool FFileTable::ReadBlocks(int32 FileId, int32 StartBlock, int32 NumBlocks, int64 Skip,
                            uint8* Dest, int64 MaxBytes)
{
    FBlockFile* File = GetFileForId(FileId);
    return File && ReadBlocks(*File, StartBlock, NumBlocks, Skip, Dest, MaxBytes);
}

bool FFileTable::ReadBlocks(FBlockFile& FileRecord, int32 StartBlock, int32 NumBlocks, int64 Skip,
                            uint8* Dest, int64 MaxBytes)
{
    FBlockFile* File = &FileRecord;
    // Held for the whole read, which serialises it with other readers that
    // open or close this file's handles under the shared cache-wide lock.
    TWriteScopeLock Guard(*File->Lock);
    if (!bWritesBesideReads)
    {
        File->WriteHandle.Reset();
    }

    TUniquePtr<IFileHandle> Reader =
        IPlatformFile::GetPlatformPhysical().OpenRead(GetFilePath(*File), false);
    if (!Reader)
    {
        return false;
    }
    const int64 Offset = int64(StartBlock) * int64(File->BlockSize) + Skip;
    const int64 Length = std::min(int64(NumBlocks) * int64(File->BlockSize) - Skip, MaxBytes);
    if (Length < 0 || !Reader->Seek(Offset))
    {
        return false;
    }
    if (Dest)
    {
        return Reader->Read(Dest, Length);
    }
    return Reader->Size() >= Offset + Length;
}

bool FFileTable::DeleteBlockFile(int32 FileId)
{
    FBlockFile* File = GetFileForId(FileId);
    if (!File)
    {
        return false;
    }
    // Runs under the exclusive side of the cache-wide lock, so no reader can
    // be between peeking at the handle and using it.
    File->WriteHandle.Reset();
    const bool bDeleted = IPlatformFile::GetPlatformPhysical().DeleteFile(GetFilePath(*File));

    // The record goes even when the platform could not delete the file: the
    // table must not keep lending blocks of a file it has given up.
    std::erase_if(Files,
                  [FileId](const FBlockFile& Candidate) { return Candidate.FileId == FileId; });
    ChangeLog.NoteUnloggable();
    return bDeleted;
}
