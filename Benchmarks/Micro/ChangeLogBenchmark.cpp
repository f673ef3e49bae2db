// What saving one change costs, with the change log and with the whole table
// rewritten, in stores of 1,000 to 262,144 items.
//
// A store of one 2 GiB block file (sparse) holds N items of one block each.
// BM_SaveChangeLogged notes the edits of a one-block write and saves them as
// the write path does with bLogTableChanges: one record appended to the log,
// and now and then a checkpoint, when the log outgrows the table file (its
// cost is spread over the changes between two checkpoints, as it is in use).
// BM_SaveChangeWholeTable saves the same change the default way, rewriting
// the whole table file. BM_PutLogged and BM_PutWholeTable time a real
// overwrite of an item through the file table (its removal and its write,
// two changes, each saved), so they also show what a change costs besides
// its save: allocation, the entry map and the block write. Every benchmark reports ns_per_change
// (wall time).
#include "TableBenchmarkSupport.h"

namespace
{
constexpr uint32 ItemBytes = 8000;

uint32 BytesOfItem(int32)
{
    return ItemBytes;
}

// The store of items, saved once (and, with bLogged, keeping a change log
// behind that save).
class FSavedStore : public FStoreOfItems
{
public:
    FSavedStore(int32 Count, bool bLogged) : FStoreOfItems(Count, BytesOfItem, bLogged)
    {
        Table().SaveTable();
    }
};

void ReportPerChange(benchmark::State& State, int64 ChangesPerIteration)
{
    ReportTimePerUnit(State, "ns_per_change", double(ChangesPerIteration));
}

// The edits a write of one block into a free run of ten makes, as the
// allocator and the write path note them.
void NoteOneBlockWrite(FFileTable& Table, int32 Index)
{
    using EOp = ChangeLogFormat::EOp;
    const int32 FileId = Table.Files[0].FileId;
    Table.ChangeLog.NoteRunEdit(EOp::FreeRunRemoved, FileId, {Index, 10});
    Table.ChangeLog.NoteRunEdit(EOp::UsedRunAdded, FileId, {Index, 1});
    Table.ChangeLog.NoteRunEdit(EOp::FreeRunAdded, FileId, {Index + 1, 9});
    FDataReference DataRef;
    DataRef.Ranges = {{FileId, Index, 1}};
    DataRef.TotalSize = ItemBytes;
    DataRef.LastAccessTime = 1700000000;
    Table.ChangeLog.NoteEntryAdded(MakeKey(uint32(Index)), DataRef);
}

void BM_SaveChangeLogged(benchmark::State& State)
{
    FSavedStore Store(int32(State.range(0)), true);
    FFileTable& Table = Store.Table();
    int32 Index = 0;
    int64 Checkpoints = 0;
    for (auto _ : State)
    {
        NoteOneBlockWrite(Table, Index++ % 1000);
        const int64 Before = Table.ChangeLog.GetFileBytes();
        Table.SaveAfterChange();
        Checkpoints += Table.ChangeLog.GetFileBytes() < Before ? 1 : 0;
    }
    ReportPerChange(State, 1);
    State.counters["checkpoints"] = double(Checkpoints);
}

void BM_SaveChangeWholeTable(benchmark::State& State)
{
    FSavedStore Store(int32(State.range(0)), false);
    FFileTable& Table = Store.Table();
    for (auto _ : State)
    {
        Table.SaveAfterChange();
    }
    ReportPerChange(State, 1);
}

// Overwrites items one after another: the removal frees the item's block and
// the write takes it again. The same 1,000 items, spread over the store, are
// overwritten at every size, so that the block writes touch the same number
// of pages and the figures differ by what the table costs.
void RunPuts(benchmark::State& State, bool bLogged)
{
    const int32 Count = int32(State.range(0));
    FSavedStore Store(Count, bLogged);
    FFileTable& Table = Store.Table();
    const TArray<uint8> Bytes = MakeBytes(ItemBytes, 7);
    int32 Index = 0;
    for (auto _ : State)
    {
        const FSHAHash Key = MakeKey(uint32((Index++ % 1000) * (Count / 1000)));
        if (!Table.WriteData(Key, Bytes.data(), int64(Bytes.size())).IsOk())
        {
            State.SkipWithError("a write failed");
            break;
        }
    }
    ReportPerChange(State, 2);
}

void BM_PutLogged(benchmark::State& State)
{
    RunPuts(State, true);
}

void BM_PutWholeTable(benchmark::State& State)
{
    RunPuts(State, false);
}

}  // namespace

// A million changes hold several checkpoints at every size (one per 150,000
// changes at 262,144 items), so that their cost is in the average as it is
// in use.
BENCHMARK(BM_SaveChangeLogged)->Apply(StoreSizes)->Iterations(1000000);
BENCHMARK(BM_SaveChangeWholeTable)->Apply(StoreSizes);
BENCHMARK(BM_PutLogged)->Apply(StoreSizes);
BENCHMARK(BM_PutWholeTable)->Apply(StoreSizes);
