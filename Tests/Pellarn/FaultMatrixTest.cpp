// The fault matrix as a fault loop: for each kind of failure and each phase
// of a cache's life (the first start in a directory that does not exist yet,
// writes, reads, removals, a start-up on an existing store, compaction,
// shutdown), the phase runs with call 1 of that kind failing, then call 2,
// then 3, and so on, until a run injects nothing. So every failure path the
// phase can reach is taken once, wherever it lies, instead of at a few fixed
// timings. A kind is one platform call failing once, or failing from that
// call on; the disk filling up from that write on; the directory becoming
// unreachable by its path from that step of the phase on (open handles keep
// working); deleting and checking for files both failing from that step on;
// and reads that cannot map, so they read through the plain handle.
//
// Each run builds the same small store (two block files of 64 blocks of 4096
// bytes, synchronous operations, no memory cache, so every read goes to the
// block files), turns the fault on for one phase, and then asks:
//  * while the fault is on, does every read give the exact bytes or nothing,
//    and every size query the right size or "absent"?
//  * once the fault is off, does every key the cache reports present read
//    back exactly (a failure the cache could see must not have been taken for
//    a success), do the table's ranges validate, and do the counters agree?
//  * after a clean close, does the next start-up (without faults, on the
//    directory opened afresh) serve exactly what was present before, and
//    nothing else, or (when the fault hit the close itself) discard it
//    cleanly?
//  * a process that stopped right after the phase, with the fault still on,
//    leaves a directory (a copy taken at that moment) that a start-up accepts
//    or discards cleanly: whatever it then reports present reads back exactly.
//
// A row (kind and phase) whose first run injects nothing cannot fire: that
// is an error, unless the table of rows that cannot fire gives the reason;
// then the row is skipped with it. A row in that table that does fire is an
// error too. Each row writes its outcome where FAULT_MATRIX_RESULTS points
// (ctest sets it), and the FaultMatrixSummary test adds them up.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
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
enum class EMode
{
    Once,             // call N of Op fails
    FromThenOn,       // call N of Op and every later one fail
    DiskFull,         // write N and every later one fail with ENOSPC
    Unreachable,      // from step N of the phase on, every path in the
                      // store's directory fails; open handles keep working
    DeleteAndExists,  // from step N on, deleting and checking for files fail
};

struct FFaultKind
{
    const char* Name;
    EMode Mode;
    EFileOp Op = EFileOp::Count;
    // Fails on every call while the fault is on, for the paths that handle
    // one failure by trying something else: a save whose exchange of names
    // fails tries a rename, a read that cannot map reads through the plain
    // handle.
    EFileOp AlsoOp = EFileOp::Count;
};

#define PELLARN_CALL_KINDS(Op) \
    {#Op "Once", EMode::Once, EFileOp::Op}, {#Op "FromThenOn", EMode::FromThenOn, EFileOp::Op}

constexpr FFaultKind FaultKinds[] = {
    PELLARN_CALL_KINDS(Create),
    PELLARN_CALL_KINDS(OpenWrite),
    PELLARN_CALL_KINDS(OpenRead),
    PELLARN_CALL_KINDS(OpenMapped),
    PELLARN_CALL_KINDS(MapRegion),
    PELLARN_CALL_KINDS(Read),
    PELLARN_CALL_KINDS(Write),
    PELLARN_CALL_KINDS(Seek),
    PELLARN_CALL_KINDS(Truncate),
    PELLARN_CALL_KINDS(Delete),
    PELLARN_CALL_KINDS(Move),
    PELLARN_CALL_KINDS(IterateDirectory),
    PELLARN_CALL_KINDS(FileExists),
    PELLARN_CALL_KINDS(CreateDirectory),
    {"MoveOnceDeleteAlways", EMode::Once, EFileOp::Move, EFileOp::Delete},
    {"WriteOnceDeleteAlways", EMode::Once, EFileOp::Write, EFileOp::Delete},
    {"CreateOnceDeleteAlways", EMode::Once, EFileOp::Create, EFileOp::Delete},
    // The read-error status: with no mapping, a failed plain read.
    {"ReadOnceWithoutMapping", EMode::Once, EFileOp::Read, EFileOp::MapRegion},
    {"ReadFromThenOnWithoutMapping", EMode::FromThenOn, EFileOp::Read, EFileOp::MapRegion},
    {"DiskFull", EMode::DiskFull, EFileOp::Write},
    {"UnreachableDirectory", EMode::Unreachable},
    {"DeleteAndExistenceCheck", EMode::DeleteAndExists},
};

#undef PELLARN_CALL_KINDS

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
    FPhase Phase;
};

void PrintTo(const FCase& Case, std::ostream* Out)
{
    *Out << Case.Kind.Name << " during " << Case.Phase.Name;
}

std::vector<FCase> AllCases()
{
    std::vector<FCase> Cases;
    for (const FFaultKind& Kind : FaultKinds)
    {
        for (const FPhase& Phase : Phases)
        {
            Cases.push_back({Kind, Phase});
        }
    }
    return Cases;
}

std::string CaseName(const testing::TestParamInfo<FCase>& Info)
{
    return std::string(Info.param.Kind.Name) + "_" + Info.param.Phase.Name;
}

// Rows whose fault the phase never reaches, with the reason. A kind is
// named by its call (every kind failing that call matches) or in full.
struct FCannotFire
{
    const char* Kind;
    EPhase Phase;
    const char* Reason;
};

// "Op*" names both kinds of that call (once, and from then on).
constexpr FCannotFire CannotFire[] = {
    // The first start, in a directory that does not exist yet.
    {"OpenWrite*", EPhase::FirstStart, "every file is new: nothing is reopened to append"},
    {"OpenMapped*", EPhase::FirstStart, "an empty store has no item to map"},
    {"MapRegion*", EPhase::FirstStart, "an empty store has no item to map"},
    {"Read*", EPhase::FirstStart, "an empty store has nothing to read back"},
    {"ReadOnceWithoutMapping", EPhase::FirstStart, "an empty store has nothing to read back"},
    {"ReadFromThenOnWithoutMapping", EPhase::FirstStart, "an empty store has nothing to read back"},
    {"Truncate*", EPhase::FirstStart, "new block files reserve their space; none is cut"},
    {"Move*", EPhase::FirstStart, "a first start saves no table, so no name is exchanged"},
    {"MoveOnceDeleteAlways", EPhase::FirstStart,
     "a first start saves no table, so no name is exchanged"},
    {"WriteOnceDeleteAlways", EPhase::FirstStart,
     "with deletes failing, the first start cannot clear the place and writes nothing"},
    {"CreateOnceDeleteAlways", EPhase::FirstStart,
     "with deletes failing, the first start cannot clear the place and creates nothing"},
    {"FileExists*", EPhase::FirstStart, "a new, empty directory holds no file to ask about"},
    // Writes into an open store: block files and both table images exist.
    {"Create*", EPhase::Write, "every file exists already: writes create none"},
    {"CreateOnceDeleteAlways", EPhase::Write, "every file exists already: writes create none"},
    {"OpenRead*", EPhase::Write, "writes read nothing back"},
    {"Read*", EPhase::Write, "writes read nothing back"},
    {"Delete*", EPhase::Write, "saves that succeed exchange names and delete nothing"},
    {"IterateDirectory*", EPhase::Write, "only a start-up scans the directory"},
    {"FileExists*", EPhase::Write, "writes look no file up by name"},
    {"CreateDirectory*", EPhase::Write, "only Initialize makes directories"},
    {"DeleteAndExistenceCheck", EPhase::Write, "writes neither delete nor look files up"},
    // Reads: through the mappings, changing nothing on disk.
    {"Create*", EPhase::Read, "reads change no file"},
    {"OpenWrite*", EPhase::Read, "reads change no file"},
    {"Write*", EPhase::Read, "reads change no file"},
    {"Seek*", EPhase::Read, "reads go through the mappings, without a plain handle"},
    {"Truncate*", EPhase::Read, "reads change no file"},
    {"Delete*", EPhase::Read, "reads change no file"},
    {"Move*", EPhase::Read, "reads change no file"},
    {"MoveOnceDeleteAlways", EPhase::Read, "reads change no file"},
    {"WriteOnceDeleteAlways", EPhase::Read, "reads change no file"},
    {"CreateOnceDeleteAlways", EPhase::Read, "reads change no file"},
    {"DiskFull", EPhase::Read, "reads change no file"},
    {"OpenRead*", EPhase::Read,
     "reads go through the mappings; the plain handle is the WithoutMapping rows' path"},
    {"Read*", EPhase::Read,
     "reads go through the mappings; the plain read is the WithoutMapping rows' path"},
    {"IterateDirectory*", EPhase::Read, "only a start-up scans the directory"},
    {"FileExists*", EPhase::Read, "reads look no file up by name"},
    {"CreateDirectory*", EPhase::Read, "only Initialize makes directories"},
    {"DeleteAndExistenceCheck", EPhase::Read, "reads neither delete nor look files up"},
    // Removals: blocks freed in the table, which is saved.
    {"Create*", EPhase::Remove, "every file exists already: removals create none"},
    {"CreateOnceDeleteAlways", EPhase::Remove, "every file exists already: removals create none"},
    {"OpenRead*", EPhase::Remove, "removals read no block back"},
    {"OpenMapped*", EPhase::Remove, "removals read no block back"},
    {"Read*", EPhase::Remove, "removals read no block back"},
    {"Delete*", EPhase::Remove, "saves that succeed exchange names and delete nothing"},
    {"IterateDirectory*", EPhase::Remove, "only a start-up scans the directory"},
    {"FileExists*", EPhase::Remove, "removals look no file up by name"},
    {"CreateDirectory*", EPhase::Remove, "only Initialize makes directories"},
    {"DeleteAndExistenceCheck", EPhase::Remove, "removals neither delete nor look files up"},
    // A start-up on a sound store: it reads and checks, and changes nothing.
    {"Create*", EPhase::Startup, "a sound store is taken as it is: no file is made"},
    {"CreateOnceDeleteAlways", EPhase::Startup, "a sound store is taken as it is: no file is made"},
    {"Write*", EPhase::Startup, "a sound store is taken as it is: nothing is written"},
    {"WriteOnceDeleteAlways", EPhase::Startup,
     "a sound store is taken as it is: nothing is written"},
    {"DiskFull", EPhase::Startup, "a sound store is taken as it is: nothing is written"},
    {"Truncate*", EPhase::Startup, "a sound store is taken as it is: no file is cut"},
    {"Move*", EPhase::Startup, "a sound store is taken as it is: no table is saved"},
    {"MoveOnceDeleteAlways", EPhase::Startup, "a sound store is taken as it is: no table is saved"},
    {"CreateDirectory*", EPhase::Startup, "the directory exists: Initialize makes none"},
    // Compaction: copies through the mappings into new files.
    {"OpenRead*", EPhase::Compaction, "items are copied through the mappings"},
    {"Read*", EPhase::Compaction, "items are copied through the mappings"},
    {"IterateDirectory*", EPhase::Compaction, "only a start-up scans the directory"},
    {"FileExists*", EPhase::Compaction, "compaction looks no file up by name"},
    {"CreateDirectory*", EPhase::Compaction, "only Initialize makes directories"},
    // Shutdown: validation through the open handles and mappings the setup's
    // reads left, then a save over the existing images.
    {"Create*", EPhase::Shutdown, "the save overwrites the existing images: no file is made"},
    {"CreateOnceDeleteAlways", EPhase::Shutdown,
     "the save overwrites the existing images: no file is made"},
    {"OpenRead*", EPhase::Shutdown, "validation reads no block"},
    {"OpenMapped*", EPhase::Shutdown, "the setup's reads left every block file mapped"},
    {"Read*", EPhase::Shutdown, "validation reads no block"},
    {"ReadOnceWithoutMapping", EPhase::Shutdown,
     "validation checks a range it cannot map by the file's length, without reading it"},
    {"ReadFromThenOnWithoutMapping", EPhase::Shutdown,
     "validation checks a range it cannot map by the file's length, without reading it"},
    {"Delete*", EPhase::Shutdown, "a save that succeeds exchanges names and deletes nothing"},
    {"IterateDirectory*", EPhase::Shutdown, "only a start-up scans the directory"},
    {"CreateDirectory*", EPhase::Shutdown, "only Initialize makes directories"},
};

const char* CannotFireReason(const FCase& Case)
{
    const std::string Kind = Case.Kind.Name;
    for (const FCannotFire& Row : CannotFire)
    {
        const std::string Named = Row.Kind;
        const bool bBoth = !Named.empty() && Named.back() == '*';
        const std::string Call = bBoth ? Named.substr(0, Named.size() - 1) : Named;
        const bool bMatches =
            bBoth ? Kind == Call + "Once" || Kind == Call + "FromThenOn" : Kind == Named;
        if (Row.Phase == Case.Phase.Phase && bMatches)
        {
            return Row.Reason;
        }
    }
    return nullptr;
}

// The outcome of every row this process ran, printed at its end when it ran
// more than one (the whole binary, by hand; ctest runs one row a process and
// adds them up in FaultMatrixSummary).
struct FMatrixTotals : testing::Environment
{
    int32 Rows = 0;
    int32 Fired = 0;
    int32 Skipped = 0;
    int32 Silent = 0;
    void TearDown() override
    {
        if (Rows > 1)
        {
            std::printf("fault matrix: %d rows run, %d fired, %d skipped with a reason, %d silent\n",
                        Rows, Fired, Skipped, Silent);
        }
    }
};
FMatrixTotals* const Totals =
    static_cast<FMatrixTotals*>(testing::AddGlobalTestEnvironment(new FMatrixTotals));

// How far a row's loop may go before it counts as endless.
constexpr int32 MaxRunsPerRow = 400;

// Under a sanitizer every run costs several times as much: the loop takes
// calls 1 to 4, then every call half as far again as the last (6, 9, 13,
// ...), still until a run injects nothing. The optimised builds take every
// call.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool bSampleCalls = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
constexpr bool bSampleCalls = true;
#else
constexpr bool bSampleCalls = false;
#endif
#else
constexpr bool bSampleCalls = false;
#endif

int32 NextCall(int32 N)
{
    return bSampleCalls && N >= 4 ? N + N / 2 : N + 1;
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

    FString StoreParent() const { return Run->Get() / "cache"; }
    FString StoreDir() const { return Run->Get() / "cache/store"; }
    FString CrashImageDir() const { return Run->Get() / "crash-image"; }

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

    // The phase as steps, so that a mode can start before any one of them.
    std::vector<std::function<void()>> PhaseSteps(EPhase Phase)
    {
        std::vector<std::function<void()>> Steps;
        switch (Phase)
        {
            case EPhase::FirstStart:
            case EPhase::Startup:
                Steps.push_back([this] { Open(); });
                break;
            case EPhase::Write:
                for (const FItemSpec& Item : PhaseWrites)
                {
                    Steps.push_back([this, Seed = Item.Seed] { Write(Seed); });
                }
                break;
            case EPhase::Read:
                for (const auto& [Seed, Size] : Sizes)
                {
                    const FSHAHash Key = MakeKey(Seed);
                    Steps.push_back([this, Key] { (void)Cache->ReadData(Key, 0, 0).Consume(); });
                    Steps.push_back([this, Key, Size = Size]
                                    { (void)Cache->ReadData(Key, Size / 3, Size / 2 + 1).Consume(); });
                }
                break;
            case EPhase::Remove:
                for (uint32 Seed : PhaseRemovals)
                {
                    Steps.push_back([this, Seed] { Cache->RemoveData(MakeKey(Seed)); });
                }
                break;
            case EPhase::Compaction:
                Steps.push_back([this] { Cache->Compact(); });
                break;
            case EPhase::Shutdown:
                Steps.push_back([this] { Close(); });
                break;
        }
        return Steps;
    }

    // Turns on the rule of a call-counting kind, for call N.
    void StartCallFault(const FFaultKind& Kind, int32 N)
    {
        switch (Kind.Mode)
        {
            case EMode::Once:
                Faults->FailNth(Kind.Op, N);
                break;
            case EMode::FromThenOn:
                Faults->FailNth(Kind.Op, N, true);
                break;
            case EMode::DiskFull:
                Faults->FailNth(Kind.Op, N, true, ENOSPC);
                break;
            case EMode::Unreachable:
            case EMode::DeleteAndExists:
                return;  // started by step, in RunPhase
        }
        if (Kind.AlsoOp != EFileOp::Count)
        {
            Faults->FailAll(Kind.AlsoOp);
        }
    }

    void RunPhase(const FFaultKind& Kind, EPhase Phase, int32 N)
    {
        StartCallFault(Kind, N);
        const std::vector<std::function<void()>> Steps = PhaseSteps(Phase);
        for (size_t Step = 0; Step < Steps.size(); ++Step)
        {
            if (int32(Step) + 1 == N)
            {
                if (Kind.Mode == EMode::Unreachable)
                {
                    // Its parent too: the first start makes both.
                    Faults->SetUnreachableDirectory(StoreParent());
                }
                else if (Kind.Mode == EMode::DeleteAndExists)
                {
                    Faults->FailDeleteAndExistenceCheck();
                }
            }
            Steps[Step]();
        }
    }

    // Failures of the row's own fault in this run (not of its AlsoOp).
    int32 Injected(const FFaultKind& Kind)
    {
        switch (Kind.Mode)
        {
            case EMode::Once:
            case EMode::FromThenOn:
            case EMode::DiskFull:
                return Faults->GetFailures(Kind.Op);
            case EMode::Unreachable:
                return Faults->GetUnreachableFailures();
            case EMode::DeleteAndExists:
                return Faults->GetFailures(EFileOp::Delete) + Faults->GetFailures(EFileOp::FileExists);
        }
        return 0;
    }

    // One run of the row with call (or step) N failing; returns what it
    // injected.
    int32 RunOnce(const FCase& Case, int32 N)
    {
        Run.emplace();
        const EPhase Phase = Case.Phase.Phase;
        int32 Fired = 0;
        if (Phase == EPhase::FirstStart)
        {
            // The fault hits the start in an empty place; the store is built
            // afterwards on whatever that start left.
            RunPhase(Case.Kind, Phase, N);
            TakeCrashImage();
            ExpectNothingWrongServed("with the fault on");
            Fired = Injected(Case.Kind);
            Faults->Reset();
            BuildStore();
            ExpectPresentIsReadable("after building on that start");
        }
        else
        {
            // The same store for every run, built without faults.
            Open();
            BuildStore();
            EXPECT_FALSE(ExpectPresentIsReadable("after setup").empty());
            if (Phase == EPhase::Startup || Phase == EPhase::Read)
            {
                Close();
            }
            if (Phase == EPhase::Read)
            {
                Open();  // no handle open or mapped yet: the reads must open them
            }
            RunPhase(Case.Kind, Phase, N);
            TakeCrashImage();
            if (Cache)
            {
                ExpectNothingWrongServed("with the fault on");
            }
            Fired = Injected(Case.Kind);
            Faults->Reset();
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
            EXPECT_EQ(AfterReopen, BeforeClose)
                << "a clean close and start-up lost or invented items";
        }
        Close();

        Open(CrashImageDir());
        ExpectPresentIsReadable("after a stop right after the fault");
        ExpectNothingWrongServed("after a stop right after the fault");
        Close();
        Run.reset();
        return Fired;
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
        TReadScopeLock Guard(Cache->Thread.CacheLock);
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

    // Appends this row's outcome for the summary test, when ctest asked.
    static void Record(const std::string& Row, const std::string& Outcome)
    {
        if (const char* Where = std::getenv("FAULT_MATRIX_RESULTS"))
        {
            std::filesystem::create_directories(Where);
            std::ofstream(std::filesystem::path(Where) / Row) << Outcome << "\n";
        }
    }

    FScopedFaults Faults;  // outlives every handle the cache opens through it
    FLogCapture Log{ELogVerbosity::Warning};
    std::optional<FTempDir> Run;  // the directory of the current run
    TSharedPtr<FPellarn> Cache;
    std::map<uint32, uint32> Sizes;         // seed -> size of every key the row may write
    std::map<uint32, TArray<uint8>> Bytes;  // seed -> its bytes
};

TEST_P(FFaultMatrix, ServesExactBytesOrNothingAndRecoversCleanly)
{
    const FCase& Case = GetParam();
    const std::string Row = std::string(Case.Kind.Name) + "_" + Case.Phase.Name;
    const char* Reason = CannotFireReason(Case);

    int32 Runs = 0;
    int32 FiredRuns = 0;
    int32 Injections = 0;
    for (int32 N = 1; Runs < MaxRunsPerRow; N = NextCall(N))
    {
        SCOPED_TRACE("call or step " + std::to_string(N) + " failing");
        const int32 Fired = RunOnce(Case, N);
        ++Runs;
        if (Fired == 0 || HasFailure())
        {
            break;
        }
        ++FiredRuns;
        Injections += Fired;
    }
    ASSERT_LT(Runs, MaxRunsPerRow) << "the fault still fired after " << MaxRunsPerRow << " runs";

    ++Totals->Rows;
    if (FiredRuns == 0)
    {
        if (Reason != nullptr)
        {
            ++Totals->Skipped;
            Record(Row, std::string("skipped: ") + Reason);
            GTEST_SKIP() << "cannot fire: " << Reason;
        }
        ++Totals->Silent;
        Record(Row, "silent");
        FAIL() << "the fault never fired, and no reason is recorded why it cannot";
    }
    ++Totals->Fired;
    EXPECT_EQ(Reason, nullptr) << "listed as unable to fire, yet it fired: " << Reason;
    Record(Row, "fired " + std::to_string(FiredRuns) + " runs, " + std::to_string(Injections) +
                    " failures");
    std::printf("[ fault fired in %d of %d runs, %d failures injected%s ]\n", FiredRuns, Runs,
                Injections, bSampleCalls ? "; calls sampled under a sanitizer" : "");
}

INSTANTIATE_TEST_SUITE_P(Matrix, FFaultMatrix, testing::ValuesIn(AllCases()), CaseName);
}  // namespace
