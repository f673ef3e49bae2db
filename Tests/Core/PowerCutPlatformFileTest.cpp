// The power-cut double: what it keeps, what it may drop, and that the states
// it produces are ones a power cut could leave. Each test makes a small
// history through the double, then looks at the states of many seeds.
#include <gtest/gtest.h>

#include <filesystem>
#include <set>
#include <string>

#include "Core/PlatformFile.h"
#include "FileBytes.h"
#include "PowerCutPlatformFile.h"
#include "TempDir.h"

namespace
{
constexpr uint64 Seeds = 64;

TArray<uint8> Filled(size_t Count, uint8 Value)
{
    return TArray<uint8>(Count, Value);
}

// What one produced state holds: each file's bytes by name.
using FState = std::map<std::string, TArray<uint8>>;

class PowerCutPlatformFileTest : public ::testing::Test
{
protected:
    PowerCutPlatformFileTest() : Live(Root / "live") { std::filesystem::create_directory(*Live); }

    FState Produce(FPowerCutPlatformFile& Double, uint64 Seed)
    {
        const std::string Target = (Root / ("cut" + std::to_string(Seed))).ToStd();
        std::filesystem::remove_all(Target);
        Double.ProduceState(Target, Seed);
        FState State;
        for (const auto& Entry : std::filesystem::directory_iterator(Target))
        {
            State[Entry.path().filename().string()] = ReadAll(FString(Entry.path().string()));
        }
        return State;
    }

    // Every state of Count seeds.
    std::vector<FState> ProduceAll(FPowerCutPlatformFile& Double, uint64 Count = Seeds)
    {
        std::vector<FState> States;
        for (uint64 Seed = 1; Seed <= Count; ++Seed)
        {
            States.push_back(Produce(Double, Seed));
        }
        return States;
    }

    TUniquePtr<IFileHandle> Create(FPowerCutPlatformFile& Double, const char* Name)
    {
        TUniquePtr<IFileHandle> Handle = Double.OpenWrite(Live / Name, false, false);
        EXPECT_NE(Handle, nullptr);
        return Handle;
    }

    FTempDir Root;
    FString Live;
};

TEST_F(PowerCutPlatformFileTest, ForcedChangesAlwaysSurviveAndUnforcedOnesSometimes)
{
    FPowerCutPlatformFile Double(Live);
    {
        TUniquePtr<IFileHandle> Handle = Create(Double, "a");
        ASSERT_TRUE(Handle->Write(Filled(100, 1).data(), 100));
        ASSERT_TRUE(Handle->Flush(false));
        ASSERT_TRUE(Double.SyncDirectory(Live));
        // After the forced point: a second write, not forced.
        ASSERT_TRUE(Handle->Seek(0) && Handle->Write(Filled(100, 2).data(), 100));
    }
    EXPECT_EQ(Double.GetUnforcedChanges(), 1);
    std::set<uint8> Seen;
    for (const FState& State : ProduceAll(Double))
    {
        ASSERT_EQ(State.count("a"), 1u) << "a forced creation is never undone";
        ASSERT_EQ(State.at("a").size(), 100u);
        Seen.insert(State.at("a")[0]);
    }
    EXPECT_EQ(Seen, (std::set<uint8>{1, 2})) << "the unforced write is kept in some states only";

    // The live directory is the file system's own view: the last write.
    EXPECT_EQ(ReadAll(Live / "a"), Filled(100, 2));
}

TEST_F(PowerCutPlatformFileTest, AReservationOnlyGrowsTheFileAndNeedsAFlushToStay)
{
    for (const bool bFlushed : {false, true})
    {
        FPowerCutPlatformFile Double(Live);
        {
            TUniquePtr<IFileHandle> Handle = Create(Double, bFlushed ? "forced" : "unforced");
            ASSERT_TRUE(Handle->Write(Filled(10, 7).data(), 10));
            ASSERT_TRUE(Handle->Flush(false));
            ASSERT_TRUE(Double.SyncDirectory(Live));
            ASSERT_TRUE(Handle->Preallocate(3 * 4096));
            // Reserving less than the file holds changes nothing.
            ASSERT_TRUE(Handle->Preallocate(5));
            if (bFlushed)
            {
                ASSERT_TRUE(Handle->Flush(true));
            }
        }
        std::set<size_t> Sizes;
        for (const FState& State : ProduceAll(Double))
        {
            const TArray<uint8>& Bytes = State.at(bFlushed ? "forced" : "unforced");
            ASSERT_TRUE(std::equal(Bytes.begin(), Bytes.begin() + 10, Filled(10, 7).begin()));
            ASSERT_TRUE(
                std::all_of(Bytes.begin() + 10, Bytes.end(), [](uint8 B) { return B == 0; }));
            Sizes.insert(Bytes.size());
        }
        const std::set<size_t> Expected =
            bFlushed ? std::set<size_t>{3 * 4096} : std::set<size_t>{10, 3 * 4096};
        EXPECT_EQ(Sizes, Expected) << (bFlushed ? "forced" : "unforced");
    }
}

TEST_F(PowerCutPlatformFileTest, AWriteMayReachTheDevicePageByPage)
{
    const std::vector<uint8> Old(3 * 4096, 0xAA);
    {
        FPowerCutPlatformFile Setup(Live);
        TUniquePtr<IFileHandle> Handle = Create(Setup, "a");
        ASSERT_TRUE(Handle->Write(Old.data(), int64(Old.size())));
    }
    // A new double takes what is there as forced.
    FPowerCutPlatformFile Double(Live);
    {
        TUniquePtr<IFileHandle> Handle = Double.OpenWrite(Live / "a", true, false);
        ASSERT_TRUE(Handle && Handle->Seek(0));
        ASSERT_TRUE(Handle->Write(Filled(3 * 4096, 0xBB).data(), 3 * 4096));
    }
    bool bTorn = false;
    for (const FState& State : ProduceAll(Double))
    {
        const TArray<uint8>& Bytes = State.at("a");
        ASSERT_EQ(Bytes.size(), 3u * 4096);
        std::set<uint8> PerPage;
        for (size_t Page = 0; Page < 3; ++Page)
        {
            // Within one page the bytes are all old or all new.
            const auto Begin = Bytes.begin() + ptrdiff_t(Page * 4096);
            ASSERT_TRUE(std::all_of(Begin, Begin + 4096, [&](uint8 B) { return B == *Begin; }));
            PerPage.insert(*Begin);
        }
        bTorn = bTorn || PerPage.size() == 2;
    }
    EXPECT_TRUE(bTorn) << "some state keeps only some pages of the write";
}

// Cases of unforced directory changes and the states they may leave. The
// names each case's states may show, with the content of each name.
struct FDirectoryCase
{
    const char* Name;
    bool bSyncAtEnd;
    std::set<std::string> Allowed;  // "name=content" sets, joined by ' '
};

class PowerCutDirectoryTest : public PowerCutPlatformFileTest,
                              public ::testing::WithParamInterface<FDirectoryCase>
{
};

std::string Describe(const FState& State)
{
    std::string Text;
    for (const auto& [Name, Bytes] : State)
    {
        Text += (Text.empty() ? "" : " ") + Name + "=" +
                (Bytes.empty() ? std::string("-") : std::string(1, char(Bytes[0])));
    }
    return Text;
}

// The history of every case: "meta" holds "o" (forced), "tmp" is created
// with "n" and forced, then exchanged with "meta", then "meta" is renamed to
// "old" and "tmp" deleted; "x" is created and never synced. The case decides
// only whether the directory is synced at the end.
TEST_P(PowerCutDirectoryTest, StatesAreConsistentReplaysOfTheNameChanges)
{
    const FDirectoryCase& Case = GetParam();
    {
        FPowerCutPlatformFile Setup(Live);
        Create(Setup, "meta")->Write(reinterpret_cast<const uint8*>("o"), 1);
    }
    FPowerCutPlatformFile Double(Live);
    {
        TUniquePtr<IFileHandle> Tmp = Create(Double, "tmp");
        ASSERT_TRUE(Tmp->Write(reinterpret_cast<const uint8*>("n"), 1) && Tmp->Flush(false));
    }
    ASSERT_TRUE(Double.SwapFiles(Live / "tmp", Live / "meta"));
    ASSERT_TRUE(Double.MoveFile(Live / "old", Live / "meta"));
    ASSERT_TRUE(Double.DeleteFile(Live / "tmp"));
    Create(Double, "x");
    if (Case.bSyncAtEnd)
    {
        ASSERT_TRUE(Double.SyncDirectory(Live));
    }

    std::set<std::string> Seen;
    for (const FState& State : ProduceAll(Double, 400))
    {
        Seen.insert(Describe(State));
    }
    for (const std::string& State : Seen)
    {
        EXPECT_EQ(Case.Allowed.count(State), 1u) << "a state no power cut could leave: " << State;
    }
    // Many seeds show every allowed state (the extremes at least: all kept,
    // nothing kept).
    EXPECT_EQ(Seen.size(), Case.Allowed.size());
}

INSTANTIATE_TEST_SUITE_P(
    Cases, PowerCutDirectoryTest,
    ::testing::Values(FDirectoryCase{"Synced", true, {"old=n x=-"}},
                      // Unsynced: each change kept or reverted, a change kept only where
                      // its names still are as it found them. The creation of "tmp" (its
                      // bytes were forced, its name was not); the exchange (needs it); the
                      // rename and the deletion of "tmp" (each needs the exchange, since
                      // each acts on the file the exchange put under its name); and the
                      // creation of "x" on its own.
                      FDirectoryCase{
                          "Unsynced",
                          false,
                          {"meta=o", "meta=o x=-", "meta=o tmp=n", "meta=o tmp=n x=-",
                           "meta=n tmp=o", "meta=n tmp=o x=-", "old=n tmp=o", "old=n tmp=o x=-",
                           "meta=n", "meta=n x=-", "old=n", "old=n x=-"}}),
    [](const ::testing::TestParamInfo<FDirectoryCase>& Info) { return Info.param.Name; });

TEST_F(PowerCutPlatformFileTest, TheCrashPointFiresJustBeforeItsChange)
{
    FPowerCutPlatformFile Double(Live);
    int64 SeenAt = 0;
    int64 UnforcedAt = 0;
    Double.SetCrashPoint(3,
                         [&]
                         {
                             SeenAt = Double.GetChangeCount();
                             UnforcedAt = Double.GetUnforcedChanges();
                         });
    TUniquePtr<IFileHandle> Handle = Create(Double, "a");  // change 1: the creation
    ASSERT_TRUE(Handle->Write(Filled(10, 1).data(), 10));  // change 2
    EXPECT_EQ(SeenAt, 0);
    ASSERT_TRUE(Handle->Flush(false));  // change 3: fires first
    EXPECT_EQ(SeenAt, 3);
    EXPECT_EQ(UnforcedAt, 2) << "the creation and the write, the flush not yet made";
    EXPECT_EQ(Double.GetUnforcedChanges(), 1) << "after the flush only the creation is unforced";
}
}  // namespace
