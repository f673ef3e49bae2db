// The table file: the file table kept in "tsl.meta" across runs.
//
// The image is built by the codec (TableCodec.cpp) and written with one call
// into a temporary file beside the table file, then put in place with one
// atomic exchange (or rename), so a process that stops at any moment leaves
// either the previous table or the new one, never a short file. Loading
// treats the file as outside input: it accepts only a table that passes
// every check of the validator (TableValidation.cpp), so that no later
// operation can read or write outside a block file or hand one block to two
// owners.
//
// Everything here runs under the exclusive side of the cache-wide lock,
// except DeleteTableFile, which touches only the files on disk.
#include <limits>

#include "Core/Archive.h"
#include "Core/FileManager.h"
#include "Crc32c.h"
#include "PellarnInternal.h"
#include "TableFileFormat.h"
#include "TableValidation.h"

using namespace TableFileFormat;

namespace
{
// Writes Image over whatever the file at Path holds, then cuts it to the
// image's length. The file is opened without truncating it: when it is the
// previous image, its pages are overwritten in place, which costs far less
// than filling a new file. The handle opens at the file's end, so its
// position is the length the file had: only a file longer than the image
// needs cutting, so a save whose table stayed the same size or grew since
// the image before last costs one system call and one inode update less.
// With bForce the image is forced to the device before the file is closed;
// a file made afresh is forced whole (its allocation too) once, a reused one
// needs only its bytes and length.
bool WriteImage(IPlatformFile& PlatformFile, const FString& Path, const TArray<uint8>& Image,
                bool bForce)
{
    const bool bFresh = bForce && !PlatformFile.FileExists(Path);
    TUniquePtr<IFileHandle> Handle = PlatformFile.OpenWrite(Path, true, false);
    if (!Handle)
    {
        return false;
    }
    const int64 Bytes = static_cast<int64>(Image.size());
    const int64 KeptBytes = Handle->Tell();
    return Handle->Seek(0) && Handle->Write(Image.data(), Bytes) &&
           ((KeptBytes >= 0 && KeptBytes <= Bytes) || Handle->Truncate(Bytes)) &&
           (!bForce || Handle->Flush(bFresh));
}
}  // namespace

FString FFileTable::GetTableFilePath() const
{
    return GetCacheDirectory() / TableFileName;
}

bool FFileTable::SaveTable()
{
    const FString Path = GetTableFilePath();
    const FString TemporaryPath = GetCacheDirectory() / TemporaryFileName;

    EncodeTable(*this, SaveBuffer);

    // No change waits to be recorded once a save was tried: a failed save is
    // tried again by the next change, not by the idle worker.
    bSaveOwed.store(false, std::memory_order_relaxed);
    bLastSaveLeftImageInPlace = false;

    // Durable: the bytes the image names reach the device before it does,
    // the image before the exchange, and the exchange before the save counts
    // as done. Until a directory sync has succeeded after an exchange, the
    // temporary file may still be the table file on the device, so nothing
    // is written into it (ForceBeforeSave retries that sync first).
    //
    // The exchange leaves the previous image under the temporary name, where
    // the next save overwrites it in place. With no table file yet, or on a
    // file system that cannot exchange names, a plain rename puts it in place.
    IPlatformFile& PlatformFile = IPlatformFile::GetPlatformPhysical();
    FString Failure;
    if (!bSyncToDisk || ForceBeforeSave(Failure))
    {
        if (!WriteImage(PlatformFile, TemporaryPath, SaveBuffer, bSyncToDisk))
        {
            Failure = FString::Printf("writing it failed: %s", *DescribeFileError(TemporaryPath));
        }
        else if (!PlatformFile.SwapFiles(TemporaryPath, Path) &&
                 !PlatformFile.MoveFile(Path, TemporaryPath))
        {
            Failure = FString::Printf("putting it in place failed: %s",
                                      *DescribeFileError(TemporaryPath));
        }
        else if (!bSyncToDisk || ForceDirectory(Failure))
        {
            // The file now records every free run free.
            NoteSaveCompleted(false);
            RestartChangeLog();
            return true;
        }
        else
        {
            // In place, but perhaps not on the device: not done. A restart
            // may find this image now, so every run it gives to an entry is
            // held once released; and the change log continues the image
            // before, not this one, so it takes no records until a
            // checkpoint starts it afresh.
            AllocatedSinceSave.clear();
            ChangeLog.NoteUnloggable();
            bLastSaveLeftImageInPlace = true;
        }
    }

    // The table file on disk is left exactly as the last completed save
    // wrote it (or is the image just put in place, with that one still
    // under the temporary name): an older state, but a true one, because
    // the runs it gives to entries are held until a save completes. Deleting
    // it would lose every item it lists; keeping it loses at most the
    // changes since.
    LastSaveFailure = Failure;

    // With the change log, the table file in place and the log behind it
    // hold every change up to the last record written, and the records
    // waiting complete them: the save completes that way instead.
    if (AppendChanges())
    {
        TSL_LOG(Verbose, "Unable to save table file %s; the change log holds the changes: %s",
                *Path, *LastSaveFailure);
        return true;
    }
    ++FailedSaves;
    if (FailedSaves == 1)
    {
        TSL_LOG(Warning,
                "Unable to save table file %s; the one on disk keeps the last saved state: %s",
                *Path, *LastSaveFailure);
    }
    else
    {
        TSL_LOG(Verbose, "Unable to save table file %s again (%d failed saves): %s", *Path,
                FailedSaves, *LastSaveFailure);
    }
    return false;
}

bool FFileTable::LoadTable()
{
    const FString Path = GetTableFilePath();
    IFileManager& FileManager = IFileManager::Get();
    // A change log names the table file it continues by its CRC, which is
    // taken as the file is parsed, so that the file is read once.
    uint32 TableCrc = 0;
    TUniquePtr<FObservedFileReader> Reader = FileManager.CreateObservedFileReader(
        Path, [&TableCrc](const uint8* Data, int64 Num)
        { TableCrc = Crc32c(Data, static_cast<size_t>(Num), TableCrc); });
    if (!Reader)
    {
        // A file that is there but cannot be opened (no permission, or not
        // a regular file at all) is no table either; say why.
        if (!IsNoSuchFileError(GetLastFileError()))
        {
            TSL_LOG(Warning, "Unable to open table file; %s", *DescribeFileError(Path));
        }
        TSL_LOG(Log, "No table file");
        return false;
    }

    const int32 PreviousLastFileId = LastFileId;
    *Reader << *this;
    // The change log's records apply to the table as read, and the result
    // is validated as a whole.
    if (!Reader->IsError() && ApplyChangeLogFile(*Reader, TableCrc))
    {
        const FTableValidation Validation = Validate(AllLoadChecks, true);
        if (Validation.IsValid())
        {
            return true;
        }
        // The same line the consistency check logs when it fails on its own.
        if (Validation.Problems.front().Check == ETableCheck::Ranges)
        {
            TSL_LOG(Error, "Invalid ranges");
        }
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
    // A change log continues only the table it was written behind.
    IPlatformFile::GetPlatformPhysical().DeleteFile(GetChangeLogPath());
    TSL_LOG(Log, "Invalid table file");
    return false;
}

void FFileTable::DeleteTableFile()
{
    IPlatformFile& PlatformFile = IPlatformFile::GetPlatformPhysical();
    PlatformFile.DeleteFile(GetTableFilePath());
    // The previous image a save keeps for reuse describes an older state still.
    PlatformFile.DeleteFile(GetCacheDirectory() / TemporaryFileName);
    // A change log continues only the table it was written behind. Its
    // handle stays with the worker, which may still append to the deleted
    // file; the next checkpoint opens the log anew.
    PlatformFile.DeleteFile(GetChangeLogPath());
}
