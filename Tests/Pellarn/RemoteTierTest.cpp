// The shared remote tier against real servers that the test starts on
// loopback: a cluster of three masters (and one plain server), shared by
// several caches in separate directories. Runs as one process so that the
// cluster is started once; every test uses its own namespace.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <xxhash.h>

#include <chrono>
#include <future>
#include <map>
#include <mutex>
#include <optional>
#include <thread>

#include "ClusterClient.h"
#include "LocalRedisCluster.h"
#include "LogCapture.h"
#include "RemoteTier.h"
#include "RemoteValueFormat.h"
#include "TestStore.h"

namespace
{
using namespace std::chrono_literals;

FSHAHash Sha1Of(const TArray<uint8>& Bytes)
{
    FSHAHash Key;
    unsigned int Length = 0;
    EVP_Digest(Bytes.data(), Bytes.size(), Key.Hash, &Length, EVP_sha1(), nullptr);
    return Key;
}

std::string Framed(const TArray<uint8>& Bytes)
{
    uint8 Header[RemoteValueHeaderSize];
    EncodeRemoteHeader(Bytes.data(), Bytes.size(), Header);
    std::string Value(reinterpret_cast<const char*>(Header), sizeof(Header));
    Value.append(reinterpret_cast<const char*>(Bytes.data()), Bytes.size());
    return Value;
}

// Polls Condition every 10 ms for at most Limit; a bound on a wait, not a
// measurement.
template <typename FCondition>
bool Eventually(FCondition Condition, std::chrono::milliseconds Limit = 5000ms)
{
    const auto Until = std::chrono::steady_clock::now() + Limit;
    while (!Condition())
    {
        if (std::chrono::steady_clock::now() >= Until)
        {
            return false;
        }
        std::this_thread::sleep_for(10ms);
    }
    return true;
}

// Where a read that the memory cache cannot answer is carried out.
enum class EReads
{
    OnWorker,
    OnCaller,  // bReadOnCallingThread
};

// For caches that only put items on the tier for others to read: a bound
// long enough that a loaded machine (sanitizers, tests in parallel) does not
// drop their offers, which the tests then wait for.
constexpr int64 SeedTimeoutMs = 3000;

// One cache in its own directory, on the tier at Address.
class FTierCache
{
public:
    FTierCache(const std::string& Address, EReads Reads)
        : FTierCache(Address, false, false, 200, "", Reads)
    {
    }
    explicit FTierCache(const std::string& Address, bool bReadOnly = false,
                        bool bVerifyKeys = false, int64 TimeoutMs = 200,
                        const std::string& Password = "", EReads Reads = EReads::OnWorker,
                        int64 MemCacheBytes = 0)
    {
        Settings.MemCacheMaxSize = MemCacheBytes;
        Settings.bReadOnCallingThread = Reads == EReads::OnCaller;
        Settings.RemotePassword = Password;
        Settings.Directory = Dir.Get();
        Settings.FileSize = 32 << 20;
        Settings.RemoteAddress = Address;
        Settings.RemoteTimeoutMs = TimeoutMs;
        Settings.bRemoteReadOnly = bReadOnly;
        Settings.bRemoteVerifyKeys = bVerifyKeys;
        Cache = MakeShared<FPellarn>();
        Cache->Initialize(Settings);
    }

    FPellarn& operator*() { return *Cache; }
    FPellarn* operator->() { return Cache.get(); }
    FRemoteTierCounters Counters() { return Cache->Remote.load()->GetCounters(); }
    // Reads with a bound on the wait so a stuck read fails the test rather
    // than hanging it; Done tells whether the read completed.
    TArray<uint8> Read(const FSHAHash& Key, int64 Offset = 0, int64 Size = 0, bool* Done = nullptr)
    {
        TFuture<TArray<uint8>> Future = Cache->ReadData(Key, Offset, Size);
        const bool bDone = Future.WaitFor(10000);
        if (Done != nullptr)
        {
            *Done = bDone;
        }
        EXPECT_TRUE(bDone) << "a read did not complete";
        return bDone ? Future.Consume() : TArray<uint8>();
    }
    bool Holds(const FSHAHash& Key) { return Cache->GetSize(Key).IsOk(); }

    FTempDir Dir;
    FPellarnSettings Settings;
    TSharedPtr<FPellarn> Cache;
};

class RemoteTier : public testing::Test
{
protected:
    static void SetUpTestSuite()
    {
        if (FLocalRedisCluster::IsInstalled())
        {
            Cluster = new FLocalRedisCluster(3);
        }
    }
    static void TearDownTestSuite()
    {
        delete Cluster;
        Cluster = nullptr;
    }

    void SetUp() override
    {
        if (Cluster == nullptr)
        {
            GTEST_SKIP() << "redis-server and redis-cli are not installed; the remote tier is "
                            "tested against real servers only";
        }
        ASSERT_EQ(Cluster->GetError(), "");
        ASSERT_TRUE(Cluster->WaitForClusterOk(10000));
        Namespace = testing::UnitTest::GetInstance()->current_test_info()->name();
    }

    std::string Address() const { return Cluster->GetAddress(Namespace); }
    std::string Name(const FSHAHash& Key) const { return GetRemoteKeyName(Namespace, Key); }
    bool InTier(const FSHAHash& Key) const
    {
        const std::string Name = GetRemoteKeyName(Namespace, Key);
        return Cluster->Cli(Cluster->FindNodeOf(Name), "EXISTS " + Name).starts_with("1");
    }

    static FLocalRedisCluster* Cluster;
    std::string Namespace;
};

FLocalRedisCluster* RemoteTier::Cluster = nullptr;
}  // namespace

TEST(RemoteValueFormat, AcceptsIntactValuesOnly)
{
    const TArray<uint8> Bytes = MakeBytes(5000);
    uint8 Header[RemoteValueHeaderSize];
    EncodeRemoteHeader(Bytes.data(), Bytes.size(), Header);
    EXPECT_EQ(CheckRemoteValue(Header, sizeof(Header), Bytes.data(), Bytes.size()), "");

    struct FCase
    {
        const char* What;
        size_t HeaderByte;  // flipped when below the header size
        size_t ItemByte;    // flipped when below the item size
        size_t Truncate;    // item bytes dropped from the end
    };
    const FCase Cases[] = {
        {"magic", 0, SIZE_MAX, 0},
        {"version", 4, SIZE_MAX, 0},
        {"flags", 6, SIZE_MAX, 0},
        {"size", 8, SIZE_MAX, 0},
        {"checksum", 20, SIZE_MAX, 0},
        {"first item byte", SIZE_MAX, 0, 0},
        {"last item byte", SIZE_MAX, 4999, 0},
        {"truncated", SIZE_MAX, SIZE_MAX, 1},
    };
    for (const FCase& Case : Cases)
    {
        uint8 Damaged[RemoteValueHeaderSize];
        std::memcpy(Damaged, Header, sizeof(Header));
        TArray<uint8> Item = Bytes;
        if (Case.HeaderByte < sizeof(Damaged))
        {
            Damaged[Case.HeaderByte] ^= 0x01;
        }
        if (Case.ItemByte < Item.size())
        {
            Item[Case.ItemByte] ^= 0x80;
        }
        Item.resize(Item.size() - Case.Truncate);
        EXPECT_NE(CheckRemoteValue(Damaged, sizeof(Damaged), Item.data(), Item.size()), "")
            << Case.What;
    }
}

// The checksum is the library's XXH3-64 as its plain entry point computes
// it, whichever vector unit the tier's own build hashes with: caches built
// for different processors share a cluster. The sizes cross the hash's
// internal boundaries (short inputs, one stripe, one block, many blocks).
TEST(RemoteValueFormat, TheChecksumIsThePlainXxh3OfTheItem)
{
    for (const size_t Size : {size_t(1), size_t(16), size_t(17), size_t(128), size_t(129),
                              size_t(240), size_t(241), size_t(1024), size_t(1025),
                              size_t(64 << 10) + 3, size_t(1 << 20) + 5})
    {
        SCOPED_TRACE(Size);
        const TArray<uint8> Bytes = MakeBytes(Size, uint32(Size));
        uint8 Header[RemoteValueHeaderSize];
        EncodeRemoteHeader(Bytes.data(), Bytes.size(), Header);
        uint64 Stored = 0;
        for (int Index = 0; Index < 8; ++Index)
        {
            Stored |= uint64(Header[16 + Index]) << (8 * Index);
        }
        EXPECT_EQ(Stored, uint64(XXH3_64bits(Bytes.data(), Bytes.size())));
    }
}

TEST_F(RemoteTier, SlotsAgreeWithTheCluster)
{
    for (uint32 Seed = 0; Seed < 40; ++Seed)
    {
        const std::string Key =
            Seed % 4 == 0 ? "{tag" + std::to_string(Seed) + "}.x" : Name(MakeKey(Seed));
        const std::string Answer = Cluster->Cli(0, "CLUSTER KEYSLOT " + Key);
        EXPECT_EQ(std::to_string(GetHashSlot(Key)) + "\n", Answer) << Key;
    }
}

TEST_F(RemoteTier, TwoCachesShareAnItem)
{
    for (const EReads Reads : {EReads::OnWorker, EReads::OnCaller})
    {
        SCOPED_TRACE(Reads == EReads::OnWorker ? "reads on the worker" : "reads on the caller");
        const uint32 Seed = Reads == EReads::OnWorker ? 7 : 17;
        FTierCache Writer(Address(), false, false, SeedTimeoutMs);
        FTierCache Reader(Address(), Reads);
        const FSHAHash Key = MakeKey(Seed);
        const TArray<uint8> Bytes = MakeBytes(100000, Seed);

        (void)Writer->WriteData(Key, Bytes.data(), int32(Bytes.size()));
        ASSERT_TRUE(Eventually([&] { return InTier(Key); }));
        EXPECT_FALSE(Reader->Contains(Key)) << "Contains answers from the local store alone";
        EXPECT_FALSE(Reader.Holds(Key));

        // The first read is served by the tier, with the range asked for,
        // and its local store is queued before its future completes: a read
        // that its continuation issues (on the tier's thread, in the middle
        // of the completion) is served locally, behind that store.
        std::promise<std::pair<TArray<uint8>, TFuture<TArray<uint8>>>> Done;
        Reader->ReadData(Key, 10, 1000)
            .Then(
                [&](const TArray<uint8>& Got) {
                    Done.set_value({Got, Reader->ReadData(Key, 0, 0)});
                });
        auto Result = Done.get_future();
        ASSERT_EQ(Result.wait_for(10s), std::future_status::ready);
        auto [Range, Next] = Result.get();
        EXPECT_EQ(Range, TArray<uint8>(Bytes.begin() + 10, Bytes.begin() + 1010));
        ASSERT_TRUE(Next.WaitFor(10000));
        EXPECT_EQ(Next.Consume(), Bytes);
        EXPECT_EQ(Reader.Counters().BytesIn, Bytes.size());
        EXPECT_EQ(Reader->GetMemCacheMisses(), 2u);
        EXPECT_TRUE(Reader.Holds(Key));
        EXPECT_EQ(Reader.Counters().Hits, 1u);
        EXPECT_EQ(Reader.Counters().OffersStored, 0u) << "a remote hit is not offered back";
        EXPECT_EQ(Writer.Counters().OffersStored, 1u);
        EXPECT_EQ(Writer.Counters().BytesOut, Bytes.size());

        // A key nobody stored is a plain miss.
        EXPECT_TRUE(Reader.Read(MakeKey(Seed + 1)).empty());
        EXPECT_EQ(Reader.Counters().Misses, 1u);
    }
}

TEST_F(RemoteTier, RepliesOfEverySizeArriveWhole)
{
    FLocalRedisCluster Server(0);
    ASSERT_EQ(Server.GetError(), "");
    // Split after a header as the tier's connections are; one connection
    // throughout, so a reply that was not read to its end spoils the next.
    FRedisConnection Connection(RemoteValueHeaderSize);
    const auto Soon = [] { return FRemoteClock::now() + 5s; };
    ASSERT_EQ(Connection.Connect({"127.0.0.1", Server.GetPort(0)}, "", Soon()), "");
    const size_t Piece = 256 << 10;  // what one read takes off the socket
    const size_t Sizes[] = {0,
                            RemoteValueHeaderSize - 1,
                            RemoteValueHeaderSize,
                            RemoteValueHeaderSize + 1,
                            5000,
                            Piece - 12,  // the closing CRLF in the next piece
                            Piece - 11,
                            Piece - 8,
                            Piece,
                            Piece + 1,
                            3 * Piece + 7,
                            (3 << 20) + 5};
    for (const size_t Size : Sizes)
    {
        SCOPED_TRACE(Size);
        const TArray<uint8> Value = MakeBytes(Size, uint32(Size));
        const std::string Name = "size-" + std::to_string(Size);
        FRedisReply Reply;
        ASSERT_EQ(Connection.Exchange({"SET", Name, FRedisArg(Value.data(), Value.size())}, Reply,
                                      Soon()),
                  "");
        ASSERT_EQ(Reply.Text, "OK");
        // Alone, and last behind another reply of the same value. Alone, a
        // string of a header or more comes by the direct path (hashed as it
        // arrives), even after replies that went through the reader, and
        // the copy made on the way holds the value after its header.
        const TArray<uint8> Tail(Value.begin() + std::min(Size, RemoteValueHeaderSize),
                                 Value.end());
        std::vector<FRedisReply> Replies;
        TArray<uint8> Copy;
        ASSERT_EQ(Connection.Exchange({{"GET", Name}}, Replies, Soon(), &Copy), "");
        EXPECT_EQ(Copy, Size < RemoteValueHeaderSize ? TArray<uint8>() : Tail);
        EXPECT_EQ(Replies.front().bBytesHashed, Size >= RemoteValueHeaderSize);
        if (Replies.front().bBytesHashed)
        {
            // Hashed piece by piece as it came, the same as in one go.
            EXPECT_EQ(Replies.front().BytesHash, uint64(XXH3_64bits(Tail.data(), Tail.size())));
        }
        ASSERT_EQ(Connection.Exchange({{"GET", Name}, {"GET", Name}}, Replies, Soon()), "");
        Copy.clear();
        ASSERT_EQ(Connection.Exchange({{"GET", Name}, {"GET", Name}}, Replies, Soon(), &Copy), "");
        ASSERT_EQ(Replies.size(), 2u);
        // Behind another reply the last takes the direct path only when it
        // starts in a read of its own.
        EXPECT_EQ(Copy, Replies.back().bBytesHashed ? Tail : TArray<uint8>());
        for (const FRedisReply& Got : Replies)
        {
            ASSERT_EQ(Got.Type, FRedisReply::EType::String);
            TArray<uint8> Whole = Got.Head;
            Whole.insert(Whole.end(), Got.Bytes.begin(), Got.Bytes.end());
            if (Size < RemoteValueHeaderSize)
            {
                EXPECT_TRUE(Whole.empty());
                EXPECT_EQ(Got.Text, std::string(Value.begin(), Value.end()));
            }
            else
            {
                EXPECT_EQ(Got.Head.size(), RemoteValueHeaderSize);
                EXPECT_EQ(Whole, Value);
            }
        }
    }
    FRedisReply Nil;
    ASSERT_EQ(Connection.Exchange({"GET", "absent"}, Nil, Soon()), "");
    EXPECT_EQ(Nil.Type, FRedisReply::EType::Nil);
    FRedisReply Pong;
    ASSERT_EQ(Connection.Exchange({"PING"}, Pong, Soon()), "");
    EXPECT_EQ(Pong.Text, "PONG");
}

TEST_F(RemoteTier, APlainServerWorksToo)
{
    FLocalRedisCluster Server(0);
    ASSERT_EQ(Server.GetError(), "");
    FTierCache Writer(Server.GetAddress("plain"), false, false, SeedTimeoutMs);
    FTierCache Reader(Server.GetAddress("plain"));
    const FSHAHash Key = MakeKey(9);
    const TArray<uint8> Bytes = MakeBytes(20000, 9);
    (void)Writer->WriteData(Key, Bytes.data(), int32(Bytes.size()));
    ASSERT_TRUE(Eventually([&] { return Writer.Counters().OffersStored == 1; }));
    EXPECT_EQ(Reader.Read(Key), Bytes);
    EXPECT_EQ(Reader.Counters().Hits, 1u);
}

TEST_F(RemoteTier, APasswordIsSentAndNeverLogged)
{
    const std::string Password = "pw-7f3a9c1e";
    FLocalRedisCluster Server(0);
    ASSERT_EQ(Server.GetError(), "");
    ASSERT_EQ(Server.Cli(0, "CONFIG SET requirepass " + Password), "OK\n");
    FLogCapture Log;
    const FSHAHash Key = MakeKey(11);
    const TArray<uint8> Bytes = MakeBytes(3000, 11);
    {
        FTierCache Writer(Server.GetAddress("auth"), false, false, SeedTimeoutMs, Password);
        (void)Writer->WriteData(Key, Bytes.data(), int32(Bytes.size()));
        ASSERT_TRUE(Eventually([&] { return Writer.Counters().OffersStored == 1; }));
    }
    FTierCache Reader(Server.GetAddress("auth"), false, false, 200, Password);
    EXPECT_EQ(Reader.Read(Key), Bytes);
    FTierCache Refused(Server.GetAddress("auth"), false, false, 200, "not-" + Password);
    EXPECT_TRUE(Refused.Read(Key).empty());
    EXPECT_EQ(Log.CountContaining(ELogVerbosity::Warning, "authentication refused"), 1);
    for (const FCapturedLine& Line : Log.Lines())
    {
        EXPECT_EQ(Line.Message.find(Password), std::string::npos) << Line.Message;
    }
}

TEST_F(RemoteTier, RemovalReachesTheTierAndNoLaterReadGetsTheBytesBack)
{
    FTierCache Writer(Address(), false, false, SeedTimeoutMs);
    // Reads of keys it lacks skip its worker; the one removal ordering holds.
    FTierCache Reader(Address());
    FTierCache CallerReader(Address(), EReads::OnCaller);
    FTierCache ReadOnly(Address(), /*bReadOnly=*/true);
    std::vector<FSHAHash> Keys;
    for (uint32 Seed = 100; Seed < 132; ++Seed)
    {
        const TArray<uint8> Bytes = MakeBytes(30000, Seed);
        Keys.push_back(MakeKey(Seed));
        (void)Writer->WriteData(Keys.back(), Bytes.data(), int32(Bytes.size()));
    }
    ASSERT_TRUE(Eventually([&] { return Writer.Counters().OffersStored == Keys.size(); }));

    for (size_t Index = 0; Index < Keys.size(); ++Index)
    {
        const FSHAHash& Key = Keys[Index];
        FTierCache& Cache = Index < Keys.size() / 2 ? Reader : CallerReader;
        if (Index % 2 == 0)
        {
            // Read issued after the removal: a miss, though the tier still
            // held the key when RemoveData returned.
            Cache->RemoveData(Key);
            EXPECT_TRUE(Cache.Read(Key).empty()) << Index;
        }
        else
        {
            // Read issued before: it may or may not see the bytes, but they
            // must not come back into the store after the removal.
            TFuture<TArray<uint8>> Before = Cache->ReadData(Key, 0, 0);
            Cache->RemoveData(Key);
            Before.Wait();
        }
    }
    for (size_t Index = 0; Index < Keys.size(); ++Index)
    {
        FTierCache& Cache = Index < Keys.size() / 2 ? Reader : CallerReader;
        EXPECT_TRUE(Cache.Read(Keys[Index]).empty()) << Index;
        EXPECT_FALSE(Cache.Holds(Keys[Index])) << Index;
        EXPECT_TRUE(Eventually([&] { return !InTier(Keys[Index]); })) << Index;
    }

    // A read-only tier keeps the key; this cache still never reads it back.
    const FSHAHash Kept = MakeKey(200);
    const TArray<uint8> Bytes = MakeBytes(1000, 200);
    (void)Writer->WriteData(Kept, Bytes.data(), int32(Bytes.size()));
    ASSERT_TRUE(Eventually([&] { return InTier(Kept); }));
    EXPECT_EQ(ReadOnly.Read(Kept), Bytes);
    ASSERT_TRUE(Eventually([&] { return ReadOnly.Holds(Kept); }));
    ReadOnly->RemoveData(Kept);
    EXPECT_TRUE(ReadOnly.Read(Kept).empty());
    EXPECT_TRUE(InTier(Kept));
    EXPECT_EQ(ReadOnly.Counters().OffersStored + ReadOnly.Counters().OffersDropped, 0u);
}

TEST_F(RemoteTier, ADamagedValueIsAMissWithAWarning)
{
    FTierCache Writer(Address(), false, false, SeedTimeoutMs);
    const TArray<uint8> Bytes = MakeBytes(4000, 3);
    const FSHAHash ContentKey = Sha1Of(Bytes);
    TArray<uint8> Flipped = Bytes;
    Flipped[1234] ^= 0x10;
    std::string BadChecksum = Framed(Bytes);
    BadChecksum[RemoteValueHeaderSize + 1234] ^= 0x10;

    struct FCase
    {
        const char* What;
        std::string Value;
        bool bVerifyKeys;
        bool bServed;
    };
    const FCase Cases[] = {
        {"garbage", "not an item at all", false, false},
        {"shorter than a header", "PLRN", false, false},
        {"item byte changed", BadChecksum, false, false},
        {"intact, other bytes than the key names, unchecked", Framed(Flipped), false, true},
        {"intact, other bytes than the key names, checked", Framed(Flipped), true, false},
        {"intact, bytes of the key, checked", Framed(Bytes), true, true},
    };
    for (const FCase& Case : Cases)
    {
        ASSERT_TRUE(Cluster->SetRaw(Name(ContentKey), Case.Value)) << Case.What;
        FLogCapture Log;
        FTierCache Reader(Address(), false, Case.bVerifyKeys);
        const TArray<uint8> Got = Reader.Read(ContentKey);
        const int Warnings = Log.CountContaining(ELogVerbosity::Warning, "Remote value of hash");
        if (Case.bServed)
        {
            EXPECT_EQ(Got.size(), Bytes.size()) << Case.What;
            EXPECT_EQ(Warnings, 0) << Case.What;
        }
        else
        {
            EXPECT_TRUE(Got.empty()) << Case.What;
            EXPECT_EQ(Warnings, 1) << Case.What;
            EXPECT_EQ(Reader.Counters().Errors, 1u) << Case.What;
            EXPECT_FALSE(Reader.Holds(ContentKey)) << Case.What;
        }
    }
}

TEST_F(RemoteTier, AnItemOfEightMebibytes)
{
    // The timeout covers the whole transfer, which a sanitizer build on a
    // busy machine stretches well past the usual 200 ms.
    FTierCache Writer(Address(), false, false, 3000);
    FTierCache Reader(Address(), false, false, 3000);
    const FSHAHash Key = MakeKey(88);
    const TArray<uint8> Bytes = MakeBytes(8 << 20, 88);
    (void)Writer->WriteData(Key, Bytes.data(), int32(Bytes.size()));
    ASSERT_TRUE(Eventually([&] { return Writer.Counters().OffersStored == 1; }, 10000ms));
    EXPECT_EQ(Reader.Read(Key), Bytes);
    ASSERT_TRUE(Eventually([&] { return Reader.Holds(Key); }));
    EXPECT_EQ(Reader.Read(Key, (8 << 20) - 10, 0), TArray<uint8>(Bytes.end() - 10, Bytes.end()));
}

TEST_F(RemoteTier, LargeHitsInARowKeepTheirBytes)
{
    // The arrays of large hits are used again once the local store is done
    // with them; one held by the memory cache must keep its bytes, and one
    // used again must hold the new item alone.
    FTierCache Writer(Address(), false, false, 3000);
    FTierCache Reader(Address(), false, false, 3000, "", EReads::OnWorker, 3 << 20);
    const size_t Sizes[] = {100 << 10, 1 << 20, 300 << 10, (1 << 20) - 3,
                            70 << 10,  2 << 20, 90 << 10};
    std::vector<FSHAHash> Keys;
    std::vector<TArray<uint8>> Values;
    for (size_t Index = 0; Index < std::size(Sizes); ++Index)
    {
        Keys.push_back(MakeKey(700 + uint32(Index)));
        Values.push_back(MakeBytes(Sizes[Index], 700 + uint32(Index)));
        (void)Writer->WriteData(Keys.back(), Values.back().data(), int32(Values.back().size()));
    }
    ASSERT_TRUE(Eventually([&] { return Writer.Counters().OffersStored == Keys.size(); }, 10000ms));
    for (size_t Index = 0; Index < Keys.size(); ++Index)
    {
        EXPECT_EQ(Reader.Read(Keys[Index]), Values[Index]) << Index;
        ASSERT_TRUE(Eventually([&] { return Reader.Holds(Keys[Index]); })) << Index;
    }
    EXPECT_EQ(Reader.Counters().Hits, Keys.size());
    for (size_t Index = 0; Index < Keys.size(); ++Index)
    {
        EXPECT_EQ(Reader.Read(Keys[Index]), Values[Index]) << Index;
    }
    EXPECT_EQ(Reader.Counters().Hits, Keys.size());
}

TEST_F(RemoteTier, ASlowNodeCostsAMissNotAWait)
{
    FTierCache Writer(Address(), false, false, SeedTimeoutMs);
    std::vector<FSHAHash> Keys;
    for (uint32 Seed = 300; Seed < 312; ++Seed)
    {
        const TArray<uint8> Bytes = MakeBytes(2000, Seed);
        Keys.push_back(MakeKey(Seed));
        (void)Writer->WriteData(Keys.back(), Bytes.data(), int32(Bytes.size()));
    }
    ASSERT_TRUE(Eventually([&] { return Writer.Counters().OffersStored == Keys.size(); }));
    const int SlowNode = Cluster->FindNodeOf(Name(Keys[0]));
    std::vector<bool> OnSlow;
    for (const FSHAHash& Key : Keys)
    {
        OnSlow.push_back(Cluster->FindNodeOf(Name(Key)) == SlowNode);
    }

    FLogCapture Log;
    FTierCache Reader(Address());
    std::future<std::string> Sleeping =
        std::async(std::launch::async, [&] { return Cluster->Cli(SlowNode, "DEBUG SLEEP 3"); });
    // Reads start once the node is seen asleep: a PING it no longer answers.
    ASSERT_TRUE(Eventually(
        [&]
        {
            FRedisConnection Probe;
            FRedisReply Pong;
            const FDeadline Soon = FRemoteClock::now() + 50ms;
            return Probe.Connect({"127.0.0.1", Cluster->GetPort(SlowNode)}, "", Soon).empty() &&
                   !Probe.Exchange({"PING"}, Pong, Soon).empty();
        }));

    int Served = 0;
    for (size_t Index = 0; Index < Keys.size(); ++Index)
    {
        const TArray<uint8> Got = Reader.Read(Keys[Index]);
        if (OnSlow[Index])
        {
            // Answered (as a miss) while the node still sleeps.
            EXPECT_TRUE(Got.empty());
            EXPECT_EQ(Sleeping.wait_for(0s), std::future_status::timeout)
                << "the read waited for the sleeping node";
        }
        else if (!Got.empty())
        {
            ++Served;
        }
    }
    EXPECT_EQ(Sleeping.get().substr(0, 2), "OK");
    EXPECT_GT(Served, 0) << "keys of the other nodes are still served";
    EXPECT_GE(Log.CountContaining(ELogVerbosity::Warning, "Remote tier degraded"), 1);
    EXPECT_GT(Reader.Counters().Errors, 0u);
}

TEST_F(RemoteTier, FollowsAskAndMovedWhileASlotMigrates)
{
    FClusterSettings Settings;
    ASSERT_EQ(ParseRemoteAddress(Cluster->GetAddress(), Settings.Address), "");
    auto Topology = std::make_shared<FClusterTopology>(Settings);
    FClusterSession Session(Topology);
    const auto Deadline = [] { return FRemoteClock::now() + 2s; };
    FRedisReply Reply;
    std::string Why;

    const std::string Existing = "{migrating}.old";
    const std::string Fresh = "{migrating}.new";
    const int32 Slot = GetHashSlot(Existing);
    ASSERT_EQ(Session.Run(Existing, {"SET", Existing, "before"}, Reply, Deadline(), Why),
              ERemoteStatus::Ok)
        << Why;
    const int Source = Cluster->FindNodeOf(Existing);
    const int Target = (Source + 1) % 3;
    auto Id = [&](int Node)
    {
        std::string Text = Cluster->Cli(Node, "CLUSTER MYID");
        return Text.substr(0, Text.find('\n'));
    };
    const std::string SourceId = Id(Source);
    const std::string TargetId = Id(Target);
    const std::string SlotText = std::to_string(Slot);
    ASSERT_EQ(Cluster->Cli(Target, "CLUSTER SETSLOT " + SlotText + " IMPORTING " + SourceId),
              "OK\n");
    ASSERT_EQ(Cluster->Cli(Source, "CLUSTER SETSLOT " + SlotText + " MIGRATING " + TargetId),
              "OK\n");

    // A key the source no longer holds is asked for on the target (ASK).
    ASSERT_EQ(Session.Run(Fresh, {"SET", Fresh, "during"}, Reply, Deadline(), Why),
              ERemoteStatus::Ok)
        << Why;
    EXPECT_EQ(Reply.Text, "OK");
    EXPECT_EQ(Topology->GetSlotOwner(Slot),
              Topology->FindOrAddNode({"127.0.0.1", Cluster->GetPort(Source)}))
        << "ASK is for one request: the slot still belongs to the source";

    // Finish the move; the stale map meets MOVED and learns the new owner.
    Cluster->Cli(Source, "MIGRATE 127.0.0.1 " + std::to_string(Cluster->GetPort(Target)) +
                             " \"\" 0 5000 KEYS " + Existing);
    for (int Node = 0; Node < 3; ++Node)
    {
        Cluster->Cli(Node, "CLUSTER SETSLOT " + SlotText + " NODE " + TargetId);
    }
    ASSERT_EQ(Session.Run(Existing, {"GET", Existing}, Reply, Deadline(), Why), ERemoteStatus::Ok)
        << Why;
    EXPECT_EQ(Reply.Text, "before");
    EXPECT_EQ(Topology->GetSlotOwner(Slot),
              Topology->FindOrAddNode({"127.0.0.1", Cluster->GetPort(Target)}));
    ASSERT_EQ(Session.Run(Fresh, {"GET", Fresh}, Reply, Deadline(), Why), ERemoteStatus::Ok);
    EXPECT_EQ(Reply.Text, "during");
}

TEST_F(RemoteTier, AContinuationOfARemoteHitMayLetGoOfTheCache)
{
    FTierCache Writer(Address(), false, false, SeedTimeoutMs);
    const FSHAHash Key = MakeKey(450);
    const TArray<uint8> Bytes = MakeBytes(5000, 450);
    (void)Writer->WriteData(Key, Bytes.data(), int32(Bytes.size()));
    ASSERT_TRUE(Eventually([&] { return Writer.Counters().OffersStored == 1; }));

    FTempDir Dir;
    FPellarnSettings Settings;
    Settings.Directory = Dir.Get();
    Settings.FileSize = 1 << 20;
    Settings.RemoteAddress = Address();
    TSharedPtr<FPellarn> Cache = MakeShared<FPellarn>();
    Cache->Initialize(Settings);
    std::promise<std::pair<TArray<uint8>, std::thread::id>> Done;
    TFuture<TArray<uint8>> Read = Cache->ReadData(Key, 0, 0);
    Read.Then(
        [Holder = Cache, &Done](const TArray<uint8>& Got) mutable
        {
            Done.set_value({Got, std::this_thread::get_id()});
            // The last reference: the cache goes on the tier's own thread.
            Holder.reset();
        });
    Cache.reset();
    std::future<std::pair<TArray<uint8>, std::thread::id>> Result = Done.get_future();
    ASSERT_EQ(Result.wait_for(10s), std::future_status::ready);
    const auto [Got, Thread] = Result.get();
    EXPECT_EQ(Got, Bytes);
    EXPECT_NE(Thread, std::this_thread::get_id()) << "the read completed before Then was attached";
    // The cache finished its shutdown there: its directory lock is free.
    EXPECT_TRUE(Eventually(
        [&]
        {
            TSharedPtr<FPellarn> Next = MakeShared<FPellarn>();
            Next->Initialize(Settings);
            return Next->GetTotalSize() > 0;
        }));
}

// A host that records on which thread each remote hit was handed over.
class FRecordingHost final : public IRemoteTierHost
{
public:
    void StoreFromRemote(const FSHAHash& Key, FRemoteBytes) override
    {
        std::lock_guard<std::mutex> Guard(Mutex);
        StoredOn[Key] = std::this_thread::get_id();
    }
    void WakeForRemoteStores() override {}
    bool LooksForRemoteStoresSoon() override { return false; }
    std::optional<std::thread::id> Find(const FSHAHash& Key)
    {
        std::lock_guard<std::mutex> Guard(Mutex);
        const auto It = StoredOn.find(Key);
        return It == StoredOn.end() ? std::nullopt : std::optional(It->second);
    }

private:
    std::mutex Mutex;
    std::map<FSHAHash, std::thread::id> StoredOn;
};

// A caller that waits for a read at once, for longer than a timeout, makes
// the exchange on its own thread; every other use of the future, a read
// handed over by the worker, and a read nobody asks for at all, go to the
// tier's own threads. Each is served whole.
TEST_F(RemoteTier, AReadIsMadeByItsWaiterOrByTheTiersThreads)
{
    enum class EAsk
    {
        Wait,
        WaitForLongerThanTheTimeout,
        WaitForLessThanTheTimeout,
        Poll,
        Then,
        Nothing,
        WaitAfterTheWorkerHandedItOver,
    };
    struct FCase
    {
        const char* Name;
        EAsk Ask;
        bool bOnCaller;
    };
    const FCase Cases[] = {
        {"wait", EAsk::Wait, true},
        {"wait for longer than the timeout", EAsk::WaitForLongerThanTheTimeout, true},
        {"wait for less than the timeout", EAsk::WaitForLessThanTheTimeout, false},
        {"poll", EAsk::Poll, false},
        {"continuation", EAsk::Then, false},
        {"nothing", EAsk::Nothing, false},
        {"handed over by the worker", EAsk::WaitAfterTheWorkerHandedItOver, false},
    };
    FTierCache Writer(Address(), false, false, SeedTimeoutMs);
    std::vector<TArray<uint8>> Values;
    for (uint32 Index = 0; Index < std::size(Cases); ++Index)
    {
        Values.push_back(MakeBytes(3000 + Index, 700 + Index));
        (void)Writer->WriteData(MakeKey(700 + Index), Values.back().data(),
                                int32(Values.back().size()));
    }
    ASSERT_TRUE(Eventually([&] { return Writer.Counters().OffersStored == Values.size(); }));

    FRecordingHost Host;
    FPellarnSettings Settings;
    Settings.RemoteAddress = Address();
    Settings.RemoteTimeoutMs = 2000;
    TUniquePtr<IRemoteTier> Tier = CreateRemoteTier(Settings, Host);
    ASSERT_NE(Tier, nullptr);
    for (uint32 Index = 0; Index < std::size(Cases); ++Index)
    {
        const FCase& Case = Cases[Index];
        SCOPED_TRACE(Case.Name);
        const FSHAHash Key = MakeKey(700 + Index);
        TPromise<TArray<uint8>> Promise;
        TFuture<TArray<uint8>> Future = Promise.GetFuture();
        Tier->Fetch(Key, 0, 0, std::move(Promise), Tier->OpenRead(Key),
                    Case.Ask != EAsk::WaitAfterTheWorkerHandedItOver);
        std::promise<TArray<uint8>> Continued;
        switch (Case.Ask)
        {
            case EAsk::Wait:
            case EAsk::WaitAfterTheWorkerHandedItOver:
                Future.Wait();
                break;
            case EAsk::WaitForLongerThanTheTimeout:
                ASSERT_TRUE(Future.WaitFor(10000));
                break;
            case EAsk::WaitForLessThanTheTimeout:
                (void)Future.WaitFor(1);
                break;
            case EAsk::Poll:
                ASSERT_TRUE(Eventually([&] { return Future.IsReady(); }));
                break;
            case EAsk::Then:
                Future.Then([&](const TArray<uint8>& Got) { Continued.set_value(Got); });
                break;
            case EAsk::Nothing:
                ASSERT_TRUE(Eventually([&] { return Host.Find(Key).has_value(); }));
                break;
        }
        ASSERT_TRUE(Future.WaitFor(10000));
        EXPECT_EQ(Future.Get(), Values[Index]);
        if (Case.Ask == EAsk::Then)
        {
            EXPECT_EQ(Continued.get_future().get(), Values[Index]);
        }
        const std::optional<std::thread::id> StoredOn = Host.Find(Key);
        ASSERT_TRUE(StoredOn.has_value());
        EXPECT_EQ(*StoredOn == std::this_thread::get_id(), Case.bOnCaller);
    }
    EXPECT_EQ(Tier->GetCounters().Hits, std::size(Cases));
}

// A hit's local store needs no later operation to be carried out, however
// the hit was completed. The worker's own look at its queue is put off for
// an hour, so only a wake-up, or the short look it keeps while hits come in,
// brings it there; a store queued and never woken for fails here.
TEST_F(RemoteTier, AHitIsStoredWithoutAnyLaterOperation)
{
    enum class EAsk
    {
        Wait,
        Then,
    };
    struct FCase
    {
        const char* Name;
        EAsk Ask;
        uint32 NumHits;
    };
    const FCase Cases[] = {
        {"a waiter, the worker asleep", EAsk::Wait, 1},
        {"waiters one after another", EAsk::Wait, 8},
        {"a continuation, on the tier's thread", EAsk::Then, 1},
    };
    FTierCache Writer(Address(), false, false, SeedTimeoutMs);
    uint32 Seed = 900;
    for (const FCase& Case : Cases)
    {
        SCOPED_TRACE(Case.Name);
        std::vector<FSHAHash> Keys;
        std::vector<TArray<uint8>> Values;
        for (uint32 Index = 0; Index < Case.NumHits; ++Index, ++Seed)
        {
            Keys.push_back(MakeKey(Seed));
            Values.push_back(MakeBytes(5000 + Index, Seed));
            (void)Writer->WriteData(Keys.back(), Values.back().data(),
                                    int32(Values.back().size()));
        }
        ASSERT_TRUE(Eventually([&] { return Writer.Counters().OffersStored == Seed - 900; }));

        FTierCache Reader(Address(), false, false, SeedTimeoutMs);
        Reader->Thread.IdleLookMs = 3600 * 1000;
        ASSERT_TRUE(Eventually(
            [&]
            {
                return Reader->Thread.LooksAgainByNs.load() >
                       SteadyNowNs() + std::chrono::nanoseconds(10min).count();
            }))
            << "the worker did not go to sleep for the hour";
        for (size_t Index = 0; Index < Keys.size(); ++Index)
        {
            if (Case.Ask == EAsk::Wait)
            {
                EXPECT_EQ(Reader.Read(Keys[Index]), Values[Index]);
                continue;
            }
            std::promise<TArray<uint8>> Continued;
            Reader->ReadData(Keys[Index], 0, 0)
                .Then([&](const TArray<uint8>& Got) { Continued.set_value(Got); });
            auto Got = Continued.get_future();
            ASSERT_EQ(Got.wait_for(10s), std::future_status::ready);
            EXPECT_EQ(Got.get(), Values[Index]);
        }
        EXPECT_EQ(Reader.Counters().Hits, Keys.size());
        for (const FSHAHash& Key : Keys)
        {
            EXPECT_TRUE(Eventually([&] { return Reader.Holds(Key); }));
        }
    }
}

// A tier shut down while a caller is making a read on its own thread (from
// a node that does not answer) waits for that caller to be done with it, and
// the caller gets a miss within the timeout.
TEST_F(RemoteTier, ATierStoppedUnderAWaiterWaitsForIt)
{
    FTierCache Writer(Address(), false, false, SeedTimeoutMs);
    const FSHAHash Warm = MakeKey(800);
    const TArray<uint8> Bytes = MakeBytes(2000, 800);
    (void)Writer->WriteData(Warm, Bytes.data(), int32(Bytes.size()));
    ASSERT_TRUE(Eventually([&] { return Writer.Counters().OffersStored == 1; }));
    const int SlowNode = Cluster->FindNodeOf(Name(Warm));
    uint32 Seed = 801;
    while (Cluster->FindNodeOf(Name(MakeKey(Seed))) != SlowNode)
    {
        ++Seed;
    }
    const FSHAHash Stuck = MakeKey(Seed);

    FRecordingHost Host;
    FPellarnSettings Settings;
    Settings.RemoteAddress = Address();
    Settings.RemoteTimeoutMs = 400;
    TUniquePtr<IRemoteTier> Tier = CreateRemoteTier(Settings, Host);
    ASSERT_NE(Tier, nullptr);
    const auto Read = [&](const FSHAHash& Key)
    {
        TPromise<TArray<uint8>> Promise;
        TFuture<TArray<uint8>> Future = Promise.GetFuture();
        Tier->Fetch(Key, 0, 0, std::move(Promise), Tier->OpenRead(Key), true);
        return Future;
    };
    // The slot map is known before the node stops answering.
    ASSERT_EQ(Read(Warm).Consume(), Bytes);

    std::future<std::string> Sleeping =
        std::async(std::launch::async, [&] { return Cluster->Cli(SlowNode, "DEBUG SLEEP 1"); });
    ASSERT_TRUE(Eventually(
        [&]
        {
            FRedisConnection Probe;
            FRedisReply Pong;
            const FDeadline Soon = FRemoteClock::now() + 50ms;
            return Probe.Connect({"127.0.0.1", Cluster->GetPort(SlowNode)}, "", Soon).empty() &&
                   !Probe.Exchange({"PING"}, Pong, Soon).empty();
        }));
    TFuture<TArray<uint8>> Future = Read(Stuck);
    std::thread Waiter([&] { Future.Wait(); });
    // Let the waiter take the read and send it; the node holds the reply.
    std::this_thread::sleep_for(100ms);
    Tier.reset();
    EXPECT_TRUE(Future.IsReady()) << "the tier went while its read was still under way";
    Waiter.join();
    EXPECT_TRUE(Future.Get().empty());
    EXPECT_FALSE(Host.Find(Stuck).has_value());
    EXPECT_EQ(Sleeping.get().substr(0, 2), "OK");
}

TEST_F(RemoteTier, TheTierOffIsTheCacheOfBefore)
{
    FTierCache Writer(Address(), false, false, SeedTimeoutMs);
    const FSHAHash Key = MakeKey(400);
    const TArray<uint8> Bytes = MakeBytes(5000, 400);
    (void)Writer->WriteData(Key, Bytes.data(), int32(Bytes.size()));
    ASSERT_TRUE(Eventually([&] { return InTier(Key); }));

    FTierCache Off("");
    EXPECT_EQ(Off->Remote.load(), nullptr);
    EXPECT_TRUE(Off.Read(Key).empty());
    EXPECT_EQ(Off->GetMemCacheMisses(), 1u);
    EXPECT_FALSE(Off.Holds(Key));
    (void)Off->WriteData(Key, Bytes.data(), int32(Bytes.size()));
    EXPECT_EQ(Off.Read(Key), Bytes);
}

// Last: it takes a master down and brings it back.
TEST_F(RemoteTier, ZZ_AMasterKilledMidRun)
{
    FLogCapture Log(ELogVerbosity::Log);
    // The writer seeds thirty items before the kill; its later writes only
    // need the local store, which no remote bound holds up.
    FTierCache Writer(Address(), false, false, SeedTimeoutMs);
    FTierCache Reader(Address());
    std::vector<FSHAHash> Keys;
    std::vector<TArray<uint8>> Values;
    for (uint32 Seed = 500; Seed < 530; ++Seed)
    {
        Keys.push_back(MakeKey(Seed));
        Values.push_back(MakeBytes(4096, Seed));
        (void)Writer->WriteData(Keys.back(), Values.back().data(), int32(Values.back().size()));
    }
    ASSERT_TRUE(Eventually([&] { return Writer.Counters().OffersStored == Keys.size(); }))
        << Writer.Counters().OffersStored << " offers stored, "
        << Writer.Counters().OffersDropped << " dropped";

    const int Dead = Cluster->FindNodeOf(Name(Keys[0]));
    std::vector<bool> OnDead;
    for (const FSHAHash& Key : Keys)
    {
        OnDead.push_back(Cluster->FindNodeOf(Name(Key)) == Dead);
    }
    Cluster->Kill(Dead);

    // Items of the dead node are misses, the others hits; never wrong bytes.
    for (size_t Index = 0; Index < Keys.size(); ++Index)
    {
        const TArray<uint8> Got = Reader.Read(Keys[Index]);
        EXPECT_TRUE(Got.empty() || Got == Values[Index]) << Index;
        EXPECT_EQ(Got.empty(), bool(OnDead[Index])) << Index;
    }
    EXPECT_GE(Log.CountContaining(ELogVerbosity::Warning, "Remote tier degraded"), 1);

    // Local work goes on: new items are stored and read back locally.
    const FSHAHash During = MakeKey(600);
    const TArray<uint8> DuringBytes = MakeBytes(3000, 600);
    (void)Writer->WriteData(During, DuringBytes.data(), int32(DuringBytes.size()));
    EXPECT_EQ(Writer.Read(During), DuringBytes);
    EXPECT_EQ(Writer.Read(Keys[0]), Values[0]);

    // Back (empty: the tier keeps nothing across a restart): offers and
    // reads through it work again.
    ASSERT_TRUE(Cluster->Restart(Dead));
    ASSERT_TRUE(Cluster->WaitForClusterOk(15000));
    size_t Probe = 0;
    while (!OnDead[Probe])
    {
        ++Probe;
    }
    FTierCache Offering(Address());
    uint64 Offered = 0;
    EXPECT_TRUE(Eventually(
        [&]
        {
            // Offered again by a cache that has the item; a removal first,
            // so that the store takes the write.
            Offering->RemoveData(Keys[Probe]);
            (void)Offering->WriteData(Keys[Probe], Values[Probe].data(),
                                      int32(Values[Probe].size()));
            const bool bStored =
                Eventually([&] { return Offering.Counters().OffersStored > Offered; }, 500ms);
            Offered = Offering.Counters().OffersStored;
            return bStored && Reader.Read(Keys[Probe]) == Values[Probe];
        },
        20000ms));
    EXPECT_GE(Log.CountContaining(ELogVerbosity::Log, "Remote tier recovered"), 1);
}
