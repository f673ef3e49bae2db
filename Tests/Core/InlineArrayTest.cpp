// The inline array against std::vector: random sequences of every operation
// across a few arrays at once, so that copies and moves run between inline
// and spilled arrays in every combination, and the contents must match the
// vector's after every step.
#include <random>
#include <vector>

#include <gtest/gtest.h>

#include "Core/InlineArray.h"

namespace
{
// Three 4-byte members, 12 bytes together. The zero defaults matter when resize grows an array:
// the new elements must equal the vector's value-initialised ones.
struct FRun
{
    int32 A = 0;
    int32 B = 0;
    int32 C = 0;
    friend bool operator==(const FRun&, const FRun&) = default;
};

// A failed ASSERT leaves only this function, so a caller that must stop has to ask HasFatalFailure
// itself.
template <uint32 NumInline>
void ExpectSame(const TInlineArray<FRun, NumInline>& Array, const std::vector<FRun>& Model,
                const std::string& Where)
{
    ASSERT_EQ(Array.size(), Model.size()) << Where;
    ASSERT_EQ(Array.empty(), Model.empty()) << Where;
    ASSERT_GE(Array.capacity(), Array.size()) << Where;
    // Being on the heap follows capacity, not size: with NumInline 3, two elements after
    // reserve(10) must still report the heap.
    ASSERT_EQ(Array.IsOnHeap(), Array.capacity() > NumInline) << Where;
    ASSERT_EQ(size_t(Array.end() - Array.begin()), Model.size()) << Where;
    for (size_t Index = 0; Index < Model.size(); ++Index)
    {
        ASSERT_EQ(Array[Index], Model[Index]) << Where << ", element " << Index;
    }
    ASSERT_TRUE(Array == Model) << Where;
    if (!Model.empty())
    {
        ASSERT_EQ(Array.front(), Model.front()) << Where;
        ASSERT_EQ(Array.back(), Model.back()) << Where;
    }
}

template <uint32 NumInline>
void RunRandomOperations(uint32 Seed)
{
    using FArray = TInlineArray<FRun, NumInline>;
    constexpr size_t NumArrays = 4;
    std::vector<FArray> Arrays(NumArrays);
    std::vector<std::vector<FRun>> Models(NumArrays);
    // The standard fixes this generator's output for a given seed, so a failing seed and step can
    // be replayed.
    std::mt19937 Rng(Seed);
    int32 NextValue = 1;
    // Braced initialisers are evaluated left to right, giving {1, 2, 3}, then {4, 5, 6}. As no
    // value repeats, a misplaced or stale element shows up.
    auto Fresh = [&] { return FRun{NextValue++, NextValue++, NextValue++}; };
    // Sizes cluster around NumInline, where the spill happens, with a few
    // long lists.
    auto PickSize = [&]() -> size_t
    {
        const uint32 Roll = Rng() % 8;
        // For NumInline 3, six rolls in eight give 0 to 4 and the other two give 0 to 39.
        return Roll < 6 ? Rng() % (NumInline + 2) : Rng() % 40;
    };

    for (int32 Step = 0; Step < 4000; ++Step)
    {
        const size_t I = Rng() % NumArrays;
        const size_t J = Rng() % NumArrays;
        FArray& Array = Arrays[I];
        std::vector<FRun>& Model = Models[I];
        const uint32 Op = Rng() % 12;
        switch (Op)
        {
        case 0:
        case 1:
        {
            const FRun Value = Fresh();
            Array.push_back(Value);
            Model.push_back(Value);
            break;
        }
        case 2:  // an element of the array itself, which a growth moves
            if (!Model.empty())
            {
                const size_t From = Rng() % Model.size();
                // The argument refers into the array's own storage. When the array is full, its
                // value must be taken before the old storage is released.
                Array.push_back(Array[From]);
                Model.push_back(Model[From]);
            }
            break;
        case 3:
        {
            const size_t NewSize = PickSize();
            Array.resize(NewSize);
            Model.resize(NewSize);
            break;
        }
        case 4:
            // Changes capacity at most, so the model has no matching step and the contents must
            // stay equal.
            Array.reserve(PickSize());
            break;
        case 5:
            Array.clear();
            Model.clear();
            break;
        case 6:
        {
            std::vector<FRun> Source(PickSize());
            for (FRun& Run : Source)
            {
                Run = Fresh();
            }
            Array = Source;
            Model = Source;
            break;
        }
        case 7:  // copy, between arrays or onto itself
            Arrays[J] = Arrays[I];
            Models[J] = Models[I];
            break;
        case 8:
            // Moving onto itself is left out because a vector's contents are unspecified
            // afterwards, which would leave no model to compare with.
            if (I != J)
            {
                Arrays[J] = std::move(Arrays[I]);
                Models[J] = std::move(Models[I]);
                Models[I].clear();  // a moved-from array is left empty
            }
            break;
        case 9:
        {
            FArray Copy(Arrays[J]);
            FArray Moved(std::move(Copy));
            // Reads Copy after the move on purpose: the source must be empty and usable, whether
            // its elements were inline or spilled.
            ExpectSame(Copy, {}, "moved-from copy at step " + std::to_string(Step));
            Arrays[I] = Moved;
            Models[I] = Models[J];
            break;
        }
        case 10:
            if (!Model.empty())
            {
                const size_t At = Rng() % Model.size();
                const FRun Value = Fresh();
                Array[At] = Value;
                Model[At] = Value;
            }
            break;
        case 11:
        {
            const FRun First = Fresh();
            const FRun Second = Fresh();
            if (Rng() % 2)
            {
                // One element fits inline for both sizes under test; the two below exceed
                // NumInline 1 but fit in 3.
                Array = {First};
                Model = {First};
            }
            else
            {
                Array = {First, Second};
                Model = {First, Second};
            }
            break;
        }
        }
        for (size_t Index = 0; Index < NumArrays; ++Index)
        {
            // Checks all four arrays, not just the one changed, so that two arrays sharing storage
            // after a copy or move are noticed.
            ExpectSame(Arrays[Index], Models[Index],
                       "array " + std::to_string(Index) + " after step " + std::to_string(Step) +
                           " (operation " + std::to_string(Op) + ")");
            if (::testing::Test::HasFatalFailure())
            {
                return;
            }
        }
    }
}
}  // namespace

TEST(InlineArrayTest, MatchesAVectorUnderRandomOperations)
{
    for (uint32 Seed = 1; Seed <= 8; ++Seed)
    {
        SCOPED_TRACE("seed " + std::to_string(Seed));
        RunRandomOperations<1>(Seed);
        RunRandomOperations<3>(Seed);
        // Stops at the first bad seed, since the return inside RunRandomOperations ends only that
        // run.
        if (HasFatalFailure())
        {
            return;
        }
    }
}

TEST(InlineArrayTest, AListThatFitsStaysInsideTheArray)
{
    TInlineArray<FRun, 1> One = {{1, 2, 3}};
    EXPECT_FALSE(One.IsOnHeap());
    // The elements start at the object's own address, which proves they are stored inside it
    // without relying on IsOnHeap.
    EXPECT_EQ(static_cast<const void*>(One.data()), static_cast<const void*>(&One));
    One.push_back({4, 5, 6});
    EXPECT_TRUE(One.IsOnHeap());
    // An entry's list of one run costs no more room than a vector's three
    // words.
    static_assert(sizeof(TInlineArray<FRun, 1>) == 16);
}
