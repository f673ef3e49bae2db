// Compaction of a fragmented store, against copying the same bytes by hand.
//
// The store is one block file of PELLARN_BENCH_COMPACT_MIB MiB (default
// 1024), full of 64 KiB items each spread over eight one-block runs that lie
// a store's eighth apart: fragmentation 8.0. Compact reads every item
// through its eight mapped regions, writes it into one run of a new file of
// the same size, saves the table once and deletes the old file. The
// baseline, measured on the same store just before, copies the same bytes
// with one pread per run into a buffer and one pwrite per item into a new
// preallocated file. Both read a file that is in the page cache.
//
// Reported per repetition: the compaction's seconds (the benchmark's time),
// the baseline's seconds, and their ratio (compaction / baseline).
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "TestStore.h"

namespace
{
constexpr int32 BlockSize = 8192;
constexpr int32 RunsPerItem = 8;
constexpr int64 ItemSize = int64(RunsPerItem) * BlockSize;

int64 StoreBytes()
{
    const char* Text = std::getenv("PELLARN_BENCH_COMPACT_MIB");
    const int64 MiB = Text ? std::atoll(Text) : 1024;
    return (MiB > 0 ? MiB : 1024) << 20;
}

double SecondsSince(std::chrono::steady_clock::time_point Start)
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - Start).count();
}

// Lays the fragmented store out by hand: item I owns blocks I, I + N, I + 2N
// ... for N items, its bytes written with one pwrite per block, and the table
// saved once.
void BuildFragmentedStore(FFileTable& Table, int64 Bytes)
{
    const int32 FileId = Table.CreateBlockFile(Bytes, BlockSize);
    FBlockFile& File = *Table.GetFileForId(FileId);
    const int32 NumItems = File.NumBlocks / RunsPerItem;
    File.FreeRanges.clear();
    File.UsedRanges.reserve(size_t(File.NumBlocks));
    for (int32 Block = 0; Block < File.NumBlocks; ++Block)
    {
        File.UsedRanges.push_back(FBlockRange{Block, 1});
    }

    const int Fd = open(*Table.GetFilePath(File), O_WRONLY);
    Table.Entries.Reserve(NumItems);
    for (int32 Item = 0; Item < NumItems; ++Item)
    {
        const TArray<uint8> Data = MakeBytes(size_t(ItemSize), uint32(Item));
        FDataReference Reference;
        for (int32 Piece = 0; Piece < RunsPerItem; ++Piece)
        {
            const int32 Block = Piece * NumItems + Item;
            Reference.Ranges.push_back(FFileBlockRange{FileId, Block, 1});
            benchmark::DoNotOptimize(pwrite(Fd, Data.data() + int64(Piece) * BlockSize, BlockSize,
                                            off_t(Block) * BlockSize));
        }
        Reference.TotalSize = uint32(ItemSize);
        Table.Entries.Add(MakeKey(uint32(Item + 1)), std::move(Reference));
    }
    close(Fd);
    Table.RecomputeSizes();
    Table.SaveTable();
}

// The same bytes copied by hand: one pread per run, one pwrite per item.
double CopyByHand(FFileTable& Table, const std::string& Target)
{
    const FBlockFile& File = Table.Files[0];
    const auto Start = std::chrono::steady_clock::now();
    const int In = open(*Table.GetFilePath(File), O_RDONLY);
    const int Out = open(Target.c_str(), O_CREAT | O_TRUNC | O_WRONLY, 0644);
    const uint8 Last = 0x21;
    benchmark::DoNotOptimize(pwrite(Out, &Last, 1, off_t(File.GetFileBytes() - 1)));
    TArray<uint8> Buffer(static_cast<size_t>(ItemSize));
    off_t Offset = 0;
    for (const auto& Element : Table.Entries)
    {
        int64 Filled = 0;
        for (const FFileBlockRange& Range : Element.Value.Ranges)
        {
            Filled += pread(In, Buffer.data() + Filled, size_t(Range.NumBlocks) * BlockSize,
                            off_t(Range.StartBlock) * BlockSize);
        }
        Offset += pwrite(Out, Buffer.data(), size_t(Filled), Offset);
    }
    close(Out);
    close(In);
    return SecondsSince(Start);
}

void BM_CompactFragmented(benchmark::State& State)
{
    const int64 Bytes = StoreBytes();
    for (auto _ : State)
    {
        FTestCache Cache;
        FFileTable& Table = Cache.Table();
        BuildFragmentedStore(Table, Bytes);
        const double BaselineSeconds = CopyByHand(Table, (Cache.Directory() / "copy.bin").ToStd());
        std::filesystem::remove((Cache.Directory() / "copy.bin").ToStd());

        const auto Start = std::chrono::steady_clock::now();
        Table.Compact();
        const double Seconds = SecondsSince(Start);

        if (Table.GetFragmentation() != 1.0 || Table.Files.size() != 1)
        {
            State.SkipWithError("compaction did not complete");
        }
        State.SetIterationTime(Seconds);
        State.counters["baseline_s"] = BaselineSeconds;
        State.counters["ratio"] = Seconds / BaselineSeconds;
        State.counters["MiB"] = double(Bytes >> 20);
    }
}
BENCHMARK(BM_CompactFragmented)
    ->Iterations(1)
    ->Repetitions(3)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);
}  // namespace
