// Storing an item under a key and removing a key.
//
// A write replaces whatever the key held, evicts the least recently used
// items while free block bytes fall short, lays the bytes into freshly
// allocated runs with one positioned write per run, and only then records
// the entry: a reader never finds a key whose bytes are not all on disk, and
// a failed write leaves the key absent with every run it took free again.
// Every completed write and every removal of a present key rewrites the
// table file, so the file describes the store after each change. When that
// save fails, the file keeps describing an older state, and the blocks it
// still gives to entries are held (HeldRuns.cpp): a write goes around them,
// and is refused only when nothing else can take it.
//
// Everything here runs with the cache-wide lock held exclusively, but for
// the copy itself (LayBytes): the worker may run it under the shared side
// between the steps before and after it, while reads on the callers' threads
// go on. The runs it writes were just allocated and no entry names them, so
// no reader looks at them, and the blocks an eviction released for them
// were released under the exclusive side, which no read outlives.
// Compaction and the shutdown take FPellarnThread::ChangeLock before they
// take the exclusive side, so they never run between the steps.
#include <algorithm>
#include <limits>

#include "PellarnInternal.h"

namespace
{
constexpr FIoStatus NoRoom{EIoErrorCode::NotFound};

// A write that only blocks the table file on disk still gives to entries
// could take, while that file cannot be replaced: writing them would let a
// restart serve these bytes under the keys that file lists.
FIoStatus RefuseForHeldRuns(const FFileTable& Table, const FSHAHash& Key)
{
    TSL_LOG(Error,
            "Unable to write hash %s: the table file on disk still names freed blocks, and "
            "saving it failed: %s",
            *Key.ToString(), *Table.LastSaveFailure);
    return NoRoom;
}
}  // namespace

FIoStatus FFileTable::WriteData(const FSHAHash& Key, const uint8* Data, int64 Size)
{
    TArray<FFileBlockRange> Ranges;
    const FIoStatus Prepared = PrepareWrite(Key, Size, Ranges);
    if (!Prepared.IsOk())
    {
        return Prepared;
    }
    return FinishWrite(Key, Size, Ranges, LayBytes(Key, Data, Size, Ranges));
}

FIoStatus FFileTable::PrepareWrite(const FSHAHash& Key, int64 Size,
                                   TArray<FFileBlockRange>& OutRanges)
{
    if (Contains(Key))
    {
        // The old item goes first, so that its blocks count as free below: an
        // item of the same size then fits even into an otherwise full store.
        TSL_LOG(Verbose, "Overwriting hash %s of %llu bytes", *Key.ToString(),
                static_cast<unsigned long long>(Size));
        RemoveData(Key);
    }

    // An entry records its size in 32 bits; evicting for an item that could
    // never be recorded would only lose other items.
    if (Size > int64(std::numeric_limits<uint32>::max()))
    {
        TSL_LOG(Error, "Unable to fit data into cache");
        return NoRoom;
    }

    // Size 0 stores nothing: an entry without bytes is not an item.
    if (Size <= 0)
    {
        return NoRoom;
    }

    // Held runs (blocks the table file on disk still gives to entries) take
    // no bytes until a save has recorded them free, so they do not count as
    // free here; when only they would make the item fit, that save comes
    // first. The check counts the item's bytes against free block bytes;
    // allocation may still fail afterwards when no whole-block fit exists.
    if (HasHeldRuns() && TotalSize - UsedSize - GetHeldBytes() < Size)
    {
        SaveChanges();
    }
    const int64 Free = TotalSize - UsedSize - GetHeldBytes();
    if (Free < Size)
    {
        if (HasHeldRuns())
        {
            // The save just failed: blocks evicted now would be held as well.
            return RefuseForHeldRuns(*this, Key);
        }
        const int64 Needed = Size - Free;
        // Durable group commit: the blocks evicted here are usable only after
        // a forced save; evicting now for the writes queued behind this one
        // (at most an eighth of the store) lets that one save serve them all.
        const int64 Ahead = std::min(EvictAheadBytes, TotalSize / 8);
        int64 Evicted = 0;
        while (Evicted < Needed + Ahead)
        {
            const int64 Released = EvictOldest();
            if (Released <= 0 || FailedSaves > 0)
            {
                // Nothing left to evict, an item that held no blocks, or a
                // save that failed and holds what the evictions release:
                // further evictions are not known to help.
                break;
            }
            Evicted += Released;
        }
        if (Evicted < Needed)
        {
            if (FailedSaves > 0)
            {
                return RefuseForHeldRuns(*this, Key);
            }
            TSL_LOG(Error, "Unable to fit data into cache");
            return NoRoom;
        }
    }

    // With the change log, allocating around held runs that are not each a
    // whole free run (or too many) would rebuild free lists in a way no
    // record holds; the records that release them cost one append, so they
    // go first and the allocation takes any free run. Otherwise the write
    // goes around them and the group's records wait for the group's append.
    if (HasHeldRuns() && ChangeLog.IsUsable() && !CanAllocateAroundHeldRuns())
    {
        SaveChanges();
    }
    TArray<FFileBlockRange> Ranges = AllocateOutsideHeldRuns(Size);
    if (Ranges.empty() && HasHeldRuns())
    {
        // The evictions above released runs whose saves were deferred or
        // failed; one completed save makes them usable.
        if (!SaveChanges())
        {
            return RefuseForHeldRuns(*this, Key);
        }
        Ranges = AllocateBlocks(Size);
    }
    if (Ranges.empty())
    {
        return NoRoom;
    }
    OutRanges = std::move(Ranges);
    return FIoStatus::Ok;
}

FIoStatus FFileTable::FinishWrite(const FSHAHash& Key, int64 Size,
                                  const TArray<FFileBlockRange>& Ranges, size_t RunsWritten)
{
    const FIoStatus Status = RecordStoredItem(Key, Size, Ranges, RunsWritten);
    if (!Status.IsOk())
    {
        // Nothing to save: the table in memory equals the one the last change
        // saved (or owes; a removal above saved itself or owes its save).
        return Status;
    }
    SaveAfterChange();
    TSL_LOG(Verbose, "Wrote hash %s of %llu bytes, total size is %lld out of %lld", *Key.ToString(),
            static_cast<unsigned long long>(Size), static_cast<long long>(UsedSize),
            static_cast<long long>(TotalSize));
    return FIoStatus::Ok;
}

FIoStatus FFileTable::StoreItem(const FSHAHash& Key, const uint8* Data, int64 Size)
{
    // Size 0 stores nothing: an entry without bytes is not an item.
    if (Size <= 0 || Size > int64(std::numeric_limits<uint32>::max()))
    {
        return NoRoom;
    }
    const TArray<FFileBlockRange> Ranges = AllocateOutsideHeldRuns(Size);
    if (Ranges.empty())
    {
        return NoRoom;
    }
    return StoreItemInRanges(Key, Data, Size, Ranges);
}

FIoStatus FFileTable::StoreItemInRanges(const FSHAHash& Key, const uint8* Data, int64 Size,
                                        const TArray<FFileBlockRange>& Ranges)
{
    return RecordStoredItem(Key, Size, Ranges, LayBytes(Key, Data, Size, Ranges));
}

size_t FFileTable::LayBytes(const FSHAHash& Key, const uint8* Data, int64 Size,
                            const TArray<FFileBlockRange>& Ranges)
{
    int64 Written = 0;
    size_t RunsWritten = 0;
    for (const FFileBlockRange& Range : Ranges)
    {
        FBlockFile* File = GetFileForId(Range.FileId);
        if (File == nullptr)
        {
            break;
        }
        IFileHandle* Handle = GetWriteHandle(*File);
        if (Handle == nullptr)
        {
            TSL_LOG(Error, "Unable to write hash %s; opening its block file failed: %s",
                    *Key.ToString(), *DescribeFileError(GetFilePath(*File)));
            break;
        }
        const int64 RangeBytes = int64(Range.NumBlocks) * int64(File->BlockSize);
        const int64 Count = std::min(Size - Written, RangeBytes);
        // A failed seek or write is a failed store: recording the entry anyway
        // would let a later read serve whatever the blocks held before.
        if (!Handle->Seek(int64(Range.StartBlock) * int64(File->BlockSize)) ||
            !Handle->Write(Data + Written, Count))
        {
            TSL_LOG(Error, "Unable to write hash %s; writing %lld bytes at block %d failed: %s",
                    *Key.ToString(), static_cast<long long>(Count), Range.StartBlock,
                    *DescribeFileError(GetFilePath(*File)));
            break;
        }
        Written += Count;
        ++RunsWritten;
    }
    return RunsWritten;
}

FIoStatus FFileTable::RecordStoredItem(const FSHAHash& Key, int64 Size,
                                       const TArray<FFileBlockRange>& Ranges, size_t RunsWritten)
{
    FDataReference NewReference;
    NewReference.Ranges.reserve(Ranges.size());
    int64 Allocated = 0;
    for (size_t Index = 0; Index < RunsWritten; ++Index)
    {
        const FFileBlockRange& Range = Ranges[Index];
        NewReference.Ranges.push_back(Range);
        NoteWrittenFile(Range.FileId);
        // LayBytes stops at a run without its file, and no change comes
        // between it and this.
        const FBlockFile* File = GetFileForId(Range.FileId);
        TSL_CHECK(File != nullptr);
        Allocated += int64(Range.NumBlocks) * int64(File->BlockSize);
    }

    if (RunsWritten < Ranges.size())
    {
        // The allocation was never counted in UsedSize, so giving every run
        // back (written or not) leaves the counters as they were.
        UndoAllocation(Ranges);
        return NoRoom;
    }

    NewReference.TotalSize = static_cast<uint32>(Size);
    NewReference.StoreAccessTime(GetUnixTimeNow());
    ChangeLog.NoteEntryAdded(Key, Entries.Add(Key, std::move(NewReference)));
    UsedSize += Allocated;
    NoteAllocated(Ranges);
    return FIoStatus::Ok;
}

bool FFileTable::RemoveData(const FSHAHash& Key)
{
    const FDataReference* Reference = Find(Key);
    if (Reference == nullptr)
    {
        return false;
    }
    // Releasing runs touches only the block-file records, so Reference stays
    // valid until the entry itself goes.
    for (const FFileBlockRange& Range : Reference->Ranges)
    {
        FreeRange(Range);
        NoteReleased(Range);
    }
    TSL_CHECK(UsedSize >= 0 && UsedSize <= TotalSize);
    Entries.Remove(Key);
    ChangeLog.NoteEntryRemoved(Key);
    SaveAfterChange();
    return true;
}
