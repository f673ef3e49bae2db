// The disk store's read path against the cost of the bytes themselves.
//
// FFileTable::ReadData of a whole 64 KiB item and of a 4 KiB range inside it,
// from a block file whose pages are in the page cache, against the limit a
// reader of the same file cannot beat by much: pread of the same bytes into
// a buffer and memcpy into the caller's array. Both sides run in the same
// process on the same file; compare them as a ratio.
//
// BM_CallerRange4KiB/threads:N is the whole public read as a host makes it
// with the settings for throughput (bReadOnCallingThread, the change log,
// MaxSaveDelayMs 50): ReadData of a 4 KiB range at a random offset of a
// random 64 KiB item, and waiting for its future, from N threads at once,
// over 16 items (1 MiB: the bytes stay in the processor's caches, so the
// figure is the read path's own cost), over 1,024 (64 MiB: most copies
// come from memory) and over 16,384 (1 GiB, the driver's store: the entry
// looked up is a cache miss too, as is the range list when it is not in
// the entry).
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstring>
#include <random>
#include <vector>

#include "TempDir.h"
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

// -- The public read on the caller's thread ---------------------------------

struct FCallerStore
{
    TUniquePtr<FTempDir> Dir;
    TSharedPtr<IPellarn> Cache;
};
FCallerStore Caller;

void OpenCallerStore(uint32 CallerItems)
{
    Caller.Dir = MakeUnique<FTempDir>();
    FPellarnSettings Settings;
    Settings.Directory = Caller.Dir->Get();
    Settings.FileSize = ItemBytes * CallerItems * 2;
    Settings.MemCacheMaxSize = 0;
    Settings.bReadOnCallingThread = true;
    Settings.bLogTableChanges = true;
    Settings.MaxSaveDelayMs = 50;
    Caller.Cache = IPellarn::CreatePellarn().ToSharedPtr();
    Caller.Cache->Initialize(Settings);
    for (uint32 Index = 0; Index < CallerItems; ++Index)
    {
        const TArray<uint8> Bytes = MakeBytes(size_t(ItemBytes), Index);
        (void)Caller.Cache->WriteData(MakeKey(Index), Bytes.data(), int32(Bytes.size()));
    }
    // Once this key's write is stored, every write before it is.
    while (Caller.Cache->ReadData(MakeKey(CallerItems - 1), 0, 1).Consume().empty())
    {
    }
}

void BM_CallerRange4KiB(benchmark::State& State)
{
    const uint32 CallerItems = uint32(State.range(0));
    if (State.thread_index() == 0)
    {
        OpenCallerStore(CallerItems);
    }
    // Drawn before the clock runs, as the peers' driver does.
    std::mt19937_64 Random(uint64(State.thread_index()) + 1);
    struct FRequest
    {
        FSHAHash Key;
        int64 Offset;
    };
    std::vector<FRequest> Requests(4096);
    for (FRequest& Request : Requests)
    {
        Request.Key = MakeKey(uint32(Random() % CallerItems));
        Request.Offset = int64(Random() % uint64(ItemBytes - 4096 + 1));
    }
    size_t Next = 0;
    for (auto _ : State)
    {
        const FRequest& Request = Requests[Next++ % Requests.size()];
        TArray<uint8> Bytes = Caller.Cache->ReadData(Request.Key, Request.Offset, 4096).Consume();
        if (Bytes.size() != 4096)
        {
            State.SkipWithError("read returned the wrong size");
            break;
        }
        benchmark::DoNotOptimize(Bytes.data());
    }
    State.SetItemsProcessed(int64(State.iterations()));
    if (State.thread_index() == 0)
    {
        Caller.Cache.reset();
        Caller.Dir.reset();
    }
}
}  // namespace

BENCHMARK(BM_CallerRange4KiB)
    ->ArgName("items")
    ->Arg(16)
    ->Arg(1024)
    ->Arg(16384)
    ->Threads(1)
    ->Threads(16)
    ->UseRealTime();
BENCHMARK(BM_ReadData_Item64KiB);
BENCHMARK(BM_PreadMemcpy_Item64KiB);
BENCHMARK(BM_ReadData_Range4KiB);
BENCHMARK(BM_PreadMemcpy_Range4KiB);
