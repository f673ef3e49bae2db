// Reading a block range out of a warm block file: a view of the file's one
// mapping plus a copy, against a positioned read of the same bytes, with a
// plain memory copy as the ceiling.
//
// The cache's read path maps a block file once and then asks for a region
// per range it reads (MapRegion + memcpy + release). The question this
// answers is whether that stays within 1.2x of pread for 4 KiB, 64 KiB and
// 1 MiB ranges at random block-aligned offsets of a 256 MiB file that is in
// the page cache. The file lives in $PELLARN_BENCH_DIR, else the system's
// temporary directory, and is removed at exit.
//
// Variants:
//   BM_Memcpy          copy from a prefaulted heap buffer of the file's size
//   BM_PositionedRead  IFileHandle::Seek + Read (pread) on one open handle
//   BM_MappedRegion    one mapped handle for the whole run, a region per read
//   BM_MappedColdStart a new mapped handle per benchmark run, so the first
//                      touches of the file's pages are part of what is timed
#include <benchmark/benchmark.h>

#include <sys/resource.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <cstdio>
#include <filesystem>
#include <map>
#include <random>
#include <string>

#include "Core/Array.h"
#include "Core/PlatformFile.h"

namespace
{
constexpr int64 FileSize = 256ll << 20;
constexpr int64 BlockSize = 8192;
constexpr size_t OffsetCount = 1 << 16;

// The file, written and read through once so that it is in the page cache,
// and the random offsets every variant reads at, shared by all of them.
class FWarmFile
{
public:
    static FWarmFile& Get()
    {
        static FWarmFile Instance;
        return Instance;
    }

    const FString& Path() const { return FilePath; }

    // Block-aligned offsets at which a range of RegionSize bytes fits.
    const TArray<int64>& OffsetsFor(int64 RegionSize)
    {
        TArray<int64>& Offsets = OffsetsBySize[RegionSize];
        if (Offsets.empty())
        {
            std::mt19937_64 Random(static_cast<uint64>(RegionSize));
            std::uniform_int_distribution<int64> Block(0, (FileSize - RegionSize) / BlockSize);
            Offsets.resize(OffsetCount);
            for (int64& Offset : Offsets)
            {
                Offset = Block(Random) * BlockSize;
            }
        }
        return Offsets;
    }

    ~FWarmFile()
    {
        std::error_code Ignored;
        std::filesystem::remove(FilePath.ToStd(), Ignored);
    }

private:
    FWarmFile()
    {
        const char* Dir = std::getenv("PELLARN_BENCH_DIR");
        const std::string Base =
            Dir && *Dir ? Dir : std::filesystem::temp_directory_path().string();
        FilePath = FString(Base) / FString::Printf("pellarn-mapped-read-%d.data", getpid()).ToStd();

        IPlatformFile& Platform = IPlatformFile::GetPlatformPhysical();
        TUniquePtr<IFileHandle> Writer = Platform.OpenWrite(FilePath, false, false);
        if (!Writer)
        {
            std::fprintf(stderr, "cannot create %s\n", *FilePath);
            std::abort();
        }
        TArray<uint8> Chunk(1 << 20);
        std::mt19937 Random(7);
        for (int64 Written = 0; Written < FileSize; Written += static_cast<int64>(Chunk.size()))
        {
            for (uint8& Byte : Chunk)
            {
                Byte = static_cast<uint8>(Random());
            }
            if (!Writer->Write(Chunk.data(), static_cast<int64>(Chunk.size())))
            {
                std::abort();
            }
        }
        Writer.reset();

        TUniquePtr<IFileHandle> Reader = Platform.OpenRead(FilePath, false);
        for (int64 Read = 0; Reader && Read < FileSize; Read += static_cast<int64>(Chunk.size()))
        {
            Reader->Read(Chunk.data(), static_cast<int64>(Chunk.size()));
        }
    }

    FString FilePath;
    std::map<int64, TArray<int64>> OffsetsBySize;
};

int64 MinorFaults()
{
    struct rusage Usage;
    getrusage(RUSAGE_SELF, &Usage);
    return static_cast<int64>(Usage.ru_minflt);
}

// Bytes per second, and the page faults a read took on average: the cost a
// mapping pays on first touch that a positioned read never does.
void SetCounters(benchmark::State& State, int64 RegionSize, int64 FaultsBefore)
{
    State.SetBytesProcessed(static_cast<int64>(State.iterations()) * RegionSize);
    State.counters["faults_per_read"] =
        benchmark::Counter(static_cast<double>(MinorFaults() - FaultsBefore) /
                           static_cast<double>(State.iterations()));
}

void BM_Memcpy(benchmark::State& State)
{
    const int64 RegionSize = State.range(0);
    const TArray<int64>& Offsets = FWarmFile::Get().OffsetsFor(RegionSize);
    static TArray<uint8> Source(static_cast<size_t>(FileSize), 1);  // written, so faulted in
    TArray<uint8> Destination(static_cast<size_t>(RegionSize));
    size_t Next = 0;
    const int64 FaultsBefore = MinorFaults();
    for (auto _ : State)
    {
        std::memcpy(Destination.data(), Source.data() + Offsets[Next],
                    static_cast<size_t>(RegionSize));
        benchmark::DoNotOptimize(Destination.data());
        benchmark::ClobberMemory();
        Next = (Next + 1) % OffsetCount;
    }
    SetCounters(State, RegionSize, FaultsBefore);
}

void BM_PositionedRead(benchmark::State& State)
{
    const int64 RegionSize = State.range(0);
    FWarmFile& File = FWarmFile::Get();
    const TArray<int64>& Offsets = File.OffsetsFor(RegionSize);
    TUniquePtr<IFileHandle> Handle =
        IPlatformFile::GetPlatformPhysical().OpenRead(File.Path(), false);
    if (!Handle)
    {
        State.SkipWithError("cannot open the file");
        return;
    }
    TArray<uint8> Destination(static_cast<size_t>(RegionSize));
    size_t Next = 0;
    const int64 FaultsBefore = MinorFaults();
    for (auto _ : State)
    {
        if (!Handle->Seek(Offsets[Next]) || !Handle->Read(Destination.data(), RegionSize))
        {
            State.SkipWithError("read failed");
            break;
        }
        benchmark::DoNotOptimize(Destination.data());
        benchmark::ClobberMemory();
        Next = (Next + 1) % OffsetCount;
    }
    SetCounters(State, RegionSize, FaultsBefore);
}

// What ReadData does per range: map the region, copy out of it, release it.
bool CopyRegion(IMappedFileHandle& Mapped, int64 Offset, int64 RegionSize, uint8* Destination)
{
    TUniquePtr<IMappedFileRegion> Region = Mapped.MapRegion(Offset, RegionSize, false);
    if (!Region)
    {
        return false;
    }
    std::memcpy(Destination, Region->GetMappedPtr(), static_cast<size_t>(RegionSize));
    return true;
}

// The timed loop of both mapped benchmarks: one region mapped and copied per
// iteration, at the next of the prepared offsets.
void CopyRegions(benchmark::State& State, IMappedFileHandle& Mapped, const TArray<int64>& Offsets,
                 int64 RegionSize)
{
    TArray<uint8> Destination(static_cast<size_t>(RegionSize));
    size_t Next = 0;
    const int64 FaultsBefore = MinorFaults();
    for (auto _ : State)
    {
        if (!CopyRegion(Mapped, Offsets[Next], RegionSize, Destination.data()))
        {
            State.SkipWithError("map failed");
            break;
        }
        benchmark::DoNotOptimize(Destination.data());
        benchmark::ClobberMemory();
        Next = (Next + 1) % OffsetCount;
    }
    SetCounters(State, RegionSize, FaultsBefore);
}

void BM_MappedRegion(benchmark::State& State)
{
    const int64 RegionSize = State.range(0);
    FWarmFile& File = FWarmFile::Get();
    const TArray<int64>& Offsets = File.OffsetsFor(RegionSize);
    // Opened once for the whole program, as a block file stays mapped
    // across reads.
    static TUniquePtr<IMappedFileHandle> Mapped =
        IPlatformFile::GetPlatformPhysical().OpenMapped(File.Path());
    if (!Mapped)
    {
        State.SkipWithError("cannot map the file");
        return;
    }
    CopyRegions(State, *Mapped, Offsets, RegionSize);
}

void BM_MappedColdStart(benchmark::State& State)
{
    const int64 RegionSize = State.range(0);
    FWarmFile& File = FWarmFile::Get();
    const TArray<int64>& Offsets = File.OffsetsFor(RegionSize);
    TUniquePtr<IMappedFileHandle> Mapped =
        IPlatformFile::GetPlatformPhysical().OpenMapped(File.Path());
    if (!Mapped)
    {
        State.SkipWithError("cannot map the file");
        return;
    }
    CopyRegions(State, *Mapped, Offsets, RegionSize);
}

void RegionSizes(benchmark::internal::Benchmark* Benchmark)
{
    Benchmark->Arg(4 << 10)->Arg(64 << 10)->Arg(1 << 20);
}
}  // namespace

BENCHMARK(BM_Memcpy)->Apply(RegionSizes);
BENCHMARK(BM_PositionedRead)->Apply(RegionSizes);
BENCHMARK(BM_MappedRegion)->Apply(RegionSizes);
BENCHMARK(BM_MappedColdStart)->Apply(RegionSizes)->Iterations(OffsetCount / 4);
