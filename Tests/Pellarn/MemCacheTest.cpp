// Tests of FMemCache: admission against the budget, insertion-order eviction,
// refresh, the shared ownership of cached arrays and its log lines.
#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "LogCapture.h"
#include "TestStore.h"

namespace
{
// The character's code is the seed, so 'A' gives MakeKey(65), and a letter names the same key in a
// script, in the Present column and in a direct call.
FSHAHash KeyOf(char Name)
{
    return MakeKey(static_cast<uint32>(Name));
}

// Each call allocates a new array with a single owner, which is what the use_count checks below
// rely on.
FSharedBytes BytesOf(size_t Count, uint32 Seed = 1)
{
    return MakeShared<TArray<uint8>>(MakeBytes(Count, Seed));
}

// A script of operations, separated by spaces:
//   "A40"  insert key A with 40 bytes
//   "?A"   Find key A (must be a hit at that point)
//   "=50"  SetMaxSize(50)
void RunScript(FMemCache& Cache, std::string_view Script)
{
    size_t Pos = 0;
    while (Pos < Script.size())
    {
        size_t End = Script.find(' ', Pos);
        if (End == std::string_view::npos)
        {
            End = Script.size();
        }
        const std::string Token(Script.substr(Pos, End - Pos));
        // For the last token End is the script's size, so Pos lands one past it and the loop ends
        // before substr could be given an out-of-range start.
        Pos = End + 1;
        // Two spaces in a row give an empty token, which has to be skipped before Token[0] is
        // examined.
        if (Token.empty())
        {
            continue;
        }
        if (Token[0] == '?')
        {
            // A failed ASSERT returns from RunScript only; the calling test goes on to its own
            // checks with the rest of the script not run.
            ASSERT_NE(Cache.Find(KeyOf(Token[1])), nullptr) << "find " << Token;
        }
        else if (Token[0] == '=')
        {
            // stoll accepts a sign, so "=-1" sets a budget of -1.
            Cache.SetMaxSize(std::stoll(Token.substr(1)));
        }
        else
        {
            // Insert empties the caller's pointer when it keeps the array, so each insertion gets
            // a named variable of its own. The letter is also the data seed.
            FSharedBytes Data = BytesOf(std::stoul(Token.substr(1)), uint32(Token[0]));
            Cache.Insert(KeyOf(Token[0]), Data);
        }
    }
}

struct FCase
{
    const char* Name;
    int64 Budget;
    const char* Script;
    const char* Present;  // keys Find must return, every other of A..F absent
    int64 CurrentSize;
};

// Two rows traced: in "A40 B40 A70 C20" the refresh makes A the most recent and raises the size to
// 110 without evicting. C then pushes out B, the oldest, leaving 70 + 20 = 90. In "A40 B40 C40 ?A
// ?A ?A D40" the finds leave the order alone, so D evicts A and 120 bytes remain.
constexpr FCase Cases[] = {
    {"budget 0 keeps nothing", 0, "A10", "", 0},
    {"negative budget keeps nothing", -5, "A10", "", 0},
    {"third item evicts the first", 100, "A40 B40 C40", "BC", 80},
    {"small item fits beside the others", 100, "A40 B40 C40 D10", "BCD", 90},
    {"refresh makes the item recent", 120, "A40 B40 C40 A40 D40", "ACD", 120},
    {"finding does not protect", 120, "A40 B40 C40 ?A ?A ?A D40", "BCD", 120},
    {"one byte over budget is refused, nothing evicted", 100, "A30 B30 C101", "AB", 60},
    {"exactly the budget evicts everything else", 100, "A30 B30 C100", "C", 100},
    {"larger refresh up to the budget evicts nothing", 100, "A40 B40 A60", "AB", 100},
    {"larger refresh over budget stays until a new key", 100, "A40 B40 A70", "AB", 110},
    {"new key after an oversized refresh evicts from the old end", 100, "A40 B40 A70 C20", "AC",
     90},
    {"new key may evict several", 100, "A30 B30 C30 D90", "D", 90},
    {"shrinking evicts the oldest until it fits", 120, "A40 B40 C40 =50", "C", 40},
    {"shrinking to exactly the size keeps all", 120, "A40 B40 C40 =120", "ABC", 120},
    {"negative budget empties and stays off", 120, "A40 B40 =-1 C10", "", 0},
    {"zero budget empties", 120, "A40 B40 =0", "", 0},
    {"growing the budget admits larger items", 50, "A40 =200 B150", "AB", 190},
    {"empty item is kept and costs nothing", 10, "A0 B10", "AB", 10},
};

TEST(MemCacheTest, BudgetAndOrderCases)
{
    for (const FCase& Case : Cases)
    {
        FMemCache Cache;
        Cache.SetMaxSize(Case.Budget);
        RunScript(Cache, Case.Script);
        const std::string Present = Case.Present;
        // Runs up to F although no script inserts E or F, so those two check that keys never
        // inserted are misses.
        for (char Name = 'A'; Name <= 'F'; ++Name)
        {
            const bool bExpected = Present.find(Name) != std::string::npos;
            EXPECT_EQ(Cache.Find(KeyOf(Name)) != nullptr, bExpected)
                << Case.Name << ": key " << Name;
        }
        EXPECT_EQ(Cache.GetCurrentSize(), Case.CurrentSize) << Case.Name;
    }
}

TEST(MemCacheTest, FindReturnsTheInsertedArrayItself)
{
    FMemCache Cache;
    Cache.SetMaxSize(100);
    FSharedBytes Data = BytesOf(40);
    // Taken before Insert, which leaves Data null on success; the address is the only way left to
    // recognise the array.
    TArray<uint8>* Raw = Data.get();
    Cache.Insert(KeyOf('A'), Data);
    // Kept: the cache took the caller's reference; no copy was made.
    EXPECT_EQ(Data, nullptr);
    EXPECT_EQ(Cache.Find(KeyOf('A')).get(), Raw);
}

TEST(MemCacheTest, RefusedItemLeavesCallersPointer)
{
    struct FRefusal
    {
        const char* Name;
        int64 Budget;
        size_t Count;
    };
    // The second row is one byte over its budget, the smallest size that is refused.
    constexpr FRefusal Refusals[] = {{"off", 0, 10}, {"too large", 100, 101}};
    for (const FRefusal& Row : Refusals)
    {
        FMemCache Cache;
        Cache.SetMaxSize(Row.Budget);
        FSharedBytes Data = BytesOf(Row.Count);
        Cache.Insert(KeyOf('A'), Data);
        ASSERT_NE(Data, nullptr) << Row.Name;
        // A count of 1 shows the cache kept no reference to an array it refused.
        EXPECT_EQ(Data.use_count(), 1) << Row.Name;
    }
}

TEST(MemCacheTest, PointerFromFindOutlivesEvictionAndRefresh)
{
    FMemCache Cache;
    Cache.SetMaxSize(50);
    FSharedBytes A = BytesOf(40, 7);
    Cache.Insert(KeyOf('A'), A);
    const FSharedBytes Held = Cache.Find(KeyOf('A'));
    ASSERT_NE(Held, nullptr);

    FSharedBytes Replacement = BytesOf(40, 8);
    Cache.Insert(KeyOf('A'), Replacement);  // refresh drops the cache's reference
    EXPECT_EQ(*Held, MakeBytes(40, 7));
    EXPECT_EQ(*Cache.Find(KeyOf('A')), MakeBytes(40, 8));

    FSharedBytes B = BytesOf(40, 9);
    Cache.Insert(KeyOf('B'), B);  // evicts A
    EXPECT_EQ(Cache.Find(KeyOf('A')), nullptr);
    EXPECT_EQ(*Held, MakeBytes(40, 7));
    // Held is now the only owner, so neither the refresh nor the eviction left a reference behind
    // in the cache.
    EXPECT_EQ(Held.use_count(), 1);
}

TEST(MemCacheTest, VerboseLinesNameTheKeyAndSizes)
{
    FLogCapture Log;
    FMemCache Cache;
    Cache.SetMaxSize(100);
    // The second A60 is a refresh, logged as an advance and not as an insertion. B50 would make 60
    // + 50 = 110, so A is evicted, and C101 exceeds the whole budget and is refused.
    RunScript(Cache, "A60 A60 B50 C101");
    const std::string A = *KeyOf('A').ToString();
    const std::string B = *KeyOf('B').ToString();
    EXPECT_EQ(Log.Count("Inserting into MemCache hash " + A), 1);
    EXPECT_EQ(Log.Count("Advancing to head of MemCache hash " + A), 1);
    EXPECT_EQ(Log.Count("Evicting from MemCache hash " + A), 1);
    EXPECT_EQ(Log.Count("Inserting into MemCache hash " + B), 1);
    EXPECT_EQ(Log.Count("Data too large to fit in LRU cache (Requested: 101, MaxSize: 100"), 1);
    EXPECT_TRUE(Log.Has(ELogVerbosity::Verbose, "Evicting from MemCache hash " + A));
    // The refused item evicted nothing.
    EXPECT_EQ(Log.CountContaining(ELogVerbosity::Verbose, "Evicting from MemCache"), 1);
}

TEST(MemCacheDeathTest, InsertOfAnEmptyPointerStops)
{
    FMemCache Cache;
    Cache.SetMaxSize(100);
    FSharedBytes Empty;
    // The statement runs in a child process and its stderr is matched against a regular
    // expression, hence the escaped parentheses.
    EXPECT_DEATH(Cache.Insert(KeyOf('A'), Empty), "IsValid\\(\\)");
}

// Finds on several threads while another inserts and resizes: the sanitizers
// see the races if the lock does not cover the list and the sizes.
TEST(MemCacheTest, ConcurrentFindInsertAndResize)
{
    FMemCache Cache;
    Cache.SetMaxSize(4096);
    std::atomic<bool> bDone{false};
    std::vector<std::thread> Readers;
    for (int Index = 0; Index < 4; ++Index)
    {
        Readers.emplace_back(
            [&]
            {
                while (!bDone.load())
                {
                    for (uint32 Seed = 0; Seed < 64; ++Seed)
                    {
                        // A miss is normal here, as the key may not be inserted yet or may be
                        // evicted already. Found holds its own reference, so the array survives an
                        // eviction during the comparison.
                        if (FSharedBytes Found = Cache.Find(MakeKey(Seed)))
                        {
                            // Arrays are never modified once shared.
                            ASSERT_EQ(*Found, MakeBytes(Found->size(), Seed));
                        }
                    }
                }
            });
    }
    for (int Round = 0; Round < 50; ++Round)
    {
        for (uint32 Seed = 0; Seed < 64; ++Seed)
        {
            // A seed has the same size in every round, so a reader can rebuild the expected bytes
            // from the size it finds. The 64 arrays total 6400 + 2016 = 8416 bytes, more than
            // either budget, so insertion keeps evicting.
            FSharedBytes Data = MakeShared<TArray<uint8>>(MakeBytes(100 + Seed, Seed));
            Cache.Insert(MakeKey(Seed), Data);
        }
        // Even rounds shrink the budget to 1000 and odd ones restore 4096. The last round is 49,
        // so the final budget is 4096, the bound checked at the end.
        Cache.SetMaxSize(Round % 2 ? 4096 : 1000);
    }
    // Must come before the joins, because the readers loop until they see it. The joins in turn
    // must finish before Cache and bDone, captured by reference, go out of scope.
    bDone = true;
    for (std::thread& Reader : Readers)
    {
        Reader.join();
    }
    EXPECT_LE(Cache.GetCurrentSize(), 4096);
}
}  // namespace
