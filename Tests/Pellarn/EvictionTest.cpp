// Tests of FFileTable::EvictOldest: which item goes, what is released and
// announced, and how reads protect an item.
#include <gtest/gtest.h>

#include <limits>
#include <map>
#include <string>
#include <vector>

#include "LogCapture.h"
#include "StoreOnDisk.h"

namespace
{
// An item of the default 100 bytes takes one whole block, so evicting it releases 8192 bytes, not
// 100.
constexpr int32 BlockSize = 8192;
constexpr int64 Pinned = -1;
constexpr int64 Never = std::numeric_limits<int64>::max();

// A store of one file of 16 blocks; Events lists the evicted keys by seed.
struct FStore
{
    FTestCache Cache;
    // Bound to the table inside Cache, so Cache has to be declared first: members are initialised
    // in declaration order.
    FFileTable& Table;
    std::vector<uint32> Events;

    FStore() : Table(Cache.Table())
    {
        AddBlockFiles(Table, 1, 16, BlockSize);
        // The handler captures this, so an FStore must stay where it was built; copying or moving
        // it would leave the handler writing to the old object.
        Cache.Object().OnDataEvicted.Add([this](const FSHAHash& Key)
                                         { Events.push_back(Key.Hash[0]); });
    }

    void Put(uint32 Seed, int64 Time, int64 Size = 100)
    {
        const TArray<uint8> Bytes = MakeBytes(size_t(Size), Seed);
        // A failed ASSERT here returns from Put only; the calling test carries on.
        ASSERT_TRUE(Table.WriteData(MakeKey(Seed), Bytes.data(), Size).IsOk());
        // Stamped after the write, so that the eviction order depends on Time and not on when the
        // write happened.
        Table.Entries.StampAccess(MakeKey(Seed), *Table.Find(MakeKey(Seed)), Time);
    }

    // Evicts until nothing more goes; the seeds in eviction order.
    std::vector<uint32> EvictAll()
    {
        Events.clear();
        // A return of 0 ends the loop, and an entry without ranges also returns 0. This works here
        // because what Put stores occupies blocks.
        while (Table.EvictOldest() > 0)
        {
        }
        return Events;
    }
};

// Items are inserted with seeds 1, 2, 3... in row order and these times.
TEST(EvictionTest, OldestGoesFirstTiesInIterationOrderNegativeNever)
{
    struct FCase
    {
        const char* Name;
        std::vector<int64> Times;
        std::vector<uint32> Order;
    };
    // In the first case seed 2 has time 100, seed 3 has 200 and seed 1 has 300, which gives the
    // order 2, 3, 1.
    const FCase Cases[] = {
        {"distinct times", {300, 100, 200}, {2, 3, 1}},
        // Removal keeps the iteration order of the rest, so among equal times
        // the items go in the order they were stored.
        {"equal times", {5, 5, 5}, {1, 2, 3}},
        {"zero is a time like any other", {7, 0, 7}, {2, 1, 3}},
        {"negative times are never evicted", {Pinned, 10, 5}, {3, 2}},
        {"only a negative time", {Pinned}, {}},
        {"the largest time is never chosen", {Never, 7}, {2}},
    };
    for (const FCase& Case : Cases)
    {
        FStore Store;
        for (size_t Index = 0; Index < Case.Times.size(); ++Index)
        {
            Store.Put(uint32(Index + 1), Case.Times[Index]);
        }

        EXPECT_EQ(Store.EvictAll(), Case.Order) << Case.Name;

        // What was not evicted must still be in the table: with times {Pinned, 10, 5} two of three
        // go and one entry stays.
        EXPECT_EQ(size_t(Store.Table.Entries.Num()), Case.Times.size() - Case.Order.size())
            << Case.Name;
    }
}

TEST(EvictionTest, EmptyTableEvictsNothingSilently)
{
    // Created before the store, so lines logged while the store is set up would fail the test too.
    FLogCapture Log;
    FStore Store;

    EXPECT_EQ(Store.Table.EvictOldest(), 0);

    EXPECT_TRUE(Store.Events.empty());
    EXPECT_TRUE(Log.Lines().empty());
}

TEST(EvictionTest, ReleasesBlockBytesAndLogsTheItemSize)
{
    FLogCapture Log;
    FStore Store;
    Store.Put(1, 1, 100);

    EXPECT_EQ(Store.Table.EvictOldest(), BlockSize);

    EXPECT_EQ(
        Log.Count("Evicting Data " + std::string(*MakeKey(1).ToString()) + " with size of 100"), 1);
    EXPECT_EQ(Store.Table.UsedSize, 0);
}

TEST(EvictionTest, ReleasesTheBlockBytesOfEveryFileTheItemSpans)
{
    // Two 4 KiB blocks in the first file, one 8 KiB block in the second: no
    // single run holds 12,000 bytes, so the item takes both files.
    FTestCache Cache;
    FFileTable& Table = Cache.Table();
    Table.CreateBlockFile(2 * 4096, 4096);
    Table.CreateBlockFile(8192, 8192);
    Table.RecomputeSizes();
    const TArray<uint8> Bytes = MakeBytes(12000);
    ASSERT_TRUE(Table.WriteData(MakeKey(1), Bytes.data(), 12000).IsOk());
    // One range per file: 8192 bytes fill the two small blocks and the remaining 3808 take the 8
    // KiB block, so eviction releases 16384 bytes for a 12000-byte item.
    ASSERT_EQ(Table.Find(MakeKey(1))->Ranges.size(), 2u);

    EXPECT_EQ(Table.EvictOldest(), 2 * 4096 + 8192);

    EXPECT_TRUE(IsEveryBlockFree(Table));
}

TEST(EvictionTest, ItemWithoutRangesIsEvictedAndReleasesNothing)
{
    FStore Store;
    Store.Put(2, 50);
    FDataReference Empty;
    Empty.TotalSize = 100;
    Empty.StoreAccessTime(1);
    // Added straight to the entries, since a normal write would give it blocks. Its time 1 is
    // older than the 50 of key 2, so it is chosen first.
    Store.Table.Entries.Add(MakeKey(1), Empty);

    // Zero here does not mean that nothing was evicted: the entry goes, but it had no blocks to
    // give back.
    EXPECT_EQ(Store.Table.EvictOldest(), 0);

    EXPECT_EQ(Store.Events, std::vector<uint32>{1});
    EXPECT_FALSE(Store.Table.Contains(MakeKey(1)));
    EXPECT_TRUE(Store.Table.Contains(MakeKey(2)));
}

TEST(EvictionTest, EventNamesEachEvictedKeyOnceWhileItIsStillPresent)
{
    FTestCache Cache;
    FFileTable& Table = Cache.Table();
    AddBlockFiles(Table, 1, 4, BlockSize);
    std::map<uint32, int> Seen;
    std::vector<uint32> PresentDuringEvent;
    Cache.Object().OnDataEvicted.Add(
        [&](const FSHAHash& Key)
        {
            ++Seen[Key.Hash[0]];
            // Runs in the middle of the eviction, so the table must still answer for the key when
            // the event is sent.
            if (Table.Contains(Key) && Table.GetSize(Key).IsOk())
            {
                PresentDuringEvent.push_back(Key.Hash[0]);
            }
        });
    for (uint32 Seed = 1; Seed <= 4; ++Seed)
    {
        const TArray<uint8> Bytes = MakeBytes(100, Seed);
        ASSERT_TRUE(Table.WriteData(MakeKey(Seed), Bytes.data(), 100).IsOk());
        Table.Entries.StampAccess(MakeKey(Seed), *Table.Find(MakeKey(Seed)), Seed);
    }
    // Four one-block items fill the four blocks, so three blocks for key 9 cost three evictions:
    // times 1, 2 and 3 go, and key 4 stays.
    const TArray<uint8> Big = MakeBytes(3 * BlockSize, 9);

    ASSERT_TRUE(Table.WriteData(MakeKey(9), Big.data(), 3 * BlockSize).IsOk());

    EXPECT_EQ(Seen, (std::map<uint32, int>{{1, 1}, {2, 1}, {3, 1}}));
    EXPECT_EQ(PresentDuringEvent, (std::vector<uint32>{1, 2, 3}));
    for (uint32 Seed = 1; Seed <= 3; ++Seed)
    {
        EXPECT_EQ(Table.GetSize(MakeKey(Seed)).GetStatus().GetErrorCode(), EIoErrorCode::NotFound);
    }
    EXPECT_TRUE(Table.Contains(MakeKey(4)));
}

TEST(EvictionTest, ReadProtectsAnItem)
{
    FManualClock Clock;
    FStore Store;
    Store.Put(1, 100);
    Store.Put(2, 200);
    // Moves the clock past both stamps, so the read below makes key 1 the newer item; without that
    // read the order would be 1, 2.
    Clock.Seconds = 1000;

    ASSERT_TRUE(Store.Table.ReadData(MakeKey(1), 0, 0).IsOk());

    EXPECT_EQ(Store.EvictAll(), (std::vector<uint32>{2, 1}));
}
}  // namespace
