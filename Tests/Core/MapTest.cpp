// The map's iteration order decides the order of entries in the table file
// and the eviction tie rule, so it is pinned here.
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

TEST(MapTest, FindsEveryKeyAcrossRehashesAndCollisions)
{
    TMap<FSHAHash, int> Map;
    // Keys that share their first bytes, as crafted ones would; with buckets
    // no more numerous than elements, chains form all the same.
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
