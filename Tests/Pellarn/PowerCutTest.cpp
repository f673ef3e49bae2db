// Power cuts in a full store under churn, on the power-cut double: what a
// restart may find after a cut, and what it must never find.
//
// The store holds A and B, both saved and on the device. Writing C evicts A
// (a save records A's blocks free) and puts C's bytes into those blocks (a
// second save names C). Without bSyncToDisk a cut can leave the exchange of
// the table file on the device without the new image, and the image that
// comes back names A over C's bytes: A served with another key's bytes.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "EndToEnd.h"
#include "PellarnInternal.h"
#include "PowerCutPlatformFile.h"

namespace
{
constexpr uint64 BlockSize = 4096;
constexpr uint64 StateSeeds = 300;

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

TEST_F(PowerCutTest, WithoutSyncToDiskACutCanServeAnotherKeysBytes)
{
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
    TSharedPtr<FPellarn> Cache = MakeShared<FPellarn>();
    Cache->Initialize(Settings);
    Write(*Cache, Items[2].first, Items[2].second);
    ASSERT_FALSE(Cache->Contains(Items[0].first)) << "C evicted A";
    ASSERT_TRUE(Cache->Contains(Items[2].first));

    int32 StatesServingOthersBytes = 0;
    for (uint64 Seed = 1; Seed <= StateSeeds; ++Seed)
    {
        const std::string State = (Cuts / std::to_string(Seed)).ToStd();
        PowerCut.ProduceState(State, Seed);
        StatesServingOthersBytes += Restart(State, {}).OthersBytes > 0 ? 1 : 0;
        std::filesystem::remove_all(State);
    }
    EXPECT_GT(StatesServingOthersBytes, 0)
        << "some cut leaves a table naming A over C's bytes (or C over A's)";
}
}  // namespace
