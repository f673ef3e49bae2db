// Saving and loading the table file, against plain writes of the same bytes.
//
// A store of one 2 GiB block file (sparse: validation maps each range, which
// needs no bytes on disk) holds N items of one block each. BM_SaveTable saves
// the whole table; BM_SaveThroughArchive streams it the plain way for
// comparison; BM_LoadTable loads it back with validation. The two
// baselines write an image of the same size with one call through the same
// platform layer: BM_WriteNewFile into a file created empty each time, and
// BM_OverwriteFile over a file whose pages are already in the page cache.
// Every benchmark reports ns_per_entry (wall time) and the image size.
// BM_SaveTable/64 is a tiny table, the size of the remote-tier benchmark's
// pool.
#include "Core/FileManager.h"
#include "TableBenchmarkSupport.h"

namespace
{
// Item sizes vary a little, as they do in use.
uint32 BytesOfItem(int32 Index)
{
    return uint32(BlockBytes) - uint32(Index % 100);
}

void ReportPerEntry(benchmark::State& State, int64 ImageBytes)
{
    ReportTimePerUnit(State, "ns_per_entry", double(State.range(0)));
    State.counters["image_bytes"] = double(ImageBytes);
    State.SetBytesProcessed(int64(State.iterations()) * ImageBytes);
}

void BM_SaveTable(benchmark::State& State)
{
    FStoreOfItems Store(int32(State.range(0)), BytesOfItem);
    Store.Table().SaveTable();
    Store.Table().SaveTable();  // the steady state: a table file and a kept image exist
    for (auto _ : State)
    {
        Store.Table().SaveTable();
    }
    ReportPerEntry(State, int64(Store.Table().SaveBuffer.size()));
}

// The plain way, for comparison: a writer archive from the file manager on
// the table file itself (created empty each time), the table streamed into it
// field by field through the archive operators, one write when it closes. No
// temporary file, so not safe against a stop mid-save.
void BM_SaveThroughArchive(benchmark::State& State)
{
    FStoreOfItems Store(int32(State.range(0)), BytesOfItem);
    const FString Path = Store.Path("tsl.meta");
    int64 ImageBytes = 0;
    for (auto _ : State)
    {
        TUniquePtr<FArchive> Writer = IFileManager::Get().CreateFileWriter(Path, 0);
        *Writer << Store.Table();
        ImageBytes = Writer->TotalSize();
        if (!Writer->Close())
        {
            State.SkipWithError("write failed");
            break;
        }
    }
    ReportPerEntry(State, ImageBytes);
}

void BM_LoadTable(benchmark::State& State)
{
    FStoreOfItems Store(int32(State.range(0)), BytesOfItem);
    Store.Table().SaveTable();
    const int64 ImageBytes = int64(Store.Table().SaveBuffer.size());
    for (auto _ : State)
    {
        if (!Store.Table().LoadTable())
        {
            State.SkipWithError("the saved table was rejected");
            break;
        }
    }
    ReportPerEntry(State, ImageBytes);
}

// The image a save of State.range(0) items writes, as plain bytes.
TArray<uint8> MakeImageOfSameSize(benchmark::State& State)
{
    FStoreOfItems Store(int32(State.range(0)), BytesOfItem);
    Store.Table().SaveTable();
    return Store.Table().SaveBuffer;
}

void BM_WriteNewFile(benchmark::State& State)
{
    const TArray<uint8> Image = MakeImageOfSameSize(State);
    FTempDir Dir;
    const FString Path = Dir / "image";
    IPlatformFile& PlatformFile = IPlatformFile::GetPlatformPhysical();
    for (auto _ : State)
    {
        PlatformFile.DeleteFile(Path);
        TUniquePtr<IFileHandle> Handle = PlatformFile.OpenWrite(Path, false, false);
        if (!Handle || !Handle->Write(Image.data(), int64(Image.size())))
        {
            State.SkipWithError("write failed");
            break;
        }
    }
    ReportPerEntry(State, int64(Image.size()));
}

void BM_OverwriteFile(benchmark::State& State)
{
    const TArray<uint8> Image = MakeImageOfSameSize(State);
    FTempDir Dir;
    const FString Path = Dir / "image";
    IPlatformFile& PlatformFile = IPlatformFile::GetPlatformPhysical();
    PlatformFile.OpenWrite(Path, false, false)->Write(Image.data(), int64(Image.size()));
    for (auto _ : State)
    {
        TUniquePtr<IFileHandle> Handle = PlatformFile.OpenWrite(Path, true, false);
        if (!Handle || !Handle->Seek(0) || !Handle->Write(Image.data(), int64(Image.size())))
        {
            State.SkipWithError("write failed");
            break;
        }
    }
    ReportPerEntry(State, int64(Image.size()));
}

}  // namespace

BENCHMARK(BM_SaveTable)->Apply(StoreSizes);
// A table of a few dozen items, where a save is its system calls and the
// file system's work rather than the encoding.
BENCHMARK(BM_SaveTable)->Arg(64)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_SaveThroughArchive)->Apply(StoreSizes);
BENCHMARK(BM_WriteNewFile)->Apply(StoreSizes);
BENCHMARK(BM_OverwriteFile)->Apply(StoreSizes);
BENCHMARK(BM_LoadTable)->Apply(StoreSizes);
