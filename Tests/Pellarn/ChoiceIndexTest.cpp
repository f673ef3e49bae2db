// The run lists and the eviction order against the walks they replace.
//
// A plain model of the table (the image writer's records) carries out every
// operation with the original linear walks over plain arrays: best fit by
// walking the free list from the front, insertion before the first shorter
// run, release of the first used run at a start block, and the victim as the
// smallest time of 0 or more, the first among equals in iteration order.
// Allocation around runs that removals hold (saves deferred) is compared
// with the rebuild of the free lists it replaces, which cuts the held blocks
// out, allocates, and puts them back.
// Random sequences of allocations, rollbacks, releases, stamps, evictions,
// compaction flags, coalescing and save-and-reload run on the model and on
// the file table side by side; every choice must be the same, after every
// step the table file the table saves must equal the model's image byte for
// byte, and the key index must hold exactly the map's keys. Half of the
// sequences start from a table file whose run lists and entries are in a
// random order, not the order allocation keeps.
#include <gtest/gtest.h>

#include <algorithm>
#include <limits>
#include <optional>
#include <random>
#include <set>
#include <string>

#include "DiskStore.h"
#include "TableImage.h"

namespace
{
using FRuns = std::vector<FImageRun>;
using FRanges = std::vector<FImageFileRun>;

bool IsSameRange(const FImageFileRun& A, const FFileBlockRange& B)
{
    return A.FileId == B.FileId && A.StartBlock == B.StartBlock && A.NumBlocks == B.NumBlocks;
}

std::string Text(const FRanges& Ranges)
{
    std::string Out;
    for (const FImageFileRun& Range : Ranges)
    {
        AppendRunText(Out, Range.FileId, Range.StartBlock, Range.NumBlocks);
    }
    return Out;
}

// The walks, as they stood before the indexes, over the image's lists.
struct FWalkModel
{
    FTableImage Image;
    std::vector<bool> Compacting;  // per file, in Image.Files order

    static void InsertRange(FRuns& Runs, FImageRun New)
    {
        const auto Position = std::find_if(Runs.begin(), Runs.end(),
                                           [&New](const FImageRun& Run)
                                           { return Run.NumBlocks < New.NumBlocks; });
        Runs.insert(Position, New);
    }

    static int64 BlocksFor(int64 Size, int32 BlockSize) { return (Size - 1) / BlockSize + 1; }

    FImageFile* File(int32 FileId)
    {
        for (FImageFile& File : Image.Files)
        {
            if (File.FileId == FileId)
            {
                return &File;
            }
        }
        return nullptr;
    }

    std::optional<FImageFileRun> AllocateFromFile(size_t FileIndex, int64 MaximumSize)
    {
        FImageFile& File = Image.Files[FileIndex];
        if (File.Free.empty() || Compacting[FileIndex])
        {
            return std::nullopt;
        }
        const FImageRun Run = File.Free.front();
        File.Free.erase(File.Free.begin());
        const int64 Need = BlocksFor(MaximumSize, File.BlockSize);
        if (Need < Run.NumBlocks)
        {
            const int32 Taken = static_cast<int32>(Need);
            InsertRange(File.Used, {Run.StartBlock, Taken});
            InsertRange(File.Free, {Run.StartBlock + Taken, Run.NumBlocks - Taken});
            return FImageFileRun{File.FileId, Run.StartBlock, Taken};
        }
        InsertRange(File.Used, Run);
        return FImageFileRun{File.FileId, Run.StartBlock, Run.NumBlocks};
    }

    FRanges AllocateBlocks(int64 Size)
    {
        for (size_t Index = 0; Index < Image.Files.size(); ++Index)
        {
            FImageFile& File = Image.Files[Index];
            if (Compacting[Index] || File.Free.empty())
            {
                continue;
            }
            const int64 Need = BlocksFor(Size, File.BlockSize);
            if (File.Free[0].NumBlocks < Need)
            {
                continue;
            }
            size_t Best = 0;
            while (Best + 1 < File.Free.size() && File.Free[Best + 1].NumBlocks >= Need)
            {
                ++Best;
            }
            const FImageRun Run = File.Free[Best];
            File.Free.erase(File.Free.begin() + static_cast<ptrdiff_t>(Best));
            const int32 Taken = static_cast<int32>(Need);
            InsertRange(File.Used, {Run.StartBlock, Taken});
            if (Run.NumBlocks - Taken > 0)
            {
                InsertRange(File.Free, {Run.StartBlock + Taken, Run.NumBlocks - Taken});
            }
            return {FImageFileRun{File.FileId, Run.StartBlock, Taken}};
        }
        FRanges Result;
        int64 SizeRemaining = Size;
        for (size_t Index = 0; Index < Image.Files.size() && SizeRemaining > 0; ++Index)
        {
            while (SizeRemaining > 0)
            {
                const std::optional<FImageFileRun> Piece = AllocateFromFile(Index, SizeRemaining);
                if (!Piece)
                {
                    break;
                }
                Result.push_back(*Piece);
                SizeRemaining -= int64(Piece->NumBlocks) * Image.Files[Index].BlockSize;
            }
        }
        if (SizeRemaining <= 0)
        {
            return Result;
        }
        UndoAllocation(Result);
        return {};
    }

    // Allocation around held runs as the rebuild does it: the held blocks
    // cut out of each free list, the rest put back in list order by
    // insertion, the allocation, then the held pieces put back in the order
    // they were met.
    FRanges AllocateOutsideHeld(int64 Size, const FRanges& Held)
    {
        std::vector<std::pair<int32, FRuns>> Hidden;
        for (FImageFile& File : Image.Files)
        {
            FRuns HeldRuns;
            for (const FImageFileRun& Run : Held)
            {
                if (Run.FileId == File.FileId)
                {
                    HeldRuns.push_back({Run.StartBlock, Run.NumBlocks});
                }
            }
            if (HeldRuns.empty())
            {
                continue;
            }
            std::sort(HeldRuns.begin(), HeldRuns.end(),
                      [](const FImageRun& A, const FImageRun& B)
                      { return A.StartBlock < B.StartBlock; });
            FRuns Visible;
            FRuns Cut;
            for (const FImageRun& Free : File.Free)
            {
                int64 Cursor = Free.StartBlock;
                const int64 End = int64(Free.StartBlock) + Free.NumBlocks;
                for (const FImageRun& Run : HeldRuns)
                {
                    const int64 From = std::max<int64>(Run.StartBlock, Cursor);
                    const int64 To = std::min<int64>(int64(Run.StartBlock) + Run.NumBlocks, End);
                    if (To <= From)
                    {
                        continue;
                    }
                    if (From > Cursor)
                    {
                        Visible.push_back({int32(Cursor), int32(From - Cursor)});
                    }
                    Cut.push_back({int32(From), int32(To - From)});
                    Cursor = To;
                }
                if (Cursor < End)
                {
                    Visible.push_back({int32(Cursor), int32(End - Cursor)});
                }
            }
            File.Free.clear();
            for (const FImageRun& Run : Visible)
            {
                InsertRange(File.Free, Run);
            }
            Hidden.emplace_back(File.FileId, Cut);
        }
        const FRanges Result = AllocateBlocks(Size);
        for (const auto& [FileId, Runs] : Hidden)
        {
            for (const FImageRun& Run : Runs)
            {
                InsertRange(File(FileId)->Free, Run);
            }
        }
        return Result;
    }

    void ReturnRun(const FImageFileRun& Range)
    {
        FImageFile* Owner = File(Range.FileId);
        if (!Owner || Range.NumBlocks <= 0)
        {
            return;
        }
        const auto Used = std::find_if(Owner->Used.begin(), Owner->Used.end(),
                                       [&Range](const FImageRun& Run)
                                       { return Run.StartBlock == Range.StartBlock; });
        if (Used == Owner->Used.end())
        {
            return;
        }
        Owner->Used.erase(Used);
        InsertRange(Owner->Free, {Range.StartBlock, Range.NumBlocks});
    }

    void UndoAllocation(const FRanges& Ranges)
    {
        for (const FImageFileRun& Range : Ranges)
        {
            ReturnRun(Range);
        }
    }

    void Coalesce()
    {
        for (FImageFile& File : Image.Files)
        {
            FRuns Runs = File.Free;
            std::sort(Runs.begin(), Runs.end(), [](const FImageRun& A, const FImageRun& B)
                      { return A.StartBlock < B.StartBlock; });
            size_t Index = 1;
            while (Index < Runs.size())
            {
                if (Runs[Index - 1].StartBlock + Runs[Index - 1].NumBlocks == Runs[Index].StartBlock)
                {
                    Runs[Index - 1].NumBlocks += Runs[Index].NumBlocks;
                    Runs.erase(Runs.begin() + static_cast<ptrdiff_t>(Index));
                }
                else
                {
                    ++Index;
                }
            }
            if (Runs.size() < File.Free.size())
            {
                std::stable_sort(Runs.begin(), Runs.end(),
                                 [](const FImageRun& A, const FImageRun& B)
                                 { return A.NumBlocks > B.NumBlocks; });
                File.Free = Runs;
            }
        }
    }

    // The entry the walk evicts: INDEX_NONE when no time is 0 or more.
    int32 VictimIndex() const
    {
        int32 Victim = INDEX_NONE;
        int64 Oldest = std::numeric_limits<int64>::max();
        for (size_t Index = 0; Index < Image.Entries.size(); ++Index)
        {
            const int64 Time = Image.Entries[Index].LastAccessTime;
            if (Time >= 0 && Time < Oldest)
            {
                Oldest = Time;
                Victim = static_cast<int32>(Index);
            }
        }
        return Victim;
    }

    void Remove(size_t EntryIndex)
    {
        UndoAllocation(Image.Entries[EntryIndex].Ranges);
        Image.Entries.erase(Image.Entries.begin() + static_cast<ptrdiff_t>(EntryIndex));
    }

    size_t IndexOf(const FSHAHash& Key) const
    {
        for (size_t Index = 0; Index < Image.Entries.size(); ++Index)
        {
            if (Image.Entries[Index].Key == Key)
            {
                return Index;
            }
        }
        return Image.Entries.size();
    }
};

// A table file whose files are cut into random runs, some used and some
// owned by entries, with both lists and the entries in a random order.
FTableImage MakeShuffledImage(std::mt19937& Random, uint32& NextSeed)
{
    FTableImage Image;
    const int NumFiles = 1 + int(Random() % 3);
    FRanges Owned;
    for (int Index = 0; Index < NumFiles; ++Index)
    {
        FImageFile File;
        File.FileId = Index + 1;
        File.BlockSize = Index == 1 ? 1024 : 512;
        File.NumBlocks = 40 + int32(Random() % 160);
        for (int32 Block = 0; Block < File.NumBlocks;)
        {
            const int32 Length = std::min<int32>(1 + int32(Random() % 6), File.NumBlocks - Block);
            if (Random() % 2 == 0)
            {
                File.Free.push_back({Block, Length});
            }
            else
            {
                File.Used.push_back({Block, Length});
                if (Random() % 4 != 0)
                {
                    Owned.push_back({File.FileId, Block, Length});
                }
            }
            Block += Length;
        }
        std::shuffle(File.Free.begin(), File.Free.end(), Random);
        std::shuffle(File.Used.begin(), File.Used.end(), Random);
        Image.Files.push_back(File);
    }
    std::shuffle(Owned.begin(), Owned.end(), Random);
    for (size_t Index = 0; Index < Owned.size();)
    {
        FImageEntry Entry;
        Entry.Key = MakeKey(NextSeed++);
        const size_t Count = std::min<size_t>(1 + Random() % 3, Owned.size() - Index);
        int64 Bytes = 0;
        for (size_t Piece = 0; Piece < Count; ++Piece, ++Index)
        {
            Entry.Ranges.push_back(Owned[Index]);
            Bytes += int64(Owned[Index].NumBlocks) * (Owned[Index].FileId == 2 ? 1024 : 512);
        }
        Entry.TotalSize = static_cast<uint32>(1 + int64(Random()) % Bytes);
        Entry.LastAccessTime = int64(Random() % 9) - 2;
        Image.Entries.push_back(Entry);
    }
    Image.LastFileId = NumFiles;
    return Image;
}

class ChoiceIndexTest : public FDiskStoreTest
{
protected:
    // Saves the table and compares its file with the model's image.
    void ExpectSameSavedTable(const std::string& Where)
    {
        Table().SaveTable();
        const TArray<uint8> Saved = ReadFileBytes(Table().GetTableFilePath());
        const TArray<uint8> Expected = Model.Image.Encode();
        ASSERT_EQ(Saved.size(), Expected.size()) << Where;
        ASSERT_TRUE(Saved == Expected) << Where << ": the saved table differs from the walk's";
    }

    // The key index answers as the map does: every key the model holds, and
    // none of the keys it gave up.
    void ExpectKeyIndexMatches(const std::string& Where)
    {
        for (const FImageEntry& Entry : Model.Image.Entries)
        {
            ASSERT_TRUE(Table().KeyIndex.Contains(Entry.Key)) << Where;
        }
        for (uint32 Seed = 1; Seed < NextSeed; ++Seed)
        {
            const FSHAHash Key = MakeKey(Seed);
            ASSERT_EQ(Table().KeyIndex.Contains(Key), Table().Contains(Key)) << Where;
        }
    }

    void StartFresh(std::mt19937& Random)
    {
        const int NumFiles = 1 + int(Random() % 3);
        for (int Index = 0; Index < NumFiles; ++Index)
        {
            const int32 BlockSize = Index == 1 ? 1024 : 512;
            const int32 NumBlocks = 30 + int32(Random() % 200);
            ASSERT_GT(Table().CreateBlockFile(int64(NumBlocks) * BlockSize, BlockSize), 0);
        }
        Table().RecomputeSizes();
        for (const FBlockFile& File : Table().Files)
        {
            Model.Image.Files.push_back(
                {1, File.FileId, File.BlockSize, File.NumBlocks, {{0, File.NumBlocks}}, {}});
        }
        Model.Image.LastFileId = Table().LastFileId;
        Model.Compacting.assign(Model.Image.Files.size(), false);
    }

    void StartLoaded(std::mt19937& Random)
    {
        Model.Image = MakeShuffledImage(Random, NextSeed);
        Model.Compacting.assign(Model.Image.Files.size(), false);
        MakeBlockFiles(Cache.Directory().Get(), Model.Image);
        WriteFileBytes(Table().GetTableFilePath(), Model.Image.Encode());
        ASSERT_TRUE(Table().LoadTable());
        Table().RecomputeSizes();
    }

    void Allocate(std::mt19937& Random, const std::string& Where)
    {
        const int64 Size = 1 + int64(Random() % (40 * 1024));
        const TArray<FFileBlockRange> Got = Table().AllocateBlocks(Size);
        const FRanges Expected = Model.AllocateBlocks(Size);
        ASSERT_TRUE(Got.size() == Expected.size() &&
                    std::equal(Expected.begin(), Expected.end(), Got.begin(), IsSameRange))
            << Where << ": " << Size << " bytes gave " << Describe(Got) << ", the walk "
            << Text(Expected);
        StoreOrUndo(Random, Got, Expected, Size);
    }

    // An allocation both sides agreed on becomes an entry, or (now and then)
    // is rolled back, in the table and in the model alike.
    void StoreOrUndo(std::mt19937& Random, const TArray<FFileBlockRange>& Got,
                     const FRanges& Expected, int64 Size)
    {
        if (Got.empty())
        {
            return;
        }
        if (Random() % 4 == 0)
        {
            Table().UndoAllocation(Got);
            Model.UndoAllocation(Expected);
            return;
        }
        FDataReference Ref;
        Ref.Ranges = Got;
        Ref.TotalSize = static_cast<uint32>(Size);
        Ref.LastAccessTime = int64(Random() % 9) - 2;
        const FSHAHash Key = MakeKey(NextSeed++);
        Table().UsedSize += Table().GetRangesSize(Got);
        Model.Image.Entries.push_back({Key, Expected, Ref.LastAccessTime, Ref.TotalSize});
        Table().Entries.Add(Key, std::move(Ref));
    }

    // A few removals whose saves are deferred, so their runs stay held, then
    // a write's allocation around them (and its rollback, now and then).
    void AllocateAroundHeld(std::mt19937& Random, const std::string& Where)
    {
        const FFileTable::FSaveDeferral Deferral(Table(), true);
        FRanges Held;
        const uint32 Removals = 1 + Random() % 4;
        for (uint32 Count = 0; Count < Removals && !Model.Image.Entries.empty(); ++Count)
        {
            const size_t Index = Random() % Model.Image.Entries.size();
            for (const FImageFileRun& Range : Model.Image.Entries[Index].Ranges)
            {
                if (Range.NumBlocks > 0)
                {
                    Held.push_back(Range);
                }
            }
            ASSERT_TRUE(Table().RemoveData(Model.Image.Entries[Index].Key));
            Model.Remove(Index);
        }
        const int64 Size = 1 + int64(Random() % (12 * 1024));
        const TArray<FFileBlockRange> Got = Table().AllocateOutsideHeldRuns(Size);
        const FRanges Expected = Model.AllocateOutsideHeld(Size, Held);
        ASSERT_TRUE(Got.size() == Expected.size() &&
                    std::equal(Expected.begin(), Expected.end(), Got.begin(), IsSameRange))
            << Where << ": " << Size << " bytes around " << Text(Held) << " gave " << Describe(Got)
            << ", the rebuild " << Text(Expected);
        StoreOrUndo(Random, Got, Expected, Size);
    }

    void Stamp(std::mt19937& Random)
    {
        if (Model.Image.Entries.empty())
        {
            return;
        }
        FImageEntry& Entry = Model.Image.Entries[Random() % Model.Image.Entries.size()];
        // Mostly later times, as reads make them; sometimes earlier or negative.
        const int64 Time =
            Random() % 4 == 0 ? int64(Random() % 9) - 2 : Entry.LastAccessTime + int64(Random() % 3);
        Entry.LastAccessTime = Time;
        Table().Entries.StampAccess(Entry.Key, *Table().Find(Entry.Key), Time);
    }

    void Evict(const std::string& Where)
    {
        const int32 Expected = Model.VictimIndex();
        const int32 Got = Table().Entries.FindEvictionVictim();
        ASSERT_EQ(Got == INDEX_NONE, Expected == INDEX_NONE) << Where;
        if (Got == INDEX_NONE)
        {
            return;
        }
        const FSHAHash Key = Table().Entries.GetElement(Got).Key;
        ASSERT_EQ(Key, Model.Image.Entries[size_t(Expected)].Key)
            << Where << ": the victim differs from the walk's";
        ASSERT_TRUE(Table().RemoveData(Key));
        Model.Remove(size_t(Expected));
    }

    void Remove(std::mt19937& Random)
    {
        if (Model.Image.Entries.empty())
        {
            return;
        }
        const size_t Index = Random() % Model.Image.Entries.size();
        ASSERT_TRUE(Table().RemoveData(Model.Image.Entries[Index].Key));
        Model.Remove(Index);
    }

    void Reload(const std::string& Where)
    {
        ExpectSameSavedTable(Where + " (before reloading)");
        ASSERT_TRUE(Table().LoadTable()) << Where;
        Table().RecomputeSizes();
        Model.Compacting.assign(Model.Image.Files.size(), false);
    }

    FWalkModel Model;
    uint32 NextSeed = 1;
};

TEST_F(ChoiceIndexTest, EveryChoiceAndEverySavedTableMatchTheWalks)
{
    constexpr uint32 NumSequences = 24;
    constexpr int NumSteps = 300;
    for (uint32 Sequence = 0; Sequence < NumSequences; ++Sequence)
    {
        SCOPED_TRACE("sequence " + std::to_string(Sequence));
        std::mt19937 Random(Sequence * 7919u + 1);
        Table().Entries.Empty();
        Table().Files.clear();
        Table().LastFileId = 0;
        Model = FWalkModel();
        if (Sequence % 2 == 0)
        {
            StartFresh(Random);
        }
        else
        {
            StartLoaded(Random);
        }
        ASSERT_FALSE(HasFatalFailure());
        ExpectSameSavedTable("start");
        for (int Step = 0; Step < NumSteps; ++Step)
        {
            const std::string Where = "step " + std::to_string(Step);
            const uint32 Kind = Random() % 100;
            if (Kind < 30)
            {
                Allocate(Random, Where);
            }
            else if (Kind < 38)
            {
                AllocateAroundHeld(Random, Where);
            }
            else if (Kind < 50)
            {
                Remove(Random);
            }
            else if (Kind < 70)
            {
                Stamp(Random);
            }
            else if (Kind < 90)
            {
                Evict(Where);
            }
            else if (Kind < 95)
            {
                const size_t File = Random() % Model.Image.Files.size();
                Model.Compacting[File] = !Model.Compacting[File];
                Table().Files[File].bCompacting = Model.Compacting[File];
            }
            else if (Kind < 97)
            {
                Table().CoalesceRanges();
                Model.Coalesce();
            }
            else
            {
                Reload(Where);
            }
            ASSERT_FALSE(HasFatalFailure());
            ExpectSameSavedTable(Where);
            ExpectKeyIndexMatches(Where);
            ASSERT_FALSE(HasFatalFailure());
        }
    }
}

// The cases the random sequences reach only by chance: an earlier stamp, a
// pinned item read for the first time, the largest time, and ties left by
// removals in the middle of the map.
TEST_F(ChoiceIndexTest, VictimFollowsStampsThatMoveAnItemEarlier)
{
    struct FCase
    {
        const char* Name;
        std::vector<int64> Times;                      // items 1, 2, ... in this order
        std::vector<std::pair<uint32, int64>> Stamps;  // then these stamps
        std::vector<uint32> Removed;                   // then these removals
        uint32 Victim;                                 // 0: none
    };
    constexpr int64 Max = std::numeric_limits<int64>::max();
    const FCase Cases[] = {
        {"LaterStampMovesItemBack", {5, 7, 9}, {{1, 8}}, {}, 2},
        {"EarlierStampMovesItemForward", {5, 7, 9}, {{3, 1}}, {}, 3},
        {"PinnedItemReadBecomesOldest", {-1, 7, 9}, {{1, 0}}, {}, 1},
        {"StampToNegativePins", {5, 7}, {{1, -3}}, {}, 2},
        {"TieGoesToTheFirstInIterationOrder", {4, 6, 4}, {}, {}, 1},
        {"TieAfterRemovalInTheMiddle", {6, 4, 6}, {}, {2}, 1},
        {"TieAfterAStampToTheSameTime", {6, 4, 9}, {{3, 6}, {2, 7}}, {}, 1},
        {"LargestTimeNeverGoes", {Max, Max}, {}, {}, 0},
        {"OnlyPinnedItems", {-1, -5}, {{2, -2}}, {}, 0},
    };
    for (const FCase& Case : Cases)
    {
        FEntryMap Entries;
        for (uint32 Seed = 1; Seed <= Case.Times.size(); ++Seed)
        {
            FDataReference Ref;
            Ref.LastAccessTime = Case.Times[Seed - 1];
            Entries.Add(MakeKey(Seed), Ref);
        }
        // The first choice settles the order before the stamps change it.
        (void)Entries.FindEvictionVictim();
        for (const auto& [Seed, Time] : Case.Stamps)
        {
            Entries.StampAccess(MakeKey(Seed), *Entries.Find(MakeKey(Seed)), Time);
        }
        for (const uint32 Seed : Case.Removed)
        {
            Entries.Remove(MakeKey(Seed));
        }
        const int32 Victim = Entries.FindEvictionVictim();
        if (Case.Victim == 0)
        {
            EXPECT_EQ(Victim, INDEX_NONE) << Case.Name;
        }
        else
        {
            ASSERT_NE(Victim, INDEX_NONE) << Case.Name;
            EXPECT_EQ(Entries.GetElement(Victim).Key, MakeKey(Case.Victim)) << Case.Name;
        }
    }
}
// A full store's life: nearly every write evicts one item and adds one with
// the clock's time, so the order's slots mostly come in rising order and the
// oldest leaves from the front; bursts of writes grow the order while it is
// wrapped around, stamps, removals, replaced items and a clock set back now
// and then place slots out of order, and removals of half the items make the
// order be rebuilt. Every victim must be the walk's:
// the smallest time of 0 or more, below the largest, first in iteration
// order among equals.
TEST_F(ChoiceIndexTest, VictimsThroughAFullStoresChurnMatchTheWalk)
{
    constexpr int64 Max = std::numeric_limits<int64>::max();
    for (uint32 Sequence = 0; Sequence < 8; ++Sequence)
    {
        SCOPED_TRACE("sequence " + std::to_string(Sequence));
        std::mt19937 Random(Sequence * 104729u + 7);
        FEntryMap Entries;
        std::vector<std::pair<FSHAHash, int64>> Walk;  // iteration order
        uint32 NextKey = 1;
        int64 Clock = 100;
        auto Add = [&](int64 Time)
        {
            FDataReference Ref;
            Ref.LastAccessTime = Time;
            Walk.emplace_back(MakeKey(NextKey), Time);
            Entries.Add(MakeKey(NextKey++), Ref);
        };
        auto Evict = [&](int Step)
        {
            size_t Expected = Walk.size();
            for (size_t Index = 0; Index < Walk.size(); ++Index)
            {
                const int64 Time = Walk[Index].second;
                if (Time >= 0 && Time < Max &&
                    (Expected == Walk.size() || Time < Walk[Expected].second))
                {
                    Expected = Index;
                }
            }
            const int32 Got = Entries.FindEvictionVictim();
            ASSERT_EQ(Got == INDEX_NONE, Expected == Walk.size()) << "step " << Step;
            if (Got == INDEX_NONE)
            {
                return;
            }
            ASSERT_EQ(Entries.GetElement(Got).Key, Walk[Expected].first)
                << "step " << Step << ": the victim differs from the walk's";
            Entries.Remove(Walk[Expected].first);
            Walk.erase(Walk.begin() + ptrdiff_t(Expected));
        };
        const int Initial = 40 + int(Random() % 200);
        for (int Index = 0; Index < Initial; ++Index)
        {
            Add(Random() % 8 == 0 ? Clock - int64(Random() % 5) : Clock);
            Clock += Random() % 3 == 0 ? 1 : 0;
        }
        for (int Step = 0; Step < 4000; ++Step)
        {
            Clock += Random() % 4 == 0 ? 1 : 0;
            if (Random() % 200 == 0)
            {
                Clock -= 1 + int64(Random() % 20);  // the clock set back
            }
            const uint32 Kind = Random() % 100;
            if (Kind < 60 || Walk.empty())
            {
                Evict(Step);
                Add(Clock);
            }
            else if (Kind < 72)
            {
                for (uint32 Count = 1 + Random() % 40; Count > 0; --Count)
                {
                    Add(Clock);
                }
            }
            else if (Kind < 82)
            {
                for (uint32 Count = 1 + Random() % 30; Count > 0 && !Walk.empty(); --Count)
                {
                    Evict(Step);
                }
            }
            else if (Kind < 92)
            {
                // Mostly a read's later time; sometimes earlier, or pinned.
                auto& [Key, Time] = Walk[Random() % Walk.size()];
                const uint32 How = Random() % 8;
                Time = How == 0 ? -1 : How == 1 ? Time - int64(Random() % 10) : Clock;
                Entries.StampAccess(Key, *Entries.Find(Key), Time);
            }
            else if (Kind < 96)
            {
                // Now and then half the items at once, from anywhere, so
                // that the order is rebuilt from the map.
                for (size_t Count = Random() % 8 == 0 ? Walk.size() / 2 : 1; Count > 0; --Count)
                {
                    const size_t Index = Random() % Walk.size();
                    Entries.Remove(Walk[Index].first);
                    Walk.erase(Walk.begin() + ptrdiff_t(Index));
                }
            }
            else
            {
                // Written again: replaced in place, with the clock's time.
                auto& [Key, Time] = Walk[Random() % Walk.size()];
                Time = Clock;
                FDataReference Ref;
                Ref.LastAccessTime = Time;
                Entries.Add(Key, Ref);
            }
            ASSERT_FALSE(HasFatalFailure());
        }
    }
}

// The list itself against a plain array, over enough runs to spread them
// across many leaves: half of the insertions keep the list in length order
// as allocation does, the others go anywhere, and a few starts repeat (which
// no valid table has, but a list must still answer as the walk would).
TEST(RunListTest, AnswersAsAWalkOverAPlainArray)
{
    std::mt19937 Random(17);
    FRunList List;
    TArray<FBlockRange> Plain;
    auto FirstShorter = [&Plain](int32 Length)
    {
        return size_t(std::find_if(Plain.begin(), Plain.end(), [Length](const FBlockRange& Run)
                                   { return Run.NumBlocks < Length; }) -
                      Plain.begin());
    };
    for (int Step = 0; Step < 40000; ++Step)
    {
        const uint32 Kind = Random() % 20;
        // The list grows for the first half, then shrinks.
        const uint32 Insertions = Step < 20000 ? 9 : 5;
        if (Kind < Insertions || Plain.empty())
        {
            FBlockRange Run{int32(Random() % 1000000), int32(Random() % 2000)};
            if (!Plain.empty() && Random() % 20 == 0)
            {
                Run.StartBlock = Plain[Random() % Plain.size()].StartBlock;
            }
            const size_t Position =
                Random() % 2 == 0 ? FirstShorter(Run.NumBlocks) : Random() % (Plain.size() + 1);
            List.Insert(Position, Run);
            Plain.insert(Plain.begin() + static_cast<ptrdiff_t>(Position), Run);
        }
        else if (Kind < 14)
        {
            const size_t Position = Random() % Plain.size();
            ASSERT_EQ(List.RemoveAt(Position), Plain[Position]) << "step " << Step;
            Plain.erase(Plain.begin() + static_cast<ptrdiff_t>(Position));
        }
        else if (Kind < 17)
        {
            const int32 Length = int32(Random() % 2002);
            ASSERT_EQ(List.FirstShorterThan(Length), FirstShorter(Length)) << "step " << Step;
        }
        else
        {
            const int32 Start = Random() % 3 == 0 ? int32(Random() % 1000000)
                                                  : Plain[Random() % Plain.size()].StartBlock;
            const auto Walk = std::find_if(Plain.begin(), Plain.end(), [Start](const FBlockRange& Run)
                                           { return Run.StartBlock == Start; });
            const size_t Expected =
                Walk == Plain.end() ? FRunList::NoPosition : size_t(Walk - Plain.begin());
            ASSERT_EQ(List.FindByStart(Start), Expected) << "step " << Step;
        }
        if (Step % 64 == 0)
        {
            ASSERT_TRUE(List == Plain) << "step " << Step;
        }
    }
    ASSERT_TRUE(List == Plain);
}

// Whether a list is longest first decides if allocation around held runs
// may skip the rebuild; it must follow every edit, short lists flipping in
// and out of that order, and lists assigned whole.
TEST(RunListTest, KnowsWhetherItIsLongestFirst)
{
    std::mt19937 Random(23);
    FRunList List;
    TArray<FBlockRange> Plain;
    const auto IsLongestFirst = [&Plain]
    {
        return std::is_sorted(Plain.begin(), Plain.end(),
                              [](const FBlockRange& A, const FBlockRange& B)
                              { return A.NumBlocks > B.NumBlocks; });
    };
    for (int Step = 0; Step < 20000; ++Step)
    {
        const uint32 Kind = Random() % 10;
        if (Kind < 5 || Plain.empty())
        {
            const FBlockRange Run{int32(Random() % 1000), int32(1 + Random() % 6)};
            // Mostly where allocation puts a run, sometimes anywhere.
            const size_t Position =
                Random() % 4 != 0
                    ? size_t(std::find_if(Plain.begin(), Plain.end(),
                                          [&Run](const FBlockRange& Other)
                                          { return Other.NumBlocks < Run.NumBlocks; }) -
                             Plain.begin())
                    : Random() % (Plain.size() + 1);
            List.Insert(Position, Run);
            Plain.insert(Plain.begin() + static_cast<ptrdiff_t>(Position), Run);
        }
        else if (Kind < 9 || Plain.size() > 300)
        {
            const size_t Position = Random() % Plain.size();
            List.RemoveAt(Position);
            Plain.erase(Plain.begin() + static_cast<ptrdiff_t>(Position));
        }
        else
        {
            Plain.resize(Random() % 8);
            for (FBlockRange& Run : Plain)
            {
                Run = FBlockRange{int32(Random() % 1000), int32(1 + Random() % 3)};
            }
            List = Plain;
        }
        ASSERT_EQ(List.IsLongestFirst(), IsLongestFirst()) << "step " << Step;
    }
}

// The key index against a plain set. Its keys are spread over shards by one
// byte; here most of them share that byte, so that a handful of keys fill a
// shard's smallest slot array, collide, run past its end and wrap around to
// its start, and every removal has to close a gap inside such a run. A key
// moved back past its home slot, or left behind a gap, answers wrongly.
TEST(KeyIndexTest, AnswersAsASetThroughRemovalsInsideWrappingProbeRuns)
{
    struct FCase
    {
        const char* Name;
        int Pools;       // fresh key pools, each with an index of its own
        size_t KeyPool;  // distinct keys each pool's sequence draws from
        uint32 Shards;   // shards the keys fall into
        int Steps;       // per pool
        int CheckEvery;  // steps between checks of every key of the pool
    };
    // Many small pools, so that some place their runs across the end of
    // the 16-slot array whatever the hash; a few large ones for the
    // rehashes and the longer runs of a fuller shard.
    const FCase Cases[] = {
        {"a few keys in one shard's smallest array", 400, 7, 1, 40, 1},
        {"one shard through its rehashes", 1, 300, 1, 8000, 20},
        {"every shard", 1, 2000, 64, 8000, 100},
    };
    std::mt19937 Random(29);
    for (const FCase& Case : Cases)
    {
        for (int PoolIndex = 0; PoolIndex < Case.Pools; ++PoolIndex)
        {
            std::vector<FSHAHash> Pool(Case.KeyPool);
            for (FSHAHash& Key : Pool)
            {
                for (uint8& Byte : Key.Hash)
                {
                    Byte = uint8(Random());
                }
                Key.Hash[4] = uint8(Random() % Case.Shards);
            }
            FKeyIndex Index;
            std::set<size_t> Held;
            for (int Step = 0; Step < Case.Steps; ++Step)
            {
                const size_t Pick = Random() % Pool.size();
                // Removals somewhat rarer than additions, so the index
                // spends most steps near its largest size, where the runs
                // are longest.
                if (Random() % 5 < 2)
                {
                    Index.Remove(Pool[Pick]);
                    Held.erase(Pick);
                }
                else
                {
                    Index.Add(Pool[Pick]);
                    Held.insert(Pick);
                }
                for (size_t Key = 0; Key < Pool.size(); ++Key)
                {
                    if (Key == Pick || Step % Case.CheckEvery == 0)
                    {
                        ASSERT_EQ(Index.Contains(Pool[Key]), Held.count(Key) == 1)
                            << Case.Name << ", pool " << PoolIndex << ", step " << Step
                            << ", key " << Key;
                    }
                }
            }
            Index.Clear();
            for (const FSHAHash& Key : Pool)
            {
                ASSERT_FALSE(Index.Contains(Key)) << Case.Name;
            }
        }
    }
}
}  // namespace
