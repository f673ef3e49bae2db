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
// Allocating around held runs takes them out of the free lists, allocates
// from what is left and puts them back, each at the end of the runs of its
// length. A held run is nearly always one whole free run (runs are not
// merged while the cache runs); then that costs a few list edits per held
// run, and the change log records only what a replay needs to come to the
// same lists: the allocation's own edits, and a move of the held runs of a
// length whose place among the runs of that length the putting back changed.
// Only a held run that is part of a larger free run (the start-up reset,
// coalescing) rebuilds the lists, which no record can express.
//
// Everything here runs under the exclusive side of the cache-wide lock.
#include <algorithm>
#include <map>

#include "PellarnInternal.h"

namespace
{
// Beyond this many held runs, putting each back costs more than the one
// save (or append) that releases them all.
constexpr size_t MostHeldRunsMoved = 256;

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
    // The file on disk has a run stored since the last save free. Not so
    // with the change log: the records waiting since the last append go to
    // the log in one write, and a write cut short (a kill, a power cut) can
    // leave any number of whole records of it, among them the one that
    // stored this run and not the one that released it.
    if (AllocatedSinceSave.erase(RunKey(Range.FileId, Range.StartBlock)) > 0 &&
        !ChangeLog.IsUsable())
    {
        return;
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
    // One element at a time: clear() would zero every bucket, and the set
    // keeps the buckets the largest group of deferred changes once needed,
    // so every later save (one per write, in a full store) paid for that.
    while (!AllocatedSinceSave.empty())
    {
        AllocatedSinceSave.erase(AllocatedSinceSave.begin());
    }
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

bool FFileTable::FindWholeHeldRuns(TArray<FHeldPlace>& Places)
{
    Places.clear();
    if (HeldRuns.size() > MostHeldRunsMoved)
    {
        return false;
    }
    for (const FFileBlockRange& Held : HeldRuns)
    {
        FBlockFile* File = GetFileForId(Held.FileId);
        if (File == nullptr)
        {
            continue;  // a file dropped since: nothing of it is free
        }
        // A list in another order is put in length order by the rebuild,
        // which putting back a few runs would not do.
        const size_t Position = File->FreeRanges.FindByStart(Held.StartBlock);
        if (!File->FreeRanges.IsLongestFirst() || Position == FRunList::NoPosition ||
            File->FreeRanges[Position].NumBlocks != Held.NumBlocks)
        {
            return false;
        }
        Places.push_back(FHeldPlace{File, FBlockRange{Held.StartBlock, Held.NumBlocks}, Position});
    }
    // In list order, file by file, as the rebuild meets them.
    std::sort(Places.begin(), Places.end(),
              [](const FHeldPlace& A, const FHeldPlace& B)
              {
                  return A.File->FileId != B.File->FileId ? A.File->FileId < B.File->FileId
                                                          : A.Position < B.Position;
              });
    for (size_t Index = 1; Index < Places.size(); ++Index)
    {
        if (Places[Index].File == Places[Index - 1].File &&
            Places[Index].Position == Places[Index - 1].Position)
        {
            return false;  // one free run held twice: leave it to the rebuild
        }
    }
    return true;
}

bool FFileTable::CanAllocateAroundHeldRuns()
{
    TArray<FHeldPlace> Places;
    return FindWholeHeldRuns(Places);
}

TArray<FFileBlockRange> FFileTable::AllocateAroundWholeHeldRuns(int64 Size,
                                                                const TArray<FHeldPlace>& Places)
{
    // The held runs of one length in one file, and whether a replay of the
    // allocation's edits alone would leave them where putting them back
    // does: at the end of the runs of their length, in list order. That
    // holds when they already stand there and the allocation adds no run of
    // their length (which would go in before them here, after them there).
    struct FGroup
    {
        size_t Count = 0;
        size_t FirstPosition = 0;
        bool bMove = false;
    };
    std::map<std::pair<int32, int32>, FGroup> Groups;  // (file id, length)
    for (const FHeldPlace& Place : Places)
    {
        FGroup& Group = Groups[{Place.File->FileId, Place.Run.NumBlocks}];
        if (Group.Count++ == 0)
        {
            Group.FirstPosition = Place.Position;
        }
    }
    for (auto& [GroupKey, Group] : Groups)
    {
        const FBlockFile* File = GetFileForId(GroupKey.first);
        TSL_CHECK(File != nullptr);
        const size_t End = File->FreeRanges.FirstShorterThan(GroupKey.second);
        Group.bMove = Group.FirstPosition + Group.Count != End;
    }

    // Out of the lists, last first so that the other places stay right. No
    // record notes this or the putting back: only their net effect counts.
    for (size_t Index = Places.size(); Index-- > 0;)
    {
        Places[Index].File->FreeRanges.RemoveAt(Places[Index].Position);
    }
    TArray<FFileBlockRange> AddedWhileHidden;
    FreeRunsAddedWhileHidden = &AddedWhileHidden;
    TArray<FFileBlockRange> Ranges = AllocateBlocks(Size);
    FreeRunsAddedWhileHidden = nullptr;
    for (const FHeldPlace& Place : Places)
    {
        InsertRange(Place.File->FreeRanges, Place.Run);
    }

    for (const FFileBlockRange& Added : AddedWhileHidden)
    {
        const auto Found = Groups.find({Added.FileId, Added.NumBlocks});
        if (Found != Groups.end())
        {
            Found->second.bMove = true;
        }
    }
    for (const FHeldPlace& Place : Places)
    {
        if (Groups[{Place.File->FileId, Place.Run.NumBlocks}].bMove)
        {
            ChangeLog.NoteRunEdit(FChangeLog::EOp::FreeRunRemoved, Place.File->FileId, Place.Run);
            ChangeLog.NoteRunEdit(FChangeLog::EOp::FreeRunAdded, Place.File->FileId, Place.Run);
        }
    }
    return Ranges;
}

TArray<FFileBlockRange> FFileTable::AllocateOutsideHeldRuns(int64 Size)
{
    if (HeldRuns.empty())
    {
        return AllocateBlocks(Size);
    }
    TArray<FHeldPlace> Places;
    if (FindWholeHeldRuns(Places))
    {
        return AllocateAroundWholeHeldRuns(Size, Places);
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
