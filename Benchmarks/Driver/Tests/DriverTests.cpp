// Unit tests of the driver's own arithmetic: if these are wrong, every
// figure in the report is wrong without any store being at fault.
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "Data.h"
#include "Options.h"
#include "Report.h"
#include "Stats.h"

namespace PellarnBench
{
namespace
{

TEST(Stats, MedianAndPercentile)
{
    struct FCase
    {
        std::vector<double> Values;
        double P;
        double ExpectedPercentile;
        double ExpectedMedian;
    };
    // The expected percentiles follow the nearest rank and are members of the input: P50 of four
    // values is the 2nd smallest, 2, while the median averages 2 and 3 to 2.5. P99 of ten values
    // rounds rank 9.9 up to 10, and P0 gives the smallest.
    const FCase Cases[] = {
        {{5}, 50, 5, 5},
        {{3, 1, 2}, 50, 2, 2},
        {{4, 1, 3, 2}, 50, 2, 2.5},
        {{1, 2, 3, 4, 5, 6, 7, 8, 9, 10}, 90, 9, 5.5},
        {{1, 2, 3, 4, 5, 6, 7, 8, 9, 10}, 99, 10, 5.5},
        {{10, 9, 8, 7, 6, 5, 4, 3, 2, 1}, 0, 1, 5.5},
        {{2, 2, 100}, 100, 100, 2},
    };
    for (const FCase& C : Cases)
    {
        EXPECT_EQ(Percentile(C.Values, C.P), C.ExpectedPercentile) << "P" << C.P;
        EXPECT_EQ(Median(C.Values), C.ExpectedMedian);
    }
    // Empty input yields NaN, which needs isnan because NaN compares unequal even to itself.
    EXPECT_TRUE(std::isnan(Median({})));
    EXPECT_TRUE(std::isnan(Percentile({}, 50)));
}

// The workloads check a ranged read by regenerating just that range, so a generator that depended
// on where it started would report good reads as bad.
TEST(Data, AnyRangeEqualsTheSameSliceOfTheWholeValue)
{
    const FValueGenerator Gen(42);
    std::vector<uint8_t> Whole(100);
    Gen.Fill(7, 0, Whole.data(), Whole.size());
    // Offsets and ends fall on and off multiples of 8; {63, 37} and {99, 1} stop exactly at the
    // end of the value, and {5, 0} is empty.
    const std::pair<size_t, size_t> Ranges[] = {{0, 100}, {0, 1},   {1, 7},  {3, 8}, {8, 8},
                                                {9, 17},  {63, 37}, {99, 1}, {5, 0}};
    for (auto [Offset, Size] : Ranges)
    {
        std::vector<uint8_t> Part(Size);
        Gen.Fill(7, Offset, Part.data(), Size);
        EXPECT_TRUE(std::equal(Part.begin(), Part.end(), Whole.begin() + long(Offset)))
            << "offset " << Offset << " size " << Size;
    }
    // Both the item index and the seed must change the bytes: keys are hashes of the values, so
    // equal values would share one key.
    std::vector<uint8_t> Other(100);
    Gen.Fill(8, 0, Other.data(), Other.size());
    EXPECT_NE(Whole, Other);
    FValueGenerator(43).Fill(7, 0, Other.data(), Other.size());
    EXPECT_NE(Whole, Other);
}

TEST(Data, KeysAreSha1OfTheValue)
{
    const uint8_t Abc[] = {'a', 'b', 'c'};
    EXPECT_EQ(ToHex(Sha1Key(Abc, 3)), "a9993e364706816aba3e25717850c26c9cd0d89d");
    EXPECT_EQ(ToHex(Sha1Key(Abc, 0)), "da39a3ee5e6b4b0d3255bfef95601890afd80709");
}

TEST(Options, Parse)
{
    struct FCase
    {
        std::vector<std::string> Args;
        bool bValid;
        int Reps;
        double Scale;
        size_t Workloads;
        // Without --systems the parsed list stays empty, whereas omitted workloads expand to all
        // of them.
        size_t Systems;
    };
    const size_t All = AllWorkloads().size();
    // Workload names match in any case, but one unknown name rejects the whole list. Zero,
    // negative, missing and partly numeric values such as 3x are errors, not defaults.
    const FCase Cases[] = {
        {{}, true, 3, 1.0, All, 0},
        {{"--reps", "5", "--scale", "0.01"}, true, 5, 0.01, All, 0},
        {{"--workloads", "FILL-64k,range-4K"}, true, 3, 1.0, 2, 0},
        {{"--systems", "rocksdb,lmdb,limits"}, true, 3, 1.0, All, 3},
        {{"--workloads", "fill-64K,nope"}, false, 0, 0, 0, 0},
        {{"--reps", "0"}, false, 0, 0, 0, 0},
        {{"--reps", "3x"}, false, 0, 0, 0, 0},
        {{"--scale", "-1"}, false, 0, 0, 0, 0},
        {{"--scale"}, false, 0, 0, 0, 0},
        {{"--frobnicate"}, false, 0, 0, 0, 0},
    };
    for (const FCase& C : Cases)
    {
        std::string Error;
        const auto Options = ParseOptions(C.Args, Error);
        // ASSERT rather than EXPECT, since the checks below dereference Options.
        ASSERT_EQ(Options.has_value(), C.bValid) << Error;
        if (!Options)
        {
            EXPECT_FALSE(Error.empty());
            continue;
        }
        EXPECT_EQ(Options->Reps, C.Reps);
        EXPECT_EQ(Options->Scale, C.Scale);
        EXPECT_EQ(Options->Workloads.size(), C.Workloads);
        EXPECT_EQ(Options->Systems.size(), C.Systems);
    }
    std::string Error;
    // The parsed set must hold the canonical spelling, because the workload code looks names up
    // with exact, case-sensitive keys.
    EXPECT_EQ(ParseOptions({"--workloads", "FILL-64k"}, Error)->Workloads.count("fill-64K"), 1u);
}

// A workload added to AllWorkloads also needs an answer from LimitFor, or this fails.
TEST(Report, EveryWorkloadHasALimit)
{
    for (const std::string& W : AllWorkloads())
    {
        EXPECT_FALSE(LimitFor(W).empty()) << W;
    }
}

TEST(Report, RatiosUseMediansOfThePeersAndTheLimit)
{
    FReportContext Context;
    // The fourth value marks pellarn as the system under comparison, leaving the other two as
    // peers. Rendering needs no store, so the factories are null.
    Context.Systems = {
        {"pellarn", "", nullptr, true}, {"peer-a", "", nullptr}, {"peer-b", "", nullptr}};
    Context.Reps = 3;
    std::vector<FSample> Samples;
    auto Add = [&](const std::string& System, const std::string& Workload, double MBps, double Ops)
    {
        Samples.push_back(
            {System, {Workload, {{Metric::MBPerSec, MBps}, {Metric::OpsPerSec, Ops}}}});
    };
    // Medians: pellarn 300, peer-a 100, peer-b 200 (one outlier each side).
    for (double V : {300.0, 9000.0, 290.0})
    {
        Add("pellarn", "fill-64K", V, V);
    }
    for (double V : {100.0, 1.0, 120.0})
    {
        Add("peer-a", "fill-64K", V, V);
    }
    for (double V : {200.0, 5000.0, 150.0})
    {
        Add("peer-b", "fill-64K", V, V);
    }
    Add("limits", "limit:pwrite-64K", 600, 600);
    const std::string Md = RenderMarkdown(Context, Samples);
    // 300 / 200 = 1.50 against the best peer's median and 300 / 600 = 0.50 against the limit.
    // Means would give about 3197 / 1783 = 1.79 instead.
    EXPECT_NE(Md.find("| pellarn | 300 | 1.50x | 0.50x |"), std::string::npos) << Md;
    // A peer's row is also measured against the best peer: 100 / 200 = 0.50, and 100 / 600 rounds
    // to 0.17.
    EXPECT_NE(Md.find("| peer-a | 100 | 0.50x | 0.17x |"), std::string::npos) << Md;
    EXPECT_NE(Md.find("vs best peer (peer-b)"), std::string::npos) << Md;
}

}  // namespace
}  // namespace PellarnBench
