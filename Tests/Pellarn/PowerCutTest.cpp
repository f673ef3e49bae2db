// Power cuts on the power-cut double: what a restart may find after a cut,
// with and without bSyncToDisk. Each case makes one short history, then opens
// every state of many seeds with a fresh cache object.
//
// The case the setting exists for: the store holds A and B, both saved and
// on the device. Writing C evicts A (a save records A's blocks free) and
// puts C's bytes into those blocks (a second save names C). Without
// bSyncToDisk a cut can leave the exchange of the table file on the device
// without the new image, and the image that comes back names A over C's
// bytes: A served with another key's bytes. With it, no state serves wrong
// bytes and every item whose save completed is there.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>

#include "EndToEnd.h"
#include "PellarnInternal.h"
#include "PowerCutPlatformFile.h"

namespace
{
constexpr uint64 BlockSize = 4096;
constexpr uint64 StateSeeds = 100;
constexpr uint64 SeedsPerChange = 12;

// What a restart on one state served.
struct FRestart
{
    int32 WrongBytes = 0;     // a present key whose bytes are not its own
    int32 OthersBytes = 0;    // of those: another item's bytes
    bool bSavedLost = false;  // an item whose save completed is missing
};

class PowerCutTest : public ::testing::Test
{
protected:
    PowerCutTest()
    {
        Settings = SmallSettings(Live, false, 0, BlockSize, 4);
        Items = {{MakeKey(1), MakeBytes(2 * BlockSize - 100, 1)},
                 {MakeKey(2), MakeBytes(2 * BlockSize - 100, 2)},
                 {MakeKey(3), MakeBytes(2 * BlockSize - 100, 3)}};
    }

    // Opens Directory with a fresh cache object and reads every item back.
    FRestart Restart(const std::string& Directory, const std::vector<size_t>& MustHave)
    {
        FPellarnSettings Fresh = Settings;
        Fresh.Directory = FString(Directory);
        // Reading is all the restart does here; forcing the copy it reads
        // would only cost time.
        Fresh.bSyncToDisk = false;
        TSharedPtr<FPellarn> Cache = MakeShared<FPellarn>();
        Cache->Initialize(Fresh);
        FRestart Result;
        for (size_t Index = 0; Index < Items.size(); ++Index)
        {
            const TArray<uint8> Got = Read(*Cache, Items[Index].first);
            const bool bPresent = Cache->Contains(Items[Index].first);
            if (bPresent && Got != Items[Index].second)
            {
                ++Result.WrongBytes;
                for (const auto& Other : Items)
                {
                    Result.OthersBytes += Got == Other.second ? 1 : 0;
                }
            }
            if (std::find(MustHave.begin(), MustHave.end(), Index) != MustHave.end() &&
                (!bPresent || Got != Items[Index].second))
            {
                Result.bSavedLost = true;
            }
        }
        return Result;
    }

    FTempDir Live;
    FTempDir Cuts;
    FPellarnSettings Settings;
    std::vector<std::pair<FSHAHash, TArray<uint8>>> Items;
};

// A history under the power-cut double, and the items whose saves it
// completed.
enum class EHistory
{
    // A and B saved and on the device; writing C evicts A into C's blocks.
    Churn,
    // A first start in an empty directory: two block files are created and
    // A is written into the first.
    FirstStart,
    // A and B saved and on the device; Compact moves them to new block files
    // and deletes the old ones.
    Compaction,
};

struct FPowerCutCase
{
    const char* Name;
    EHistory History;
    bool bSyncToDisk;
};

class PowerCutCaseTest : public PowerCutTest, public ::testing::WithParamInterface<FPowerCutCase>
{
protected:
    // What the bad outcome of a history without bSyncToDisk is.
    static bool IsBad(EHistory History, const FRestart& Result)
    {
        return History == EHistory::Churn ? Result.OthersBytes > 0 : Result.bSavedLost;
    }
};

TEST_P(PowerCutCaseTest, SyncToDiskKeepsEverySavedItemAndServesNoWrongBytes)
{
    const FPowerCutCase& Case = GetParam();
    Settings.bSyncToDisk = Case.bSyncToDisk;
    Settings.NumFiles = Case.History == EHistory::FirstStart ? 2 : 1;
    if (Case.History != EHistory::FirstStart)
    {
        // A and B, saved by a clean close; the double below takes them as on
        // the device.
        TSharedPtr<FPellarn> Cache = MakeShared<FPellarn>();
        Cache->Initialize(Settings);
        Write(*Cache, Items[0].first, Items[0].second);
        Write(*Cache, Items[1].first, Items[1].second);
    }
    FPowerCutPlatformFile PowerCut(Live.Get());
    FScopedPlatformFile Installed(PowerCut);
    // Cuts along the way: just before every change, a few states. They are
    // opened once the history is over.
    int64 CutAt = 1;
    std::vector<std::string> Along;
    std::function<void()> Cut = [&]
    {
        for (uint64 Seed = 1; Seed <= SeedsPerChange; ++Seed)
        {
            Along.push_back(
                (Cuts / ("at" + std::to_string(CutAt) + "_" + std::to_string(Seed))).ToStd());
            PowerCut.ProduceState(Along.back(), CutAt * 1000 + Seed);
        }
        PowerCut.SetCrashPoint(++CutAt, Cut);
    };
    PowerCut.SetCrashPoint(CutAt, Cut);

    // Items saved before the history that it does not take away must be
    // there at every cut; those it saves, at the cuts after it.
    std::vector<size_t> KeptThroughout;
    std::vector<size_t> SavedAtEnd;
    {
        TSharedPtr<FPellarn> Cache = MakeShared<FPellarn>();
        Cache->Initialize(Settings);
        switch (Case.History)
        {
            case EHistory::Churn:
                Write(*Cache, Items[2].first, Items[2].second);
                ASSERT_FALSE(Cache->Contains(Items[0].first)) << "C evicted A";
                KeptThroughout = {1};
                SavedAtEnd = {1, 2};
                break;
            case EHistory::FirstStart:
                Write(*Cache, Items[0].first, Items[0].second);
                SavedAtEnd = {0};
                break;
            case EHistory::Compaction:
                Cache->Compact();
                KeptThroughout = {0, 1};
                SavedAtEnd = {0, 1};
                break;
        }
        for (const size_t Index : SavedAtEnd)
        {
            ASSERT_EQ(Read(*Cache, Items[Index].first), Items[Index].second);
        }
        PowerCut.SetCrashPoint(0, nullptr);
    }
    ASSERT_GT(Along.size(), 10u) << "the history made changes to cut at";

    // Then the states of a cut after the history (the cache has closed,
    // saving once more), then those along the way.
    int32 BadStates = 0;
    auto Check = [&](const std::string& State, const std::vector<size_t>& MustHave)
    {
        const FRestart Result = Restart(State, MustHave);
        std::filesystem::remove_all(State);
        if (Case.bSyncToDisk)
        {
            EXPECT_EQ(Result.WrongBytes, 0) << State;
            EXPECT_FALSE(Result.bSavedLost) << State << " lost an item whose save completed";
        }
        BadStates += IsBad(Case.History, Result) ? 1 : 0;
    };
    for (uint64 Seed = 1; Seed <= StateSeeds && (Case.bSyncToDisk || BadStates == 0); ++Seed)
    {
        const std::string State = (Cuts / ("end_" + std::to_string(Seed))).ToStd();
        PowerCut.ProduceState(State, Seed);
        Check(State, SavedAtEnd);
    }
    for (const std::string& State : Along)
    {
        Check(State, KeptThroughout);
    }
    if (!Case.bSyncToDisk)
    {
        // The double bites.
        EXPECT_GT(BadStates, 0) << (Case.History == EHistory::Churn
                                        ? "some cut leaves a table naming A over C's bytes"
                                        : "some cut loses an item whose save completed");
    }
}

INSTANTIATE_TEST_SUITE_P(
    Histories, PowerCutCaseTest,
    ::testing::Values(FPowerCutCase{"ChurnWithoutSync", EHistory::Churn, false},
                      FPowerCutCase{"ChurnWithSync", EHistory::Churn, true},
                      FPowerCutCase{"FirstStartWithoutSync", EHistory::FirstStart, false},
                      FPowerCutCase{"FirstStartWithSync", EHistory::FirstStart, true},
                      FPowerCutCase{"CompactionWithoutSync", EHistory::Compaction, false},
                      FPowerCutCase{"CompactionWithSync", EHistory::Compaction, true}),
    [](const ::testing::TestParamInfo<FPowerCutCase>& Info) { return Info.param.Name; });
}  // namespace
