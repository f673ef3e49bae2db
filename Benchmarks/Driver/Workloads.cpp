#include "Workloads.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <filesystem>
#include <cstring>
#include <deque>
#include <list>
#include <memory>
#include <random>
#include <thread>
#include <unordered_map>

#include "Data.h"
#include "Limits.h"
#include "Stats.h"

namespace PellarnBench
{
namespace
{

constexpr int64_t KiB = 1024;
constexpr int64_t MiB = 1024 * KiB;

// What a preallocating store is given when nothing should be evicted: the
// data plus a quarter for its own overhead. It is also what such a store
// then has on disk, so it is kept no larger than that.
int64_t UnboundedCapacity(int64_t DataBytes)
{
    return std::max<int64_t>(DataBytes + DataBytes / 4, 64 * MiB);
}

// Values of items [First, First + Count), all ItemSize bytes, generated
// before the clock starts so generation and hashing are never timed.
struct FDataSet
{
    int64_t ItemSize = 0;
    int64_t First = 0;
    int64_t Count = 0;
    std::unique_ptr<uint8_t[]> Bytes;
    std::vector<Key20> Keys;

    const uint8_t* Value(int64_t Index) const { return Bytes.get() + Index * ItemSize; }
    int64_t TotalBytes() const { return ItemSize * Count; }
};

// Generation and hashing run on a few short-lived threads, joined before any
// store is opened, so they cost wall time between measurements only.
template <typename FnType>
void ParallelFor(int64_t Count, FnType&& Fn)
{
    const int64_t Threads = std::clamp<int64_t>(std::thread::hardware_concurrency(), 1, 8);
    std::vector<std::thread> Workers;
    for (int64_t T = 0; T < Threads; ++T)
    {
        Workers.emplace_back(
            [&, T]
            {
                for (int64_t I = T; I < Count; I += Threads)
                {
                    Fn(I);
                }
            });
    }
    for (std::thread& W : Workers)
    {
        W.join();
    }
}

FDataSet Generate(const FValueGenerator& Gen, int64_t First, int64_t Count, int64_t ItemSize)
{
    FDataSet Set;
    Set.ItemSize = ItemSize;
    Set.First = First;
    Set.Count = Count;
    Set.Bytes.reset(new uint8_t[size_t(Count * ItemSize)]);
    Set.Keys.resize(size_t(Count));
    ParallelFor(Count,
                [&](int64_t I)
                {
                    uint8_t* Value = Set.Bytes.get() + I * ItemSize;
                    Gen.Fill(uint64_t(First + I), 0, Value, size_t(ItemSize));
                    Set.Keys[size_t(I)] = Sha1Key(Value, size_t(ItemSize));
                });
    return Set;
}

std::vector<Key20> KeysOf(const FValueGenerator& Gen, int64_t First, int64_t Count,
                          int64_t ItemSize)
{
    std::vector<Key20> Keys(static_cast<size_t>(Count));
    ParallelFor(Count,
                [&](int64_t I)
                {
                    std::vector<uint8_t> Value(static_cast<size_t>(ItemSize));
                    Gen.Fill(uint64_t(First + I), 0, Value.data(), Value.size());
                    Keys[size_t(I)] = Sha1Key(Value.data(), Value.size());
                });
    return Keys;
}

// Peak RSS of one row: the kernel high-water mark is reset at the start and
// the harness's own resident bytes (Base) are subtracted at the end.
class FPeakScope
{
public:
    explicit FPeakScope(int64_t InBase) : Base(InBase) { bReset = ResetPeakRss(); }
    void Record(FMeasurement& M) const
    {
        const int64_t Hwm = ReadStatusBytes("VmHWM");
        if (bReset && Hwm >= 0)
        {
            M.Values[Metric::PeakRss] = double(std::max<int64_t>(0, Hwm - Base));
        }
    }

private:
    int64_t Base;
    bool bReset = false;
};

class FGroupRunner
{
public:
    FGroupRunner(const FSystemInfo& InSystem, const FRunConfig& InConfig,
                 std::vector<FMeasurement>& InOut, std::string& InError)
        : System(InSystem), Config(InConfig), Gen(InConfig.Seed), Out(InOut), Error(InError)
    {
    }

    bool RunBlobs64K();
    bool RunFill8K();
    bool RunChurn64K();
    bool RunScale8K();

private:
    bool Wants(const char* Workload) const { return Config.Workloads.count(Workload) > 0; }

    bool OpenStore(int64_t Capacity, FMeasurement* Timing)
    {
        Store = System.Create();
        const int64_t T0 = NowNs();
        if (!Store->Open(Config.Dir, Capacity))
        {
            return Failed("open");
        }
        if (Timing)
        {
            Timing->Values[Metric::OpenMs] = double(NowNs() - T0) / 1e6;
        }
        return true;
    }

    void CloseStore(FMeasurement* Timing)
    {
        const int64_t T0 = NowNs();
        Store->Close();
        Store.reset();
        if (Timing)
        {
            Timing->Values[Metric::CloseMs] = double(NowNs() - T0) / 1e6;
            Timing->Values[Metric::DiskBytes] = double(DiskBytes(Config.Dir));
        }
    }

    bool Failed(const std::string& What)
    {
        Error = System.Name + " " + What + ": " + (Store ? Store->LastError() : "");
        return false;
    }

    // Puts every item of Data in order; the clock is the caller's.
    bool PutAll(const FDataSet& Data, int64_t Begin, int64_t End)
    {
        for (int64_t I = Begin; I < End; ++I)
        {
            if (!Store->Put(Data.Keys[size_t(I)], Data.Value(I), size_t(Data.ItemSize)))
            {
                return Failed("put");
            }
        }
        return true;
    }

    bool Matches(int64_t Item, int64_t Offset, int64_t Size, const std::vector<uint8_t>& Got)
    {
        if (int64_t(Got.size()) != Size)
        {
            return false;
        }
        Expected.resize(size_t(Size));
        Gen.Fill(uint64_t(Item), uint64_t(Offset), Expected.data(), Expected.size());
        return std::memcmp(Expected.data(), Got.data(), Got.size()) == 0;
    }

    struct FRead
    {
        int64_t Item;
        int64_t Offset;
        int64_t Size;
    };

    void RunReads(const char* Workload, const std::vector<Key20>& Keys,
                  const std::vector<FRead>& Reads, int64_t HarnessBase);
    void RunParallelReads(const char* Workload, const std::vector<Key20>& Keys,
                          const std::vector<std::vector<FRead>>& PerThread, int64_t HarnessBase);
    bool RunScaleRow(bool bFull, const std::vector<int64_t>& Sizes, int64_t Window);

    const FSystemInfo& System;
    const FRunConfig& Config;
    FValueGenerator Gen;
    std::vector<FMeasurement>& Out;
    std::string& Error;
    std::unique_ptr<IBenchStore> Store;
    std::vector<uint8_t> Expected;
};

// Times the reads one at a time (call, wait) and pipelined (a batch issued,
// then all awaited), as two rows. Content is checked off the clock.
void FGroupRunner::RunReads(const char* Workload, const std::vector<Key20>& Keys,
                            const std::vector<FRead>& Reads, int64_t HarnessBase)
{
    int64_t Bytes = 0;
    for (const FRead& R : Reads)
    {
        Bytes += R.Size;
    }
    {
        FMeasurement M{Workload, {}};
        FPeakScope Peak(HarnessBase);
        std::vector<double> LatencyUs;
        LatencyUs.reserve(Reads.size());
        std::vector<uint8_t> Buffer;
        int64_t Bad = 0;
        int64_t Elapsed = 0;
        for (const FRead& R : Reads)
        {
            const int64_t T0 = NowNs();
            const bool bOk = Store->Get(Keys[size_t(R.Item)], R.Offset, R.Size, Buffer);
            const int64_t Dt = NowNs() - T0;
            Elapsed += Dt;
            LatencyUs.push_back(double(Dt) / 1e3);
            Bad += !(bOk && Matches(R.Item, R.Offset, R.Size, Buffer));
        }
        Peak.Record(M);
        M.Values[Metric::OpsPerSec] = double(Reads.size()) / (double(Elapsed) / 1e9);
        M.Values[Metric::MBPerSec] = double(Bytes) / 1e6 / (double(Elapsed) / 1e9);
        M.Values[Metric::P50Us] = Percentile(LatencyUs, 50);
        M.Values[Metric::P99Us] = Percentile(LatencyUs, 99);
        M.Values[Metric::BadReads] = double(Bad);
        M.Values[Metric::Reads] = double(Reads.size());
        Out.push_back(std::move(M));
    }
    {
        FMeasurement M{std::string(Workload) + "-batch", {}};
        FPeakScope Peak(HarnessBase);
        const size_t BatchSize = size_t(std::max(1, Config.Batch));
        std::vector<FReadRequest> Requests;
        std::vector<std::vector<uint8_t>> Buffers(BatchSize);
        std::vector<char> Ok;
        int64_t Bad = 0;
        int64_t Elapsed = 0;
        for (size_t Begin = 0; Begin < Reads.size(); Begin += BatchSize)
        {
            const size_t N = std::min(BatchSize, Reads.size() - Begin);
            Requests.clear();
            for (size_t I = 0; I < N; ++I)
            {
                const FRead& R = Reads[Begin + I];
                Requests.push_back({Keys[size_t(R.Item)], R.Offset, R.Size});
            }
            const int64_t T0 = NowNs();
            Store->GetBatch(Requests, std::span(Buffers.data(), N), Ok);
            Elapsed += NowNs() - T0;
            for (size_t I = 0; I < N; ++I)
            {
                const FRead& R = Reads[Begin + I];
                Bad += !(Ok.size() == N && Ok[I] && Matches(R.Item, R.Offset, R.Size, Buffers[I]));
            }
        }
        Peak.Record(M);
        M.Values[Metric::OpsPerSec] = double(Reads.size()) / (double(Elapsed) / 1e9);
        M.Values[Metric::MBPerSec] = double(Bytes) / 1e6 / (double(Elapsed) / 1e9);
        M.Values[Metric::BadReads] = double(Bad);
        M.Values[Metric::Reads] = double(Reads.size());
        Out.push_back(std::move(M));
    }
}

// Times every thread's reads together: each thread opens its own reader,
// all start at once, and the clock runs until the last one is done. Every
// 64th answer of each thread is kept and checked off the clock.
void FGroupRunner::RunParallelReads(const char* Workload, const std::vector<Key20>& Keys,
                                    const std::vector<std::vector<FRead>>& PerThread,
                                    int64_t HarnessBase)
{
    std::vector<std::unique_ptr<IBenchReader>> Readers;
    for (size_t T = 0; T < PerThread.size(); ++T)
    {
        Readers.push_back(Store->OpenReader());
        if (!Readers.back())
        {
            return;  // the store reads from one thread only: no row
        }
    }
    FMeasurement M{Workload, {}};
    FPeakScope Peak(HarnessBase);
    struct FKept
    {
        FRead Read;
        std::vector<uint8_t> Bytes;
    };
    std::vector<std::vector<FKept>> Kept(PerThread.size());
    std::vector<int64_t> Failed(PerThread.size(), 0);
    std::atomic<size_t> Ready{0};
    std::atomic<bool> bGo{false};
    std::vector<std::thread> Threads;
    for (size_t T = 0; T < PerThread.size(); ++T)
    {
        Threads.emplace_back(
            [&, T]
            {
                std::vector<uint8_t> Buffer;
                Ready.fetch_add(1);
                while (!bGo.load(std::memory_order_acquire))
                {
                }
                for (size_t I = 0; I < PerThread[T].size(); ++I)
                {
                    const FRead& R = PerThread[T][I];
                    const bool bOk = Readers[T]->Get(Keys[size_t(R.Item)], R.Offset, R.Size, Buffer);
                    Failed[T] += !(bOk && int64_t(Buffer.size()) == R.Size);
                    if (I % 64 == 0)
                    {
                        Kept[T].push_back({R, Buffer});
                    }
                }
            });
    }
    while (Ready.load() < PerThread.size())
    {
    }
    const int64_t T0 = NowNs();
    bGo.store(true, std::memory_order_release);
    for (std::thread& Thread : Threads)
    {
        Thread.join();
    }
    const int64_t Elapsed = NowNs() - T0;
    Readers.clear();
    Peak.Record(M);
    int64_t Bad = 0;
    int64_t Count = 0;
    int64_t Bytes = 0;
    for (size_t T = 0; T < PerThread.size(); ++T)
    {
        Bad += Failed[T];
        Count += int64_t(PerThread[T].size());
        for (const FRead& R : PerThread[T])
        {
            Bytes += R.Size;
        }
        for (const FKept& K : Kept[T])
        {
            Bad += !Matches(K.Read.Item, K.Read.Offset, K.Read.Size, K.Bytes);
        }
    }
    M.Values[Metric::OpsPerSec] = double(Count) / (double(Elapsed) / 1e9);
    M.Values[Metric::MBPerSec] = double(Bytes) / 1e6 / (double(Elapsed) / 1e9);
    M.Values[Metric::BadReads] = double(Bad);
    M.Values[Metric::Reads] = double(Count);
    Out.push_back(std::move(M));
}

bool FGroupRunner::RunBlobs64K()
{
    const int64_t ItemSize = 64 * KiB;
    const int64_t Count = ScaledCount(16384, Config.Scale, 16);
    const int64_t Capacity = UnboundedCapacity(Count * ItemSize);
    std::vector<Key20> Keys;
    {
        FMeasurement M{"fill-64K", {}};
        FDataSet Data = Generate(Gen, 0, Count, ItemSize);
        FPeakScope Peak(ReadStatusBytes("VmRSS"));
        if (!OpenStore(Capacity, &M))
        {
            return false;
        }
        const int64_t T0 = NowNs();
        if (!PutAll(Data, 0, Count))
        {
            return false;
        }
        if (!Store->WaitIdle())
        {
            return Failed("drain");
        }
        const double Seconds = double(NowNs() - T0) / 1e9;
        CloseStore(&M);
        Peak.Record(M);
        M.Values[Metric::OpsPerSec] = double(Count) / Seconds;
        M.Values[Metric::MBPerSec] = double(Data.TotalBytes()) / 1e6 / Seconds;
        Keys = std::move(Data.Keys);
        if (Wants("fill-64K"))
        {
            Out.push_back(std::move(M));
        }
    }
    if (!Wants("read-64K") && !Wants("range-4K") && !Wants("range-4K-16t"))
    {
        return true;
    }

    // Reads go to a reopened store: what a cache serves after a restart, and
    // no write-side buffer can answer them.
    std::mt19937_64 Rng(Config.Seed * 7919 + 1);
    const int64_t HarnessBase = ReadStatusBytes("VmRSS");
    FMeasurement OpenTiming;
    if (!OpenStore(Capacity, &OpenTiming))
    {
        return false;
    }
    if (Wants("read-64K"))
    {
        std::vector<FRead> Reads;
        for (int64_t I = 0; I < Count; ++I)
        {
            Reads.push_back({I, 0, ItemSize});
        }
        std::shuffle(Reads.begin(), Reads.end(), Rng);
        RunReads("read-64K", Keys, Reads, HarnessBase);
    }
    if (Wants("range-4K"))
    {
        const int64_t RangeSize = 4 * KiB;
        const int64_t Ops = ScaledCount(100000, Config.Scale, 200);
        std::uniform_int_distribution<int64_t> PickItem(0, Count - 1);
        std::uniform_int_distribution<int64_t> PickOffset(0, ItemSize - RangeSize);
        std::vector<FRead> Reads;
        for (int64_t I = 0; I < Ops; ++I)
        {
            const int64_t Item = PickItem(Rng);
            Reads.push_back({Item, PickOffset(Rng), RangeSize});
        }
        RunReads("range-4K", Keys, Reads, HarnessBase);
    }
    if (Wants("range-4K-16t"))
    {
        constexpr size_t NumThreads = 16;
        const int64_t RangeSize = 4 * KiB;
        const int64_t PerThreadOps = ScaledCount(50000, Config.Scale, 100);
        std::uniform_int_distribution<int64_t> PickItem(0, Count - 1);
        std::uniform_int_distribution<int64_t> PickOffset(0, ItemSize - RangeSize);
        std::vector<std::vector<FRead>> PerThread(NumThreads);
        for (std::vector<FRead>& Reads : PerThread)
        {
            for (int64_t I = 0; I < PerThreadOps; ++I)
            {
                const int64_t Item = PickItem(Rng);
                Reads.push_back({Item, PickOffset(Rng), RangeSize});
            }
        }
        RunParallelReads("range-4K-16t", Keys, PerThread, HarnessBase);
    }
    CloseStore(&OpenTiming);
    for (FMeasurement& M : Out)
    {
        if (M.Workload.rfind("read-", 0) == 0 || M.Workload.rfind("range-", 0) == 0)
        {
            M.Values[Metric::DiskBytes] = OpenTiming.Values[Metric::DiskBytes];
            M.Values[Metric::OpenMs] = OpenTiming.Values[Metric::OpenMs];
        }
    }
    return true;
}

bool FGroupRunner::RunFill8K()
{
    const int64_t ItemSize = 8 * KiB;
    const int64_t Count = ScaledCount(65536, Config.Scale, 64);
    const int64_t Capacity = UnboundedCapacity(Count * ItemSize);
    // Per-put cost at three store sizes: a window of puts ending at each
    // checkpoint, started on a drained store and timed until drained again.
    const int64_t First = std::clamp<int64_t>(ScaledCount(1000, Config.Scale, 8), 1, Count);
    const int64_t Second = std::clamp<int64_t>(ScaledCount(10000, Config.Scale, 16), First, Count);
    const int64_t Window = First;
    const std::vector<int64_t> Checkpoints = {First, Second, Count};

    FMeasurement M{"fill-8K", {}};
    FDataSet Data = Generate(Gen, 0, Count, ItemSize);
    FPeakScope Peak(ReadStatusBytes("VmRSS"));
    if (!OpenStore(Capacity, &M))
    {
        return false;
    }
    const int64_t T0 = NowNs();
    int64_t Done = 0;
    for (int64_t Checkpoint : Checkpoints)
    {
        const int64_t WindowBegin = std::max(Done, Checkpoint - Window);
        if (!PutAll(Data, Done, WindowBegin))
        {
            return false;
        }
        if (!Store->WaitIdle())
        {
            return Failed("drain");
        }
        const int64_t W0 = NowNs();
        if (!PutAll(Data, WindowBegin, Checkpoint))
        {
            return false;
        }
        if (!Store->WaitIdle())
        {
            return Failed("drain");
        }
        const int64_t WindowItems = Checkpoint - WindowBegin;
        if (WindowItems > 0)
        {
            M.Values[Metric::PutUsPrefix + std::to_string(Checkpoint)] =
                double(NowNs() - W0) / 1e3 / double(WindowItems);
        }
        Done = Checkpoint;
    }
    const double Seconds = double(NowNs() - T0) / 1e9;
    CloseStore(&M);
    Peak.Record(M);
    M.Values[Metric::OpsPerSec] = double(Count) / Seconds;
    M.Values[Metric::MBPerSec] = double(Data.TotalBytes()) / 1e6 / Seconds;
    Out.push_back(std::move(M));
    return true;
}

bool FGroupRunner::RunChurn64K()
{
    const int64_t ItemSize = 64 * KiB;
    const int64_t CapacityItems = ScaledCount(4096, Config.Scale, 32);
    const int64_t Capacity = CapacityItems * ItemSize;
    const int64_t Puts = ScaledCount(16384, Config.Scale, 64);
    // Recent enough that any LRU of the bound must still hold them.
    const int64_t RecentWindow = std::max<int64_t>(1, CapacityItems / 4);

    // Peers without a size bound are bounded by the harness: least recently
    // used keys are removed until the live bytes fit, and that cost is timed.
    std::list<int64_t> Lru;  // front = most recent
    std::unordered_map<int64_t, std::list<int64_t>::iterator> LruPos;
    int64_t LiveBytes = 0;
    std::vector<Key20> AllKeys;

    FMeasurement M{"churn-64K", {}};
    const std::vector<Key20> PrefillKeys = KeysOf(Gen, 0, CapacityItems, ItemSize);
    FDataSet Data = Generate(Gen, CapacityItems, Puts, ItemSize);
    AllKeys = PrefillKeys;
    AllKeys.insert(AllKeys.end(), Data.Keys.begin(), Data.Keys.end());

    std::mt19937_64 Rng(Config.Seed * 104729 + 3);
    std::bernoulli_distribution ReadAfterPut(0.25);  // reads are 20% of all operations
    std::vector<int64_t> ReadItem(size_t(Puts), -1);
    for (int64_t I = 0; I < Puts; ++I)
    {
        if (ReadAfterPut(Rng))
        {
            const int64_t Newest = CapacityItems + I;
            std::uniform_int_distribution<int64_t> Pick(
                std::max<int64_t>(0, Newest - RecentWindow + 1), Newest);
            ReadItem[size_t(I)] = Pick(Rng);
        }
    }

    FPeakScope Peak(ReadStatusBytes("VmRSS"));
    if (!OpenStore(Capacity, &M))
    {
        return false;
    }
    const bool bBoundsItself = Store->BoundsOwnSize();
    auto Touch = [&](int64_t Item) -> bool
    {
        if (bBoundsItself)
        {
            return true;
        }
        auto It = LruPos.find(Item);
        if (It != LruPos.end())
        {
            Lru.splice(Lru.begin(), Lru, It->second);
            return true;
        }
        Lru.push_front(Item);
        LruPos[Item] = Lru.begin();
        LiveBytes += ItemSize;
        while (LiveBytes > Capacity)
        {
            const int64_t Victim = Lru.back();
            if (!Store->Remove(AllKeys[size_t(Victim)]))
            {
                return Failed("remove");
            }
            LruPos.erase(Victim);
            Lru.pop_back();
            LiveBytes -= ItemSize;
        }
        return true;
    };

    std::vector<uint8_t> Value(static_cast<size_t>(ItemSize));
    for (int64_t I = 0; I < CapacityItems; ++I)
    {
        Gen.Fill(uint64_t(I), 0, Value.data(), Value.size());
        if (!Store->Put(PrefillKeys[size_t(I)], Value.data(), Value.size()) || !Touch(I))
        {
            return Failed("prefill put");
        }
    }
    if (!Store->WaitIdle())
    {
        return Failed("prefill drain");
    }

    std::vector<uint8_t> Buffer;
    int64_t Reads = 0;
    int64_t Misses = 0;
    int64_t Bad = 0;
    int64_t Unclocked = 0;
    const int64_t T0 = NowNs();
    for (int64_t I = 0; I < Puts; ++I)
    {
        const int64_t Item = CapacityItems + I;
        if (!Store->Put(Data.Keys[size_t(I)], Data.Value(I), size_t(ItemSize)) || !Touch(Item))
        {
            return Failed("put");
        }
        const int64_t ReadOf = ReadItem[size_t(I)];
        if (ReadOf < 0)
        {
            continue;
        }
        ++Reads;
        const bool bHit = Store->Get(AllKeys[size_t(ReadOf)], 0, ItemSize, Buffer);
        if (bHit && !Touch(ReadOf))
        {
            return false;
        }
        const int64_t C0 = NowNs();
        if (!bHit)
        {
            ++Misses;
            // Under the harness LRU a recent key is never removed, so a miss
            // there is a fault of the store or of the LRU, not an eviction.
            Bad += !bBoundsItself;
        }
        else if (ReadOf >= CapacityItems
                     ? (int64_t(Buffer.size()) != ItemSize ||
                        std::memcmp(Buffer.data(), Data.Value(ReadOf - CapacityItems),
                                    size_t(ItemSize)) != 0)
                     : !Matches(ReadOf, 0, ItemSize, Buffer))
        {
            ++Bad;
        }
        Unclocked += NowNs() - C0;
    }
    if (!Store->WaitIdle())
    {
        return Failed("drain");
    }
    const double Seconds = double(NowNs() - T0 - Unclocked) / 1e9;
    CloseStore(&M);
    Peak.Record(M);
    M.Values[Metric::OpsPerSec] = double(Puts) / Seconds;
    M.Values[Metric::MBPerSec] = double(Data.TotalBytes()) / 1e6 / Seconds;
    M.Values[Metric::Reads] = double(Reads);
    M.Values[Metric::Misses] = double(Misses);
    M.Values[Metric::BadReads] = double(Bad);
    Out.push_back(std::move(M));
    return true;
}

// Per-put cost as the store grows and when it is full, at four store sizes.
// Growing: one store filled to each size in turn; a window of puts ending at
// the size is timed from a drained store until drained again. Full: a store
// bounded to exactly each size is filled, then five windows of new puts are
// timed one after the other, each put evicting one item (the harness removes
// the oldest key for peers without a bound of their own), and their median
// is the size's figure. The fills between windows are not timed, drain the
// store every few thousand puts and may go through the store's bulk-load
// path.
bool FGroupRunner::RunScale8K()
{
    const std::vector<int64_t> Sizes = {
        ScaledCount(1000, Config.Scale, 8), ScaledCount(10000, Config.Scale, 16),
        ScaledCount(100000, Config.Scale, 32), ScaledCount(262144, Config.Scale, 64)};
    const int64_t Window =
        std::max<int64_t>(1, std::min(ScaledCount(1000, Config.Scale, 4), Sizes.front() / 2));
    return RunScaleRow(false, Sizes, Window) && RunScaleRow(true, Sizes, Window);
}

// Forces every dirty page of the file system that holds Dir to the device.
bool WriteBackDirectory(const std::string& Dir)
{
    const int Fd = ::open(Dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (Fd < 0)
    {
        return false;
    }
    const bool bDone = ::syncfs(Fd) == 0;
    ::close(Fd);
    return bDone;
}

bool FGroupRunner::RunScaleRow(bool bFull, const std::vector<int64_t>& Sizes, int64_t Window)
{
    constexpr int64_t PrefillDrainEvery = 4096;
    constexpr int64_t FullWindows = 5;
    const int64_t ItemSize = 8 * KiB;
    FMeasurement M{bFull ? "scale-8K-full" : "scale-8K-grow", {}};
    FPeakScope Peak(ReadStatusBytes("VmRSS"));
    std::vector<uint8_t> Value(static_cast<size_t>(ItemSize));
    std::deque<Key20> Live;  // oldest first, for peers the harness bounds
    bool bBoundsItself = true;

    auto PutItem = [&](const Key20& Key, const uint8_t* Bytes, int64_t Bound) -> bool
    {
        if (!Store->Put(Key, Bytes, size_t(ItemSize)))
        {
            return Failed("put");
        }
        if (Bound > 0 && !bBoundsItself)
        {
            Live.push_back(Key);
            while (int64_t(Live.size()) > Bound)
            {
                if (!Store->Remove(Live.front()))
                {
                    return Failed("remove");
                }
                Live.pop_front();
            }
        }
        return true;
    };
    auto Prefill = [&](int64_t Begin, int64_t End, int64_t Bound) -> bool
    {
        if (Begin >= End)
        {
            return true;
        }
        if (!Store->SetBulkLoad(true))
        {
            return Failed("bulk load");
        }
        for (int64_t Item = Begin; Item < End; ++Item)
        {
            Gen.Fill(uint64_t(Item), 0, Value.data(), Value.size());
            if (!PutItem(Sha1Key(Value.data(), Value.size()), Value.data(), Bound))
            {
                return false;
            }
            // A store that queues its writes is drained every few thousand
            // puts, so that the fill never leaves a backlog of hundreds of
            // megabytes whose release the next timed window would pay.
            if ((Item - Begin + 1) % PrefillDrainEvery == 0 && !Store->WaitIdle())
            {
                return Failed("prefill drain");
            }
        }
        if (!Store->WaitIdle())
        {
            return Failed("prefill drain");
        }
        if (!Store->SetBulkLoad(false))
        {
            return Failed("bulk load");
        }
        // The fill's bytes are written back before a window is timed. The
        // kernel holds them dirty for minutes and starts writing them only
        // once dirty memory passes its threshold, which the fill of the
        // largest size (2 GiB) crosses and the smaller ones do not: the
        // window at that size would time the writeback of every untimed put
        // before it, and the previous rows' too, instead of its own puts.
        return WriteBackDirectory(Config.Dir) || Failed("write-back of the fill");
    };
    // Microseconds per put of the window of new items from Begin, or a
    // negative value when a store call failed.
    auto TimeWindow = [&](int64_t Begin, int64_t Bound) -> double
    {
        const FDataSet Data = Generate(Gen, Begin, Window, ItemSize);
        if (!Store->WaitIdle())
        {
            Failed("drain");
            return -1;
        }
        const int64_t T0 = NowNs();
        for (int64_t I = 0; I < Window; ++I)
        {
            if (!PutItem(Data.Keys[size_t(I)], Data.Value(I), Bound))
            {
                return -1;
            }
        }
        if (!Store->WaitIdle())
        {
            Failed("drain");
            return -1;
        }
        return double(NowNs() - T0) / 1e3 / double(Window);
    };
    auto Record = [&](int64_t AtSize, double UsPerPut) -> bool
    {
        M.Values[Metric::PutUsPrefix + std::to_string(AtSize)] = UsPerPut;
        return UsPerPut >= 0;
    };

    if (!bFull)
    {
        if (!OpenStore(UnboundedCapacity(Sizes.back() * ItemSize), nullptr))
        {
            return false;
        }
        bBoundsItself = Store->BoundsOwnSize();
        int64_t Done = 0;
        for (const int64_t Size : Sizes)
        {
            if (!Prefill(Done, Size - Window, 0) || !Record(Size, TimeWindow(Size - Window, 0)))
            {
                return false;
            }
            Done = Size;
        }
        CloseStore(&M);
    }
    else
    {
        for (const int64_t Size : Sizes)
        {
            std::error_code Ignored;
            std::filesystem::remove_all(Config.Dir, Ignored);
            std::filesystem::create_directories(Config.Dir, Ignored);
            if (!OpenStore(Size * ItemSize, nullptr))
            {
                return false;
            }
            bBoundsItself = Store->BoundsOwnSize();
            Live.clear();
            if (!Prefill(0, Size, Size))
            {
                return false;
            }
            // A full store stays at its size, so several windows time the
            // same size one after the other; their median is the figure. One
            // window of a few milliseconds moves with whatever else the
            // machine does meanwhile far more than the store's size does.
            std::vector<double> Windows;
            for (int64_t Index = 0; Index < FullWindows; ++Index)
            {
                Windows.push_back(TimeWindow(Size + Index * Window, Size));
                if (Windows.back() < 0)
                {
                    return false;
                }
            }
            std::sort(Windows.begin(), Windows.end());
            Record(Size, Windows[Windows.size() / 2]);
            CloseStore(&M);
        }
    }
    Peak.Record(M);
    const double Smallest = M.Values[Metric::PutUsPrefix + std::to_string(Sizes.front())];
    const double Largest = M.Values[Metric::PutUsPrefix + std::to_string(Sizes.back())];
    M.Values[Metric::OpsPerSec] = 1e6 / Largest;
    M.Values[Metric::PutGrowth] = Largest / Smallest;
    Out.push_back(std::move(M));
    return true;
}

}  // namespace

int64_t ScaledCount(int64_t FullCount, double Scale, int64_t Floor)
{
    return std::max<int64_t>(Floor, std::llround(double(FullCount) * Scale));
}

std::vector<EGroup> GroupsFor(const std::set<std::string>& Workloads)
{
    std::vector<EGroup> Groups;
    if (Workloads.count("fill-64K") || Workloads.count("read-64K") || Workloads.count("range-4K") ||
        Workloads.count("range-4K-16t"))
    {
        Groups.push_back(EGroup::Blobs64K);
    }
    if (Workloads.count("fill-8K"))
    {
        Groups.push_back(EGroup::Fill8K);
    }
    if (Workloads.count("churn-64K"))
    {
        Groups.push_back(EGroup::Churn64K);
    }
    if (Workloads.count("scale-8K"))
    {
        Groups.push_back(EGroup::Scale8K);
    }
    return Groups;
}

const char* GroupName(EGroup Group)
{
    switch (Group)
    {
        case EGroup::Blobs64K:
            return "64K";
        case EGroup::Fill8K:
            return "8K";
        case EGroup::Churn64K:
            return "churn";
        case EGroup::Scale8K:
            return "scale";
        case EGroup::Limits:
            return "limits";
    }
    return "?";
}

bool RunGroup(EGroup Group, const FSystemInfo* System, const FRunConfig& Config,
              std::vector<FMeasurement>& Out, std::string& Error)
{
    if (Group == EGroup::Limits)
    {
        return MeasureLimits(Config, Out, Error);
    }
    FGroupRunner Runner(*System, Config, Out, Error);
    switch (Group)
    {
        case EGroup::Blobs64K:
            return Runner.RunBlobs64K();
        case EGroup::Fill8K:
            return Runner.RunFill8K();
        case EGroup::Churn64K:
            return Runner.RunChurn64K();
        case EGroup::Scale8K:
            return Runner.RunScale8K();
        case EGroup::Limits:
            break;
    }
    return false;
}

}  // namespace PellarnBench
