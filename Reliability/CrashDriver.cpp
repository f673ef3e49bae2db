// The driver role of the crash test: a mixed workload that runs until it is
// killed.
//
// It writes items of random sizes (many of them just across a block
// boundary, some larger than a block file's free runs), reads them back
// whole and in ranges, removes and rewrites them, lets the full store evict,
// compacts now and then and occasionally releases and reopens the cache, so
// that a kill can land in any of those, in start-up and in shutdown. Before
// each step it appends to the side log what it is about to do; after it
// learns that an item is stored (GetSize Ok) it appends that too. The checker
// counts an item as lost only when the side log says it was known stored and
// nothing since could have taken it away.
//
// Threading: the driver's own state is touched by its main thread only; the
// eviction handler runs on the cache's worker and hands keys over through a
// mutex-guarded list.
//
// Under power cuts an item counts as stored only once a save has recorded
// it: present in the table while no save is owed. (After a kill, present is
// enough with MaxSaveDelayMs 0, since the save comes before the lock is
// released; with deferred saves it is not, and a power cut keeps only what a
// save completed.)
#include <sys/prctl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string_view>
#include <thread>
#include <optional>
#include <random>
#include <vector>

#include "Core/Logging.h"
#include "CrashTest.h"
#include "IPellarn.h"
#include "PellarnInternal.h"
#include "FaultInjectingPlatformFile.h"
#include "PowerCutPlatformFile.h"

namespace CrashTest
{
namespace
{
// Errors and warnings of the cache go to stderr with the role in front; the
// routine lines of start-up ("No table file") are dropped.
// Runs of failed table saves: the cache warns at the first failure of each.
std::atomic<int64>& SaveFailureRuns()
{
    static std::atomic<int64> Runs{0};
    return Runs;
}

class FQuietSink final : public ILogSink
{
public:
    explicit FQuietSink(const char* InRole) : Role(InRole) {}
    void Write(const char* Category, ELogVerbosity Verbosity, const char* Message) override
    {
        if (Verbosity > ELogVerbosity::Warning)
        {
            return;
        }
        const std::string_view Text(Message);
        if (Text.starts_with("Unable to save table file"))
        {
            SaveFailureRuns().fetch_add(1);
        }
        // On a full disk these are the expected complaints: counted, not shown.
        if (bFullDisk && (Text.starts_with("Unable to save table file") ||
                          Text.starts_with("Unable to write hash") ||
                          Text.starts_with("Unable to create backing file")))
        {
            return;
        }
        std::fprintf(stderr, "%s: %s: %s: %s\n", Role, Category, ToString(Verbosity), Message);
    }

    bool bFullDisk = false;

private:
    const char* Role;
};

struct FItem
{
    FSHAHash Key;
    uint32 Size = 0;
    uint64 Seed = 0;
};

class FDriver
{
public:
    explicit FDriver(const FOptions& InOptions)
        : Options(InOptions), Log(SideLogPath(InOptions)), Random(InOptions.Seed)
    {
        const FSideLogState Known = ReadSideLog(SideLogPath(Options));
        for (const auto& [Key, Info] : Known.Keys)
        {
            FItem Item{Key, Info.Size, Info.Seed};
            (Info.State == EKeyState::Stored ? Present : Rewritable).push_back(Item);
        }
    }

    [[noreturn]] void Run()
    {
        Open();
        for (;;)
        {
            const int Pick = int(Random() % 1000);
            if (Pick < 520)
            {
                WriteNew();
            }
            else if (Pick < 600)
            {
                Rewrite();
            }
            else if (Pick < 760)
            {
                Read();
            }
            else if (Pick < 860)
            {
                Remove();
            }
            else if (Pick < 993)
            {
                Query();
            }
            else if (Pick < 998)
            {
                Log.Append("C");
                (*Cache)->Compact();
            }
            else
            {
                Reopen();
            }
            TakeEvictions();
            Resolve(false);
            if (const int64 Runs = SaveFailureRuns().load(); Runs != LoggedSaveFailureRuns)
            {
                Log.Append("F %lld", static_cast<long long>(Runs));
                LoggedSaveFailureRuns = Runs;
            }
            if (Pending.size() >= 32 || RemovedUnconfirmed.size() >= 32)
            {
                // Keep the worker's queue short, so that "known stored" keeps
                // pace with what was issued.
                Barrier();
                WaitForOwedSave();
                Resolve(true);
            }
        }
    }

private:
    void Open()
    {
        Cache.emplace(IPellarn::CreatePellarn());
        (*Cache)->OnDataEvicted.Add(
            [this](const FSHAHash& Key)
            {
                // Runs on the worker under the cache's lock: log and hand over only.
                Log.Append("E %s", *Key.ToString());
                std::lock_guard<std::mutex> Guard(EvictedMutex);
                Evicted.push_back(Key);
            });
        (*Cache)->Initialize(MakeSettings(Options, false));
    }

    void Reopen()
    {
        Barrier();
        WaitForOwedSave();
        Resolve(true);
        Log.Append("O");
        Cache.reset();
        Open();
    }

    // Returns once every operation queued so far has been carried out: the
    // queue is first in, first out, and a read of a key that was never
    // written goes to the worker. With reads on the calling thread it goes
    // there only behind a change of its key, so a removal of that key (which
    // holds nothing) is queued first.
    void Barrier()
    {
        FSHAHash Nobody;
        for (uint8& Byte : Nobody.Hash)
        {
            Byte = uint8(Random());
        }
        if (Options.bCallerReads)
        {
            (*Cache)->RemoveData(Nobody);
        }
        (void)(*Cache)->ReadData(Nobody, 0, 0).Consume();
    }

    uint32 PickSize()
    {
        const int Kind = int(Random() % 100);
        if (Kind < 15)
        {
            // Exactly on, one short of or one past a block boundary.
            return uint32(BlockSize) * uint32(1 + Random() % 4) - 1 + uint32(Random() % 3);
        }
        if (Kind < 70)
        {
            return 1 + uint32(Random() % (3 * BlockSize));
        }
        if (Kind < 95)
        {
            return uint32(3 * BlockSize + 1 + Random() % (64 * 1024 - 3 * BlockSize));
        }
        return uint32(64 * 1024 + 1 + Random() % (1536 * 1024));
    }

    void Issue(const FItem& Item)
    {
        const TArray<uint8> Bytes = MakeContent(Item.Seed, Item.Size);
        Log.Append("W %s %u %llx", *Item.Key.ToString(), Item.Size, (unsigned long long)Item.Seed);
        (void)(*Cache)->WriteData(Item.Key, Bytes.data(), int32(Bytes.size()));
        Pending.push_back(Item);
    }

    void WriteNew()
    {
        FItem Item;
        Item.Seed = Random();
        Item.Size = PickSize();
        const TArray<uint8> Bytes = MakeContent(Item.Seed, Item.Size);
        Item.Key = Sha1Of(Bytes.data(), Bytes.size());
        Issue(Item);
    }

    // Writes a key again: one whose removal or eviction is confirmed, or one
    // believed present (a no-op for the disk store unless it went meanwhile).
    void Rewrite()
    {
        std::vector<FItem>& From =
            !Rewritable.empty() && (Present.empty() || Random() % 4 != 0) ? Rewritable : Present;
        if (From.empty())
        {
            return;
        }
        const FItem Item = TakeRandom(From);
        Issue(Item);
    }

    void Read()
    {
        if (Present.empty())
        {
            return;
        }
        const FItem& Item = Present[Random() % Present.size()];
        const bool bWhole = Random() % 2 == 0;
        const int64 Offset = bWhole ? 0 : int64(Random() % Item.Size);
        const int64 Length = bWhole ? 0 : int64(Random() % (Item.Size - Offset + 1));
        const TArray<uint8> Got = (*Cache)->ReadData(Item.Key, Offset, Length).Consume();
        if (Got.empty())
        {
            return;  // evicted meanwhile, or a read that found nothing: allowed
        }
        const int64 Expected = Length > 0 ? Length : int64(Item.Size) - Offset;
        bool bRight = int64(Got.size()) == Expected;
        if (bRight && bWhole)
        {
            bRight = Sha1Of(Got.data(), Got.size()) == Item.Key;
        }
        else if (bRight)
        {
            const TArray<uint8> Bytes = MakeContent(Item.Seed, Item.Size);
            bRight = std::equal(Got.begin(), Got.end(), Bytes.begin() + Offset);
        }
        if (!bRight)
        {
            Log.Append("X %s read %lld+%lld gave %zu bytes", *Item.Key.ToString(),
                       (long long)Offset, (long long)Length, Got.size());
            std::fprintf(stderr, "driver: wrong bytes for %s\n", *Item.Key.ToString());
            std::_Exit(3);
        }
    }

    void Remove()
    {
        if (Present.empty())
        {
            return;
        }
        const FItem Item = TakeRandom(Present);
        Log.Append("R %s", *Item.Key.ToString());
        (*Cache)->RemoveData(Item.Key);
        RemovedUnconfirmed.push_back(Item);
    }

    void Query()
    {
        if (!Present.empty())
        {
            (void)(*Cache)->Contains(Present[Random() % Present.size()].Key);
        }
        (void)(*Cache)->GetFragmentation();
        (void)(*Cache)->GetUsedSize();
        (void)(*Cache)->GetTotalSize();
    }

    void TakeEvictions()
    {
        std::vector<FSHAHash> Taken;
        {
            std::lock_guard<std::mutex> Guard(EvictedMutex);
            Taken.swap(Evicted);
        }
        for (const FSHAHash& Key : Taken)
        {
            for (std::vector<FItem>* List : {&Present, &Pending})
            {
                auto It = std::find_if(List->begin(), List->end(),
                                       [&](const FItem& Item) { return Item.Key == Key; });
                if (It != List->end())
                {
                    Rewritable.push_back(*It);
                    *It = List->back();
                    List->pop_back();
                }
            }
        }
    }

    // The item's size when the table holds it, unset otherwise; and whether
    // that answer is one the table file already records.
    // On a full disk a save may fail: the table file then records the item
    // only once a later save completes.
    TIoStatusOr<uint64> GetSavedSize(const FItem& Item, bool& bRecorded)
    {
        if (!Options.bPowerCut && !Options.bFullDisk)
        {
            bRecorded = true;
            return (*Cache)->GetSize(Item.Key);
        }
        FPellarnThread& Thread = static_cast<FPellarn&>(**Cache).Thread;
        TReadScopeLock Guard(Thread.CacheLock);
        bRecorded = !Thread.FileTable.IsSaveOwed() && Thread.FileTable.FailedSaves == 0;
        return Thread.FileTable.GetSize(Item.Key);
    }

    // With deferred saves the worker pays the owed save just after the
    // barrier's read; waits for it, so that what the barrier confirms is
    // also saved.
    void WaitForOwedSave()
    {
        if (!Options.bPowerCut && !Options.bFullDisk)
        {
            return;
        }
        FPellarnThread& Thread = static_cast<FPellarn&>(**Cache).Thread;
        const auto IsSaveOwed = [&Thread]
        {
            TReadScopeLock Guard(Thread.CacheLock);
            return Thread.FileTable.IsSaveOwed();
        };
        for (int Attempt = 0; Attempt < 1000 && IsSaveOwed(); ++Attempt)
        {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }

    // Moves pending writes that the table now holds (and, under power cuts,
    // has saved) to Present (logging S), and, when bFinal (after a barrier),
    // gives up on the others.
    void Resolve(bool bFinal)
    {
        for (size_t Index = 0; Index < Pending.size();)
        {
            const FItem Item = Pending[Index];
            bool bRecorded = true;
            const TIoStatusOr<uint64> Size = GetSavedSize(Item, bRecorded);
            if (!bRecorded)
            {
                ++Index;
                continue;
            }
            if (Size.IsOk())
            {
                if (Size.ValueOrDie() != Item.Size)
                {
                    Log.Append("X %s size %llu", *Item.Key.ToString(),
                               (unsigned long long)Size.ValueOrDie());
                    std::fprintf(stderr, "driver: wrong size for %s\n", *Item.Key.ToString());
                    std::_Exit(3);
                }
                Log.Append("S %s", *Item.Key.ToString());
                Present.push_back(Item);
            }
            else if (bFinal)
            {
                Rewritable.push_back(Item);
            }
            else
            {
                ++Index;
                continue;
            }
            Pending[Index] = Pending.back();
            Pending.pop_back();
        }
        if (bFinal)
        {
            // A removal is confirmed once the queue before it has drained.
            Rewritable.insert(Rewritable.end(), RemovedUnconfirmed.begin(),
                              RemovedUnconfirmed.end());
            RemovedUnconfirmed.clear();
        }
    }

    FItem TakeRandom(std::vector<FItem>& List)
    {
        const size_t Index = Random() % List.size();
        const FItem Item = List[Index];
        List[Index] = List.back();
        List.pop_back();
        return Item;
    }

    FOptions Options;
    FSideLog Log;
    std::mt19937_64 Random;
    std::optional<TSharedRef<IPellarn>> Cache;
    std::vector<FItem> Present;             // known stored, as far as this process saw
    std::vector<FItem> Pending;             // written, not yet seen stored
    std::vector<FItem> RemovedUnconfirmed;  // removal queued, not yet drained
    std::vector<FItem> Rewritable;          // known absent: may be written again
    int64 LoggedSaveFailureRuns = 0;
    std::mutex EvictedMutex;
    std::vector<FSHAHash> Evicted;
};
}  // namespace

namespace
{
// The disk fills up and empties again, in phases of 20 to 150 ms, starting
// with room (so that a first start can create its block files): while it is
// full, a reservation fails and a write past a
// file's end stops at ENOSPC, while writes inside a block file (whose space
// was reserved) go on. Table saves then fail whenever the table has grown.
void StartFullDiskPhases(uint64 Seed)
{
    static FFaultInjectingPlatformFile Disk;
    static FScopedPlatformFile Installed(Disk);
    std::thread(
        [Seed]
        {
            std::mt19937_64 Random(Seed ^ 0x5EEDF00Dull);
            for (bool bFull = false;; bFull = !bFull)
            {
                Disk.SetFreeSpace(bFull ? 0 : -1);
                std::this_thread::sleep_for(std::chrono::milliseconds(20 + Random() % 131));
            }
        })
        .detach();
}
}  // namespace

int RunDriver(const FOptions& Options)
{
    // A driver whose parent is gone would run for ever.
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (::getppid() == 1)
    {
        return 2;
    }
    static FQuietSink Sink("driver");
    Sink.bFullDisk = Options.bFullDisk;
    FLogging::SetSink(&Sink);
    if (Options.bFullDisk)
    {
        StartFullDiskPhases(Options.Seed);
    }
    FDriver Driver(Options);
    Driver.Run();
}

int RunCutDriver(const FOptions& Options)
{
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (::getppid() == 1)
    {
        return 2;
    }
    static FQuietSink Sink("driver");
    FLogging::SetSink(&Sink);

    // The double takes what the directory holds now as forced: it is what
    // the restart after the previous cut found, and the checker closed it.
    std::error_code Ignored;
    std::filesystem::create_directories(CacheDir(Options), Ignored);
    static FPowerCutPlatformFile PowerCut{FString(CacheDir(Options))};
    static FScopedPlatformFile Installed(PowerCut);
    PowerCut.SetCrashPoint(Options.CutAt,
                           [&Options]
                           {
                               // Runs inside the platform call of whichever thread makes the
                               // change, before it is made; nothing after it happens.
                               PowerCut.ProduceState(CutDir(Options), Options.StateSeed);
                               {
                                   std::ifstream In(SideLogPath(Options), std::ios::binary);
                                   std::ofstream Out(CutSideLogPath(Options),
                                                     std::ios::binary | std::ios::trunc);
                                   Out << In.rdbuf();
                               }
                               std::_Exit(0);
                           });
    FDriver Driver(Options);
    Driver.Run();
}
}  // namespace CrashTest
