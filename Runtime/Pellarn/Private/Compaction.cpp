// Compaction: every stored item is copied into fresh block files, packed
// from their first block, and the old files are deleted.
//
// It is all or nothing, in memory and on disk. The old files are only read
// while items move, and the table file is not saved until the move is over,
// so "tsl.meta" keeps describing the old files, which stay intact, until the
// single save that switches to the new ones; only after that save are the
// old files deleted. A stop at any moment therefore leaves a table file that
// names files that exist, and at worst stray ".data" files (new ones before
// the switch, old ones after it) that the next start-up deletes. A failure
// before the switching save has put its image in place deletes the new files
// and puts the old table back; the file on disk still describes it. Once the
// image is in place the run stands, even when that save could not complete
// (its directory sync failed, in the durable mode): the table file in place
// names the new files, and the device may still hold the one that names the
// old files, so both sets stay until a later save completes and only then
// do the old files go.
//
// The caller holds the cache-wide lock exclusively for the whole run.
#include <algorithm>
#include <limits>

#include "PellarnInternal.h"

namespace
{
// Moves every entry, in the map's iteration order, out of the files marked
// bCompacting into the others. An entry leaves the map before it is written
// again without releasing its old runs: the old files are dropped whole, and
// until then their runs must keep matching the table file on disk. False at
// the first item that cannot be read or written.
bool MoveItems(FFileTable& Table)
{
    TArray<FSHAHash> Keys;
    Keys.reserve(size_t(Table.Entries.Num()));
    for (const auto& Element : Table.Entries)
    {
        Keys.push_back(Element.Key);
    }

    for (const FSHAHash& Key : Keys)
    {
        TIoStatusOr<TArray<uint8>> Read = Table.ReadData(Key, 0, 0);
        Table.Entries.Remove(Key);
        if (!Read.IsOk())
        {
            return false;
        }
        const TArray<uint8> Bytes = Read.ConsumeValueOrDie();
        // The new files have the old files' capacity, so the item needs no
        // eviction; a store that fails anyway fails the whole run rather
        // than evicting items the run is still to move.
        if (!Table.StoreItem(Key, Bytes.data(), int64(Bytes.size())).IsOk())
        {
            return false;
        }
    }
    return true;
}
}  // namespace

void FFileTable::Compact()
{
    // Every old file needs a new number. Refused before anything changes:
    // failing half-way would cost a rollback, and the table a save.
    const int64 NumbersLeft = int64(std::numeric_limits<int32>::max()) - int64(LastFileId);
    if (NumbersLeft < int64(Files.size()))
    {
        TSL_LOG(Error,
                "Unable to compact: %d block files need new file numbers, and only %lld are "
                "left below %d",
                int32(Files.size()), static_cast<long long>(NumbersLeft),
                std::numeric_limits<int32>::max());
        return;
    }
    const FEntryMap Backup = Entries;
    TArray<int32> OldFileIds;
    OldFileIds.reserve(Files.size());
    for (const FBlockFile& File : Files)
    {
        OldFileIds.push_back(File.FileId);
    }

    // One new file per old one, of the same size and block size, so that the
    // items fit without evicting.
    TArray<int32> NewFileIds;
    bool bSucceeded = true;
    for (const int32 OldFileId : OldFileIds)
    {
        FBlockFile* OldFile = GetFileForId(OldFileId);
        if (OldFile == nullptr)
        {
            continue;
        }
        OldFile->bCompacting = true;
        // Creating a file appends to Files, which may move OldFile.
        const int64 FileSize = OldFile->GetFileBytes();
        const int32 BlockSize = OldFile->BlockSize;
        const int32 NewFileId = CreateBlockFile(FileSize, BlockSize);
        if (NewFileId <= 0)
        {
            bSucceeded = false;
            break;
        }
        NewFileIds.push_back(NewFileId);
    }
    RecomputeSizes();

    if (bSucceeded)
    {
        bSucceeded = MoveItems(*this);
    }

    if (bSucceeded)
    {
        // Switch the table to the new files, save, and only then delete the
        // old files: before the save the file on disk still needs them. The
        // old records are set aside rather than dropped, because a save that
        // fails leaves the old file on disk, and the run goes back to it.
        TArray<FBlockFile> OldFiles;
        TArray<FBlockFile> NewFiles;
        for (FBlockFile& File : Files)
        {
            const bool bOld =
                std::find(OldFileIds.begin(), OldFileIds.end(), File.FileId) != OldFileIds.end();
            (bOld ? OldFiles : NewFiles).push_back(std::move(File));
        }
        Files = std::move(NewFiles);
        RecomputeSizes();
        if (SaveTable())
        {
            IPlatformFile& PlatformFile = IPlatformFile::GetPlatformPhysical();
            for (FBlockFile& OldFile : OldFiles)
            {
                // A file that stays behind is a stray: start-up deletes it.
                OldFile.WriteHandle.Reset();
                OldFile.MappedHandle.Reset();
                PlatformFile.DeleteFile(GetFilePath(OldFile));
            }
        }
        else if (bLastSaveLeftImageInPlace)
        {
            // Going back now would delete files that the table in place
            // names. The next save forces what this one could not.
            for (FBlockFile& OldFile : OldFiles)
            {
                OldFile.WriteHandle.Reset();
                OldFile.MappedHandle.Reset();
                StaleFilePaths.push_back(GetFilePath(OldFile));
            }
            TSL_LOG(Warning,
                    "Compacted into new block files whose table file is in place but not yet "
                    "forced to disk; the old block files are deleted once a save completes");
        }
        else
        {
            // Old records first, as they stood; the new ones follow to be
            // deleted below.
            for (FBlockFile& File : Files)
            {
                OldFiles.push_back(std::move(File));
            }
            Files = std::move(OldFiles);
            bSucceeded = false;
        }
    }

    if (!bSucceeded)
    {
        // The old files were only read, so the backup entries and the old
        // files' run lists describe them exactly as before the run; the runs
        // the move allocated lay in the new files, which go.
        for (const int32 NewFileId : NewFileIds)
        {
            DeleteBlockFile(NewFileId);
        }
        for (FBlockFile& File : Files)
        {
            File.bCompacting = false;
        }
        Entries = Backup;
        ChangeLog.NoteUnloggable();
        RecomputeSizes();
        SaveTable();
    }

    // Logs "Invalid ranges" itself; nothing here could repair the table.
    ValidateRanges();
}
