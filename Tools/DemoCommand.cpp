// pellarn demo: the cache at work on a small store, checked as it goes.
//
// In a fresh directory it writes generated items until about twice the
// store's capacity has passed through it, so eviction runs; reads the
// survivors back whole and as ranges; releases the cache and opens the
// directory again to show what persisted; removes every other item and
// writes larger ones into the gaps so the store fragments; compacts it; and
// finally reads the table file back with the tool's own inspection code and
// re-hashes every item. Every item is stored under the SHA-1 of its bytes,
// so a directory left behind with --dir passes `pellarn verify`.
//
// The cache runs with its worker thread here, as a host would run it: writes
// return at once and are stored later, so each phase ends with a read of a
// key that was never written. Reads are queued in order behind the writes
// and removals, so when that read completes everything before it is done.
#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <set>

#include "CacheDirectory.h"
#include "Commands.h"
#include "Console.h"
#include "Sha1.h"

namespace PellarnTool
{
namespace
{
namespace fs = std::filesystem;
using FClock = std::chrono::steady_clock;

// Generates items from seeds, drives the cache with them and checks what comes back. An FDemoItem
// holds just a key, a seed and a size; MakeBytes rebuilds its bytes for writing and again for
// comparing, so no payload is kept between phases. RunDemo takes an FDemo through six phases, in
// which Drain makes queued work visible before anything is counted, Classify sorts items into
// stored and evicted, and CheckItems compares reads. Failed checks collect in FDemo::Failures
// without stopping the run and decide the exit code at the end. The cache is released before the
// directory is inspected from outside.
struct FDemoItem
{
    FSHAHash Key;
    uint64 Seed = 0;
    int32 Size = 0;
};

// Advances State by an odd constant and returns a scrambled copy of it, so one starting State
// yields the same sequence of values on each run. The caller owns State and must keep it between
// calls.
uint64 SplitMix(uint64& State)
{
    uint64 Z = (State += 0x9E3779B97F4A7C15ull);
    Z = (Z ^ (Z >> 30)) * 0xBF58476D1CE4E5B9ull;
    Z = (Z ^ (Z >> 27)) * 0x94D049BB133111EBull;
    return Z ^ (Z >> 31);
}

// Fills the buffer eight bytes at a time from the item's seed. State is a local copy, so calling
// this again for the same item gives the same bytes; the checks depend on that.
TArray<uint8> MakeBytes(const FDemoItem& Item)
{
    TArray<uint8> Bytes(static_cast<size_t>(Item.Size));
    uint64 State = Item.Seed;
    for (size_t Index = 0; Index < Bytes.size(); Index += 8)
    {
        const uint64 Word = SplitMix(State);
        // The last word is cut to what is left: for 20 bytes the copies are 8, 8 and 4, so nothing
        // is written past the end.
        std::memcpy(Bytes.data() + Index, &Word, std::min<size_t>(8, Bytes.size() - Index));
    }
    return Bytes;
}

// FClock is a steady clock, so a change of the system time during a phase cannot distort the
// result.
double SecondsSince(FClock::time_point Start)
{
    return std::chrono::duration<double>(FClock::now() - Start).count();
}

// The demonstration's state: the cache, what was written, what the checks
// found.
class FDemo
{
public:
    FDemo(FPellarnSettings InSettings) : Settings(std::move(InSettings))
    {
        // A key of twenty 0xFF bytes is practically never the SHA-1 of a generated item, so Drain
        // can read it without hitting real data.
        std::memset(Barrier.Hash, 0xFF, sizeof(Barrier.Hash));
    }

    // Covers the early returns of RunDemo as well: whichever way the function ends, the cache is
    // drained and let go.
    ~FDemo() { Release(); }

    // Used for the first start and for the reopening in phase 3. The eviction log is bound before
    // Initialize, so it misses nothing the cache raises while starting.
    void Open()
    {
        Cache = IPellarn::CreatePellarn().ToSharedPtr();
        Evictions.Bind(*Cache);
        Cache->Initialize(Settings);
    }

    // Drains first, so that queued writes are carried out and their evictions reach the log, then
    // unbinds the log while the cache still exists, then drops the cache. Calling it again does
    // nothing, since Cache is then null; the destructor relies on this after phase 5.
    void Release()
    {
        if (Cache)
        {
            Drain();
            Evictions.Unbind(*Cache);
            Cache.reset();
        }
    }

    // Returns once the worker has carried out everything queued so far.
    void Drain() { Cache->ReadData(Barrier, 0, 1).Wait(); }

    // Draws a seed from SeedState and hashes the bytes that seed produces. The bytes are thrown
    // away afterwards; Write and CheckItems make them again from the seed and size.
    FDemoItem NewItem(int32 Size)
    {
        FDemoItem Item;
        Item.Seed = SplitMix(SeedState);
        Item.Size = Size;
        const TArray<uint8> Bytes = MakeBytes(Item);
        Item.Key = Sha1Of(Bytes.data(), Bytes.size());
        return Item;
    }

    // Queues the item and drops the returned result. Whether the item was stored shows up later,
    // when Classify looks for it after a Drain.
    void Write(const FDemoItem& Item)
    {
        const TArray<uint8> Bytes = MakeBytes(Item);
        (void)Cache->WriteData(Item.Key, Bytes.data(), Item.Size);
    }

    // Gives a value from 0 to Bound - 1, and 0 for a Bound of 1 or less, which also keeps the
    // modulo from dividing by zero. It draws from the same SeedState as NewItem, so adding or
    // moving a call changes the sizes and seeds that follow.
    int32 RandomBelow(int32 Bound)
    {
        return Bound <= 1 ? 0 : static_cast<int32>(SplitMix(SeedState) % uint64(Bound));
    }

    // Reads every item back whole, and (with bRanges) as two ranges each;
    // counts what was checked and records each mismatch.
    void CheckItems(const std::vector<FDemoItem>& Items, bool bRanges, const char* When)
    {
        // Item points into the caller's vector, which must stay unchanged until the reads are
        // consumed. A Size of 0 means up to the end of the item.
        struct FPending
        {
            const FDemoItem* Item;
            int64 Offset;
            int64 Size;
            TFuture<TArray<uint8>> Future;
        };
        // The reads are issued before the first one is waited for, so they queue up together
        // instead of running one at a time.
        std::vector<FPending> Pending;
        for (const FDemoItem& Item : Items)
        {
            Pending.push_back({&Item, 0, 0, Cache->ReadData(Item.Key, 0, 0)});
            if (bRanges)
            {
                // Keeps the range inside the item and at least one byte long. For 1000 bytes and
                // an Offset of 600, RandomBelow(400) gives 0 to 399, so Size is 1 to 400.
                const int64 Offset = RandomBelow(Item.Size);
                const int64 Size = 1 + RandomBelow(static_cast<int32>(Item.Size - Offset));
                Pending.push_back({&Item, Offset, Size, Cache->ReadData(Item.Key, Offset, Size)});
                // The second range uses a Size of 0 to exercise reading from an offset to the end.
                const int64 TailOffset = RandomBelow(Item.Size);
                Pending.push_back({&Item, TailOffset, 0, Cache->ReadData(Item.Key, TailOffset, 0)});
            }
        }
        for (FPending& Read : Pending)
        {
            const TArray<uint8> Got = Read.Future.Consume();
            const TArray<uint8> Whole = MakeBytes(*Read.Item);
            // Turns a Size of 0 into the real length: 1000 bytes read from offset 600 must return
            // 400.
            const int64 Count = Read.Size > 0 ? Read.Size : Read.Item->Size - Read.Offset;
            // The length is compared first, which keeps std::equal from running past Whole.
            // Generated items have at least one byte, so an empty result counts as a mismatch.
            const bool bMatch = int64(Got.size()) == Count &&
                                std::equal(Got.begin(), Got.end(), Whole.begin() + Read.Offset);
            if (!bMatch)
            {
                Failures.push_back(std::string(When) + ": " + Read.Item->Key.ToString().ToStd() +
                                   " bytes " + std::to_string(Read.Offset) + "+" +
                                   std::to_string(Count) + " differ");
            }
            (Read.Offset == 0 && Read.Size == 0 ? WholeReads : RangeReads) += 1;
        }
    }

    // Kept so that a second Open uses the same directory and shape as the first.
    FPellarnSettings Settings;
    TSharedPtr<IPellarn> Cache;
    FEvictionLog Evictions;
    FSHAHash Barrier;
    // A fixed start makes the random sequence repeat from run to run, so a failing demo can be run
    // again with the same draws.
    uint64 SeedState = 20240501;
    // One line per failed check, from whichever phase; an empty list at the end means success.
    std::vector<std::string> Failures;
    // Running totals over the whole demo. A tail range that happens to start at offset 0 is
    // counted here, because it covers the whole item.
    int64 WholeReads = 0;
    int64 RangeReads = 0;
};

// Splits Items into those the disk store holds and those OnDataEvicted
// named; an item that is neither was lost, one that is both was evicted
// but is still stored.
void Classify(FDemo& Demo, const std::vector<FDemoItem>& Items, const std::set<FSHAHash>& Evicted,
              std::vector<FDemoItem>& Live, std::vector<FDemoItem>& Gone)
{
    for (const FDemoItem& Item : Items)
    {
        // GetSize answers for the disk store. Contains would not do here, as it can also be true
        // for an item that just the memory cache holds.
        const bool bStored = Demo.Cache->GetSize(Item.Key).IsOk();
        const bool bEvicted = Evicted.count(Item.Key) > 0;
        // An item that breaks the rule is reported and still sorted by bStored alone. Live and
        // Gone are appended to, not cleared, and keep the order of Items; call this after a Drain,
        // or pending writes look lost.
        if (bStored && bEvicted)
        {
            Demo.Failures.push_back("evicted but still stored: " + Item.Key.ToString().ToStd());
        }
        else if (!bStored && !bEvicted)
        {
            Demo.Failures.push_back("neither stored nor evicted: " + Item.Key.ToString().ToStd());
        }
        (bStored ? Live : Gone).push_back(Item);
    }
}
}  // namespace

// Problems with the options, the directory or the block files end the run at once. After that,
// failures are collected and the remaining phases still run.
int RunDemo(const FToolOptions& Options)
{
    const auto DemoStart = FClock::now();
    FPellarnSettings Settings;
    // These small defaults, four files of 1 MiB, mean that about 8 MiB are written in phase 1.
    // They are set before ApplyShapeOptions so that it works on top of them.
    Settings.BlockSize = 4096;
    Settings.FileSize = 1 << 20;
    Settings.NumFiles = 4;
    // The default of 256 KiB is a sixteenth of the default store.
    Settings.MemCacheMaxSize = Options.MemCacheSize.value_or(256 << 10);
    Settings.bUseWorkerThread = true;
    if (const std::string Error = ApplyShapeOptions(Options, Settings); !Error.empty())
    {
        return Fail(EToolExit::Usage, "%s", Error.c_str());
    }

    std::string Directory;
    bool bTemporary = false;
    if (Options.Directory)
    {
        Directory = *Options.Directory;
        // The probe comes before anything is created, so a directory with content is refused
        // untouched.
        const FDirectoryProbe Probe = ProbeDirectory(Directory);
        if (Probe.Kind != EDirectoryKind::Missing && Probe.Kind != EDirectoryKind::Empty)
        {
            return Fail(EToolExit::Usage, "%s: demo needs a new or empty directory",
                        Directory.c_str());
        }
        std::error_code Error;
        // An empty directory that already exists is no error here; missing parents are created
        // too.
        fs::create_directories(Directory, Error);
        if (Error)
        {
            return Fail(EToolExit::Failed, "%s: cannot create the directory: %s", Directory.c_str(),
                        Error.message().c_str());
        }
    }
    else
    {
        std::error_code Error;
        std::string Template = (fs::temp_directory_path(Error) / "pellarn-demo-XXXXXX").string();
        // Error is tested first, so mkdtemp does not run on a path built from a failed lookup.
        // mkdtemp replaces the X characters in place, which is why it gets a writable buffer and
        // why Template holds the real name afterwards.
        if (Error || mkdtemp(Template.data()) == nullptr)
        {
            return Fail(EToolExit::Failed, "cannot create a temporary directory under %s",
                        fs::temp_directory_path(Error).c_str());
        }
        Directory = Template;
        bTemporary = true;
    }
    // Declared before Demo and therefore destroyed after it, so the cache has let go of the
    // directory before it is deleted. An empty Path, used for --dir, deletes nothing.
    struct FRemoveOnExit
    {
        std::string Path;
        ~FRemoveOnExit()
        {
            std::error_code Ignored;
            if (!Path.empty())
            {
                fs::remove_all(Path, Ignored);
            }
        }
    } Cleanup{bTemporary ? Directory : std::string()};

    // Must be set before Demo is constructed, because FDemo keeps its own copy of the settings.
    Settings.Directory = Directory;
    FDemo Demo(Settings);
    Demo.Open();
    // Initialize reports nothing back here, so a store without any size is the sign that it
    // failed.
    const int64 Capacity = Demo.Cache->GetTotalSize();
    if (Capacity <= 0)
    {
        return Fail(EToolExit::Failed, "%s: the cache could not create its block files: %s",
                    Directory.c_str(), TakeLastLibraryProblem().c_str());
    }
    const int32 BlockSize = static_cast<int32>(Settings.BlockSize);
    // Twelve blocks, but no more than a sixteenth of the store. With 4096-byte blocks and 4 MiB
    // that is min(49152, 262144) = 49152, and MinItem becomes 49152 / 48 = 1024.
    const int32 MaxItem = static_cast<int32>(
        std::clamp<int64>(12ll * BlockSize, 1, std::max<int64>(1, Capacity / 16)));
    const int32 MinItem = std::max(1, MaxItem / 48);

    PrintResult("pellarn demo in %s%s", Directory.c_str(),
                bTemporary ? " (removed afterwards)" : "");
    PrintResult(
        "  store: %llu block files of %s in blocks of %s (%s), memory cache %s, worker thread on",
        static_cast<unsigned long long>(Settings.NumFiles), FormatBytes(Settings.FileSize).c_str(),
        FormatBytes(BlockSize).c_str(), FormatBytes(Capacity).c_str(),
        FormatBytes(Settings.MemCacheMaxSize).c_str());

    // 1. Write past the capacity.
    std::vector<FDemoItem> Written;
    int64 WrittenBytes = 0;
    auto PhaseStart = FClock::now();
    // Stops with the item that reaches the goal, so the total exceeds twice the capacity by less
    // than MaxItem.
    while (WrittenBytes < 2 * Capacity)
    {
        // The + 1 makes MaxItem itself possible: RandomBelow(48129) gives 0 to 48128, hence sizes
        // from 1024 to 49152.
        const FDemoItem Item = Demo.NewItem(MinItem + Demo.RandomBelow(MaxItem - MinItem + 1));
        Demo.Write(Item);
        Written.push_back(Item);
        WrittenBytes += Item.Size;
    }
    // Has to come before the clock is read and the evictions are taken: the measured time then
    // covers storing the data, not just queueing it.
    Demo.Drain();
    const double WriteSeconds = SecondsSince(PhaseStart);
    const std::vector<FSHAHash> EvictedList = Demo.Evictions.TakeKeys();
    const std::set<FSHAHash> Evicted(EvictedList.begin(), EvictedList.end());
    // A set drops repeats, so three keys in the list and two in the set mean that one was named
    // twice.
    if (Evicted.size() != EvictedList.size())
    {
        Demo.Failures.push_back("OnDataEvicted named a key twice");
    }
    std::vector<FDemoItem> Live;
    std::vector<FDemoItem> Gone;
    Classify(Demo, Written, Evicted, Live, Gone);
    // The floor of 1e-9 seconds keeps the printed rate finite if the clock shows no time passed.
    PrintResult(
        "1 write    %zu items of %s to %s, %s in all (%.1fx the store), stored in %.2f s (%.1f "
        "MiB/s)",
        Written.size(), FormatBytes(MinItem).c_str(), FormatBytes(MaxItem).c_str(),
        FormatBytes(WrittenBytes).c_str(), double(WrittenBytes) / double(Capacity), WriteSeconds,
        double(WrittenBytes) / (1024.0 * 1024.0) / std::max(WriteSeconds, 1e-9));
    PrintResult("  evict    OnDataEvicted raised %zu times; %zu items stay on disk, %s of %s used",
                EvictedList.size(), Live.size(), FormatBytes(Demo.Cache->GetUsedSize()).c_str(),
                FormatBytes(Capacity).c_str());
    // Item bytes need at least as much room in blocks, so at least half of what was written cannot
    // still be there.
    if (Evicted.empty())
    {
        Demo.Failures.push_back("nothing was evicted although twice the capacity was written");
    }

    // 2. Read back whole and as ranges.
    Demo.CheckItems(Live, true, "read back");
    const int64 Reads = Demo.WholeReads + Demo.RangeReads;
    const int64 FromMemory = Reads - static_cast<int64>(Demo.Cache->GetMemCacheMisses());
    PrintResult(
        "2 read     %lld whole items and %lld ranges checked, %lld of the reads served by the "
        "memory cache",
        static_cast<long long>(Demo.WholeReads), static_cast<long long>(Demo.RangeReads),
        static_cast<long long>(FromMemory));

    // A removal leaves the memory cache alone: the newest item is gone from
    // the disk store but the memory cache still answers for it.
    if (!Live.empty())
    {
        // Live keeps the order of writing, so its last element is the newest survivor. It is
        // copied because pop_back destroys the element.
        const FDemoItem Newest = Live.back();
        Live.pop_back();
        Demo.Cache->RemoveData(Newest.Key);
        Demo.Drain();
        if (Demo.Cache->GetSize(Newest.Key).IsOk())
        {
            Demo.Failures.push_back("removed but still stored: " + Newest.Key.ToString().ToStd());
        }
        // Printed but not checked, since it depends on whether the memory cache still has room for
        // the item.
        const bool bStillServed = Demo.Cache->Contains(Newest.Key);
        PrintResult("  remove   the newest item: GetSize reports it absent, Contains says %s%s",
                    bStillServed ? "true" : "false",
                    bStillServed ? " (the memory cache still serves it)" : "");
        Gone.push_back(Newest);
    }

    // 3. Release the cache and open the directory again.
    const int64 UsedBeforeRelease = Demo.Cache->GetUsedSize();
    // The old cache has to be gone before the new one starts, because a cache holds the
    // directory's lock.
    Demo.Release();
    Demo.Open();
    int32 Persisted = 0;
    for (const FDemoItem& Item : Live)
    {
        Persisted += Demo.Cache->GetSize(Item.Key).IsOk() ? 1 : 0;
    }
    // WholeReads runs on from phase 2, so this phase's count is a difference: 60 before and 100
    // after give 40.
    const int64 ReadsBefore = Demo.WholeReads;
    Demo.CheckItems(Live, false, "after reopening");
    if (Persisted != int32(Live.size()) || Demo.Cache->GetUsedSize() != UsedBeforeRelease)
    {
        Demo.Failures.push_back("reopening kept " + std::to_string(Persisted) + " of " +
                                std::to_string(Live.size()) + " items");
    }
    PrintResult("3 reopen   %d of %zu items persisted, %lld read back intact, %s used", Persisted,
                Live.size(), static_cast<long long>(Demo.WholeReads - ReadsBefore),
                FormatBytes(Demo.Cache->GetUsedSize()).c_str());

    // 4. Fragment: free every other item, then write larger items than any
    // one gap holds.
    std::vector<FDemoItem> Kept;
    int32 Removed = 0;
    // Of five items, those at 0, 2 and 4 are removed and those at 1 and 3 are kept.
    for (size_t Index = 0; Index < Live.size(); ++Index)
    {
        if (Index % 2 == 0)
        {
            Demo.Cache->RemoveData(Live[Index].Key);
            ++Removed;
        }
        else
        {
            Kept.push_back(Live[Index]);
        }
    }
    // Without this wait GetUsedSize could still count items whose removal is queued, and FreeBytes
    // would come out too small.
    Demo.Drain();
    const int64 FreeBytes = Capacity - Demo.Cache->GetUsedSize();
    // Three times MaxItem, limited to a quarter of the free space and at least one byte. With 2
    // MiB free and a MaxItem of 49152 this gives 147456, and LargeCount is 1258291 / 147456 = 8.
    // Filling just 60 percent leaves slack for rounding up to whole blocks.
    const int32 LargeSize =
        static_cast<int32>(std::min<int64>(3ll * MaxItem, std::max<int64>(1, FreeBytes / 4)));
    const int64 LargeCount = std::max<int64>(1, (FreeBytes * 6 / 10) / std::max(LargeSize, 1));
    std::vector<FDemoItem> Large;
    for (int64 Index = 0; Index < LargeCount; ++Index)
    {
        Large.push_back(Demo.NewItem(LargeSize));
        Demo.Write(Large.back());
    }
    Demo.Drain();
    {
        const std::vector<FSHAHash> More = Demo.Evictions.TakeKeys();
        const std::set<FSHAHash> EvictedNow(More.begin(), More.end());
        // Writing the large items may evict as well, so the kept ones are classified again
        // together with them. Kept is copied into All and then cleared, because Classify appends
        // to it.
        std::vector<FDemoItem> All = Kept;
        All.insert(All.end(), Large.begin(), Large.end());
        Kept.clear();
        std::vector<FDemoItem> Ignored;
        Classify(Demo, All, EvictedNow, Kept, Ignored);
    }
    const double Fragmented = Demo.Cache->GetFragmentation();
    PrintResult(
        "4 fragment removed %d items, wrote %lld of %s into the gaps: fragmentation %.4f ranges "
        "per item",
        Removed, static_cast<long long>(LargeCount), FormatBytes(LargeSize).c_str(), Fragmented);

    // 5. Compact.
    PhaseStart = FClock::now();
    Demo.Cache->Compact();
    const double CompactSeconds = SecondsSince(PhaseStart);
    const double Compacted = Demo.Cache->GetFragmentation();
    // Taken before the phase's own checks, so that its result line is not blamed for failures of
    // earlier phases.
    const int64 FailuresBefore = static_cast<int64>(Demo.Failures.size());
    Demo.CheckItems(Kept, true, "after compaction");
    // An equal value passes, as there may be nothing left to improve. Written as a negated
    // comparison, the test also fails for a NaN.
    if (!(Compacted <= Fragmented))
    {
        Demo.Failures.push_back("compaction did not lower the fragmentation");
    }
    PrintResult("5 compact  %.3f s: fragmentation %.4f -> %.4f, %zu items read back %s",
                CompactSeconds, Fragmented, Compacted, Kept.size(),
                int64(Demo.Failures.size()) == FailuresBefore ? "intact" : "with mismatches");
    // The inspection below must see the directory as a finished cache leaves it, with no worker
    // still writing.
    Demo.Release();

    // 6. What the directory holds now, read the way `pellarn verify` reads it.
    {
        FToolOptions InspectOptions;
        InspectOptions.Directory = Directory;
        FCacheDirectory OnDisk;
        // Table is looked at only once PrepareDirectory has succeeded and filled OnDisk.
        if (PrepareDirectory(InspectOptions, EDirectoryUse::Inspect, OnDisk) != EToolExit::Ok ||
            !OnDisk.Table)
        {
            Demo.Failures.push_back("the table file left behind does not load");
        }
        else
        {
            FBlockFileReader Reader(Directory, *OnDisk.Table);
            std::vector<uint8> Bytes;
            int32 Intact = 0;
            for (const auto& Element : OnDisk.Table->Entries)
            {
                // The key is the SHA-1 of the bytes, so the table and the block files are enough
                // to check an item, without the list of what was written.
                std::string Error;
                if (Reader.ReadItem(Element.Value, Bytes, Error) &&
                    Sha1Of(Bytes.data(), Bytes.size()) == Element.Key)
                {
                    ++Intact;
                }
                else
                {
                    Demo.Failures.push_back("on disk: " + Element.Key.ToString().ToStd() +
                                            " damaged");
                }
            }
            // Catches items missing from the table, which the loop above cannot notice.
            if (OnDisk.Table->Entries.Num() != int32(Kept.size()))
            {
                Demo.Failures.push_back("the table file lists " +
                                        std::to_string(OnDisk.Table->Entries.Num()) + " items, " +
                                        std::to_string(Kept.size()) + " were stored");
            }
            PrintResult(
                "6 on disk  tsl.meta of %lld bytes lists %d items in %zu block files; %d re-hashed "
                "intact",
                static_cast<long long>(OnDisk.TableBytes), OnDisk.Table->Entries.Num(),
                OnDisk.Table->Files.size(), Intact);
        }
    }

    if (!Demo.Failures.empty())
    {
        for (const std::string& Failure : Demo.Failures)
        {
            PrintError("demo: %s", Failure.c_str());
        }
        // A temporary directory is removed on this path too; one given with --dir stays for a
        // closer look.
        return Fail(EToolExit::Failed, "demo: %zu checks failed", Demo.Failures.size());
    }
    PrintResult("demo: every check passed in %.2f s", SecondsSince(DemoStart));
    if (!bTemporary)
    {
        PrintResult("  look at it with: pellarn stat --dir %s", Directory.c_str());
    }
    return ToExitCode(EToolExit::Ok);
}
}  // namespace PellarnTool
