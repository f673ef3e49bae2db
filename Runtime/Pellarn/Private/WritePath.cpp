// Storing an item under a key and removing a key.
//
// A write replaces whatever the key held, evicts the least recently used
// items while free block bytes fall short, lays the bytes into freshly
// allocated runs with one positioned write per run, and only then records
// the entry: a reader never finds a key whose bytes are not all on disk, and
// a failed write leaves the key absent with every run it took free again.
// Every completed write and every removal of a present key rewrites the
// table file, so the file describes the store after each change.
//
// Everything here runs with the cache-wide lock held exclusively.
#include <algorithm>
#include <limits>

#include "PellarnInternal.h"

namespace
{
constexpr FIoStatus NoRoom{EIoErrorCode::NotFound};
}

FIoStatus FFileTable::WriteData(const FSHAHash& Key, const uint8* Data, int64 Size)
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

    // The check counts the item's bytes against free block bytes; allocation
    // may still fail afterwards when no whole-block fit exists.
    const int64 Free = TotalSize - UsedSize;
    if (Free < Size)
    {
        const int64 Needed = Size - Free;
        int64 Evicted = 0;
        while (Evicted < Needed)
        {
            const int64 Released = EvictOldest();
            if (Released <= 0)
            {
                // Nothing left to evict, or an item that held no blocks: either
                // way further evictions are not known to help.
                break;
            }
            Evicted += Released;
        }
        if (Evicted < Needed)
        {
            TSL_LOG(Error, "Unable to fit data into cache");
            return NoRoom;
        }
    }

    // With saves deferred, the table file may still name blocks that the
    // removals above freed; record them free before new bytes land in them.
    if (bBlocksFreedSinceSave)
    {
        SaveTable();
        if (bBlocksFreedSinceSave)
        {
            // The save failed and the stale file could not be deleted either:
            // bytes written now could be served under a key that file still
            // lists once the cache restarts.
            TSL_LOG(Error,
                    "Unable to write hash %s: the table file on disk still names freed blocks",
                    *Key.ToString());
            return NoRoom;
        }
    }

    const FIoStatus Status = StoreItem(Key, Data, Size);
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
    const TArray<FFileBlockRange> Ranges = AllocateBlocks(Size);
    if (Ranges.empty())
    {
        return NoRoom;
    }

    FDataReference NewReference;
    NewReference.Ranges.reserve(Ranges.size());
    int64 Written = 0;
    int64 Allocated = 0;
    bool bCopied = true;
    for (const FFileBlockRange& Range : Ranges)
    {
        FBlockFile* File = GetFileForId(Range.FileId);
        if (File == nullptr)
        {
            bCopied = false;
            break;
        }
        IFileHandle* Handle = GetWriteHandle(*File);
        if (Handle == nullptr)
        {
            TSL_LOG(Error, "Unable to write hash %s; opening its block file failed: %s",
                    *Key.ToString(), *DescribeFileError(GetFilePath(*File)));
            bCopied = false;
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
            bCopied = false;
            break;
        }
        NewReference.Ranges.push_back(Range);
        Written += Count;
        Allocated += RangeBytes;
    }

    if (!bCopied)
    {
        // The allocation was never counted in UsedSize, so giving every run
        // back (written or not) leaves the counters as they were.
        UndoAllocation(Ranges);
        return NoRoom;
    }

    NewReference.TotalSize = static_cast<uint32>(Size);
    NewReference.StoreAccessTime(GetUnixTimeNow());
    Entries.Add(Key, std::move(NewReference));
    UsedSize += Allocated;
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
    }
    TSL_CHECK(UsedSize >= 0 && UsedSize <= TotalSize);
    bBlocksFreedSinceSave = bBlocksFreedSinceSave || !Reference->Ranges.empty();
    Entries.Remove(Key);
    SaveAfterChange();
    return true;
}
