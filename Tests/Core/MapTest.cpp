// The map's iteration order decides the order of entries in the table file
// and the eviction tie rule, so it is pinned here.
#include <algorithm>
#include <iterator>
#include <map>
#include <random>
#include <set>

#include <gtest/gtest.h>

#include "Core/Map.h"
#include "Core/SHAHash.h"

namespace
{
FSHAHash Key(uint32 Seed)
{
    FSHAHash Result;
    std::memcpy(Result.Hash, &Seed, sizeof(Seed));
    Result.Hash[19] = static_cast<uint8>(Seed);
    return Result;
}

std::vector<int> Values(const TMap<FSHAHash, int>& Map)
{
    std::vector<int> Result;
    for (const auto& Element : Map)
    {
        Result.push_back(Element.Value);
    }
    return Result;
}
}  // namespace

TEST(MapTest, IteratesInInsertionOrderAndRemovalKeepsTheOrderOfTheRest)
{
    TMap<FSHAHash, int> Map;
    for (int Index = 0; Index < 5; ++Index)
    {
        Map.Add(Key(Index), Index);
    }
    EXPECT_EQ(Values(Map), (std::vector<int>{0, 1, 2, 3, 4}));

    EXPECT_EQ(Map.Remove(Key(1)), 1);
    EXPECT_EQ(Values(Map), (std::vector<int>{0, 2, 3, 4}));
    EXPECT_EQ(Map.Num(), 4);

    Map.Add(Key(2), 20);  // replacing keeps the place
    Map.Add(Key(9), 9);   // new keys go last
    Map.Add(Key(1), 10);  // so does a key that was removed before
    EXPECT_EQ(Values(Map), (std::vector<int>{0, 20, 3, 4, 9, 10}));
    EXPECT_EQ(Map.Remove(Key(7)), 0);
}

TEST(MapTest, PackingAwayHolesKeepsOrderAndLookups)
{
    // Enough removals to pack the array several times over.
    TMap<FSHAHash, int> Map;
    std::vector<int> Expected;
    for (int Index = 0; Index < 300; ++Index)
    {
        Map.Add(Key(Index), Index);
        if (Index % 3 == 2)
        {
            ASSERT_EQ(Map.Remove(Key(Index - 1)), 1) << Index;
        }
    }
    for (int Index = 0; Index < 300; ++Index)
    {
        if (Map.Find(Key(Index)))
        {
            Expected.push_back(Index);
        }
    }
    EXPECT_EQ(Values(Map), Expected);
    EXPECT_EQ(Map.Num(), int(Expected.size()));
    for (int Index = 0; Index < 300; Index += 2)
    {
        Map.Remove(Key(Index));
    }
    std::vector<int> Odd;
    for (int Value : Expected)
    {
        if (Value % 2 != 0)
        {
            Odd.push_back(Value);
        }
    }
    EXPECT_EQ(Values(Map), Odd);
    for (int Value : Odd)
    {
        ASSERT_NE(Map.Find(Key(Value)), nullptr) << Value;
        EXPECT_EQ(*Map.Find(Key(Value)), Value);
    }
}

TEST(MapTest, RandomChangesKeepInsertionOrderAndASteadyMapNeverGrows)
{
    // Against a plain list in insertion order: adds of new and present keys,
    // removals of present and absent ones, runs of net removals that pack
    // the array, and a steady phase where every add follows a removal, as
    // in a full cache. Holes taken again must not reorder anything, and the
    // steady phase must reuse them rather than grow the array (a growth
    // there rehashes and copies the whole map inside one write).
    std::mt19937 Random(20261221);
    TMap<FSHAHash, int> Map;
    std::vector<std::pair<uint32, int>> Reference;  // key seed, value
    auto Position = [&](uint32 Seed)
    {
        return std::find_if(Reference.begin(), Reference.end(),
                            [Seed](const auto& Pair) { return Pair.first == Seed; });
    };
    auto Check = [&](int Step)
    {
        ASSERT_EQ(Map.Num(), int(Reference.size())) << Step;
        std::vector<int> Expected;
        for (const auto& Pair : Reference)
        {
            Expected.push_back(Pair.second);
        }
        ASSERT_EQ(Values(Map), Expected) << Step;
    };
    uint32 NextSeed = 0;
    int Value = 0;
    struct FPhase
    {
        const char* Name;
        int Steps;
        int AddPercent;  // the rest remove
    };
    const FPhase Phases[] = {{"grow", 400, 80},   {"shrink", 350, 15}, {"mixed", 600, 50},
                             {"grow again", 300, 90}, {"drain", 700, 0},  {"refill", 200, 100}};
    for (const FPhase& Phase : Phases)
    {
        for (int Step = 0; Step < Phase.Steps; ++Step)
        {
            const bool bAdd = int(Random() % 100) < Phase.AddPercent;
            if (bAdd && !Reference.empty() && Random() % 4 == 0)
            {
                // Replace a present key: it keeps its place.
                const uint32 Seed = Reference[Random() % Reference.size()].first;
                Map.Add(Key(Seed), ++Value);
                Position(Seed)->second = Value;
            }
            else if (bAdd)
            {
                const uint32 Seed = NextSeed++;
                Map.Add(Key(Seed), ++Value);
                Reference.emplace_back(Seed, Value);
            }
            else if (Random() % 8 == 0 || Reference.empty())
            {
                EXPECT_EQ(Map.Remove(Key(NextSeed + 7)), 0) << Phase.Name;
            }
            else
            {
                const auto Victim = Reference.begin() + ptrdiff_t(Random() % Reference.size());
                ASSERT_EQ(Map.Remove(Key(Victim->first)), 1) << Phase.Name;
                Reference.erase(Victim);
            }
            Check(Step);
        }
        for (const auto& Pair : Reference)
        {
            ASSERT_NE(Map.Find(Key(Pair.first)), nullptr) << Phase.Name;
            EXPECT_EQ(*Map.Find(Key(Pair.first)), Pair.second) << Phase.Name;
        }
    }

    // Steady: the oldest goes, a new key comes, many times the map's size.
    const int32 Peak = Map.GetMaxIndex();
    ASSERT_GT(Map.Num(), 100);
    for (int Step = 0; Step < 2000; ++Step)
    {
        ASSERT_EQ(Map.Remove(Key(Reference.front().first)), 1);
        Reference.erase(Reference.begin());
        const uint32 Seed = NextSeed++;
        Map.Add(Key(Seed), ++Value);
        Reference.emplace_back(Seed, Value);
        ASSERT_LE(Map.GetMaxIndex(), Peak) << Step;
    }
    Check(-1);
}

TEST(MapTest, FindsEveryKeyAcrossRehashesAndCollisions)
{
    TMap<FSHAHash, int> Map;
    // Keys that share their first bytes, as crafted ones would; with buckets
    // only twice as numerous as elements, probe runs form all the same.
    for (int Index = 0; Index < 2000; ++Index)
    {
        FSHAHash K = Key(static_cast<uint32>(Index % 7));
        K.Hash[10] = static_cast<uint8>(Index);
        K.Hash[11] = static_cast<uint8>(Index >> 8);
        Map.Add(K, Index);
    }
    ASSERT_EQ(Map.Num(), 2000);
    for (int Index = 0; Index < 2000; Index += 3)
    {
        FSHAHash K = Key(static_cast<uint32>(Index % 7));
        K.Hash[10] = static_cast<uint8>(Index);
        K.Hash[11] = static_cast<uint8>(Index >> 8);
        ASSERT_EQ(Map.Remove(K), 1) << Index;
    }
    for (int Index = 0; Index < 2000; ++Index)
    {
        FSHAHash K = Key(static_cast<uint32>(Index % 7));
        K.Hash[10] = static_cast<uint8>(Index);
        K.Hash[11] = static_cast<uint8>(Index >> 8);
        const int* Found = Map.Find(K);
        if (Index % 3 == 0)
        {
            EXPECT_EQ(Found, nullptr) << Index;
        }
        else
        {
            ASSERT_NE(Found, nullptr) << Index;
            EXPECT_EQ(*Found, Index);
        }
    }
}

namespace
{
// A key whose hash the test chooses, so that keys collide on purpose: many
// share one full hash, and some hash to the last buckets, so that their
// probe runs wrap around into the runs at the front.
struct FChosenHashKey
{
    uint32 Id = 0;
    uint32 Hash = 0;
    bool operator==(const FChosenHashKey& Other) const { return Id == Other.Id; }
};
uint32 GetTypeHash(const FChosenHashKey& Key)
{
    return Key.Hash;
}
}  // namespace

TEST(MapTest, ProbesFindEveryKeyWhenHashesCollideAndRunsWrap)
{
    // Removals from the middle of long runs must move the later members back
    // so that no lookup stops short of its key, around the end of the
    // bucket array too, through growth, packing and a drain to empty.
    const uint32 Hashes[] = {0u, 1u, 0xFFFFFFFFu, 0xFFFFFFFEu, 0x7FFFFFFFu, 5u, 0xFFFFFFF0u};
    std::mt19937 Random(1221);
    TMap<FChosenHashKey, int> Map;
    std::map<uint32, int> Reference;  // Id, value
    // Every other key gets a hash of its own, spread as real ones are.
    auto KeyOf = [&](uint32 Id)
    {
        return FChosenHashKey{Id, Id % 2 == 0 ? Hashes[(Id / 2) % std::size(Hashes)]
                                              : (Id * 2654435761u) ^ (Id >> 3)};
    };
    uint32 NextId = 0;
    int Value = 0;
    const int AddPercents[] = {85, 30, 60, 0, 95};
    for (int Phase = 0; Phase < int(std::size(AddPercents)); ++Phase)
    {
        for (int Step = 0; Step < 250; ++Step)
        {
            if (int(Random() % 100) < AddPercents[Phase])
            {
                const uint32 Id = NextId++;
                Map.Add(KeyOf(Id), ++Value);
                Reference[Id] = Value;
            }
            else if (!Reference.empty())
            {
                auto Victim = Reference.begin();
                std::advance(Victim, ptrdiff_t(Random() % Reference.size()));
                ASSERT_EQ(Map.Remove(KeyOf(Victim->first)), 1) << Phase << " " << Step;
                Reference.erase(Victim);
            }
            ASSERT_EQ(Map.Num(), int(Reference.size()));
            for (uint32 Id = 0; Id < NextId; ++Id)
            {
                const int* Found = Map.Find(KeyOf(Id));
                const auto Expected = Reference.find(Id);
                if (Expected == Reference.end())
                {
                    ASSERT_EQ(Found, nullptr) << "removed key " << Id << " at " << Phase << " "
                                              << Step;
                }
                else
                {
                    ASSERT_NE(Found, nullptr) << "key " << Id << " at " << Phase << " " << Step;
                    ASSERT_EQ(*Found, Expected->second);
                }
            }
        }
    }
}

TEST(MapTest, KeysHashOverAllTwentyBytes)
{
    // Keys that differ in one byte only, at each place in turn: a hash that
    // ignores a byte gives all keys differing there one value.
    for (int Byte = 0; Byte < 20; ++Byte)
    {
        std::set<uint32> Hashes;
        for (int Value = 0; Value < 16; ++Value)
        {
            FSHAHash Key;
            Key.Hash[Byte] = static_cast<uint8>(Value);
            Hashes.insert(GetTypeHash(Key));
        }
        EXPECT_EQ(Hashes.size(), 16u) << "byte " << Byte;
    }
    FSHAHash Key;
    Key.Hash[7] = 9;
    EXPECT_EQ(GetTypeHash(Key), GetTypeHash(FSHAHash(Key)));
}
