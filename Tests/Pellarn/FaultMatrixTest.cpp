// The fault matrix: every kind of platform file call failing at its first
// use, its second use, from its second use on, and always, during each phase
// of a cache's life (the first start in a directory that does not exist yet,
// writes, reads, removals, a start-up on an existing store, compaction,
// shutdown), plus the disk filling up at four points.
//
// Each row builds the same small store (two block files of 64 blocks of 4096
// bytes, synchronous operations, no memory cache, so every read goes to the
// block files), turns the fault on for one phase, and then asks:
//  * while the fault is on, does every read give the exact bytes or nothing,
//    and every size query the right size or "absent"?
//  * once the fault is off, does every key the cache reports present read
//    back exactly (a failure the cache could see must not have been taken for
//    a success), do the table's ranges validate, and do the counters agree?
//  * after a clean close, does the next start-up (without faults) accept the
//    directory, serve exactly what was present before, and nothing else, or
//    (when the fault hit the close itself) discard it cleanly?
//  * a process that stopped right after the phase, with the fault still on,
//    leaves a directory (a copy taken at that moment) that a start-up accepts
//    or discards cleanly: whatever it then reports present reads back exactly.
// An assertion or crash fails the row's own test: each row is a test of its
// own, and ctest runs each in its own process.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "FaultInjectingPlatformFile.h"
#include "LogCapture.h"
#include "PellarnInternal.h"
#include "TempDir.h"
#include "TestStore.h"

namespace
{
struct FFaultKind
{
    const char* Name;
    EFileOp Op;  // EFileOp::Count: the disk fills up instead
    // A second kind of call failing the same way, for the paths that handle
    // one failure by trying something else (a save whose exchange of names
    // fails tries a rename).
    EFileOp AlsoOp = EFileOp::Count;
};

constexpr FFaultKind FaultKinds[] = {
    {"Create", EFileOp::Create},
    {"OpenWrite", EFileOp::OpenWrite},
    {"OpenRead", EFileOp::OpenRead},
    {"OpenMapped", EFileOp::OpenMapped},
    {"MapRegion", EFileOp::MapRegion},
    {"Read", EFileOp::Read},
    {"Write", EFileOp::Write},
    {"Seek", EFileOp::Seek},
    {"Truncate", EFileOp::Truncate},
    {"Delete", EFileOp::Delete},
    {"Move", EFileOp::Move},
    {"IterateDirectory", EFileOp::IterateDirectory},
    {"FileExists", EFileOp::FileExists},
    {"CreateDirectory", EFileOp::CreateDirectory},
    {"DiskFull", EFileOp::Count},
    {"MoveAndDelete", EFileOp::Move, EFileOp::Delete},
    {"WriteAndDelete", EFileOp::Write, EFileOp::Delete},
    {"CreateAndDelete", EFileOp::Create, EFileOp::Delete},
};

struct FWhen
{
    const char* Name;
    int32 Nth;
    bool bAndLater;
    int64 DiskBytesLeft;  // for the disk-full row: bytes that still fit
};

constexpr FWhen Whens[] = {
    {"First", 1, false, 0},
    {"Second", 2, false, 4096 + 17},
    {"SecondAndLater", 2, true, 3 * 4096 + 17},
    {"Always", 1, true, 1},
};

enum class EPhase
{
    FirstStart,
    Write,
    Read,
    Remove,
    Startup,
    Compaction,
    Shutdown,
};

struct FPhase
{
    const char* Name;
    EPhase Phase;
};

constexpr FPhase Phases[] = {
    {"FirstStart", EPhase::FirstStart},
    {"Write", EPhase::Write},
    {"Read", EPhase::Read},
    {"Remove", EPhase::Remove},
    {"Startup", EPhase::Startup},
    {"Compaction", EPhase::Compaction},
    {"Shutdown", EPhase::Shutdown},
};

struct FCase
{
    FFaultKind Kind;
    FWhen When;
    FPhase Phase;
};

void PrintTo(const FCase& Case, std::ostream* Out)
{
    *Out << Case.Kind.Name << " failing " << Case.When.Name << " during " << Case.Phase.Name;
}

std::vector<FCase> AllCases()
{
    std::vector<FCase> Cases;
    for (const FFaultKind& Kind : FaultKinds)
    {
        for (const FWhen& When : Whens)
        {
            for (const FPhase& Phase : Phases)
            {
                Cases.push_back({Kind, When, Phase});
            }
        }
    }
    return Cases;
}

std::string CaseName(const testing::TestParamInfo<FCase>& Info)
{
    return std::string(Info.param.Kind.Name) + "_" + Info.param.When.Name + "_" +
           Info.param.Phase.Name;
}

// The items of the store: a key always stands for the same bytes, so "the
// exact bytes" is well defined for every key whatever happened to it.
struct FItemSpec
{
    uint32 Seed;
    uint32 Size;
};

// Sizes on, around and well across block boundaries; together about 470 KiB
// of the 512 KiB store, so that later writes must evict.
constexpr FItemSpec SetupItems[] = {
    {1, 100},  {2, 4096}, {3, 4097}, {4, 12000},  {5, 30000},   {6, 70000},
    {7, 5000}, {8, 200},  {9, 9000}, {10, 64000}, {11, 100000}, {12, 150000},
};
constexpr uint32 RemovedInSetup[] = {4, 9};  // leave holes, so later writes may split
constexpr FItemSpec PhaseWrites[] = {
    {20, 20000}, {21, 4097}, {22, 120000}, {4, 12000}, {23, 1}, {24, 8192},
};
constexpr uint32 PhaseRemovals[] = {1, 6, 10, 99};  // 99 was never written
constexpr uint32 NeverWritten = 1000;

// The bytes of a key: cheap to build, so sanitizer builds stay quick.
TArray<uint8> ItemBytes(uint32 Seed, uint32 Size)
{
    TArray<uint8> Bytes(Size);
    uint64 State = Seed * 0x9E3779B97F4A7C15ull + 1;
    for (uint32 Index = 0; Index < Size; ++Index)
    {
        State = State * 6364136223846793005ull + 1442695040888963407ull;
        Bytes[Index] = uint8(State >> 56);
    }
    return Bytes;
}

bool SameBytes(const TArray<uint8>& A, const uint8* B, size_t Count)
{
    return A.size() == Count && (Count == 0 || std::memcmp(A.data(), B, Count) == 0);
}

class FFaultMatrix : public testing::TestWithParam<FCase>
{
protected:
    void SetUp() override
    {
        for (const FItemSpec& Item : SetupItems)
        {
            Sizes[Item.Seed] = Item.Size;
        }
        for (const FItemSpec& Item : PhaseWrites)
        {
            Sizes[Item.Seed] = Item.Size;
        }
        for (const auto& [Seed, Size] : Sizes)
        {
            Bytes[Seed] = ItemBytes(Seed, Size);
        }
    }

    const TArray<uint8>& BytesOf(uint32 Seed) const { return Bytes.at(Seed); }

    FString StoreDir() const { return Dir / "cache/store"; }
    FString CrashImageDir() const { return Dir / "crash-image"; }

    FPellarnSettings Settings(const FString& Directory) const
    {
        FPellarnSettings Result;
        Result.BlockSize = 4096;
        Result.FileSize = 256 * 1024;
        Result.NumFiles = 2;
        Result.Directory = Directory;
        Result.bUseWorkerThread = false;
        Result.MemCacheMaxSize = 0;
        return Result;
    }

    // The store lives below a directory that does not exist yet: the first
    // start makes both.
    void Open(const FString& Directory)
    {
        Cache = MakeShared<FPellarn>();
        Cache->Initialize(Settings(Directory));
    }
    void Open() { Open(StoreDir()); }

    // What a process killed at this moment would leave: the files as they
    // are now (a kill loses nothing the kernel already has).
    void TakeCrashImage()
    {
        std::error_code Error;
        if (!std::filesystem::exists(StoreDir().ToStd()))
        {
            return;  // the fault kept the directory from being made
        }
        std::filesystem::copy(StoreDir().ToStd(), CrashImageDir().ToStd(),
                              std::filesystem::copy_options::recursive, Error);
        ASSERT_FALSE(Error) << Error.message();
    }
    void Close() { Cache.reset(); }

    void Write(uint32 Seed)
    {
        const TArray<uint8>& Item = BytesOf(Seed);
        EXPECT_TRUE(Cache->WriteData(MakeKey(Seed), Item.data(), int32(Item.size())).IsOk());
    }

    void StartFault()
    {
        const FCase& Case = GetParam();
        if (Case.Kind.Op == EFileOp::Count)
        {
            Faults->SetDiskFullAfter(Case.When.DiskBytesLeft);
        }
        else
        {
            Faults->FailNth(Case.Kind.Op, Case.When.Nth, Case.When.bAndLater);
        }
        if (Case.Kind.AlsoOp != EFileOp::Count)
        {
            Faults->FailNth(Case.Kind.AlsoOp, Case.When.Nth, Case.When.bAndLater);
        }
    }

    void StopFault()
    {
        const FCase& Case = GetParam();
        if (Case.Kind.Op != EFileOp::Count)
        {
            Fired += Faults->GetFailures(Case.Kind.Op);
        }
        if (Case.Kind.AlsoOp != EFileOp::Count)
        {
            Fired += Faults->GetFailures(Case.Kind.AlsoOp);
        }
        else if (IsDiskFull())
        {
            ++Fired;
        }
        Faults->Reset();
    }

    // Whether the disk-full limit was reached: one more byte does not fit.
    bool IsDiskFull()
    {
        const FString Probe = Dir / "probe";
        bool bFull = true;
        if (TUniquePtr<IFileHandle> Handle = IPlatformFile::GetPlatformPhysical().OpenWrite(Probe))
        {
            const uint8 Byte = 0;
            bFull = !Handle->Write(&Byte, 1);
        }
        (void)IPlatformFile::GetPlatformPhysical().DeleteFile(Probe);
        return bFull;
    }

    void BuildStore()
    {
        for (const FItemSpec& Item : SetupItems)
        {
            Write(Item.Seed);
        }
        for (uint32 Seed : RemovedInSetup)
        {
            Cache->RemoveData(MakeKey(Seed));
        }
    }

    void RunPhase(EPhase Phase)
    {
        switch (Phase)
        {
            case EPhase::FirstStart:
            case EPhase::Startup:
                Open();
                break;
            case EPhase::Write:
                for (const FItemSpec& Item : PhaseWrites)
                {
                    Write(Item.Seed);
                }
                break;
            case EPhase::Read:
                for (const auto& [Seed, Size] : Sizes)
                {
                    (void)Cache->ReadData(MakeKey(Seed), 0, 0).Consume();
                    (void)Cache->ReadData(MakeKey(Seed), Size / 3, Size / 2 + 1).Consume();
                }
                break;
            case EPhase::Remove:
                for (uint32 Seed : PhaseRemovals)
                {
                    Cache->RemoveData(MakeKey(Seed));
                }
                break;
            case EPhase::Compaction:
                Cache->Compact();
                break;
            case EPhase::Shutdown:
                Close();
                break;
        }
    }

    // While the fault may still be on: every answer is right or "nothing".
    void ExpectNothingWrongServed(const char* When)
    {
        SCOPED_TRACE(When);
        for (const auto& [Seed, Size] : Sizes)
        {
            SCOPED_TRACE("seed " + std::to_string(Seed));
            const FSHAHash Key = MakeKey(Seed);
            const TIoStatusOr<uint64> Stored = Cache->GetSize(Key);
            if (Stored.IsOk())
            {
                EXPECT_EQ(Stored.ValueOrDie(), Size);
            }
            const TArray<uint8>& Expected = BytesOf(Seed);
            const TArray<uint8> Whole = Cache->ReadData(Key, 0, 0).Consume();
            if (!Whole.empty())
            {
                EXPECT_TRUE(SameBytes(Whole, Expected.data(), Expected.size()))
                    << "wrong bytes, whole item";
            }
            const int64 Offset = Size / 3;
            const int64 Length = Size / 2 + 1;
            const TArray<uint8> Part = Cache->ReadData(Key, Offset, Length).Consume();
            if (!Part.empty())
            {
                EXPECT_TRUE(SameBytes(Part, Expected.data() + Offset, size_t(Length)))
                    << "wrong bytes, range";
            }
        }
        const FSHAHash Stranger = MakeKey(NeverWritten);
        EXPECT_FALSE(Cache->Contains(Stranger));
        EXPECT_FALSE(Cache->GetSize(Stranger).IsOk());
        EXPECT_TRUE(Cache->ReadData(Stranger, 0, 0).Consume().empty());
    }

    // With no fault on: what the cache reports present is really there, and
    // the table is consistent. Returns the present keys' seeds.
    std::set<uint32> ExpectPresentIsReadable(const char* When)
    {
        SCOPED_TRACE(When);
        std::set<uint32> Present;
        for (const auto& [Seed, Size] : Sizes)
        {
            const FSHAHash Key = MakeKey(Seed);
            if (!Cache->GetSize(Key).IsOk())
            {
                continue;
            }
            Present.insert(Seed);
            const TArray<uint8>& Expected = BytesOf(Seed);
            EXPECT_TRUE(
                SameBytes(Cache->ReadData(Key, 0, 0).Consume(), Expected.data(), Expected.size()))
                << "present but not readable exactly: seed " << Seed;
        }
        const int64 Used = Cache->GetUsedSize();
        const int64 Total = Cache->GetTotalSize();
        if (Cache->GetCacheDirectory().IsEmpty())
        {
            // A directory that could not be made cannot be locked either: the
            // cache then stays as it was built, with no store at all.
            EXPECT_EQ(Used, -1);
            EXPECT_EQ(Total, -1);
            EXPECT_TRUE(Present.empty());
            return Present;
        }
        EXPECT_GE(Used, 0);
        EXPECT_LE(Used, Total);
        FFileTable& Table = Cache->Thread.FileTable;
        FReadScopeLock Guard(Cache->Thread.CacheLock);
        EXPECT_TRUE(Table.ValidateRanges());
        EXPECT_EQ(Table.Entries.Num(), int32(Present.size()))
            << "the table holds keys it does not report";
        int64 Blocks = 0;
        for (const auto& Element : Table.Entries)
        {
            Blocks += Table.GetRangesSize(Element.Value.Ranges);
        }
        EXPECT_EQ(Blocks, Used) << "UsedSize disagrees with the entries' blocks";
        return Present;
    }

    FScopedFaults Faults;  // outlives every handle the cache opens through it
    FLogCapture Log{ELogVerbosity::Warning};
    FTempDir Dir;
    TSharedPtr<FPellarn> Cache;
    std::map<uint32, uint32> Sizes;         // seed -> size of every key the row may write
    std::map<uint32, TArray<uint8>> Bytes;  // seed -> its bytes
    int32 Fired = 0;
};

TEST_P(FFaultMatrix, ServesExactBytesOrNothingAndRecoversCleanly)
{
    const FCase& Case = GetParam();

    const EPhase Phase = Case.Phase.Phase;
    if (Phase == EPhase::FirstStart)
    {
        // The fault hits the start in an empty place; the store is built
        // afterwards on whatever that start left.
        StartFault();
        RunPhase(Phase);
        TakeCrashImage();
        ExpectNothingWrongServed("with the fault on");
        StopFault();
        BuildStore();
        ExpectPresentIsReadable("after building on that start");
    }
    else
    {
        // The same store for every row, built without faults.
        Open();
        BuildStore();
        ASSERT_FALSE(ExpectPresentIsReadable("after setup").empty());
        if (Phase == EPhase::Startup || Phase == EPhase::Read)
        {
            Close();
        }
        if (Phase == EPhase::Read)
        {
            Open();  // no handle open or mapped yet: the reads must open them
        }
        StartFault();
        RunPhase(Phase);
        TakeCrashImage();
        if (Cache)
        {
            ExpectNothingWrongServed("with the fault on");
        }
        StopFault();
    }

    std::set<uint32> BeforeClose;
    if (Cache)
    {
        BeforeClose = ExpectPresentIsReadable("after the fault");
        Close();
    }

    Open();
    const std::set<uint32> AfterReopen = ExpectPresentIsReadable("after a clean start-up");
    ExpectNothingWrongServed("after a clean start-up");
    if (Phase != EPhase::Shutdown)
    {
        // The close ran without faults, so it must have kept everything.
        EXPECT_EQ(AfterReopen, BeforeClose) << "a clean close and start-up lost or invented items";
    }
    Close();

    Open(CrashImageDir());
    ExpectPresentIsReadable("after a stop right after the fault");
    ExpectNothingWrongServed("after a stop right after the fault");
    std::printf("[ fault fired %d time(s) ]\n", Fired);
}

INSTANTIATE_TEST_SUITE_P(Matrix, FFaultMatrix, testing::ValuesIn(AllCases()), CaseName);
}  // namespace
