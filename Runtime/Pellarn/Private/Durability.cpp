// Forcing to the storage device (bSyncToDisk): which block files and
// directory entries a save must force before it counts as done.
//
// A save names items by their blocks, so their bytes must be on the device
// before the image that names them is; the image must be there before the
// exchange that puts it in place; and the exchange is on the device only
// once the directory is forced. The table keeps the block files written
// since the last completed save, so one flush per file covers every write of
// a group of changes, however many there were.
//
// Everything here runs with the cache-wide lock held exclusively.
#include <algorithm>

#include "PellarnInternal.h"

void FFileTable::NoteWrittenFile(int32 FileId)
{
    if (bSyncToDisk &&
        std::find(UnforcedFileIds.begin(), UnforcedFileIds.end(), FileId) == UnforcedFileIds.end())
    {
        UnforcedFileIds.push_back(FileId);
    }
}

bool FFileTable::ForceDirectory(FString& OutFailure)
{
    if (!IPlatformFile::GetPlatformPhysical().SyncDirectory(GetCacheDirectory()))
    {
        OutFailure = FString::Printf("forcing the directory to disk failed: %s",
                                     *DescribeFileError(GetCacheDirectory()));
        bDirectorySyncOwed = true;
        return false;
    }
    bDirectorySyncOwed = false;
    return true;
}

bool FFileTable::ForceBeforeSave(FString& OutFailure)
{
    if (bDirectorySyncOwed && !ForceDirectory(OutFailure))
    {
        return false;
    }
    IPlatformFile& PlatformFile = IPlatformFile::GetPlatformPhysical();
    while (!UnforcedFileIds.empty())
    {
        // A file that left the table (compaction's rollback) holds nothing a
        // save names.
        if (FBlockFile* File = GetFileForId(UnforcedFileIds.back()))
        {
            const FString Path = GetFilePath(*File);
            // The write handle, or any handle of the file: a flush forces what
            // every handle wrote. A read handle is enough and leaves the
            // mapping of a file being read in place.
            TUniquePtr<IFileHandle> ReadHandle;
            IFileHandle* Handle = File->WriteHandle.Get();
            if (Handle == nullptr)
            {
                ReadHandle = PlatformFile.OpenRead(Path, false);
                Handle = ReadHandle.get();
            }
            if (Handle == nullptr || !Handle->Flush(false))
            {
                OutFailure =
                    FString::Printf("forcing to disk failed: %s", *DescribeFileError(Path));
                return false;
            }
        }
        UnforcedFileIds.pop_back();
    }
    return true;
}

void FFileTable::ForceFoundStore()
{
    for (const FBlockFile& File : Files)
    {
        NoteWrittenFile(File.FileId);
    }
    FString Failure;
    bool bForced = ForceBeforeSave(Failure);
    if (bForced)
    {
        // The table file as loaded, and the change log applied to it; none
        // at all is fine.
        for (const FString& Path : {GetTableFilePath(), GetChangeLogPath()})
        {
            TUniquePtr<IFileHandle> File =
                IPlatformFile::GetPlatformPhysical().OpenRead(Path, false);
            if (File && !File->Flush(false))
            {
                Failure = FString::Printf("forcing to disk failed: %s", *DescribeFileError(Path));
                bForced = false;
                break;
            }
        }
    }
    // Whatever failed above, the directory's deletions must reach the
    // device before files are created under the numbers they freed.
    FString DirectoryFailure;
    if (!ForceDirectory(DirectoryFailure) && bForced)
    {
        Failure = DirectoryFailure;
        bForced = false;
    }
    if (!bForced)
    {
        TSL_LOG(Warning, "Unable to force the store found at start-up to disk: %s", *Failure);
    }
}
