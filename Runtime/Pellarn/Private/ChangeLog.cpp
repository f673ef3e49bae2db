// The change log "tsl.log": with bLogTableChanges set, a write or a removal
// costs one small record appended to it instead of a rewrite of the whole
// table file, so a change costs the same in a store of a thousand items as
// in one of a million.
//
// A record holds the edits one change made to the run lists and the entries,
// in the order they were made; applied in that order to the table they
// started from, they give back the very same lists and entries, order
// included. The log starts with a header naming the table file it continues
// (its length and CRC-32C), written after that table file took its place:
// a process that stops between the two leaves a log whose header names the
// previous table, and its records are then never applied to the new one.
//
// The reader is ChangeLogReplay.cpp. Everything here runs under the
// exclusive side of the cache-wide lock (start-up, writes, removals,
// checkpoints).
#include <algorithm>
#include <cerrno>
#include <limits>

#include "Core/FileManager.h"
#include "ChangeLogFormat.h"
#include "ChangeLogReplay.h"
#include "Crc32c.h"
#include "PellarnInternal.h"

using namespace ChangeLogFormat;

namespace
{

TArray<uint8> MakeHeader(int64 TableBytes, uint32 TableCrc)
{
    TArray<uint8> Header;
    PutBytes(Header, Magic, sizeof(Magic));
    Put(Header, LogVersion);
    Put(Header, TableBytes);
    Put(Header, TableCrc);
    Put(Header, Crc32c(Header.data(), Header.size()));
    TSL_CHECK(int64(Header.size()) == HeaderBytes);
    return Header;
}
}  // namespace

// ---------------------------------------------------------------------------
// Writing
// ---------------------------------------------------------------------------

void FChangeLog::AddRunEdit(EOp Op, int32 FileId, const FBlockRange& Run)
{
    Ops.push_back(uint8(Op));
    Put(Ops, FileId);
    Put(Ops, Run.StartBlock);
    Put(Ops, Run.NumBlocks);
}

void FChangeLog::AddEntryAdded(const FSHAHash& Key, const FDataReference& Reference)
{
    Ops.push_back(uint8(EOp::EntryAdded));
    PutBytes(Ops, Key.Hash, sizeof(Key.Hash));
    TSL_CHECK(Reference.Ranges.size() <= size_t(std::numeric_limits<int32>::max()));
    Put(Ops, int32(Reference.Ranges.size()));
    for (const FFileBlockRange& Range : Reference.Ranges)
    {
        Put(Ops, Range.FileId);
        Put(Ops, Range.StartBlock);
        Put(Ops, Range.NumBlocks);
    }
    Put(Ops, Reference.LoadAccessTime());
    Put(Ops, Reference.TotalSize);
}

void FChangeLog::AddEntryRemoved(const FSHAHash& Key)
{
    Ops.push_back(uint8(EOp::EntryRemoved));
    PutBytes(Ops, Key.Hash, sizeof(Key.Hash));
}

void FChangeLog::EndChange()
{
    if (Ops.empty())
    {
        return;
    }
    // Without a live log the next save is a checkpoint, which holds the
    // change; a record of it could never be written.
    if (!bLive || bNeedsCheckpoint)
    {
        Ops.clear();
        return;
    }
    TSL_CHECK(Ops.size() <= size_t(std::numeric_limits<uint32>::max()));
    const uint32 Length = static_cast<uint32>(Ops.size());
    Put(Pending, Length);
    Put(Pending, RecordCrc(TableCrc, Length, Ops.data()));
    PutBytes(Pending, Ops.data(), Ops.size());
    Ops.clear();
}

bool FChangeLog::IsUsable() const
{
    return bRecording && bLive && !bNeedsCheckpoint;
}

bool FChangeLog::IsCheckpointDue() const
{
    const int64 Bound = std::max(MinCheckpointBytes, CheckpointBytes * CheckpointFactor);
    return FileBytes + int64(Pending.size()) > Bound;
}

bool FChangeLog::Append()
{
    if (Pending.empty())
    {
        return true;
    }
    TSL_CHECK(bLive && Handle);
    const int64 Bytes = int64(Pending.size());
    if (!Handle->Seek(FileBytes) || !Handle->Write(Pending.data(), Bytes) ||
        (bForceWrites && !Handle->Flush(false)))
    {
        // The tail may now hold part of a record, and a record behind it
        // would never be read: nothing more goes into this log.
        Close();
        return false;
    }
    FileBytes += Bytes;
    Pending.clear();
    return true;
}

bool FChangeLog::Restart(const FString& Path, const TArray<uint8>& Image)
{
    Ops.clear();
    Pending.clear();
    bNeedsCheckpoint = false;
    bLive = false;
    CheckpointBytes = int64(Image.size());
    FileBytes = 0;
    if (!bRecording)
    {
        return true;
    }
    TableCrc = Crc32c(Image.data(), Image.size());
    // The table file in place already names every change, so the old
    // records may go now: the file is opened anew by its name and cut to
    // nothing before the header is written, so that the new header never
    // stands in front of them, nor in a file that was deleted meanwhile.
    Handle = IPlatformFile::GetPlatformPhysical().OpenWrite(Path, false, false);
    bFileMayExist = true;
    const TArray<uint8> Header = MakeHeader(CheckpointBytes, TableCrc);
    if (!Handle || !Handle->Seek(0) || !Handle->Write(Header.data(), HeaderBytes) ||
        (bForceWrites && !Handle->Flush(false)))
    {
        Close();
        return false;
    }
    FileBytes = HeaderBytes;
    bLive = true;
    return true;
}

void FChangeLog::Close()
{
    Handle.reset();
    bLive = false;
    Ops.clear();
    Pending.clear();
}

// ---------------------------------------------------------------------------
// The file table's side
// ---------------------------------------------------------------------------

namespace
{
// The whole file at Path, when it holds at most MaxBytes. False when it
// cannot be opened or read, or is larger (EFBIG); bAbsent tells whether the
// platform said there is no such file.
bool ReadWholeFile(IPlatformFile& PlatformFile, const FString& Path, TArray<uint8>& Bytes,
                   bool& bAbsent, int64 MaxBytes = std::numeric_limits<int64>::max())
{
    bAbsent = false;
    TUniquePtr<IFileHandle> Handle = PlatformFile.OpenRead(Path, false);
    if (!Handle)
    {
        bAbsent = IsNoSuchFileError(GetLastFileError());
        return false;
    }
    const int64 Size = Handle->Size();
    if (Size < 0)
    {
        return false;
    }
    if (Size > MaxBytes)
    {
        // Never read a file into memory for what it claims to be: a huge or
        // sparse file costs nothing on disk and would cost its whole size here.
        SetLastFileError(EFBIG);
        return false;
    }
    Bytes.resize(static_cast<size_t>(Size));
    return Size == 0 || Handle->Read(Bytes.data(), Size);
}
}  // namespace

FString FFileTable::GetChangeLogPath() const
{
    return GetCacheDirectory() / LogFileName;
}

bool FFileTable::SaveChanges()
{
    if (!ChangeLog.IsRecording())
    {
        return SaveTable();
    }
    // As for SaveTable: once tried, nothing is owed; a failure is tried
    // again by the next change.
    bSaveOwed.store(false, std::memory_order_relaxed);
    if (!ChangeLog.IsCheckpointDue() && AppendChanges())
    {
        return true;
    }
    return SaveTable();
}

bool FFileTable::AppendChanges()
{
    if (!ChangeLog.IsUsable())
    {
        return false;
    }
    // The records name items by their blocks: in the durable mode those
    // blocks reach the device before the records are even written.
    FString Failure;
    if (bSyncToDisk && !ForceBeforeSave(Failure))
    {
        LastSaveFailure = Failure;
        return false;
    }
    if (!ChangeLog.Append())
    {
        TSL_LOG(Warning, "Unable to append to the change log %s",
                *DescribeFileError(GetChangeLogPath()));
        return false;
    }
    NoteSaveCompleted(true);
    return true;
}

void FFileTable::NoteSaveCompleted(bool bInChangeLog)
{
    if (FailedSaves > 0 && bInChangeLog)
    {
        TSL_LOG(Log, "Saved the changes to the change log %s after %d failed saves",
                *GetChangeLogPath(), FailedSaves);
    }
    else if (FailedSaves > 0)
    {
        TSL_LOG(Log, "Saved table file %s after %d failed saves", *GetTableFilePath(), FailedSaves);
    }
    FailedSaves = 0;
    LastSaveFailure = FString();
    ReleaseHeldRuns();
    // The device holds a table that no longer names them.
    IPlatformFile& PlatformFile = IPlatformFile::GetPlatformPhysical();
    for (const FString& Path : StaleFilePaths)
    {
        PlatformFile.DeleteFile(Path);
    }
    StaleFilePaths.clear();
}

void FFileTable::RestartChangeLog()
{
    if (!ChangeLog.IsRecording())
    {
        ChangeLog.Restart(FString(), SaveBuffer);
        if (ChangeLog.bFileMayExist)
        {
            // The table file now holds everything the log did; a log left
            // behind would continue a table that is gone.
            ChangeLog.bFileMayExist =
                !IPlatformFile::GetPlatformPhysical().DeleteFile(GetChangeLogPath());
        }
        return;
    }
    const FString Path = GetChangeLogPath();
    if (!ChangeLog.Restart(Path, SaveBuffer))
    {
        TSL_LOG(Warning, "Unable to start the change log %s; the next change saves the whole table",
                *DescribeFileError(Path));
        return;
    }
    // A log file just created is on the device only once its directory is.
    FString Failure;
    if (bSyncToDisk && !ForceDirectory(Failure))
    {
        ChangeLog.Close();
        TSL_LOG(Warning,
                "Unable to start the change log %s; the next change saves the whole table: %s",
                *Path, *Failure);
    }
}

bool FFileTable::ApplyChangeLogFile(FObservedFileReader& TableReader, const uint32& TableCrc)
{
    IPlatformFile& PlatformFile = IPlatformFile::GetPlatformPhysical();
    const FString LogPath = GetChangeLogPath();
    TArray<uint8> Log;
    bool bAbsent = false;
    // A log is started afresh once it outgrows its bound, so one that is far
    // larger than the bound of the table beside it is none of this table's:
    // the margin covers a group appended at once and checkpoints that failed.
    const int64 TableBytes = TableReader.TotalSize();
    const int64 MaxLogBytes =
        4 * std::max(ChangeLog.MinCheckpointBytes, TableBytes * ChangeLog.CheckpointFactor) +
        (int64(64) << 20);
    if (!ReadWholeFile(PlatformFile, LogPath, Log, bAbsent, MaxLogBytes))
    {
        if (bAbsent)
        {
            return true;
        }
        // Its records may have freed blocks that hold other items' bytes by
        // now: the table without them must not be served.
        TSL_LOG(Error, "Unable to read the change log %s", *DescribeFileError(LogPath));
        return false;
    }
    ChangeLog.bFileMayExist = true;

    // The log names the table file it continues by its length and CRC: the
    // CRC of what the parse read, and of anything after it, read now.
    if (!TableReader.ReadToEnd())
    {
        TSL_LOG(Error, "Unable to read the table file %s to match the change log",
                *DescribeFileError(GetTableFilePath()));
        return false;
    }
    const FChangeLogReplay Replay =
        ReplayChangeLog(*this, TableBytes, TableCrc, Log.data(), int64(Log.size()));
    if (Replay.Outcome == FChangeLogReplay::EOutcome::NotThisTable)
    {
        TSL_LOG(Log, "Change log %s not applied: %s", *LogPath, Replay.StopReason);
        return true;
    }
    if (Replay.Records > 0)
    {
        TSL_LOG(Log, "Applied %d changes from the change log", Replay.Records);
    }
    if (Replay.StopReason)
    {
        TSL_LOG(Warning, "Change log %s read up to byte %lld of %lld: %s", *LogPath,
                static_cast<long long>(Replay.GoodBytes), static_cast<long long>(Replay.LogBytes),
                Replay.StopReason);
    }
    return true;
}
