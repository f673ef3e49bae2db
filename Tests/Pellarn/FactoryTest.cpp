// Tests of the process-wide instance handed out by IPellarn::CreatePellarn,
// of the settings' defaults and of the default cache directory.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <thread>
#include <vector>

#include "Core/Paths.h"
#include "Core/PlatformFile.h"
#include "EndToEnd.h"
#include "HeldSave.h"
#include "SequencePoints.h"

namespace
{
TEST(FactoryTest, SameInstanceWhileHeldNewOneAfterRelease)
{
    FTempDir Dir;
    TSharedPtr<IPellarn> First = IPellarn::CreatePellarn().ToSharedPtr();
    TSharedPtr<IPellarn> Second = IPellarn::CreatePellarn().ToSharedPtr();
    EXPECT_EQ(First, Second);
    First->Initialize(SmallSettings(Dir));
    EXPECT_EQ(Second->GetTotalSize(), 64 * 64);

    // The factory's own reference must not keep the instance alive.
    const TWeakPtr<IPellarn> Watch = First;
    First.reset();
    EXPECT_FALSE(Watch.expired());
    Second.reset();
    EXPECT_TRUE(Watch.expired());

    TSharedRef<IPellarn> Third = IPellarn::CreatePellarn();
    EXPECT_EQ(Third->GetTotalSize(), -1);
    EXPECT_EQ(Third->GetUsedSize(), -1);
    EXPECT_EQ(Third->GetMemCacheHits(), 0u);
    EXPECT_EQ(Third->GetMemCacheMisses(), 0u);
}

TEST(FactoryTest, ANewInstanceWaitsUntilThePreviousOneHasShutDown)
{
    // Two caches on one directory at once would each rewrite the other's
    // table file; the next instance must not start while the last one saves.
    FTempDir Dir;
    FHeldSave Held;
    FScopedPlatformFile Installed(Held);
    TSharedPtr<IPellarn> Cache = OpenCache(SmallSettings(Dir));
    Write(*Cache, MakeKey(1), MakeBytes(100, 1));
    Drain(*Cache);

    Held.bArmed = true;
    std::thread Releaser([&Cache] { Cache.reset(); });
    Held.Points.Wait(1);  // the shutdown is inside its save

    std::atomic<bool> bCreated{false};
    TSharedPtr<IPellarn> Next;
    std::thread Creator(
        [&]
        {
            Next = IPellarn::CreatePellarn().ToSharedPtr();
            bCreated = true;
        });
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_FALSE(bCreated.load()) << "a new instance was built while the last one was still saving";

    Held.Points.Reached(2);
    Releaser.join();
    Creator.join();
    ASSERT_TRUE(bCreated.load());
    Next->Initialize(SmallSettings(Dir));
    EXPECT_EQ(Read(*Next, MakeKey(1)), MakeBytes(100, 1));
}

TEST(FactoryTest, RacingCallersShareOneInstance)
{
    constexpr int Callers = 8;
    for (int Round = 0; Round < 20; ++Round)
    {
        std::vector<TSharedPtr<IPellarn>> Results(Callers);
        std::vector<std::thread> Threads;
        FSequencePoints Start;
        for (int Index = 0; Index < Callers; ++Index)
        {
            Threads.emplace_back(
                [&, Index]
                {
                    Start.Wait(1);
                    Results[size_t(Index)] = IPellarn::CreatePellarn().ToSharedPtr();
                });
        }
        Start.Reached(1);
        for (std::thread& Thread : Threads)
        {
            Thread.join();
        }
        for (int Index = 1; Index < Callers; ++Index)
        {
            EXPECT_EQ(Results[size_t(Index)], Results[0])
                << "round " << Round << ", caller " << Index;
        }
    }
}

TEST(FactoryTest, SettingsDefaults)
{
    const FPellarnSettings Settings;
    EXPECT_EQ(Settings.BlockSize, 8192u);
    EXPECT_EQ(Settings.FileSize, 2147483648ll);
    EXPECT_EQ(Settings.NumFiles, 1u);
    EXPECT_TRUE(Settings.Directory.IsEmpty());
    EXPECT_TRUE(Settings.bUseWorkerThread);
    EXPECT_EQ(Settings.MemCacheMaxSize, 0);

    // A new instance holds the defaults until Initialize replaces them.
    TSharedRef<IPellarn> Cache = IPellarn::CreatePellarn();
    FPellarn& Object = static_cast<FPellarn&>(Cache.Get());
    EXPECT_EQ(Object.GetSettings().BlockSize, 8192u);
    EXPECT_EQ(Object.GetSettings().FileSize, 2147483648ll);
    EXPECT_TRUE(Object.GetCacheDirectory().IsEmpty());
}

// Points the persistent download directory somewhere for one test.
class FScopedDownloadDir
{
public:
    explicit FScopedDownloadDir(const FString& Path)
    {
        FPaths::SetProjectPersistentDownloadDir(Path);
    }
    ~FScopedDownloadDir() { FPaths::SetProjectPersistentDownloadDir(FString()); }
    FScopedDownloadDir(const FScopedDownloadDir&) = delete;
    FScopedDownloadDir& operator=(const FScopedDownloadDir&) = delete;
};

// With an empty Directory the cache lives in "TSL" under the persistent
// download directory, which is made when missing, and the store starts
// there. The choice does not depend on the store's size, so a small one
// does (what the default size creates is a start-up test's concern).
TEST(FactoryTest, EmptyDirectorySelectsTheDefault)
{
    FTempDir Dir;
    const FScopedDownloadDir Download(Dir / "download");
    TSharedRef<IPellarn> Cache = IPellarn::CreatePellarn();
    Cache->Initialize(SmallSettings(FString()));
    EXPECT_EQ(static_cast<FPellarn&>(Cache.Get()).GetCacheDirectory(),
              FPaths::ProjectPersistentDownloadDir() / "TSL");
    EXPECT_EQ(static_cast<FPellarn&>(Cache.Get()).GetCacheDirectory(), Dir / "download/TSL");
    EXPECT_TRUE(std::filesystem::exists(Dir.StdPath() / "download/TSL/tsl_1.data"));
    EXPECT_EQ(Cache->GetTotalSize(), 64 * 64);
    EXPECT_EQ(Cache->GetUsedSize(), 0);
}
}  // namespace
