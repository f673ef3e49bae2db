// Reading the change log "tsl.log" and applying its records to the table
// file it continues (layout in ChangeLogFormat.h). The cache's start-up and
// the pellarn tool both read the log through this file.
//
// A record holds the edits one change made to the run lists and the
// entries, in the order they were made, and they are applied with the same
// list edits the cache makes (InsertRange, removal at a place), so the
// lists come out in the very same order, and so does the map of entries.
#include <algorithm>
#include <limits>
#include <optional>
#include <unordered_map>

#include "ChangeLogFormat.h"
#include "ChangeLogReplay.h"
#include "Crc32c.h"

using namespace ChangeLogFormat;

static_assert(uint8(EOp::FreeRunRemoved) == 1 && uint8(EOp::EntryRemoved) == 6,
              "the op kinds are part of the log's layout");

namespace
{
struct FRunKey
{
    int32 FileId = 0;
    int32 StartBlock = 0;
    friend bool operator==(const FRunKey&, const FRunKey&) = default;
};

struct FRunKeyHash
{
    size_t operator()(const FRunKey& Key) const
    {
        uint64 Value = (uint64(uint32(Key.FileId)) << 32) | uint32(Key.StartBlock);
        Value *= 0x9E3779B97F4A7C15ull;
        return size_t(Value ^ (Value >> 29));
    }
};

// Runs by their place, each with its length.
using FRunMap = std::unordered_map<FRunKey, int32, FRunKeyHash>;

class FCursor
{
public:
    FCursor(const uint8* InData, int64 InSize) : Data(InData), Size(InSize) {}

    template <typename T>
    bool Get(T& Out)
    {
        return GetBytes(&Out, sizeof(T));
    }
    bool GetBytes(void* Out, int64 Count)
    {
        if (Size - Position < Count)
        {
            return false;
        }
        std::memcpy(Out, Data + Position, static_cast<size_t>(Count));
        Position += Count;
        return true;
    }
    bool AtEnd() const { return Position == Size; }
    int64 Remaining() const { return Size - Position; }

private:
    const uint8* Data;
    int64 Size;
    int64 Position = 0;
};

struct FDecodedOp
{
    EOp Kind = EOp::FreeRunRemoved;
    FFileBlockRange Run;   // run edits
    FSHAHash Key;          // entry edits
    FDataReference Entry;  // EntryAdded
};

// Applies records to a table just read. It mirrors the table's runs and the
// runs its entries own in hash maps, so that checking an edit costs the same
// however large the table is; a record is first checked whole against the
// maps (which are put back when it fails) and only then applied to the
// table, so an invalid record leaves the table as it was.
class FReplayer
{
public:
    explicit FReplayer(FTableContents& InTable) : Table(InTable)
    {
        for (size_t Index = 0; Index < Table.Files.size(); ++Index)
        {
            const FBlockFile& File = Table.Files[Index];
            bConsistent = bConsistent && FileIndexById.emplace(File.FileId, Index).second;
            for (const FBlockRange& Run : File.FreeRanges)
            {
                bConsistent =
                    bConsistent && !Used.count({File.FileId, Run.StartBlock}) &&
                    Free.emplace(FRunKey{File.FileId, Run.StartBlock}, Run.NumBlocks).second;
            }
            for (const FBlockRange& Run : File.UsedRanges)
            {
                bConsistent =
                    bConsistent && !Free.count({File.FileId, Run.StartBlock}) &&
                    Used.emplace(FRunKey{File.FileId, Run.StartBlock}, Run.NumBlocks).second;
            }
        }
        for (const auto& Element : Table.Entries)
        {
            for (const FFileBlockRange& Range : Element.Value.Ranges)
            {
                if (Range.NumBlocks > 0)
                {
                    bConsistent =
                        bConsistent &&
                        Owned.emplace(FRunKey{Range.FileId, Range.StartBlock}, Range.NumBlocks)
                            .second;
                }
            }
        }
    }

    // Two runs of one file that start at one block, two ranges owning one
    // run: the table does not tile its files, and edits found by their place
    // could not be told apart. Such a table fails validation anyway.
    bool IsConsistent() const { return bConsistent; }

    // Null when the record was applied; otherwise why it is invalid, and
    // nothing changed.
    const char* ApplyRecord(const uint8* Payload, int64 Size)
    {
        Ops.clear();
        Undo.clear();
        Edges.clear();
        Touched.clear();
        RecordKeys.clear();
        const char* Problem = CheckRecord(Payload, Size);
        if (Problem)
        {
            RollBack();
            return Problem;
        }
        Commit();
        return nullptr;
    }

private:
    const char* CheckRecord(const uint8* Payload, int64 Size)
    {
        FCursor Cursor(Payload, Size);
        if (Cursor.AtEnd())
        {
            return "a record holds no edit";
        }
        while (!Cursor.AtEnd())
        {
            uint8 Kind = 0;
            Cursor.Get(Kind);
            FDecodedOp& Op = Ops.emplace_back();
            Op.Kind = static_cast<EOp>(Kind);
            const char* Problem = nullptr;
            switch (Op.Kind)
            {
                case EOp::FreeRunRemoved:
                case EOp::FreeRunAdded:
                case EOp::UsedRunRemoved:
                case EOp::UsedRunAdded:
                    if (!Cursor.Get(Op.Run.FileId) || !Cursor.Get(Op.Run.StartBlock) ||
                        !Cursor.Get(Op.Run.NumBlocks))
                    {
                        return "a record ends inside an edit";
                    }
                    Problem = CheckRunEdit(Op);
                    break;
                case EOp::EntryAdded:
                    if (!DecodeEntry(Cursor, Op))
                    {
                        return "a record ends inside an edit";
                    }
                    Problem = CheckEntryAdded(Ops.size() - 1);
                    break;
                case EOp::EntryRemoved:
                    if (!Cursor.GetBytes(Op.Key.Hash, sizeof(Op.Key.Hash)))
                    {
                        return "a record ends inside an edit";
                    }
                    Problem = CheckEntryRemoved(Op.Key);
                    break;
                default:
                    return "a record holds an edit of an unknown kind";
            }
            if (Problem)
            {
                return Problem;
            }
        }
        return CheckEnd();
    }

    static bool DecodeEntry(FCursor& Cursor, FDecodedOp& Op)
    {
        int32 NumRanges = 0;
        if (!Cursor.GetBytes(Op.Key.Hash, sizeof(Op.Key.Hash)) || !Cursor.Get(NumRanges) ||
            NumRanges < 0 ||
            Cursor.Remaining() < int64(NumRanges) * TableFileFormat::FileBlockRangeBytes)
        {
            return false;
        }
        Op.Entry.Ranges.resize(static_cast<size_t>(NumRanges));
        for (FFileBlockRange& Range : Op.Entry.Ranges)
        {
            Cursor.Get(Range.FileId);
            Cursor.Get(Range.StartBlock);
            Cursor.Get(Range.NumBlocks);
        }
        int64 AccessTime = 0;
        if (!Cursor.Get(AccessTime) || !Cursor.Get(Op.Entry.TotalSize))
        {
            return false;
        }
        Op.Entry.LastAccessTime = AccessTime;
        return true;
    }

    const FBlockFile* FindFile(int32 FileId) const
    {
        const auto Found = FileIndexById.find(FileId);
        return Found == FileIndexById.end() ? nullptr : &Table.Files[Found->second];
    }

    // The entry Key holds at this point of the record, null when none.
    const FDataReference* CurrentEntry(const FSHAHash& Key) const
    {
        const auto Found = RecordKeys.find(Key);
        if (Found == RecordKeys.end())
        {
            return Table.Entries.Find(Key);
        }
        return Found->second == INDEX_NONE ? nullptr : &Ops[size_t(Found->second)].Entry;
    }

    // Sets (NumBlocks > 0) or clears (0) the run at Key, remembering what was
    // there.
    void SetRun(FRunMap& Map, const FRunKey& Key, int32 NumBlocks)
    {
        const auto Found = Map.find(Key);
        Undo.push_back(FUndo{&Map, Key, Found == Map.end() ? 0 : Found->second});
        if (NumBlocks > 0)
        {
            Map[Key] = NumBlocks;
        }
        else if (Found != Map.end())
        {
            Map.erase(Found);
        }
    }

    void RollBack()
    {
        for (auto It = Undo.rbegin(); It != Undo.rend(); ++It)
        {
            if (It->NumBlocks > 0)
            {
                (*It->Map)[It->Key] = It->NumBlocks;
            }
            else
            {
                It->Map->erase(It->Key);
            }
        }
        Undo.clear();
    }

    static bool IsInside(const FBlockFile& File, int64 StartBlock, int64 NumBlocks)
    {
        return StartBlock >= 0 && NumBlocks >= 0 && StartBlock + NumBlocks <= File.NumBlocks;
    }

    const char* CheckRunEdit(const FDecodedOp& Op)
    {
        const FFileBlockRange& Run = Op.Run;
        const FBlockFile* File = FindFile(Run.FileId);
        if (!File)
        {
            return "a run edit names a block file the table does not list";
        }
        if (Run.NumBlocks < 1 || !IsInside(*File, Run.StartBlock, Run.NumBlocks))
        {
            return "a run edit lies outside its block file";
        }
        const FRunKey Key{Run.FileId, Run.StartBlock};
        const bool bRemoves = Op.Kind == EOp::FreeRunRemoved || Op.Kind == EOp::UsedRunRemoved;
        FRunMap& List =
            (Op.Kind == EOp::FreeRunRemoved || Op.Kind == EOp::FreeRunAdded) ? Free : Used;
        if (bRemoves)
        {
            const auto Found = List.find(Key);
            if (Found == List.end() || Found->second != Run.NumBlocks)
            {
                return "a run edit removes a run the table does not hold";
            }
            SetRun(List, Key, 0);
        }
        else
        {
            if (Free.count(Key) || Used.count(Key))
            {
                return "a run edit adds a run where another one starts";
            }
            SetRun(List, Key, Run.NumBlocks);
        }
        if (&List == &Used)
        {
            Touched.push_back(Key);
        }
        // Removing takes the run's blocks away from the tiling, adding puts
        // them back; at the end of the record every block must be back.
        const int32 Delta = bRemoves ? -1 : 1;
        Edges.push_back(FEdge{Run.FileId, int64(Run.StartBlock), Delta});
        Edges.push_back(FEdge{Run.FileId, int64(Run.StartBlock) + Run.NumBlocks, -Delta});
        return nullptr;
    }

    const char* CheckEntryAdded(size_t OpIndex)
    {
        const FDecodedOp& Op = Ops[OpIndex];
        if (CurrentEntry(Op.Key))
        {
            return "an entry is added under a key the table holds";
        }
        int64 Covered = 0;
        for (const FFileBlockRange& Range : Op.Entry.Ranges)
        {
            const FBlockFile* File = FindFile(Range.FileId);
            if (!File || !IsInside(*File, Range.StartBlock, Range.NumBlocks))
            {
                return "an entry's range lies outside the listed block files";
            }
            Covered += int64(Range.NumBlocks) * File->BlockSize;
            if (Range.NumBlocks == 0)
            {
                // Owns nothing, as the loader allows.
                continue;
            }
            const FRunKey Key{Range.FileId, Range.StartBlock};
            if (Owned.count(Key))
            {
                return "an entry names a run another entry owns";
            }
            SetRun(Owned, Key, Range.NumBlocks);
            Touched.push_back(Key);
        }
        if (Covered < int64(Op.Entry.TotalSize))
        {
            return "an entry's ranges do not cover its size";
        }
        RecordKeys[Op.Key] = int32(OpIndex);
        return nullptr;
    }

    const char* CheckEntryRemoved(const FSHAHash& Key)
    {
        const FDataReference* Entry = CurrentEntry(Key);
        if (!Entry)
        {
            return "an entry is removed under a key the table does not hold";
        }
        for (const FFileBlockRange& Range : Entry->Ranges)
        {
            if (Range.NumBlocks == 0)
            {
                continue;
            }
            const FRunKey RunKey{Range.FileId, Range.StartBlock};
            const auto Found = Owned.find(RunKey);
            if (Found == Owned.end() || Found->second != Range.NumBlocks)
            {
                return "an entry is removed whose runs the table does not record";
            }
            SetRun(Owned, RunKey, 0);
            Touched.push_back(RunKey);
        }
        RecordKeys[Key] = INDEX_NONE;
        return nullptr;
    }

    const char* CheckEnd()
    {
        // Every block's count of covering runs must end where it started
        // (one), so at each place the edges of the record must cancel out.
        std::sort(Edges.begin(), Edges.end(),
                  [](const FEdge& A, const FEdge& B)
                  { return A.FileId < B.FileId || (A.FileId == B.FileId && A.Block < B.Block); });
        for (size_t Index = 0; Index < Edges.size();)
        {
            int64 Sum = 0;
            size_t Next = Index;
            while (Next < Edges.size() && Edges[Next].FileId == Edges[Index].FileId &&
                   Edges[Next].Block == Edges[Index].Block)
            {
                Sum += Edges[Next].Delta;
                ++Next;
            }
            if (Sum != 0)
            {
                return "a record's run edits leave the runs not tiling their file";
            }
            Index = Next;
        }
        // Every run an entry owns is still exactly one used run.
        for (const FRunKey& Key : Touched)
        {
            const auto Owner = Owned.find(Key);
            if (Owner == Owned.end())
            {
                continue;
            }
            const auto Run = Used.find(Key);
            if (Run == Used.end() || Run->second != Owner->second)
            {
                return "an entry owns blocks that are not one used run";
            }
        }
        return nullptr;
    }

    void Commit()
    {
        for (FDecodedOp& Op : Ops)
        {
            if (Op.Kind == EOp::EntryAdded)
            {
                Table.Entries.Add(Op.Key, std::move(Op.Entry));
                continue;
            }
            if (Op.Kind == EOp::EntryRemoved)
            {
                Table.Entries.Remove(Op.Key);
                continue;
            }
            // The same list edits as the cache's own (InsertRange, removal
            // at a place), so the lists come out in the very same order.
            FBlockFile& File = Table.Files[FileIndexById.at(Op.Run.FileId)];
            const FBlockRange Run{Op.Run.StartBlock, Op.Run.NumBlocks};
            const bool bFree = Op.Kind == EOp::FreeRunRemoved || Op.Kind == EOp::FreeRunAdded;
            FRunList& List = bFree ? File.FreeRanges : File.UsedRanges;
            if (Op.Kind == EOp::FreeRunAdded || Op.Kind == EOp::UsedRunAdded)
            {
                InsertRange(List, Run);
                continue;
            }
            const size_t Index = List.FindByStart(Run.StartBlock);
            TSL_CHECK(Index != FRunList::NoPosition);
            List.RemoveAt(Index);
        }
        Undo.clear();
    }

    struct FUndo
    {
        FRunMap* Map;
        FRunKey Key;
        int32 NumBlocks;  // 0: there was none
    };
    struct FEdge
    {
        int32 FileId;
        int64 Block;
        int32 Delta;
    };

    FTableContents& Table;
    std::unordered_map<int32, size_t> FileIndexById;
    FRunMap Free;
    FRunMap Used;
    FRunMap Owned;  // the runs the entries own
    bool bConsistent = true;

    // The record being applied.
    TArray<FDecodedOp> Ops;
    TArray<FUndo> Undo;
    TArray<FEdge> Edges;
    TArray<FRunKey> Touched;                         // used runs edited and runs owned or given up
    std::unordered_map<FSHAHash, int32> RecordKeys;  // key: its EntryAdded op, or INDEX_NONE
};
}  // namespace

FChangeLogReplay ReplayChangeLog(FTableContents& Table, int64 TableBytes, uint32 TableCrc,
                                 const uint8* Log, int64 LogBytes)
{
    FChangeLogReplay Result;
    Result.LogBytes = LogBytes;
    FCursor Header(Log, LogBytes);
    char FoundMagic[sizeof(Magic)] = {};
    int32 Version = 0;
    int64 HeaderTableBytes = 0;
    uint32 HeaderTableCrc = 0;
    uint32 HeaderCrc = 0;
    if (!Header.GetBytes(FoundMagic, sizeof(FoundMagic)) || !Header.Get(Version) ||
        !Header.Get(HeaderTableBytes) || !Header.Get(HeaderTableCrc) || !Header.Get(HeaderCrc))
    {
        Result.StopReason = "the header is cut short";
        return Result;
    }
    if (std::memcmp(FoundMagic, Magic, sizeof(Magic)) != 0 ||
        Crc32c(Log, HeaderBytes - sizeof(HeaderCrc)) != HeaderCrc)
    {
        Result.StopReason = "the header is damaged";
        return Result;
    }
    if (Version != LogVersion)
    {
        Result.StopReason = "the log is of another version";
        return Result;
    }
    if (HeaderTableBytes != TableBytes || HeaderTableCrc != TableCrc)
    {
        Result.StopReason = "the log continues another table file";
        return Result;
    }

    Result.Outcome = FChangeLogReplay::EOutcome::Applied;
    Result.GoodBytes = HeaderBytes;
    // Built at the first record: a log that holds none costs nothing.
    std::optional<FReplayer> Replayer;
    int64 Position = HeaderBytes;
    while (Position < LogBytes)
    {
        uint32 Length = 0;
        uint32 Crc = 0;
        if (LogBytes - Position < RecordFrameBytes ||
            (std::memcpy(&Length, Log + Position, sizeof(Length)),
             int64(Length) > LogBytes - Position - RecordFrameBytes))
        {
            Result.StopReason = "the last record is incomplete";
            break;
        }
        std::memcpy(&Crc, Log + Position + sizeof(Length), sizeof(Crc));
        const uint8* Payload = Log + Position + RecordFrameBytes;
        if (RecordCrc(TableCrc, Length, Payload) != Crc)
        {
            Result.StopReason = "a record does not match its checksum";
            break;
        }
        if (!Replayer)
        {
            Replayer.emplace(Table);
        }
        if (!Replayer->IsConsistent())
        {
            Result.StopReason = "the table's runs overlap, so no edit can be applied";
            break;
        }
        if (const char* Problem = Replayer->ApplyRecord(Payload, Length))
        {
            Result.StopReason = Problem;
            break;
        }
        ++Result.Records;
        Position += RecordFrameBytes + Length;
        Result.GoodBytes = Position;
    }
    return Result;
}
