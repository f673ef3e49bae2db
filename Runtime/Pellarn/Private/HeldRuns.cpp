// Held runs: blocks that are free in memory but still belong to an entry of
// the table file on disk.
//
// The promise kept here: the table file that the last completed save wrote
// describes only items whose blocks still hold their bytes. A save can fail
// (a full disk, a directory that became unreachable) and then the file on
// disk stays as it was, an older but true state of the store, which a
// restart loads. Its entries may name runs that the table has since
// released; writing new bytes into one of them would make that restart serve
// one key's bytes under another. So such runs are held: allocation skips
// them until a completed save has recorded them free.
//
// With every save completing, a run is held only between a removal and the
// save that follows it, so allocation never sees one; held runs matter while
// saves are deferred (group commit) or failing.
//
// Everything here runs under the exclusive side of the cache-wide lock.
#include <algorithm>

#include "PellarnInternal.h"

namespace
{
uint64 RunKey(int32 FileId, int32 StartBlock)
{
    return (uint64(uint32(FileId)) << 32) | uint64(uint32(StartBlock));
}

// Splits Free into the pieces no held run covers (Visible) and the pieces
// held runs cover (Hidden). Held must be sorted by StartBlock.
void SplitRun(const FBlockRange& Free, const TArray<FBlockRange>& Held,
              TArray<FBlockRange>& Visible, TArray<FBlockRange>& Hidden)
{
    const int64 End = int64(Free.StartBlock) + Free.NumBlocks;
    int64 Cursor = Free.StartBlock;
    for (const FBlockRange& Run : Held)
    {
        const int64 HeldStart = std::max<int64>(Run.StartBlock, Cursor);
        const int64 HeldEnd = std::min<int64>(int64(Run.StartBlock) + Run.NumBlocks, End);
        if (HeldEnd <= HeldStart)
        {
            continue;
        }
        if (HeldStart > Cursor)
        {
            Visible.push_back(FBlockRange{int32(Cursor), int32(HeldStart - Cursor)});
        }
        Hidden.push_back(FBlockRange{int32(HeldStart), int32(HeldEnd - HeldStart)});
        Cursor = HeldEnd;
    }
    if (Cursor < End)
    {
        Visible.push_back(FBlockRange{int32(Cursor), int32(End - Cursor)});
    }
}

// The held runs of one file, sorted by StartBlock.
TArray<FBlockRange> HeldRunsOf(const TArray<FFileBlockRange>& HeldRuns, int32 FileId)
{
    TArray<FBlockRange> Runs;
    for (const FFileBlockRange& Run : HeldRuns)
    {
        if (Run.FileId == FileId)
        {
            Runs.push_back(FBlockRange{Run.StartBlock, Run.NumBlocks});
        }
    }
    std::sort(Runs.begin(), Runs.end(),
              [](const FBlockRange& A, const FBlockRange& B)
              { return A.StartBlock < B.StartBlock; });
    return Runs;
}
}  // namespace

void FFileTable::NoteReleased(const FFileBlockRange& Range)
{
    if (Range.NumBlocks <= 0)
    {
        return;  // a run of no blocks was never handed out and holds nothing
    }
    if (AllocatedSinceSave.erase(RunKey(Range.FileId, Range.StartBlock)) > 0)
    {
        return;  // the file on disk has these blocks free
    }
    HeldRuns.push_back(Range);
}

void FFileTable::NoteAllocated(const TArray<FFileBlockRange>& Ranges)
{
    for (const FFileBlockRange& Range : Ranges)
    {
        AllocatedSinceSave.insert(RunKey(Range.FileId, Range.StartBlock));
    }
}

void FFileTable::ReleaseHeldRuns()
{
    HeldRuns.clear();
    AllocatedSinceSave.clear();
}

int64 FFileTable::GetHeldBytes()
{
    int64 Bytes = 0;
    for (const FFileBlockRange& Run : HeldRuns)
    {
        if (const FBlockFile* File = GetFileForId(Run.FileId))
        {
            Bytes += int64(Run.NumBlocks) * int64(File->BlockSize);
        }
    }
    return Bytes;
}

TArray<FFileBlockRange> FFileTable::AllocateOutsideHeldRuns(int64 Size)
{
    if (HeldRuns.empty())
    {
        return AllocateBlocks(Size);
    }
    // The free lists are rebuilt below, which no change-log record holds.
    ChangeLog.NoteUnloggable();

    // Take the held blocks out of the free lists, allocate from what is left,
    // then put them back. A held run is usually one whole free run (runs are
    // not merged while the cache runs); cutting by block also covers free
    // runs that coalescing or the start-up reset made larger.
    struct FHidden
    {
        int32 FileId;
        TArray<FBlockRange> Runs;
    };
    TArray<FHidden> Hidden;
    for (FBlockFile& File : Files)
    {
        const TArray<FBlockRange> Held = HeldRunsOf(HeldRuns, File.FileId);
        if (Held.empty())
        {
            continue;
        }
        TArray<FBlockRange> Visible;
        FHidden FileHidden{File.FileId, {}};
        for (const FBlockRange& Free : File.FreeRanges)
        {
            SplitRun(Free, Held, Visible, FileHidden.Runs);
        }
        // In list order, so runs of equal length keep their order.
        File.FreeRanges.clear();
        for (const FBlockRange& Run : Visible)
        {
            InsertRange(File.FreeRanges, Run);
        }
        Hidden.push_back(std::move(FileHidden));
    }

    TArray<FFileBlockRange> Ranges = AllocateBlocks(Size);

    for (const FHidden& FileHidden : Hidden)
    {
        if (FBlockFile* File = GetFileForId(FileHidden.FileId))
        {
            for (const FBlockRange& Run : FileHidden.Runs)
            {
                InsertRange(File->FreeRanges, Run);
            }
        }
    }
    return Ranges;
}
