// Start-up: brings whatever a cache directory holds to a consistent store.
//
// The table file is loaded when a valid one exists; every block file it
// lists must then be on disk with its full length, or every stored item is
// given up; ".data" files the table does not know are deleted; block files
// are created until the configured number exists; and the byte counters are
// computed. Nothing is ever repaired: each problem costs stored items and
// ends in a smaller or empty store, never in a failed initialisation.
//
// Runs on the initialising thread with the cache-wide lock held exclusively.
#include <algorithm>
#include <limits>

#include "Core/Paths.h"
#include "PellarnInternal.h"
#include "TableFileFormat.h"

namespace
{
constexpr uint64 MaxBlockSize = 16777216;

// BlockSize limited to 16 MiB, raised to at least 1, then lowered to a
// smaller FileSize, which must be at least 1.
int32 GetEffectiveBlockSize(const FPellarnSettings& Settings)
{
    const uint64 Clamped = std::max<uint64>(std::min(Settings.BlockSize, MaxBlockSize), 1);
    return static_cast<int32>(std::min<int64>(static_cast<int64>(Clamped), Settings.FileSize));
}

// Gives a kept record back every one of its blocks: the entries that owned
// them are gone.
void FreeEveryBlock(FBlockFile& File)
{
    File.UsedRanges.clear();
    File.FreeRanges.clear();
    if (File.NumBlocks > 0)
    {
        File.FreeRanges.push_back(FBlockRange{0, File.NumBlocks});
    }
}
}  // namespace

bool FStrayFileVisitor::Visit(const char* FilenameOrDirectory, bool bIsDirectory)
{
    if (bIsDirectory)
    {
        return true;
    }
    const FString Path(FilenameOrDirectory);
    if (!FPaths::GetExtension(Path).Equals(TableFileFormat::BlockFileExtension,
                                           ESearchCase::IgnoreCase))
    {
        return true;
    }
    // A substring test on purpose, not equality: a name that occurs inside a
    // known block file's path is kept (with tsl_12.data known, 2.data stays).
    const FString Name = FPaths::GetCleanFilename(Path);
    for (const FString& Known : *KnownFiles)
    {
        if (Known.Contains(Name.View(), ESearchCase::IgnoreCase))
        {
            return true;
        }
    }
    IPlatformFile::GetPlatformPhysical().DeleteFile(Path);
    return true;
}

void FFileTable::Initialize(const FPellarnSettings& Settings)
{
    ChangeLog.SetRecording(Settings.bLogTableChanges);
    IPlatformFile& PlatformFile = IPlatformFile::GetPlatformPhysical();
    bSyncToDisk = Settings.bSyncToDisk;
    ChangeLog.bForceWrites = Settings.bSyncToDisk;
    bWritesBesideReads = Settings.bReadOnCallingThread && Settings.bUseWorkerThread;
    UnforcedFileIds.clear();
    bDirectorySyncOwed = false;
    // Any left behind are strays now, which the scan below deletes.
    StaleFilePaths.clear();

    // A temporary image is either the older table a save keeps for reuse or
    // a newer one whose save stopped before it was put in place; the table
    // file is the state that was committed.
    PlatformFile.DeleteFile(GetCacheDirectory() / TableFileFormat::TemporaryFileName);

    // A table file that is still there after a failed load (one that could
    // not be opened or read, or whose deletion failed) must go before the
    // block files do: new files may take the numbers it lists, and a later
    // start-up that can read it would serve their bytes under its keys. While
    // it cannot be deleted, no block file is created.
    bool bStaleTable = false;
    if (!LoadTable())
    {
        const FString TablePath = GetTableFilePath();
        // Only "no such file" proves it gone; a failed existence check does
        // not. A name that holds something else than a regular file (a
        // directory, which cannot be deleted as a file) is never read as a
        // table, so it cannot bring its numbers back either.
        if (!PlatformFile.DeleteFile(TablePath) && !IsNoSuchFileError(GetLastFileError()) &&
            !IsNotRegularFileError(GetLastFileError()))
        {
            TSL_LOG(Error,
                    "Unable to delete the unreadable table file %s; no block file is created: %s",
                    *TablePath, *DescribeFileError(TablePath));
            bStaleTable = true;
        }
        // A change log continues only the table it was written behind, and
        // a later table with the same bytes must not take it for its own.
        PlatformFile.DeleteFile(GetChangeLogPath());
    }

    // Every listed block file must be there with its full length, opened for
    // writing without being cut. Passing records keep their order.
    FKnownFileSet KnownFiles;
    bool bLostFile = false;
    {
        TArray<FBlockFile> Passing;
        Passing.reserve(Files.size());
        for (FBlockFile& File : Files)
        {
            IFileHandle* Handle = GetWriteHandle(File);
            const int64 Bytes = Handle ? Handle->Size() : -1;
            if (Bytes == File.GetFileBytes())
            {
                KnownFiles.insert(GetFilePath(File));
                Passing.push_back(std::move(File));
            }
            else
            {
                if (Handle == nullptr)
                {
                    TSL_LOG(Warning, "Lost block file; opening it failed: %s",
                            *DescribeFileError(GetFilePath(File)));
                }
                else
                {
                    TSL_LOG(Warning, "Lost block file %s: %lld bytes long, %lld expected",
                            *GetFilePath(File), static_cast<long long>(Bytes),
                            static_cast<long long>(File.GetFileBytes()));
                }
                bLostFile = true;
            }
        }
        // The failing records go here, closing their handles.
        Files = std::move(Passing);
    }

    // Entries may name blocks of a lost file, and no item is ever repaired:
    // all of them go. The files that passed stay with every block free, so
    // only the missing number is created below. The save makes the table file
    // stop naming the lost files and the entries at once; until a save has
    // completed, the loaded file still gives those blocks to its entries, so
    // they are held like any other released run.
    if (bLostFile)
    {
        for (FBlockFile& File : Files)
        {
            for (const FBlockRange& Run : File.UsedRanges)
            {
                NoteReleased(FFileBlockRange{File.FileId, Run.StartBlock, Run.NumBlocks});
            }
        }
        Entries.Empty();
        TotalSize = -1;
        UsedSize = -1;
        for (FBlockFile& File : Files)
        {
            FreeEveryBlock(File);
        }
        ChangeLog.NoteUnloggable();
        SaveTable();
    }

    // A table file that could be neither read nor deleted may list block
    // files that become readable again; they are not strays while it exists.
    if (!bStaleTable)
    {
        FStrayFileVisitor Visitor(KnownFiles);
        PlatformFile.IterateDirectory(GetCacheDirectory(), Visitor);
    }

    // What was found may still be only in memory, left by a process that
    // stopped (or ran without bSyncToDisk): it is forced now, before new
    // bytes go into blocks that an older table on the device may still give
    // to other items, and before files are created under numbers the
    // deleted files had.
    if (bSyncToDisk)
    {
        ForceFoundStore();
    }

    if (uint64(Files.size()) < Settings.NumFiles && !bStaleTable)
    {
        if (Settings.FileSize < 1)
        {
            TSL_LOG(Error, "FileSize is %lld bytes, below 1; no block file is created",
                    static_cast<long long>(Settings.FileSize));
        }
        else
        {
            const int32 BlockSize = GetEffectiveBlockSize(Settings);
            while (uint64(Files.size()) < Settings.NumFiles)
            {
                if (CreateBlockFile(Settings.FileSize, BlockSize) == 0)
                {
                    break;
                }
            }
        }
    }

    RecomputeSizes();
}
