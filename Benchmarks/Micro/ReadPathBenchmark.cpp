// The disk store's read path against the cost of the bytes themselves.
//
// FFileTable::ReadData of a whole 64 KiB item and of a 4 KiB range inside it,
// from a block file whose pages are in the page cache, against the limit a
// reader of the same file cannot beat by much: pread of the same bytes into
// a buffer and memcpy into the caller's array. Both sides run in the same
// process on the same file; compare them as a ratio.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstring>

#include "TestStore.h"

namespace
{
constexpr int32 BlockSize = 8192;
constexpr int64 ItemBytes = 64 * 1024;
constexpr int32 ItemStartBlock = 5;

// One block file holding one 64 KiB item in a single run, read once so its
// pages are warm and the file is mapped.
class FWarmStore
{
public:
    FWarmStore()
    {
        FFileTable& Table = Cache.Table();
        FileId = Table.CreateBlockFile(64 * int64(BlockSize), BlockSize);
        FBlockFile& File = *Table.GetFileForId(FileId);
        const TArray<uint8> Bytes = MakeBytes(ItemBytes);
        IFileHandle* Writer = Table.GetWriteHandle(File);
        Writer->Seek(int64(ItemStartBlock) * BlockSize);
        Writer->Write(Bytes.data(), ItemBytes);

        FDataReference Ref;
        Ref.Ranges = {{FileId, ItemStartBlock, int32(ItemBytes / BlockSize)}};
        Ref.TotalSize = uint32(ItemBytes);
        Table.Entries.Add(Key, Ref);
        (void)Table.ReadData(Key, 0, 0);
        Path = Table.GetFilePath(File);
    }
    ~FWarmStore()
    {
        Cache.Table().Entries.Empty();
        Cache.Table().Files.clear();
    }

    FTestCache Cache;
    FSHAHash Key = MakeKey(1);
    int32 FileId = 0;
    FString Path;
};

FWarmStore& Store()
{
    static FWarmStore Instance;
    return Instance;
}

void ReadData(benchmark::State& State, int64 Offset, int64 Size)
{
    FFileTable& Table = Store().Cache.Table();
    for (auto _ : State)
    {
        TIoStatusOr<TArray<uint8>> Result = Table.ReadData(Store().Key, Offset, Size);
        benchmark::DoNotOptimize(Result.ValueOrDie().data());
    }
    State.SetBytesProcessed(int64(State.iterations()) * (Size > 0 ? Size : ItemBytes - Offset));
}

// The same bytes through pread into a reused buffer, then memcpy into a
// reused destination: no allocation, no lookup, one system call.
void PreadMemcpy(benchmark::State& State, int64 Offset, int64 Size)
{
    const int Fd = open(*Store().Path, O_RDONLY | O_CLOEXEC);
    const int64 Count = Size > 0 ? Size : ItemBytes - Offset;
    TArray<uint8> Buffer(static_cast<size_t>(Count));
    TArray<uint8> Dest(static_cast<size_t>(Count));
    const off_t FileOffset = off_t(int64(ItemStartBlock) * BlockSize + Offset);
    for (auto _ : State)
    {
        if (pread(Fd, Buffer.data(), size_t(Count), FileOffset) != Count)
        {
            State.SkipWithError("pread failed");
            break;
        }
        std::memcpy(Dest.data(), Buffer.data(), size_t(Count));
        benchmark::DoNotOptimize(Dest.data());
        benchmark::ClobberMemory();
    }
    close(Fd);
    State.SetBytesProcessed(int64(State.iterations()) * Count);
}

void BM_ReadData_Item64KiB(benchmark::State& State)
{
    ReadData(State, 0, 0);
}
void BM_PreadMemcpy_Item64KiB(benchmark::State& State)
{
    PreadMemcpy(State, 0, 0);
}
void BM_ReadData_Range4KiB(benchmark::State& State)
{
    ReadData(State, 20000, 4096);
}
void BM_PreadMemcpy_Range4KiB(benchmark::State& State)
{
    PreadMemcpy(State, 20000, 4096);
}
}  // namespace

BENCHMARK(BM_ReadData_Item64KiB);
BENCHMARK(BM_PreadMemcpy_Item64KiB);
BENCHMARK(BM_ReadData_Range4KiB);
BENCHMARK(BM_PreadMemcpy_Range4KiB);
