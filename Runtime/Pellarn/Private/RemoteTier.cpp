// The shared remote tier: a few I/O threads between the engine and the
// cluster client.
//
// Work for one key always goes to the same lane (an I/O thread, its queue
// and its connections) and runs in the order it was queued, so an offer of
// a key reaches the tier before a later removal of it, and a read queued
// after a removal runs after it. Each lane keeps the keys whose removal has
// not yet reached the tier (failed, timed out, or the tier is read-only)
// and treats reads of them as misses, so removed bytes never come back from
// the tier; a later successful removal or store of the key lifts it.
//
// A lane's tasks are carried out one at a time, by its thread or by a
// caller that waits for a read. A read issued by ReadData into an idle lane
// is left for its caller: the lane's thread is not woken for it, and a
// caller that then waits (as most do, at once) makes the exchange on its own
// thread, as a plain client would, instead of waking the I/O thread and
// being woken by it in turn. Any other use of the future, or a wait for a
// read that is not next in its lane, hands it to the lane's thread; nobody
// asking for it, the thread starts it at its next look at the queue.
//
// Every task carries a deadline: from the moment it was queued, or for a
// read left for its caller from the moment it was asked for or started. A
// task that waited past it is not sent at all: a read completes as a miss,
// an offer is dropped. A read that is still in flight when its key is
// removed is voided through its ticket, and then neither served nor stored.
#include <openssl/evp.h>

#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <unordered_set>

#include "ClusterClient.h"
#include "PellarnInternal.h"
#include "RemoteTier.h"
#include "RemoteValueFormat.h"

namespace
{
constexpr size_t NumLanes = 4;
// An idle lane's thread looks at its queue this often without being woken:
// reads left for their waiters (see Push) that nobody asked for start then.
constexpr std::chrono::milliseconds LookInterval{100};
// Such a read is left for its waiter at least this long.
constexpr std::chrono::milliseconds LeaveForWaiter{1};

// Set on an I/O thread whose read completion let go of the last reference
// to the cache, so that the tier was shut down from that very thread: the
// thread then leaves its loop at once, touching nothing of the tier.
thread_local bool bTierGoneUnderThisThread = false;

struct FReadRegistry
{
    struct FEntry
    {
        int32 Open = 0;
        uint64 Generation = 0;
    };
    std::mutex Mutex;
    std::unordered_map<FSHAHash, FEntry> Entries;
};

class FTicket final : public FRemoteReadTicket
{
public:
    FTicket(std::shared_ptr<FReadRegistry> InRegistry, const FSHAHash& InKey)
        : Registry(std::move(InRegistry)), Key(InKey)
    {
        std::lock_guard<std::mutex> Guard(Registry->Mutex);
        FReadRegistry::FEntry& Entry = Registry->Entries[Key];
        ++Entry.Open;
        Generation = Entry.Generation;
    }
    ~FTicket() override
    {
        std::lock_guard<std::mutex> Guard(Registry->Mutex);
        const auto It = Registry->Entries.find(Key);
        if (--It->second.Open == 0)
        {
            Registry->Entries.erase(It);
        }
    }

    // Registry->Mutex held.
    bool IsVoided() const { return Registry->Entries.at(Key).Generation != Generation; }

    std::shared_ptr<FReadRegistry> Registry;
    FSHAHash Key;
    uint64 Generation = 0;
};

enum class ETaskKind : uint8
{
    Get,
    Offer,
    Remove,
    Stored,  // read-only tier: a local store lifts the key's tombstone
};

struct FTask
{
    ETaskKind Kind = ETaskKind::Get;
    // Names a read to the waiter that may run it.
    uint64 Id = 0;
    FSHAHash Key;
    FDeadline Deadline;
    int64 Offset = 0;
    int64 Size = 0;
    TOptional<TPromise<TArray<uint8>>> Promise;
    TUniquePtr<FRemoteReadTicket> Ticket;
    FRemoteBytes Bytes;
};

class FRemoteTier;
struct FLane;

// The lanes, shared with the helpers of read futures, which may outlive the
// tier.
struct FLaneSet
{
    std::chrono::milliseconds Timeout{0};
    std::vector<std::unique_ptr<FLane>> Lanes;
};

struct FLane
{
    FLane(std::shared_ptr<FClusterTopology> Topology, FRemoteTier& InOwner)
        : Owner(InOwner), Session(std::move(Topology))
    {
    }

    // Used by a waiter only while it holds the lane (bBusy set while bStop
    // was not): the tier's Shutdown waits for every lane to be let go.
    FRemoteTier& Owner;
    std::mutex Mutex;
    std::condition_variable Wake;
    std::deque<FTask> Tasks;
    bool bStop = false;
    // A task of the lane is being carried out, by its thread or a waiter.
    bool bBusy = false;
    // Every queued task is a read left for its waiter, at least until
    // DeferredUntil; their deadlines run from when they are let go.
    bool bDeferred = false;
    FDeadline DeferredUntil{};
    std::atomic<uint64> NextId{0};
    std::thread Thread;
    // Touched only by whoever holds the lane (bBusy).
    FClusterSession Session;
    std::unordered_set<FSHAHash> Tombstones;
    std::atomic<int64> NumTombstones{0};
    // Tasks queued, readable without Mutex.
    std::atomic<int32> NumTasks{0};
};

void SpinForTask(const FLane& Lane)
{
    const auto Until = FRemoteClock::now() + std::chrono::microseconds(50);
    do
    {
        for (int Pause = 0; Pause < 64; ++Pause)
        {
            if (Lane.NumTasks.load(std::memory_order_acquire) > 0)
            {
                return;
            }
            CpuRelax();
        }
    } while (FRemoteClock::now() < Until);
}

bool HashesToKey(const TArray<uint8>& Bytes, const FSHAHash& Key)
{
    unsigned char Digest[EVP_MAX_MD_SIZE];
    unsigned int Length = 0;
    TSL_CHECK(EVP_Digest(Bytes.data(), Bytes.size(), Digest, &Length, EVP_sha1(), nullptr) == 1 &&
              Length == 20);
    return std::memcmp(Digest, Key.Hash, 20) == 0;
}

class FRemoteTier final : public IRemoteTier
{
public:
    FRemoteTier(const FPellarnSettings& Settings, FRemoteAddress Address, IRemoteTierHost& InHost)
        : Host(InHost),
          Namespace(Address.Namespace),
          Timeout(std::chrono::milliseconds(std::max<int64>(Settings.RemoteTimeoutMs, 1))),
          MaxOfferBytes(Settings.RemoteMaxOfferBytes),
          bReadOnly(Settings.bRemoteReadOnly),
          bVerifyKeys(Settings.bRemoteVerifyKeys),
          Registry(std::make_shared<FReadRegistry>())
    {
        FClusterSettings Cluster;
        Cluster.Address = std::move(Address);
        Cluster.Password = Settings.RemotePassword.ToStd();
        Cluster.Timeout = Timeout;
        Cluster.SplitBytes = RemoteValueHeaderSize;
        Cluster.Pool = Pool;
        // Requests are sent only while the tier lives (by its lanes, or by
        // a waiter holding one, which Shutdown waits for).
        Cluster.AfterSend = [this] { PayOwedWake(); };
        Topology = std::make_shared<FClusterTopology>(std::move(Cluster));
        LaneSet->Timeout = Timeout;
        for (size_t Index = 0; Index < NumLanes; ++Index)
        {
            LaneSet->Lanes.push_back(std::make_unique<FLane>(Topology, *this));
        }
        for (const std::unique_ptr<FLane>& Lane : LaneSet->Lanes)
        {
            Lane->Thread = std::thread([this, RawLane = Lane.get()] { RunLane(*RawLane); });
        }
    }

    ~FRemoteTier() override { Shutdown(); }

    TUniquePtr<FRemoteReadTicket> OpenRead(const FSHAHash& Key) override
    {
        return MakeUnique<FTicket>(Registry, Key);
    }

    void Fetch(const FSHAHash& Key, int64 Offset, int64 Size, TPromise<TArray<uint8>> Promise,
               TUniquePtr<FRemoteReadTicket> Ticket, bool bFutureNotYetOut) override
    {
        FTask Task;
        Task.Kind = ETaskKind::Get;
        Task.Key = Key;
        Task.Offset = Offset;
        Task.Size = Size;
        if (bFutureNotYetOut)
        {
            const size_t Index = LaneIndex(Key);
            Task.Id = LaneSet->Lanes[Index]->NextId.fetch_add(1, std::memory_order_relaxed);
            Promise.SetWaitHelper(
                [WeakSet = std::weak_ptr<FLaneSet>(LaneSet), Index, Id = Task.Id](uint32 WaitMs)
                {
                    if (const std::shared_ptr<FLaneSet> Set = WeakSet.lock())
                    {
                        AnswerAsk(*Set, Index, Id, WaitMs);
                    }
                });
        }
        Task.Promise.Emplace(std::move(Promise));
        Task.Ticket = std::move(Ticket);
        Push(std::move(Task), bFutureNotYetOut);
    }

    void NoteRemoval(const FSHAHash& Key) override
    {
        std::lock_guard<std::mutex> Guard(Registry->Mutex);
        if (const auto It = Registry->Entries.find(Key); It != Registry->Entries.end())
        {
            ++It->second.Generation;
        }
    }

    void Remove(const FSHAHash& Key) override
    {
        FTask Task;
        Task.Kind = ETaskKind::Remove;
        Task.Key = Key;
        Push(std::move(Task));
    }

    void Offer(const FSHAHash& Key, const FRemoteBytes& Bytes) override
    {
        if (bReadOnly)
        {
            if (LaneFor(Key).NumTombstones.load(std::memory_order_relaxed) > 0)
            {
                FTask Task;
                Task.Kind = ETaskKind::Stored;
                Task.Key = Key;
                Push(std::move(Task));
            }
            return;
        }
        const int64 Size = int64(Bytes->size());
        if (OfferBytesInFlight.fetch_add(Size) + Size > MaxOfferBytes)
        {
            OfferBytesInFlight.fetch_sub(Size);
            OffersDropped.fetch_add(1, std::memory_order_relaxed);
            return;
        }
        FTask Task;
        Task.Kind = ETaskKind::Offer;
        Task.Key = Key;
        Task.Bytes = Bytes;
        Push(std::move(Task));
    }

    FRemoteTierCounters GetCounters() const override
    {
        FRemoteTierCounters Counters;
        Counters.Hits = Hits.load();
        Counters.Misses = Misses.load();
        Counters.Errors = Errors.load();
        Counters.OffersStored = OffersStored.load();
        Counters.OffersDropped = OffersDropped.load();
        Counters.BytesIn = BytesIn.load();
        Counters.BytesOut = BytesOut.load();
        return Counters;
    }

    void Shutdown() override
    {
        if (bShutDown.exchange(true))
        {
            return;
        }
        for (const std::unique_ptr<FLane>& Lane : LaneSet->Lanes)
        {
            {
                std::lock_guard<std::mutex> Guard(Lane->Mutex);
                Lane->bStop = true;
            }
            Lane->Wake.notify_all();
        }
        for (const std::unique_ptr<FLane>& Lane : LaneSet->Lanes)
        {
            if (Lane->Thread.get_id() != std::this_thread::get_id())
            {
                Lane->Thread.join();
                continue;
            }
            // A continuation run by this lane released the cache: this lane
            // cannot wait for itself. What it still had queued is finished
            // here, and the thread leaves its loop as soon as it is back.
            Lane->Thread.detach();
            bTierGoneUnderThisThread = true;
            std::deque<FTask> Remaining;
            {
                std::lock_guard<std::mutex> Guard(Lane->Mutex);
                Remaining.swap(Lane->Tasks);
            }
            for (FTask& Task : Remaining)
            {
                Abandon(Task);
            }
        }
        const FRemoteTierCounters C = GetCounters();
        TSL_LOG(Log,
                "Remote tier: %llu hits, %llu misses, %llu errors, %llu offers stored, %llu "
                "offers dropped, %llu bytes in, %llu bytes out",
                (unsigned long long)C.Hits, (unsigned long long)C.Misses,
                (unsigned long long)C.Errors, (unsigned long long)C.OffersStored,
                (unsigned long long)C.OffersDropped, (unsigned long long)C.BytesIn,
                (unsigned long long)C.BytesOut);
    }

private:
    static size_t LaneIndex(const FSHAHash& Key) { return Key.Hash[0] % NumLanes; }
    FLane& LaneFor(const FSHAHash& Key) { return *LaneSet->Lanes[LaneIndex(Key)]; }

    // Lane.Mutex held: the reads left for their waiters are the lane's to
    // carry out from now on, each within a timeout from now.
    static void LetGo(FLane& Lane, std::chrono::milliseconds Timeout)
    {
        if (!Lane.bDeferred)
        {
            return;
        }
        Lane.bDeferred = false;
        const FDeadline Deadline = FRemoteClock::now() + Timeout;
        for (FTask& Task : Lane.Tasks)
        {
            Task.Deadline = Deadline;
        }
    }

    // Someone asked for the result of read Id of lane Index, willing to wait
    // WaitMs. A waiter runs the read on its own thread when it is next in
    // its lane, nothing else of the lane is under way and the wait outlasts
    // a timeout. Every other read left for its waiter is handed to its
    // lane's thread now: a caller that issued several reads and waits for
    // one wants them all under way.
    static void AnswerAsk(FLaneSet& Set, size_t Index, uint64 Id, uint32 WaitMs)
    {
        FLane& Lane = *Set.Lanes[Index];
        FTask Task;
        bool bRunHere = false;
        {
            std::lock_guard<std::mutex> Guard(Lane.Mutex);
            if (!Lane.bStop && !Lane.bBusy && !Lane.Tasks.empty() &&
                Lane.Tasks.front().Id == Id && Lane.Tasks.front().Kind == ETaskKind::Get &&
                (WaitMs == FEvent::WaitForever || std::chrono::milliseconds(WaitMs) > Set.Timeout))
            {
                bRunHere = true;
                Lane.bBusy = true;
                Task = std::move(Lane.Tasks.front());
                Task.Deadline = FRemoteClock::now() + Set.Timeout;
                Lane.Tasks.pop_front();
                Lane.NumTasks.fetch_sub(1, std::memory_order_relaxed);
                // What follows it is woken for once this waiter is done.
                LetGo(Lane, Set.Timeout);
            }
        }
        for (const std::unique_ptr<FLane>& Other : Set.Lanes)
        {
            if (bRunHere && Other.get() == &Lane)
            {
                continue;
            }
            std::lock_guard<std::mutex> Guard(Other->Mutex);
            if (Other->bDeferred)
            {
                LetGo(*Other, Set.Timeout);
                Other->Wake.notify_one();
            }
        }
        if (!bRunHere)
        {
            return;
        }
        Lane.Owner.RunGet(Lane, Task, true);
        std::lock_guard<std::mutex> Guard(Lane.Mutex);
        Lane.bBusy = false;
        if (Lane.bStop || !Lane.Tasks.empty())
        {
            Lane.Wake.notify_one();
        }
    }

    // A read whose future has not been handed out yet (bLeaveForWaiter),
    // queued in a lane with nothing else to do, is left for its waiter: the
    // lane's thread is not woken for it, and a caller that waits for it at
    // once runs it itself (AnswerAsk). Any other use of the future hands
    // it to the lane's thread, which otherwise starts it at its next look
    // (within LookInterval). Its deadline runs from then.
    void Push(FTask&& Task, bool bLeaveForWaiter = false)
    {
        const FDeadline Now = FRemoteClock::now();
        Task.Deadline = Now + Timeout;
        FLane& Lane = LaneFor(Task.Key);
        {
            std::lock_guard<std::mutex> Guard(Lane.Mutex);
            if (!Lane.bStop)
            {
                const bool bWasEmpty = Lane.Tasks.empty();
                Lane.Tasks.push_back(std::move(Task));
                Lane.NumTasks.fetch_add(1, std::memory_order_release);
                if (bLeaveForWaiter && (bWasEmpty || Lane.bDeferred))
                {
                    if (bWasEmpty)
                    {
                        Lane.bDeferred = true;
                        Lane.DeferredUntil = Now + LeaveForWaiter;
                    }
                    return;
                }
                LetGo(Lane, Timeout);
                Lane.Wake.notify_one();
                return;
            }
        }
        // The lane is gone: finish the task here, the way a stopping lane does.
        Abandon(Task);
    }

    // A task that will not be carried out.
    void Abandon(FTask& Task)
    {
        switch (Task.Kind)
        {
            case ETaskKind::Get:
                Task.Ticket.reset();
                Task.Promise->SetValue(TArray<uint8>());
                break;
            case ETaskKind::Offer:
                OfferBytesInFlight.fetch_sub(int64(Task.Bytes->size()));
                OffersDropped.fetch_add(1, std::memory_order_relaxed);
                break;
            case ETaskKind::Remove:
                Errors.fetch_add(1, std::memory_order_relaxed);
                break;
            case ETaskKind::Stored:
                break;
        }
    }

    void RunLane(FLane& Lane)
    {
        for (;;)
        {
            FTask Task;
            bool bStopping = false;
            {
                // A reader that waits for each read queues the next within
                // microseconds; looking for it briefly saves a sleep and a
                // wake-up per read.
                SpinForTask(Lane);
                std::unique_lock<std::mutex> Guard(Lane.Mutex);
                WaitForTurn(Lane, Guard);
                if (Lane.Tasks.empty())
                {
                    return;
                }
                Lane.bBusy = true;
                bStopping = Lane.bStop;
                Task = std::move(Lane.Tasks.front());
                Lane.Tasks.pop_front();
                Lane.NumTasks.fetch_sub(1, std::memory_order_relaxed);
            }
            // Offers and removals already queued are still made (each within
            // its deadline), so a process that stores and exits at once
            // still shares; nobody waits for reads any more.
            RunTask(Lane, Task, bStopping);
            if (bTierGoneUnderThisThread)
            {
                return;
            }
            std::lock_guard<std::mutex> Guard(Lane.Mutex);
            Lane.bBusy = false;
        }
    }

    // Until the lane's thread may take the next task, or stop: a waiter
    // running one of the lane's reads holds the lane until it is done,
    // stopping or not, and reads left for their waiters wait until they are
    // asked for or DeferredUntil.
    void WaitForTurn(FLane& Lane, std::unique_lock<std::mutex>& Guard)
    {
        for (;;)
        {
            const FDeadline Now = FRemoteClock::now();
            if (!Lane.bBusy && (Lane.bStop || !Lane.Tasks.empty()))
            {
                if (Lane.bStop || !Lane.bDeferred || Now >= Lane.DeferredUntil)
                {
                    LetGo(Lane, Timeout);
                    return;
                }
                Lane.Wake.wait_until(Guard, Lane.DeferredUntil);
                continue;
            }
            Lane.Wake.wait_until(Guard, Now + LookInterval);
        }
    }

    void RunTask(FLane& Lane, FTask& Task, bool bStopping)
    {
        if (bStopping && Task.Kind == ETaskKind::Get)
        {
            Abandon(Task);
            return;
        }
        switch (Task.Kind)
        {
            case ETaskKind::Get:
                RunGet(Lane, Task, false);
                break;
            case ETaskKind::Offer:
                RunOffer(Lane, Task);
                break;
            case ETaskKind::Remove:
                RunRemove(Lane, Task);
                break;
            case ETaskKind::Stored:
                LiftTombstone(Lane, Task.Key);
                break;
        }
    }

    void AddTombstone(FLane& Lane, const FSHAHash& Key)
    {
        if (Lane.Tombstones.insert(Key).second)
        {
            Lane.NumTombstones.fetch_add(1, std::memory_order_relaxed);
        }
    }

    void LiftTombstone(FLane& Lane, const FSHAHash& Key)
    {
        if (Lane.Tombstones.erase(Key) > 0)
        {
            Lane.NumTombstones.fetch_sub(1, std::memory_order_relaxed);
        }
    }

    // DEL of the key; lifts its tombstone when the tier confirmed it.
    bool Delete(FLane& Lane, const FSHAHash& Key, FDeadline Deadline)
    {
        const std::string Name = GetRemoteKeyName(Namespace, Key);
        FRedisReply Reply;
        std::string Why;
        const ERemoteStatus Status = Lane.Session.Run(Name, {"DEL", Name}, Reply, Deadline, Why);
        if (Status != ERemoteStatus::Ok || Reply.IsError())
        {
            Errors.fetch_add(1, std::memory_order_relaxed);
            TSL_LOG(Verbose, "Remote removal of hash %s failed: %s", *Key.ToString(),
                    Status == ERemoteStatus::Ok ? Reply.Text.c_str() : Why.c_str());
            return false;
        }
        LiftTombstone(Lane, Key);
        return true;
    }

    void RunRemove(FLane& Lane, FTask& Task)
    {
        AddTombstone(Lane, Task.Key);
        if (bReadOnly)
        {
            return;
        }
        if (FRemoteClock::now() >= Task.Deadline)
        {
            Errors.fetch_add(1, std::memory_order_relaxed);
            return;
        }
        Delete(Lane, Task.Key, Task.Deadline);
    }

    void RunOffer(FLane& Lane, FTask& Task)
    {
        const int64 Size = int64(Task.Bytes->size());
        const bool bStored = TryOffer(Lane, Task);
        OfferBytesInFlight.fetch_sub(Size);
        (bStored ? OffersStored : OffersDropped).fetch_add(1, std::memory_order_relaxed);
    }

    bool TryOffer(FLane& Lane, FTask& Task)
    {
        if (FRemoteClock::now() >= Task.Deadline)
        {
            return false;
        }
        // A removal that never reached the tier is made good first, so the
        // offer does not find the removed bytes still there (set-if-absent).
        if (Lane.Tombstones.contains(Task.Key) && !Delete(Lane, Task.Key, Task.Deadline))
        {
            return false;
        }
        const TArray<uint8>& Bytes = *Task.Bytes;
        uint8 Header[RemoteValueHeaderSize];
        EncodeRemoteHeader(Bytes.data(), Bytes.size(), Header);
        const std::string Name = GetRemoteKeyName(Namespace, Task.Key);
        FRedisReply Reply;
        std::string Why;
        const ERemoteStatus Status = Lane.Session.Run(
            Name,
            {"SET", Name, FRedisArg(Header, sizeof(Header), Bytes.data(), Bytes.size()), "NX"},
            Reply, Task.Deadline, Why);
        if (Status != ERemoteStatus::Ok || Reply.IsError())
        {
            TSL_LOG(Verbose, "Remote offer of hash %s dropped: %s", *Task.Key.ToString(),
                    Status == ERemoteStatus::Ok ? Reply.Text.c_str() : Why.c_str());
            return false;
        }
        BytesOut.fetch_add(uint64(Bytes.size()), std::memory_order_relaxed);
        LiftTombstone(Lane, Task.Key);
        return true;
    }

    // bOnWaiter: run by the caller that waits for the read (AnswerAsk).
    void RunGet(FLane& Lane, FTask& Task, bool bOnWaiter)
    {
        TArray<uint8> Result;
        const bool bStoreQueued = FetchInto(Lane, Task, Result);
        Task.Ticket.reset();
        // The caller first, the local store of what it got after: the store
        // is already queued (ordered against removals), and only the worker's
        // wake-up, which the caller need not wait for, comes now. A
        // continuation that let go of the cache leaves no worker to wake.
        Task.Promise->SetValue(std::move(Result));
        if (!bStoreQueued || bTierGoneUnderThisThread)
        {
            return;
        }
        // A waiter returns with its bytes at once, and a worker woken from
        // its thread would often run first on its processor. When the worker
        // looks at its queue soon anyway, the wake-up is left to the next
        // request sent, while its sender waits for the network.
        if (bOnWaiter && Host.LooksForRemoteStoresSoon())
        {
            bWakeOwed.store(true, std::memory_order_release);
            return;
        }
        Host.WakeForRemoteStores();
    }

    void PayOwedWake()
    {
        if (bWakeOwed.load(std::memory_order_relaxed) && bWakeOwed.exchange(false))
        {
            Host.WakeForRemoteStores();
        }
    }

    // Fills Result with the requested range on a hit; leaves it empty on a
    // miss, counting what happened. True when a local store was queued.
    bool FetchInto(FLane& Lane, FTask& Task, TArray<uint8>& Result)
    {
        if (FRemoteClock::now() >= Task.Deadline)
        {
            Errors.fetch_add(1, std::memory_order_relaxed);
            return false;
        }
        if (Lane.Tombstones.contains(Task.Key))
        {
            if (!bReadOnly)
            {
                Delete(Lane, Task.Key, Task.Deadline);
            }
            Misses.fetch_add(1, std::memory_order_relaxed);
            return false;
        }

        const std::string Name = GetRemoteKeyName(Namespace, Task.Key);
        FRedisReply Reply;
        std::string Why;
        // A read of the whole item gets its own array filled as the value
        // arrives, rather than copied from the local store's afterwards.
        const bool bWhole = Task.Offset == 0 && Task.Size <= 0;
        TArray<uint8> Whole;
        const ERemoteStatus Status = Lane.Session.Run(Name, {"GET", Name}, Reply, Task.Deadline,
                                                      Why, bWhole ? &Whole : nullptr);
        if (Status != ERemoteStatus::Ok || Reply.IsError())
        {
            Errors.fetch_add(1, std::memory_order_relaxed);
            TSL_LOG(Verbose, "Remote read of hash %s failed: %s", *Task.Key.ToString(),
                    Status == ERemoteStatus::Ok ? Reply.Text.c_str() : Why.c_str());
            return false;
        }
        if (Reply.Type == FRedisReply::EType::Nil)
        {
            Misses.fetch_add(1, std::memory_order_relaxed);
            return false;
        }

        std::string Rejected;
        if (Reply.Type != FRedisReply::EType::String)
        {
            Rejected = "not a string value";
        }
        else if (Reply.Head.empty())
        {
            Rejected = "shorter than its header";
        }
        else
        {
            Rejected = CheckRemoteValue(Reply.Head.data(), Reply.Head.size(), Reply.Bytes.data(),
                                        Reply.Bytes.size(),
                                        Reply.bBytesHashed ? &Reply.BytesHash : nullptr);
        }
        if (Rejected.empty() && (Reply.Bytes.empty() || Reply.Bytes.size() > 0xffffffffull))
        {
            Rejected = "a size the store cannot hold";
        }
        if (Rejected.empty() && bVerifyKeys && !HashesToKey(Reply.Bytes, Task.Key))
        {
            Rejected = "its bytes do not hash to the key";
        }
        if (!Rejected.empty())
        {
            Errors.fetch_add(1, std::memory_order_relaxed);
            TSL_LOG(Warning, "Remote value of hash %s rejected: %s", *Task.Key.ToString(),
                    Rejected.c_str());
            return false;
        }

        BytesIn.fetch_add(uint64(Reply.Bytes.size()), std::memory_order_relaxed);
        // The local store's array goes back to the pool once the store (and
        // the memory cache) let go of it.
        FRemoteBytes Bytes(new TArray<uint8>(std::move(Reply.Bytes)),
                           [Pool = Pool](TArray<uint8>* Array)
                           {
                               Pool->Give(std::move(*Array));
                               delete Array;
                           });
        {
            // Ordered against NoteRemoval: either the removal comes after the
            // local store was queued (and removes it), or the read is void.
            std::lock_guard<std::mutex> Guard(Registry->Mutex);
            if (Task.Ticket && static_cast<const FTicket&>(*Task.Ticket).IsVoided())
            {
                Misses.fetch_add(1, std::memory_order_relaxed);
                return false;
            }
            Host.StoreFromRemote(Task.Key, Bytes);
        }
        Hits.fetch_add(1, std::memory_order_relaxed);
        if (bWhole && Reply.bBytesHashed && Whole.size() == Bytes->size())
        {
            Result = std::move(Whole);
        }
        else
        {
            Result = CopyReadRange(*Bytes, Task.Offset, Task.Size);
        }
        return true;
    }

    IRemoteTierHost& Host;
    const std::string Namespace;
    const std::chrono::milliseconds Timeout;
    const int64 MaxOfferBytes;
    const bool bReadOnly;
    const bool bVerifyKeys;
    std::shared_ptr<FReadRegistry> Registry;
    // Shared with the arrays of remote hits, which may outlive the tier.
    std::shared_ptr<FBytesPool> Pool = std::make_shared<FBytesPool>();
    std::shared_ptr<FClusterTopology> Topology;
    std::shared_ptr<FLaneSet> LaneSet = std::make_shared<FLaneSet>();
    std::atomic<bool> bShutDown{false};
    // A hit's store was queued without waking the worker (see RunGet).
    std::atomic<bool> bWakeOwed{false};
    std::atomic<int64> OfferBytesInFlight{0};
    std::atomic<uint64> Hits{0};
    std::atomic<uint64> Misses{0};
    std::atomic<uint64> Errors{0};
    std::atomic<uint64> OffersStored{0};
    std::atomic<uint64> OffersDropped{0};
    std::atomic<uint64> BytesIn{0};
    std::atomic<uint64> BytesOut{0};
};
}  // namespace

bool IsRemoteTierAvailable()
{
    return true;
}

TUniquePtr<IRemoteTier> CreateRemoteTier(const FPellarnSettings& Settings, IRemoteTierHost& Host)
{
    if (Settings.RemoteAddress.IsEmpty())
    {
        return nullptr;
    }
    FRemoteAddress Address;
    if (const std::string Error = ParseRemoteAddress(Settings.RemoteAddress.ToStd(), Address);
        !Error.empty())
    {
        TSL_LOG(Error, "Remote tier off: %s", Error.c_str());
        return nullptr;
    }
    TSL_LOG(Log, "Remote tier at %s%s%s", *Settings.RemoteAddress,
            Settings.bRemoteReadOnly ? " (read-only)" : "",
            Settings.RemotePassword.IsEmpty() ? "" : " with a password");
    return MakeUnique<FRemoteTier>(Settings, std::move(Address), Host);
}
