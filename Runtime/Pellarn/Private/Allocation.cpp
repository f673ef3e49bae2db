// Range allocation: handing out block runs, giving them back, and merging
// free runs.
//
// Each block file keeps its free runs and its allocated runs in two lists
// sorted by length, largest first, so the largest free run of a file is
// always its first element. The lists are FRunLists: the walks the rules are
// stated in (the last run that still fits, the place before the first
// shorter run, the first run at a start block) are answered in O(log n)
// with the same result as a walk from the front. A request is served from one run when any
// eligible file has a run large enough (best fit within the first such
// file), otherwise in several pieces taken largest first. Released runs go
// back unchanged; neighbours are merged only by CoalesceRanges, at shutdown.
// Allocation moves runs between the lists without touching UsedSize: the
// write path counts the bytes once they are written. Every function here
// runs under the exclusive side of the cache-wide lock.
#include <algorithm>

#include "PellarnInternal.h"

namespace
{
// Blocks of BlockSize bytes needed to hold Size bytes (Size > 0).
int64 BlocksFor(int64 Size, int32 BlockSize)
{
    return (Size - 1) / BlockSize + 1;
}

// Moves the used run that starts at Range.StartBlock back to the free list
// with Range's length. Returns the run's file, null when the file or the
// run is not recorded (and then nothing changed).
FBlockFile* ReturnRun(FFileTable& Table, const FFileBlockRange& Range)
{
    FBlockFile* File = Table.GetFileForId(Range.FileId);
    // An entry loaded from a table file may hold a range of zero blocks; it
    // was never allocated, so it must not take away a used run that merely
    // starts at the same block.
    if (!File || Range.NumBlocks <= 0)
    {
        return nullptr;
    }
    const size_t Used = File->UsedRanges.FindByStart(Range.StartBlock);
    if (Used == FRunList::NoPosition)
    {
        return nullptr;
    }
    Table.TakeUsedRun(*File, Used);
    Table.AddFreeRun(*File, FBlockRange{Range.StartBlock, Range.NumBlocks});
    return File;
}
}  // namespace

FBlockRange FFileTable::TakeFreeRun(FBlockFile& File, size_t Index)
{
    const FBlockRange Run = File.FreeRanges.RemoveAt(Index);
    ChangeLog.NoteRunEdit(FChangeLog::EOp::FreeRunRemoved, File.FileId, Run);
    return Run;
}

FBlockRange FFileTable::TakeUsedRun(FBlockFile& File, size_t Index)
{
    const FBlockRange Run = File.UsedRanges.RemoveAt(Index);
    ChangeLog.NoteRunEdit(FChangeLog::EOp::UsedRunRemoved, File.FileId, Run);
    return Run;
}

void FFileTable::AddFreeRun(FBlockFile& File, FBlockRange Run)
{
    InsertRange(File.FreeRanges, Run);
    ChangeLog.NoteRunEdit(FChangeLog::EOp::FreeRunAdded, File.FileId, Run);
    if (FreeRunsAddedWhileHidden != nullptr)
    {
        FreeRunsAddedWhileHidden->push_back(
            FFileBlockRange{File.FileId, Run.StartBlock, Run.NumBlocks});
    }
}

void FFileTable::AddUsedRun(FBlockFile& File, FBlockRange Run)
{
    InsertRange(File.UsedRanges, Run);
    ChangeLog.NoteRunEdit(FChangeLog::EOp::UsedRunAdded, File.FileId, Run);
}

TArray<FFileBlockRange> FFileTable::AllocateBlocks(int64 Size)
{
    if (Size <= 0)
    {
        return {};
    }

    // One run if any eligible file has one that holds the whole request; the
    // first such file serves it, with the smallest run that fits.
    for (FBlockFile& File : Files)
    {
        if (File.bCompacting || File.FreeRanges.empty())
        {
            continue;
        }
        const int64 Need = BlocksFor(Size, File.BlockSize);
        if (File.FreeRanges[0].NumBlocks < Need)
        {
            continue;
        }
        // The list is sorted largest first, so the last run of the leading
        // stretch that fits is the tightest; among equal lengths it is the
        // one that has stood in the list the shortest. The stretch ends just
        // before the first run that is too short (the first run fits).
        const size_t Best = File.FreeRanges.FirstShorterThan(static_cast<int32>(Need)) - 1;
        const FBlockRange Run = TakeFreeRun(File, Best);

        const int32 Taken = static_cast<int32>(Need);
        AddUsedRun(File, FBlockRange{Run.StartBlock, Taken});
        if (Run.NumBlocks - Taken > 0)
        {
            AddFreeRun(File, FBlockRange{Run.StartBlock + Taken, Run.NumBlocks - Taken});
        }
        return {FFileBlockRange{File.FileId, Run.StartBlock, Taken}};
    }

    // No single run is large enough: drain the files in order, each from its
    // largest run down, splitting only the last piece.
    TArray<FFileBlockRange> Result;
    int64 SizeRemaining = Size;
    for (FBlockFile& File : Files)
    {
        if (SizeRemaining <= 0)
        {
            break;
        }
        if (File.bCompacting)
        {
            continue;
        }
        while (SizeRemaining > 0)
        {
            TIoStatusOr<FFileBlockRange> Piece = AllocateFromFile(File, SizeRemaining);
            if (!Piece.IsOk())
            {
                break;
            }
            Result.push_back(Piece.ValueOrDie());
            SizeRemaining -= int64(Result.back().NumBlocks) * int64(File.BlockSize);
        }
    }
    if (SizeRemaining <= 0)
    {
        return Result;
    }

    TSL_LOG(Verbose,
            "Not enough space to satisfy request. Needed %llu bytes, only had %llu available\n",
            static_cast<unsigned long long>(Size),
            static_cast<unsigned long long>(Size - SizeRemaining));
    UndoAllocation(Result);
    return {};
}

TIoStatusOr<FFileBlockRange> FFileTable::AllocateFromFile(FBlockFile& File, int64 MaximumSize)
{
    TSL_CHECK(MaximumSize > 0);
    if (File.FreeRanges.empty() || File.bCompacting)
    {
        return FIoStatus(EIoErrorCode::NotFound);
    }
    const FBlockRange Run = TakeFreeRun(File, 0);

    const int64 Need = BlocksFor(MaximumSize, File.BlockSize);
    if (Need < Run.NumBlocks)
    {
        const int32 Taken = static_cast<int32>(Need);
        AddUsedRun(File, FBlockRange{Run.StartBlock, Taken});
        const FBlockRange Remaining{Run.StartBlock + Taken, Run.NumBlocks - Taken};
        TSL_CHECK(Remaining.NumBlocks > 0);
        AddFreeRun(File, Remaining);
        return FFileBlockRange{File.FileId, Run.StartBlock, Taken};
    }
    AddUsedRun(File, Run);
    return FFileBlockRange{File.FileId, Run.StartBlock, Run.NumBlocks};
}

void FFileTable::FreeRange(FFileBlockRange Range)
{
    if (const FBlockFile* File = ReturnRun(*this, Range))
    {
        UsedSize -= int64(File->BlockSize) * int64(Range.NumBlocks);
    }
}

void FFileTable::UndoAllocation(const TArray<FFileBlockRange>& Ranges)
{
    // These runs were never counted in UsedSize, so it stays where it was.
    for (const FFileBlockRange& Range : Ranges)
    {
        ReturnRun(*this, Range);
    }
}

bool FFileTable::CoalesceRanges()
{
    int32 Reduced = 0;
    for (FBlockFile& File : Files)
    {
        TArray<FBlockRange> Runs = File.FreeRanges.ToArray();
        std::sort(Runs.begin(), Runs.end(),
                  [](const FBlockRange& A, const FBlockRange& B)
                  { return A.StartBlock < B.StartBlock; });

        // Keeping i after a merge lets a whole chain of neighbours fold into
        // the run that starts it.
        size_t Index = 1;
        while (Index < Runs.size())
        {
            FBlockRange& Previous = Runs[Index - 1];
            if (int64(Previous.StartBlock) + Previous.NumBlocks == Runs[Index].StartBlock)
            {
                Previous.NumBlocks += Runs[Index].NumBlocks;
                Runs.erase(Runs.begin() + static_cast<ptrdiff_t>(Index));
            }
            else
            {
                ++Index;
            }
        }

        // A file where nothing merged keeps its list as it was, order included.
        if (Runs.size() < File.FreeRanges.size())
        {
            Reduced += static_cast<int32>(File.FreeRanges.size() - Runs.size());
            std::stable_sort(Runs.begin(), Runs.end(),
                             [](const FBlockRange& A, const FBlockRange& B)
                             { return A.NumBlocks > B.NumBlocks; });
            File.FreeRanges = Runs;
            // A rebuilt list is not a sequence of edits a record could hold.
            ChangeLog.NoteUnloggable();
        }
    }
    TSL_LOG(Verbose, "Coalesce ranges reduced free range count by %d", Reduced);
    // Merging can only break the lists themselves. Whether the files still
    // match them is the disk's business: the shutdown that called this
    // validates that and discards the table when it fails.
    TSL_CHECK(AreListsConsistent());
    return Reduced > 0;
}
