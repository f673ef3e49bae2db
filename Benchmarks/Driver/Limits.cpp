/*
 * Times raw memory copies and file I/O, and turns each phase into a row of operations and
 * megabytes per second. The phases run in a fixed order over one scratch file: the synced 64 KiB
 * write leaves behind the file that the pread and mmap phases then read. The source bytes must be
 * filled before the first file is written. A failure stops the run with the error text set, and
 * rows already recorded stay in the output.
 */
#include "Limits.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <random>

#include "Data.h"
#include "Stats.h"

namespace PellarnBench
{
namespace
{

constexpr int64_t KiB = 1024;
constexpr int64_t MiB = 1024 * KiB;

// Holds references to the caller's config, rows and error text, so those must outlive the runner.
class FLimitRunner
{
public:
    FLimitRunner(const FRunConfig& InConfig, std::vector<FMeasurement>& InOut, std::string& InError)
        : Config(InConfig), Out(InOut), Error(InError), Rng(InConfig.Seed * 31 + 5)
    {
    }

    bool Run();

private:
    // Megabytes are decimal: 16384 blocks of 64 KiB are 1073.74 MB, so a run of 0.5 s gives 32768
    // operations and about 2147.5 MB per second.
    void Record(const std::string& Name, int64_t Ops, int64_t Bytes, int64_t Ns)
    {
        const double Seconds = double(Ns) / 1e9;
        Out.push_back({"limit:" + Name,
                       {{Metric::OpsPerSec, double(Ops) / Seconds},
                        {Metric::MBPerSec, double(Bytes) / 1e6 / Seconds}}});
    }

    // Returns false so that a failing step can report and return in one statement.
    bool Errno(const std::string& What)
    {
        Error = "limits: " + What + ": " + std::strerror(errno);
        return false;
    }

    // A preallocated file, written in Block-sized pwrites; returns its fd.
    int WriteFile(const std::string& Path, int64_t Size, int64_t Block, bool bSync, int64_t& Ns);
    bool ReadBlocks(int Fd, const std::vector<int64_t>& Offsets, int64_t Block, int64_t& Ns);

    const FRunConfig& Config;
    std::vector<FMeasurement>& Out;
    std::string& Error;
    // Both the shuffle and the 4 KiB offsets draw from this one generator, so moving or adding a
    // phase that uses it changes the offsets of the later ones.
    std::mt19937_64 Rng;
    std::vector<uint8_t> Source;  // incompressible bytes the writes copy from
};

// On success the caller owns the open descriptor and Ns holds the time; on failure the result is
// -1 and Ns is not written. Size must be a multiple of Block, because each step writes a full
// Block and a remainder would run past the preallocated end.
int FLimitRunner::WriteFile(const std::string& Path, int64_t Size, int64_t Block, bool bSync,
                            int64_t& Ns)
{
    ::unlink(Path.c_str());
    const int Fd = ::open(Path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (Fd < 0)
    {
        Errno("open " + Path);
        return -1;
    }
    if (const int Rc = ::posix_fallocate(Fd, 0, Size); Rc != 0)
    {
        // posix_fallocate returns its error number instead of setting errno, so the number is
        // stored where Errno() reads it.
        errno = Rc;
        ::close(Fd);
        Errno("fallocate " + Path);
        return -1;
    }
    // The clock starts after the preallocation, so reserving the space is not part of the measured
    // write.
    const int64_t T0 = NowNs();
    for (int64_t Offset = 0; Offset < Size; Offset += Block)
    {
        // The modulus is one more than the last start at which a whole Block still fits in Source.
        // With 64 MiB of source and 64 KiB blocks, file offset 67043328 maps to itself, while the
        // next one, 67108864, wraps to 65535.
        const int64_t SourceOffset = Offset % int64_t(Source.size() - size_t(Block) + 1);
        if (::pwrite(Fd, Source.data() + SourceOffset, size_t(Block), Offset) != Block)
        {
            ::close(Fd);
            Errno("pwrite " + Path);
            return -1;
        }
    }
    // One sync covers the whole file and falls inside the timed span.
    if (bSync && ::fdatasync(Fd) != 0)
    {
        ::close(Fd);
        Errno("fdatasync " + Path);
        return -1;
    }
    Ns = NowNs() - T0;
    return Fd;
}

// Reads Block bytes at each offset in the order given. A short read fails like an error, so
// offsets must leave a full Block before the end of the file. Fd stays open.
bool FLimitRunner::ReadBlocks(int Fd, const std::vector<int64_t>& Offsets, int64_t Block,
                              int64_t& Ns)
{
    // Allocated and zeroed before the clock starts, which keeps its page faults out of the result.
    std::vector<uint8_t> Buffer(static_cast<size_t>(Block));
    const int64_t T0 = NowNs();
    for (int64_t Offset : Offsets)
    {
        if (::pread(Fd, Buffer.data(), Buffer.size(), Offset) != Block)
        {
            return Errno("pread");
        }
    }
    Ns = NowNs() - T0;
    return true;
}

bool FLimitRunner::Run()
{
    const int64_t Block = 64 * KiB;
    const int64_t Blocks = ScaledCount(16384, Config.Scale, 16);
    const int64_t FileSize = Blocks * Block;
    const std::string Path = Config.Dir + "/limit.dat";

    Source.resize(size_t(std::min<int64_t>(FileSize, 64 * MiB)));
    FValueGenerator(Config.Seed).Fill(~0ULL, 0, Source.data(), Source.size());

    {
        // Copy into a buffer as large as a store's working set would be, so
        // neither side of the copy stays in the CPU caches.
        const int64_t Span = std::min<int64_t>(FileSize, 256 * MiB);
        std::unique_ptr<uint8_t[]> From(new uint8_t[size_t(Span)]);
        std::unique_ptr<uint8_t[]> To(new uint8_t[size_t(Span)]);
        // Touches both buffers before timing, so the loop does not pay for their first page
        // faults. The two different fill values let the check below see that a copy took place.
        std::memset(From.get(), 1, size_t(Span));
        std::memset(To.get(), 2, size_t(Span));
        const int64_t T0 = NowNs();
        for (int64_t Done = 0; Done < FileSize; Done += Block)
        {
            // Wraps when the file is larger than the buffers: 1 GiB of copies passes over 256 MiB
            // four times. Span is a multiple of Block, so a copy does not cross the end.
            const int64_t Offset = Done % Span;
            std::memcpy(To.get() + Offset, From.get() + Offset, size_t(Block));
        }
        const int64_t Ns = NowNs() - T0;
        // Keeps the copies from being optimised away.
        if (To[size_t(Span / 2)] != 1)
        {
            Error = "limits: memcpy check failed";
            return false;
        }
        Record("memcpy-64K", Blocks, FileSize, Ns);
    }

    int64_t Ns = 0;
    int Fd = WriteFile(Path, FileSize, Block, false, Ns);
    if (Fd < 0)
    {
        return false;
    }
    ::close(Fd);
    Record("pwrite-64K", Blocks, FileSize, Ns);

    // Writes the file anew, since WriteFile unlinks the old one, and keeps the descriptor open for
    // the read phases below.
    Fd = WriteFile(Path, FileSize, Block, true, Ns);
    if (Fd < 0)
    {
        return false;
    }
    Record("pwrite-64K+fdatasync", Blocks, FileSize, Ns);

    // The file was just written, so its pages are warm in the page cache.
    std::vector<int64_t> Offsets(static_cast<size_t>(Blocks));
    for (int64_t I = 0; I < Blocks; ++I)
    {
        Offsets[size_t(I)] = I * Block;
    }
    if (!ReadBlocks(Fd, Offsets, Block, Ns))
    {
        return false;
    }
    Record("pread-64K-seq", Blocks, FileSize, Ns);
    // The shuffle only reorders, so each block is still read once and the row compares directly
    // with the sequential one. The mmap phase reuses this order.
    std::shuffle(Offsets.begin(), Offsets.end(), Rng);
    if (!ReadBlocks(Fd, Offsets, Block, Ns))
    {
        return false;
    }
    Record("pread-64K-rand", Blocks, FileSize, Ns);

    {
        // A fresh mapping, so the first touch of each page is paid here as it
        // is by a store that maps its files.
        void* Map = ::mmap(nullptr, size_t(FileSize), PROT_READ, MAP_SHARED, Fd, 0);
        if (Map == MAP_FAILED)
        {
            ::close(Fd);
            return Errno("mmap");
        }
        std::vector<uint8_t> Buffer(static_cast<size_t>(Block));
        uint64_t Sum = 0;
        const int64_t T0 = NowNs();
        for (int64_t Offset : Offsets)
        {
            std::memcpy(Buffer.data(), static_cast<const uint8_t*>(Map) + Offset, Buffer.size());
            // Uses one byte of each copied block, block 5 giving byte 5, so the copies have a
            // visible result.
            Sum += Buffer[size_t(Offset / Block) % Buffer.size()];
        }
        Ns = NowNs() - T0;
        ::munmap(Map, size_t(FileSize));
        Record("mmap-64K-rand", Blocks, FileSize, Ns);
        Out.back().Values["checksum"] = double(Sum % 1000);
    }

    {
        const int64_t Range = 4 * KiB;
        const int64_t Ops = ScaledCount(100000, Config.Scale, 200);
        // The upper bound is inclusive: a read starting at FileSize - Range ends exactly at the
        // end of the file. Starts are not aligned to pages.
        std::uniform_int_distribution<int64_t> PickOffset(0, FileSize - Range);
        std::vector<int64_t> RangeOffsets(static_cast<size_t>(Ops));
        for (int64_t& Offset : RangeOffsets)
        {
            Offset = PickOffset(Rng);
        }
        if (!ReadBlocks(Fd, RangeOffsets, Range, Ns))
        {
            return false;
        }
        Record("pread-4K-rand", Ops, Ops * Range, Ns);
    }
    ::close(Fd);

    const int64_t SmallBlock = 8 * KiB;
    const int64_t SmallCount = ScaledCount(65536, Config.Scale, 64);
    Fd = WriteFile(Path, SmallCount * SmallBlock, SmallBlock, false, Ns);
    if (Fd < 0)
    {
        return false;
    }
    ::close(Fd);
    Record("pwrite-8K", SmallCount, SmallCount * SmallBlock, Ns);

    // The ceiling of every store that forces each put to the device: one
    // 8 KiB write and its fdatasync, one after the other, into a file whose
    // space is already allocated (so only the data and nothing of the file's
    // layout has to go out).
    {
        const int64_t SyncedCount = ScaledCount(2000, Config.Scale, 20);
        // Writes and syncs the whole file first, so that the timed loop overwrites blocks that
        // already hold data. The time returned here is discarded when Ns is set again below.
        Fd = WriteFile(Path, SyncedCount * SmallBlock, SmallBlock, true, Ns);
        if (Fd < 0)
        {
            return false;
        }
        const int64_t T0 = NowNs();
        for (int64_t I = 0; I < SyncedCount; ++I)
        {
            if (::pwrite(Fd, Source.data(), size_t(SmallBlock), I * SmallBlock) != SmallBlock ||
                ::fdatasync(Fd) != 0)
            {
                ::close(Fd);
                return Errno("pwrite+fdatasync " + Path);
            }
        }
        Ns = NowNs() - T0;
        ::close(Fd);
        Record("pwrite-8K+fdatasync", SyncedCount, SyncedCount * SmallBlock, Ns);
    }
    ::unlink(Path.c_str());
    return true;
}

}  // namespace

bool MeasureLimits(const FRunConfig& Config, std::vector<FMeasurement>& Out, std::string& Error)
{
    return FLimitRunner(Config, Out, Error).Run();
}

}  // namespace PellarnBench
