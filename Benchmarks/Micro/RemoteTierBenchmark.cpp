// The shared remote tier against a raw Redis GET of the same bytes, on a
// cluster of three masters the benchmark starts on loopback.
//
//   RawGet/N          one blocking hiredis GET of an N-byte value from the
//                     node that serves it (the baseline)
//   RemoteHit/N       ReadData of an N-byte item that only the tier holds:
//                     local miss, remote GET, check, local store queued,
//                     future completed
//   LocalHit/N        ReadData of an N-byte item on the local disk store
//   HitRunAgainstRaw/N/throughput:T
//                     runs of 16 remote hits one after another against runs
//                     of 16 raw GETs, alternated, so that both meet the same
//                     minutes of a shared machine; each hit pays the local
//                     stores of the hits before it, as in RemoteHit. T=1
//                     stores locally with the settings for throughput (the
//                     change log, saves grouped for up to 50 ms), T=0 with
//                     the defaults (the whole table saved after each store)
//   HitRunAgainstRawKeys/N
//                     the same with the default settings, the raw GETs
//                     reading 64 distinct values in turn as the hits do,
//                     rather than one value over and over, which stays in
//                     the serving node's caches
//   HitAgainstRaw/N   the two above interleaved: each iteration times one
//                     raw GET and one remote hit back to back, so both meet
//                     the same load, each from a quiet start (the previous
//                     hit's local store done, the cache's threads idle);
//                     reports the mean of each and their ratio (the
//                     iteration time is the remote hit's), and issue_us,
//                     the part of the hit until ReadData returned
//   RawGetAll/N       the warm-up baseline: every item of a set fetched by
//                     raw GETs one after another
//   WarmFromTier/N    a cold cache reading every item of the same set,
//                     all reads issued at once; bytes_per_second counts
//                     item bytes until the last future completed
//   WarmAndStore/N    the same, until the last item is in the local store
#include <benchmark/benchmark.h>
#include <hiredis/hiredis.h>

#include <chrono>
#include <map>
#include <memory>
#include <thread>

#include "LocalRedisCluster.h"
#include "PellarnInternal.h"
#include "RemoteTier.h"
#include "RemoteValueFormat.h"
#include "TestStore.h"

namespace
{
using FClock = std::chrono::steady_clock;

constexpr int NumWarmItems = 64;

FLocalRedisCluster& Cluster()
{
    static FLocalRedisCluster Instance(3);
    return Instance;
}

struct FCache
{
    // bThroughput: the local store in the settings for throughput (the
    // change log, saves of queued changes grouped for up to 50 ms).
    explicit FCache(const std::string& Address, bool bThroughput = false)
    {
        FPellarnSettings Settings;
        Settings.Directory = Dir.Get();
        Settings.FileSize = 1ll << 30;
        Settings.RemoteAddress = Address;
        Settings.RemoteTimeoutMs = 2000;
        Settings.RemoteMaxOfferBytes = 1ll << 30;
        if (bThroughput)
        {
            Settings.bLogTableChanges = true;
            Settings.MaxSaveDelayMs = 50;
        }
        Cache = MakeShared<FPellarn>();
        Cache->Initialize(Settings);
    }
    FTempDir Dir;
    TSharedPtr<FPellarn> Cache;
};

std::string NamespaceFor(const char* What, int64 Size)
{
    return std::string(What) + "-" + std::to_string(Size);
}

// Puts Count items of Size bytes into the tier through a writing cache.
std::vector<FSHAHash> Populate(const std::string& Namespace, int Count, int64 Size, uint32 Seed)
{
    FCache Writer(Cluster().GetAddress(Namespace));
    std::vector<FSHAHash> Keys;
    for (int Index = 0; Index < Count; ++Index)
    {
        const TArray<uint8> Bytes = MakeBytes(size_t(Size), Seed + uint32(Index));
        Keys.push_back(MakeKey(Seed + uint32(Index)));
        (void)Writer.Cache->WriteData(Keys.back(), Bytes.data(), int32(Bytes.size()));
    }
    const auto Until = FClock::now() + std::chrono::seconds(60);
    while (Writer.Cache->Remote.load()->GetCounters().OffersStored < uint64(Count) &&
           FClock::now() < Until)
    {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return Keys;
}

// A blocking hiredis connection per node, and the node of each key.
struct FRawClient
{
    FRawClient()
    {
        for (int Node = 0; Node < Cluster().GetNumNodes(); ++Node)
        {
            Contexts.push_back(redisConnect("127.0.0.1", Cluster().GetPort(Node)));
            // The tier's connections keep their read buffer up to this size
            // between replies; the baseline gets the same.
            Contexts.back()->reader->maxbuf = 4u << 20;
        }
    }
    ~FRawClient()
    {
        for (redisContext* Context : Contexts)
        {
            redisFree(Context);
        }
    }
    redisContext* For(const std::string& Name)
    {
        auto It = NodeOf.find(Name);
        if (It == NodeOf.end())
        {
            It = NodeOf.emplace(Name, Cluster().FindNodeOf(Name)).first;
        }
        return Contexts[size_t(It->second)];
    }
    // The value's length; -1 when the GET failed.
    int64 Get(const std::string& Name)
    {
        redisReply* Reply =
            static_cast<redisReply*>(redisCommand(For(Name), "GET %b", Name.data(), Name.size()));
        const int64 Length = Reply && Reply->type == REDIS_REPLY_STRING ? int64(Reply->len) : -1;
        freeReplyObject(Reply);
        return Length;
    }
    std::vector<redisContext*> Contexts;
    std::map<std::string, int> NodeOf;
};

bool Ready(benchmark::State& State)
{
    if (!FLocalRedisCluster::IsInstalled() || !Cluster().GetError().empty())
    {
        State.SkipWithError("no redis-server: the remote tier benchmarks need one");
        return false;
    }
    return true;
}

// Misses on absent keys until every I/O thread of the cache has its
// connections and slot map, so that timed reads pay no connect.
void WarmConnections(FCache& Cache)
{
    for (uint32 Seed = 0; Seed < 256; ++Seed)
    {
        FSHAHash Absent = MakeKey(0x7fff0000u + Seed);
        Absent.Hash[0] = uint8(Seed);
        (void)Cache.Cache->ReadData(Absent, 0, 0).Consume();
    }
}

// A reading cache for which every key of a pool is still remote: renewed
// once it has read them all, so that every read through it is a remote hit.
class FHitReader
{
public:
    FHitReader(std::string InAddress, const std::vector<FSHAHash>& InKeys, bool bInThroughput)
        : Address(std::move(InAddress)), Keys(InKeys), bThroughput(bInThroughput)
    {
    }

    // Before Reads timed reads: a fresh cache when the pool has fewer keys
    // left, or else the previous hit's local store done, so that neither
    // is timed.
    void Prepare(size_t Reads)
    {
        if (!Reader || Next + Reads > Keys.size())
        {
            Reader.reset();
            Reader = std::make_unique<FCache>(Address, bThroughput);
            WarmConnections(*Reader);
            Next = 0;
            return;
        }
        while (Next > 0 && !Reader->Cache->GetSize(Keys[Next - 1]).IsOk())
        {
            std::this_thread::yield();
        }
    }

    // A read of the pool's next key, one of the reads prepared for.
    TFuture<TArray<uint8>> ReadNext() { return Reader->Cache->ReadData(Keys[Next++], 0, 0); }

private:
    std::string Address;
    const std::vector<FSHAHash>& Keys;
    bool bThroughput;
    std::unique_ptr<FCache> Reader;
    size_t Next = 0;
};

// The time of the raw GETs and of the hits of each iteration, summed, and
// reported per read beside their ratio.
struct FRawAndHitTimes
{
    // The iteration's hit time, which is what it is timed by.
    double Add(FClock::time_point RawStart, FClock::time_point HitStart, FClock::time_point HitEnd)
    {
        const double Hit = std::chrono::duration<double>(HitEnd - HitStart).count();
        RawSeconds += std::chrono::duration<double>(HitStart - RawStart).count();
        HitSeconds += Hit;
        return Hit;
    }

    void Report(benchmark::State& State, double Reads) const
    {
        State.counters["raw_us"] = RawSeconds / Reads * 1e6;
        State.counters["hit_us"] = HitSeconds / Reads * 1e6;
        State.counters["hit_per_raw"] = RawSeconds > 0 ? HitSeconds / RawSeconds : 0;
    }

    double RawSeconds = 0;
    double HitSeconds = 0;
};

void RawGet(benchmark::State& State)
{
    if (!Ready(State))
    {
        return;
    }
    const int64 Size = State.range(0);
    const std::string Namespace = NamespaceFor("raw", Size);
    const std::vector<FSHAHash> Keys = Populate(Namespace, 1, Size, 1);
    FRawClient Raw;
    const std::string Name = GetRemoteKeyName(Namespace, Keys[0]);
    // Finds the serving node now (it asks each node with redis-cli), so that
    // no timed GET pays for that.
    Raw.For(Name);
    for (auto _ : State)
    {
        benchmark::DoNotOptimize(Raw.Get(Name));
    }
    State.SetBytesProcessed(State.iterations() * Size);
}

void RemoteHit(benchmark::State& State)
{
    if (!Ready(State))
    {
        return;
    }
    const int64 Size = State.range(0);
    const std::string Namespace = NamespaceFor("hit", Size);
    const int PoolSize = 64;
    const std::vector<FSHAHash> Keys = Populate(Namespace, PoolSize, Size, 1000);
    std::unique_ptr<FCache> Reader;
    int Next = PoolSize;
    for (auto _ : State)
    {
        if (Next == PoolSize)
        {
            // Every key is read once per cache, so every timed read is a
            // remote hit.
            State.PauseTiming();
            Reader.reset();
            Reader = std::make_unique<FCache>(Cluster().GetAddress(Namespace));
            WarmConnections(*Reader);
            Next = 0;
            State.ResumeTiming();
        }
        TArray<uint8> Bytes = Reader->Cache->ReadData(Keys[size_t(Next++)], 0, 0).Consume();
        if (int64(Bytes.size()) != Size)
        {
            State.SkipWithError("a remote read missed");
            break;
        }
    }
    State.SetBytesProcessed(State.iterations() * Size);
}

void HitAgainstRaw(benchmark::State& State)
{
    if (!Ready(State))
    {
        return;
    }
    const int64 Size = State.range(0);
    const std::string RawNamespace = NamespaceFor("pair-raw", Size);
    const std::string Namespace = NamespaceFor("pair-hit", Size);
    const std::vector<FSHAHash> RawKeys = Populate(RawNamespace, 1, Size, 1);
    const int PoolSize = 64;
    const std::vector<FSHAHash> Keys = Populate(Namespace, PoolSize, Size, 1000);
    FRawClient Raw;
    const std::string RawName = GetRemoteKeyName(RawNamespace, RawKeys[0]);
    Raw.For(RawName);
    FHitReader Reader(Cluster().GetAddress(Namespace), Keys, false);
    FRawAndHitTimes Times;
    double IssueSeconds = 0;
    for (auto _ : State)
    {
        Reader.Prepare(1);
        std::this_thread::sleep_for(std::chrono::microseconds(300));
        const auto RawStart = FClock::now();
        const int64 RawLength = Raw.Get(RawName);
        const auto HitStart = FClock::now();
        TFuture<TArray<uint8>> Read = Reader.ReadNext();
        const auto Issued = FClock::now();
        TArray<uint8> Bytes = Read.Consume();
        const auto HitEnd = FClock::now();
        IssueSeconds += std::chrono::duration<double>(Issued - HitStart).count();
        if (RawLength != Size + int64(RemoteValueHeaderSize) || int64(Bytes.size()) != Size)
        {
            State.SkipWithError("a read missed");
            break;
        }
        State.SetIterationTime(Times.Add(RawStart, HitStart, HitEnd));
    }
    const double Iterations = double(std::max<int64>(State.iterations(), 1));
    Times.Report(State, Iterations);
    State.counters["issue_us"] = IssueSeconds / Iterations * 1e6;
    State.SetBytesProcessed(State.iterations() * Size);
}

// Runs of hits one after another against runs of raw GETs, alternated, so
// that both meet the same minutes of a shared machine. Within a run each
// hit pays whatever the local stores of the hits before it cost on these
// cores, as RemoteHit's do; a run of raw GETs starts only once the stores
// of the last run of hits are done, so it pays none of them.
// NumRawKeys: how many distinct values the raw GETs read in turn.
void RunHitsAgainstRaw(benchmark::State& State, bool bThroughput, int NumRawKeys)
{
    if (!Ready(State))
    {
        return;
    }
    const int64 Size = State.range(0);
    constexpr int RunLength = 16;
    const int PoolSize = 64;
    const std::string RawNamespace =
        NamespaceFor(NumRawKeys > 1 ? "run-raw-keys" : "run-raw", Size);
    const std::string Namespace = NamespaceFor(bThroughput ? "run-hit-t" : "run-hit", Size);
    const std::vector<FSHAHash> RawKeys = Populate(RawNamespace, NumRawKeys, Size, 1);
    const std::vector<FSHAHash> Keys = Populate(Namespace, PoolSize, Size, 1000);
    FRawClient Raw;
    std::vector<std::string> RawNames;
    for (const FSHAHash& Key : RawKeys)
    {
        RawNames.push_back(GetRemoteKeyName(RawNamespace, Key));
        // Finds the serving node now (it asks each node with redis-cli), so
        // that no timed GET pays for that.
        Raw.For(RawNames.back());
    }
    size_t NextRaw = 0;
    FHitReader Reader(Cluster().GetAddress(Namespace), Keys, bThroughput);
    FRawAndHitTimes Times;
    for (auto _ : State)
    {
        Reader.Prepare(RunLength);
        bool bMissed = false;
        const auto RawStart = FClock::now();
        for (int Index = 0; Index < RunLength; ++Index)
        {
            const std::string& RawName = RawNames[NextRaw++ % RawNames.size()];
            bMissed |= Raw.Get(RawName) != Size + int64(RemoteValueHeaderSize);
        }
        const auto HitStart = FClock::now();
        for (int Index = 0; Index < RunLength; ++Index)
        {
            bMissed |= int64(Reader.ReadNext().Consume().size()) != Size;
        }
        const auto HitEnd = FClock::now();
        if (bMissed)
        {
            State.SkipWithError("a read missed");
            break;
        }
        State.SetIterationTime(Times.Add(RawStart, HitStart, HitEnd));
    }
    Times.Report(State, double(std::max<int64>(State.iterations(), 1)) * RunLength);
    State.SetBytesProcessed(State.iterations() * Size * RunLength);
}

void HitRunAgainstRaw(benchmark::State& State)
{
    RunHitsAgainstRaw(State, State.range(1) != 0, 1);
}

void HitRunAgainstRawKeys(benchmark::State& State)
{
    RunHitsAgainstRaw(State, false, 64);
}

void LocalHit(benchmark::State& State)
{
    const int64 Size = State.range(0);
    FCache Local("");
    const FSHAHash Key = MakeKey(1);
    const TArray<uint8> Bytes = MakeBytes(size_t(Size));
    (void)Local.Cache->WriteData(Key, Bytes.data(), int32(Bytes.size()));
    for (auto _ : State)
    {
        benchmark::DoNotOptimize(Local.Cache->ReadData(Key, 0, 0).Consume());
    }
    State.SetBytesProcessed(State.iterations() * Size);
}

void RawGetAll(benchmark::State& State)
{
    if (!Ready(State))
    {
        return;
    }
    const int64 Size = State.range(0);
    const std::string Namespace = NamespaceFor("warm", Size);
    const std::vector<FSHAHash> Keys = Populate(Namespace, NumWarmItems, Size, 5000);
    FRawClient Raw;
    std::vector<std::string> Names;
    for (const FSHAHash& Key : Keys)
    {
        Names.push_back(GetRemoteKeyName(Namespace, Key));
        Raw.For(Names.back());
    }
    for (auto _ : State)
    {
        for (const std::string& Name : Names)
        {
            benchmark::DoNotOptimize(Raw.Get(Name));
        }
    }
    State.SetBytesProcessed(State.iterations() * Size * NumWarmItems);
}

void Warm(benchmark::State& State, bool bUntilStored)
{
    if (!Ready(State))
    {
        return;
    }
    const int64 Size = State.range(0);
    const std::string Namespace = NamespaceFor("warm", Size);
    const std::vector<FSHAHash> Keys = Populate(Namespace, NumWarmItems, Size, 5000);
    for (auto _ : State)
    {
        State.PauseTiming();
        std::unique_ptr<FCache> Cold = std::make_unique<FCache>(Cluster().GetAddress(Namespace));
        WarmConnections(*Cold);
        std::vector<TFuture<TArray<uint8>>> Reads;
        Reads.reserve(Keys.size());
        State.ResumeTiming();
        for (const FSHAHash& Key : Keys)
        {
            Reads.push_back(Cold->Cache->ReadData(Key, 0, 0));
        }
        int64 Received = 0;
        for (TFuture<TArray<uint8>>& Read : Reads)
        {
            Received += int64(Read.Consume().size());
        }
        if (bUntilStored)
        {
            for (const FSHAHash& Key : Keys)
            {
                while (!Cold->Cache->GetSize(Key).IsOk())
                {
                    std::this_thread::yield();
                }
            }
        }
        State.PauseTiming();
        if (Received != Size * NumWarmItems)
        {
            State.SkipWithError("a read while warming missed");
        }
        Cold.reset();
        State.ResumeTiming();
    }
    State.SetBytesProcessed(State.iterations() * Size * NumWarmItems);
}

void WarmFromTier(benchmark::State& State)
{
    Warm(State, false);
}

void WarmAndStore(benchmark::State& State)
{
    Warm(State, true);
}
}  // namespace

// Real time throughout: the work of the remote hits and the warm-up runs on
// the cache's threads, not on the timing one.
BENCHMARK(RawGet)->Arg(4 << 10)->Arg(64 << 10)->Arg(1 << 20)->Arg(8 << 20)->UseRealTime();
BENCHMARK(RemoteHit)->Arg(4 << 10)->Arg(64 << 10)->Arg(1 << 20)->Arg(8 << 20)->UseRealTime();
BENCHMARK(HitAgainstRaw)->Arg(4 << 10)->Arg(64 << 10)->Arg(1 << 20)->Arg(8 << 20)->UseManualTime();
BENCHMARK(HitRunAgainstRaw)
    ->ArgsProduct({{4 << 10, 64 << 10, 1 << 20, 8 << 20}, {0, 1}})
    ->ArgNames({"", "throughput"})
    ->UseManualTime();
BENCHMARK(HitRunAgainstRawKeys)
    ->Arg(4 << 10)
    ->Arg(64 << 10)
    ->Arg(1 << 20)
    ->Arg(8 << 20)
    ->UseManualTime();
BENCHMARK(LocalHit)->Arg(4 << 10)->Arg(64 << 10)->Arg(1 << 20)->Arg(8 << 20)->UseRealTime();
BENCHMARK(RawGetAll)->Arg(64 << 10)->Arg(1 << 20)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(WarmFromTier)->Arg(64 << 10)->Arg(1 << 20)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(WarmAndStore)->Arg(64 << 10)->Arg(1 << 20)->Unit(benchmark::kMillisecond)->UseRealTime();
