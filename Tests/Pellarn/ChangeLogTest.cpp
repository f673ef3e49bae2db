// The change log (bLogTableChanges): a change costs one record appended to
// "tsl.log"; start-up applies the records to "tsl.meta" and stops at the
// first that is incomplete or invalid; "tsl.meta" is rewritten only as a
// checkpoint; and no failed append or checkpoint lets the directory name a
// block that holds another item's bytes.
//
// A process killed by SIGKILL leaves its files as the page cache holds them,
// so a copy of the directory taken while a cache runs is what a kill at that
// moment would leave; most tests here open such copies.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <mutex>
#include <random>
#include <set>

#include "ChangeLogFormat.h"
#include "ChangeLogReplay.h"
#include "Core/Archive.h"
#include "Crc32c.h"
#include "EndToEnd.h"
#include "FaultInjectingPlatformFile.h"
#include "FileBytes.h"
#include "ForwardingFileHandle.h"
#include "LogCapture.h"
#include "PellarnInternal.h"
#include "SequencePoints.h"

namespace
{
namespace fs = std::filesystem;

constexpr int64 LogHeaderBytes = ChangeLogFormat::HeaderBytes;

FPellarnSettings LogSettings(const FTempDir& Dir, bool bUseWorkerThread = false,
                             int64 NumBlocks = 64, int64 MaxSaveDelayMs = 0)
{
    FPellarnSettings Settings = SmallSettings(Dir, bUseWorkerThread, 0, 4096, NumBlocks);
    Settings.bLogTableChanges = true;
    Settings.MaxSaveDelayMs = MaxSaveDelayMs;
    return Settings;
}

// A cache object of its own (not the process-wide instance), so that a test
// can keep one open while it opens a copy of its directory.
TSharedPtr<FPellarn> OpenAt(const FPellarnSettings& Settings)
{
    TSharedPtr<FPellarn> Cache = MakeShared<FPellarn>();
    Cache->Initialize(Settings);
    return Cache;
}

FFileTable& TableOf(FPellarn& Cache)
{
    return Cache.Thread.FileTable;
}

// Queues a write as the write operation itself (IPellarn::WriteData keeps
// the first item stored under a key), so that a present key is overwritten.
void QueueOverwrite(FPellarn& Cache, const FSHAHash& Key, const TArray<uint8>& Bytes)
{
    TReadScopeLock Issue(Cache.Thread.IssueLock);
    Cache.Thread.QueueWrite(Bytes.data(), int32(Bytes.size()), Key);
}

// Queues every change at once while the worker waits for the lock, so that
// they make one group: a write of the bytes, or a removal where there are
// none. The issue lock first, as every operation takes it before CacheLock.
void QueueBurst(FPellarn& Cache, const std::vector<std::pair<FSHAHash, TArray<uint8>>>& Changes)
{
    TReadScopeLock Issue(Cache.Thread.IssueLock);
    TReadScopeLock Hold(Cache.Thread.CacheLock);
    for (const auto& [Key, Bytes] : Changes)
    {
        if (Bytes.empty())
        {
            Cache.Thread.QueueRemove(Key);
        }
        else
        {
            Cache.Thread.QueueWrite(Bytes.data(), int32(Bytes.size()), Key);
        }
    }
}

// The table as "tsl.meta" would hold it after a whole-table save.
TArray<uint8> ImageOf(FFileTable& Table)
{
    TArray<uint8> Bytes;
    FMemoryWriter Writer(Bytes);
    Writer << Table;
    return Bytes;
}

TArray<uint8> ImageOf(FPellarn& Cache)
{
    TReadScopeLock Guard(Cache.Thread.CacheLock);
    return ImageOf(TableOf(Cache));
}

// What a kill at this moment would leave: the directory's files as they are.
int64 SizeOf(const FTempDir& Dir, const char* Name)
{
    std::error_code Error;
    const auto Size = fs::file_size(Dir.StdPath() / Name, Error);
    return Error ? -1 : int64(Size);
}

// The offsets at which the log's records end, read by a parser of the
// test's own (frame fields only).
std::vector<int64> RecordEnds(const TArray<uint8>& Log)
{
    std::vector<int64> Ends;
    int64 Position = LogHeaderBytes;
    while (Position + 8 <= int64(Log.size()))
    {
        uint32 Length = 0;
        std::memcpy(&Length, Log.data() + Position, 4);
        Position += 8 + Length;
        if (Position > int64(Log.size()))
        {
            break;
        }
        Ends.push_back(Position);
    }
    return Ends;
}

uint32 TableCrcOf(const TArray<uint8>& Log)
{
    uint32 Crc = 0;
    std::memcpy(&Crc, Log.data() + 20, 4);
    return Crc;
}

// Replaces the payload of the record that starts at Start with Payload and
// gives it a checksum that matches, as a writer with a fault would.
TArray<uint8> WithRecord(const TArray<uint8>& Log, int64 Start, const TArray<uint8>& Payload)
{
    uint32 OldLength = 0;
    std::memcpy(&OldLength, Log.data() + Start, 4);
    TArray<uint8> Out(Log.begin(), Log.begin() + Start);
    const uint32 Length = uint32(Payload.size());
    uint32 Crc = Crc32c(&Length, 4, TableCrcOf(Log));
    Crc = Crc32c(Payload.data(), Payload.size(), Crc);
    ChangeLogFormat::Put(Out, Length);
    ChangeLogFormat::Put(Out, Crc);
    Out.insert(Out.end(), Payload.begin(), Payload.end());
    Out.insert(Out.end(), Log.begin() + Start + 8 + OldLength, Log.end());
    return Out;
}

TArray<uint8> PayloadAt(const TArray<uint8>& Log, int64 Start)
{
    uint32 Length = 0;
    std::memcpy(&Length, Log.data() + Start, 4);
    return TArray<uint8>(Log.begin() + Start + 8, Log.begin() + Start + 8 + Length);
}

// The ops of a payload, each as its bytes.
std::vector<TArray<uint8>> SplitOps(const TArray<uint8>& Payload)
{
    std::vector<TArray<uint8>> Ops;
    size_t Position = 0;
    while (Position < Payload.size())
    {
        const uint8 Kind = Payload[Position];
        size_t Bytes = 13;
        if (Kind == uint8(ChangeLogFormat::EOp::EntryAdded))
        {
            int32 NumRanges = 0;
            std::memcpy(&NumRanges, Payload.data() + Position + 21, 4);
            Bytes = 1 + 36 + 12 * size_t(NumRanges);
        }
        else if (Kind == uint8(ChangeLogFormat::EOp::EntryRemoved))
        {
            Bytes = 21;
        }
        Ops.emplace_back(Payload.begin() + Position, Payload.begin() + Position + Bytes);
        Position += Bytes;
    }
    return Ops;
}

TArray<uint8> JoinOps(const std::vector<TArray<uint8>>& Ops)
{
    TArray<uint8> Payload;
    for (const TArray<uint8>& Op : Ops)
    {
        Payload.insert(Payload.end(), Op.begin(), Op.end());
    }
    return Payload;
}

// The bytes each key has been written with, every version kept. A list
// rather than an ordered set: ordering byte arrays inlines a memcmp that
// g++ 12 at -O3 wrongly reports as reading past the object.
using FWrittenVersions = std::map<FSHAHash, std::vector<TArray<uint8>>>;

// Every key the store holds reads back bytes written under that key.
void ExpectOnlyWrittenBytes(FPellarn& Cache, const FWrittenVersions& Written)
{
    std::vector<FSHAHash> Keys;
    {
        TReadScopeLock Guard(Cache.Thread.CacheLock);
        for (const auto& Element : TableOf(Cache).Entries)
        {
            Keys.push_back(Element.Key);
        }
    }
    for (const FSHAHash& Key : Keys)
    {
        const auto Versions = Written.find(Key);
        ASSERT_NE(Versions, Written.end()) << "a key never written: " << Key.ToString().ToStd();
        const TArray<uint8> Bytes = Cache.ReadData(Key, 0, 0).Consume();
        EXPECT_NE(std::find(Versions->second.begin(), Versions->second.end(), Bytes),
                  Versions->second.end())
            << Key.ToString().ToStd() << " reads back bytes never written under it";
    }
}
}  // namespace

TEST(ChangeLogTest, CrcMatchesKnownValuesAndBothWaysAgree)
{
    const char* Digits = "123456789";
    EXPECT_EQ(Crc32c(Digits, 9), 0xE3069283u);
    EXPECT_EQ(Crc32cPortable(Digits, 9), 0xE3069283u);
    const TArray<uint8> Zeros(32, 0);
    const TArray<uint8> Ones(32, 0xFF);
    EXPECT_EQ(Crc32c(Zeros.data(), 32), 0x8A9136AAu);
    EXPECT_EQ(Crc32c(Ones.data(), 32), 0x62A8AB43u);

    const TArray<uint8> Bytes = MakeBytes(4099, 3);
    for (const size_t Length :
         {size_t(0), size_t(1), size_t(7), size_t(8), size_t(9), size_t(4099)})
    {
        SCOPED_TRACE(Length);
        EXPECT_EQ(Crc32c(Bytes.data(), Length), Crc32cPortable(Bytes.data(), Length));
        // Continuing from a prefix's value gives the value of the whole.
        const size_t Half = Length / 2;
        EXPECT_EQ(Crc32c(Bytes.data() + Half, Length - Half, Crc32c(Bytes.data(), Half)),
                  Crc32c(Bytes.data(), Length));
    }
}

TEST(ChangeLogTest, ARestartAppliesTheRecordsToTheVeryStateAWholeTableSaveHolds)
{
    // Writes of one to five blocks, overwrites, removals and evictions in a
    // store of 24 blocks, with and without the worker and group commit.
    struct FCase
    {
        const char* Name;
        bool bUseWorkerThread;
        int64 MaxSaveDelayMs;
        bool bBursts;  // changes queued ten at a time while the worker waits
    };
    constexpr FCase Cases[] = {{"on the caller's thread", false, 0, false},
                               {"on the worker, saves deferred", true, 50, false},
                               {"on the worker, bursts of ten in one group", true, 60000, true}};
    for (const FCase& Case : Cases)
    {
        SCOPED_TRACE(Case.Name);
        FTempDir Dir;
        FTempDir Killed;
        std::mt19937 Random(11);
        std::map<FSHAHash, TArray<uint8>> Latest;
        TArray<uint8> LiveImage;
        TArray<uint8> FirstCheckpoint;
        {
            TSharedPtr<FPellarn> Cache =
                OpenAt(LogSettings(Dir, Case.bUseWorkerThread, 24, Case.MaxSaveDelayMs));
            // A burst's changes, queued at once: a write, or a removal (no bytes).
            std::vector<std::pair<FSHAHash, TArray<uint8>>> Burst;
            for (int32 Step = 0; Step < 120; ++Step)
            {
                const FSHAHash Key = MakeKey(Random() % 30);
                const bool bRemove = Random() % 4 == 0;
                TArray<uint8> Bytes;
                if (!bRemove)
                {
                    Bytes = MakeBytes(1 + Random() % (5 * 4096), Random());
                }
                if (bRemove)
                {
                    Latest.erase(Key);
                }
                else
                {
                    Latest[Key] = Bytes;
                }
                if (Case.bBursts && Step > 0)
                {
                    Burst.emplace_back(Key, std::move(Bytes));
                    if (Burst.size() == 10 || Step == 119)
                    {
                        QueueBurst(*Cache, Burst);
                        Burst.clear();
                        Drain(*Cache);
                    }
                    continue;
                }
                if (bRemove)
                {
                    Cache->RemoveData(Key);
                    continue;
                }
                QueueOverwrite(*Cache, Key, Bytes);
                if (Step == 0)
                {
                    Drain(*Cache);
                    FirstCheckpoint = ReadAll(Dir / "tsl.meta");
                }
            }
            Drain(*Cache);
            // The table file is the checkpoint of the first change; every
            // change since went to the log.
            EXPECT_EQ(ReadAll(Dir / "tsl.meta"), FirstCheckpoint);
            EXPECT_GT(SizeOf(Dir, "tsl.log"), LogHeaderBytes);
            LiveImage = ImageOf(*Cache);
            CopyDirectory(Dir, Killed);
        }

        TSharedPtr<FPellarn> Reopened = OpenAt(LogSettings(Killed, false, 24));
        EXPECT_EQ(ImageOf(*Reopened), LiveImage);
        int32 Present = 0;
        for (const auto& [Key, Bytes] : Latest)
        {
            if (Reopened->GetSize(Key).IsOk())
            {
                ++Present;
                EXPECT_EQ(Read(*Reopened, Key), Bytes);
            }
        }
        EXPECT_GT(Present, 3);
    }
}

namespace
{
// A directory whose table file is a checkpoint and whose log holds one
// record per step after it, with the table image after every step.
struct FLoggedSteps
{
    FTempDir Dir;
    TArray<uint8> Log;
    std::vector<TArray<uint8>> Images;  // [0]: the checkpoint; [k]: after record k
    FWrittenVersions Written;

    FLoggedSteps()
    {
        FTempDir Live;
        TSharedPtr<FPellarn> Cache = OpenAt(LogSettings(Live));
        // The first change writes the checkpoint; each one after it adds
        // exactly one record (nothing here evicts or overwrites).
        auto Store = [&](uint32 Seed, size_t Size)
        {
            const TArray<uint8> Bytes = MakeBytes(Size, Seed);
            Write(*Cache, MakeKey(Seed), Bytes);
            Written[MakeKey(Seed)].push_back(Bytes);
        };
        Store(1, 5000);
        Images.push_back(ImageOf(*Cache));
        Store(2, 9000);
        Images.push_back(ImageOf(*Cache));
        Store(3, 100);
        Images.push_back(ImageOf(*Cache));
        Cache->RemoveData(MakeKey(1));
        Images.push_back(ImageOf(*Cache));
        Store(4, 3 * 4096);
        Images.push_back(ImageOf(*Cache));
        Cache->RemoveData(MakeKey(3));
        Images.push_back(ImageOf(*Cache));
        CopyDirectory(Live, Dir);
        Log = ReadAll(Dir / "tsl.log");
    }
};

// Opens a copy of Steps' directory with Log as its change log.
TSharedPtr<FPellarn> OpenWithLog(const FLoggedSteps& Steps, const TArray<uint8>& Log,
                                 const FTempDir& Dir)
{
    CopyDirectory(Steps.Dir, Dir);
    WriteAll(Dir / "tsl.log", Log);
    return OpenAt(LogSettings(Dir));
}
}  // namespace

TEST(ChangeLogTest, ATornTailStopsAtTheLastWholeRecord)
{
    const FLoggedSteps Steps;
    const std::vector<int64> Ends = RecordEnds(Steps.Log);
    ASSERT_EQ(Ends.size(), 5u);
    ASSERT_EQ(Ends.back(), int64(Steps.Log.size()));
    // Every length from inside the header to the whole log.
    for (int64 Length = 0; Length <= int64(Steps.Log.size()); ++Length)
    {
        SCOPED_TRACE(Length);
        const TArray<uint8> Cut(Steps.Log.begin(), Steps.Log.begin() + Length);
        const size_t Whole =
            size_t(std::upper_bound(Ends.begin(), Ends.end(), Length) - Ends.begin());
        FLogCapture Capture;
        FTempDir Dir;
        TSharedPtr<FPellarn> Cache = OpenWithLog(Steps, Cut, Dir);
        ASSERT_EQ(ImageOf(*Cache), Steps.Images[Whole]);
        const bool bTorn =
            Length > LogHeaderBytes && (Whole == 0 ? LogHeaderBytes : Ends[Whole - 1]) != Length;
        EXPECT_EQ(Capture.CountContaining(ELogVerbosity::Warning, "the last record is incomplete"),
                  bTorn ? 1 : 0);
        ExpectOnlyWrittenBytes(*Cache, Steps.Written);
    }
}

TEST(ChangeLogTest, AGarbledOrInvalidRecordStopsTheLogBeforeIt)
{
    const FLoggedSteps Steps;
    const std::vector<int64> Ends = RecordEnds(Steps.Log);
    // Record 2 (the write of key 3) and record 3 (the removal of key 1).
    const int64 WriteStart = Ends[0];
    const int64 RemovalStart = Ends[1];
    const std::vector<TArray<uint8>> WriteOps = SplitOps(PayloadAt(Steps.Log, WriteStart));
    const std::vector<TArray<uint8>> RemovalOps = SplitOps(PayloadAt(Steps.Log, RemovalStart));
    // A write: the free run taken, the used run given, the rest of the free
    // run put back, the entry. A removal: the used run taken, a free run
    // given, the entry gone.
    ASSERT_EQ(WriteOps.size(), 4u);
    ASSERT_EQ(WriteOps[0][0], uint8(ChangeLogFormat::EOp::FreeRunRemoved));
    ASSERT_EQ(WriteOps[3][0], uint8(ChangeLogFormat::EOp::EntryAdded));
    ASSERT_EQ(RemovalOps.size(), 3u);
    ASSERT_EQ(RemovalOps[2][0], uint8(ChangeLogFormat::EOp::EntryRemoved));

    auto Flipped = [&](int64 Offset)
    {
        TArray<uint8> Log = Steps.Log;
        Log[size_t(Offset)] ^= 0x10;
        return Log;
    };
    auto WriteWith = [&](std::vector<TArray<uint8>> Ops)
    { return WithRecord(Steps.Log, WriteStart, JoinOps(Ops)); };
    auto RemovalWith = [&](std::vector<TArray<uint8>> Ops)
    { return WithRecord(Steps.Log, RemovalStart, JoinOps(Ops)); };
    std::vector<TArray<uint8>> BigEntry = WriteOps;
    BigEntry[3][BigEntry[3].size() - 2] = 0x7F;  // TotalSize far beyond its one block
    std::vector<TArray<uint8>> UnknownKind = WriteOps;
    UnknownKind[1][0] = 9;
    std::vector<TArray<uint8>> WrongLength = WriteOps;
    WrongLength[0][9] ^= 1;  // the free run's NumBlocks
    std::vector<TArray<uint8>> KeyAgain = WriteOps;
    std::memcpy(KeyAgain[3].data() + 1, MakeKey(2).Hash, 20);  // key 2 is present

    struct FCase
    {
        const char* Name;
        TArray<uint8> Log;
        size_t Applied;
        const char* Reason;
    };
    const FCase Cases[] = {
        {"a flipped length", Flipped(WriteStart), 1, "does not match its checksum"},
        {"a flipped checksum", Flipped(WriteStart + 5), 1, "does not match its checksum"},
        {"a flipped payload byte", Flipped(RemovalStart + 12), 2, "does not match its checksum"},
        {"a flipped header", Flipped(3), 0, "the header is damaged"},
        {"an unknown edit", WriteWith(UnknownKind), 1, "unknown kind"},
        {"a free run of another length", WriteWith(WrongLength), 1,
         "removes a run the table does not hold"},
        {"a used run over a free one", WriteWith({WriteOps[1], WriteOps[2], WriteOps[3]}), 1,
         "adds a run where another one starts"},
        {"blocks lost from the tiling", WriteWith({WriteOps[0], WriteOps[1], WriteOps[3]}), 1,
         "not tiling"},
        {"an entry larger than its blocks", WriteWith(BigEntry), 1, "do not cover its size"},
        {"a key stored twice", WriteWith(KeyAgain), 1, "under a key the table holds"},
        {"blocks freed while their entry stays", RemovalWith({RemovalOps[0], RemovalOps[1]}), 2,
         "not one used run"},
        {"an entry removed twice", RemovalWith({RemovalOps[2], RemovalOps[2]}), 2,
         "under a key the table does not hold"},
    };
    for (const FCase& Case : Cases)
    {
        SCOPED_TRACE(Case.Name);
        FLogCapture Capture;
        FTempDir Dir;
        TSharedPtr<FPellarn> Cache = OpenWithLog(Steps, Case.Log, Dir);
        EXPECT_EQ(ImageOf(*Cache), Steps.Images[Case.Applied]);
        EXPECT_EQ(Capture.CountContaining(ELogVerbosity::Warning, Case.Reason) +
                      Capture.CountContaining(ELogVerbosity::Log, Case.Reason),
                  1);
        ExpectOnlyWrittenBytes(*Cache, Steps.Written);
    }
}

TEST(ChangeLogTest, ALogBehindAnOlderTableFileIsNeverApplied)
{
    // A checkpoint put a new table file in place, and the process stopped
    // before the log behind the old one was started afresh.
    const FLoggedSteps Steps;
    FTempDir Dir;
    CopyDirectory(Steps.Dir, Dir);
    TArray<uint8> NewTable;
    {
        TSharedPtr<FPellarn> Cache = OpenAt(LogSettings(Dir));
        Write(*Cache, MakeKey(5), MakeBytes(700, 5));
        NewTable = ReadAll(Dir / "tsl.meta");  // the checkpoint of the first change
    }
    ASSERT_NE(NewTable, ReadAll(Steps.Dir / "tsl.meta"));
    WriteAll(Dir / "tsl.meta", NewTable);
    WriteAll(Dir / "tsl.log", Steps.Log);

    FLogCapture Capture;
    TSharedPtr<FPellarn> Cache = OpenAt(LogSettings(Dir));
    FFileTable FromFile(nullptr);
    FMemoryReader Reader(NewTable);
    Reader << FromFile;
    EXPECT_EQ(ImageOf(*Cache), ImageOf(FromFile));
    EXPECT_EQ(Capture.CountContaining(ELogVerbosity::Log, "continues another table file"), 1);
    EXPECT_EQ(Read(*Cache, MakeKey(5)), MakeBytes(700, 5));

    // A log with no table file beside it continues nothing, and goes.
    FTempDir Orphan;
    CopyDirectory(Steps.Dir, Orphan);
    fs::remove(Orphan.StdPath() / "tsl.meta");
    TSharedPtr<FPellarn> Empty = OpenAt(LogSettings(Orphan));
    EXPECT_EQ(TableOf(*Empty).Entries.Num(), 0);
    EXPECT_FALSE(FileExists(Orphan, "tsl.log"));
}

namespace
{
// Counts the bytes read from each file (by name) through the handles it opens.
class FBytesReadByFile final : public FForwardingPlatformFile
{
public:
    FBytesReadByFile() : FForwardingPlatformFile(GetPosixPlatformFile()) {}

    TUniquePtr<IFileHandle> OpenRead(const FString& Filename, bool bAllowWrite) override
    {
        TUniquePtr<IFileHandle> Inner = Lower.OpenRead(Filename, bAllowWrite);
        if (!Inner)
        {
            return nullptr;
        }
        return MakeUnique<FCountedHandle>(std::move(Inner), *this,
                                          fs::path(Filename.ToStd()).filename().string());
    }

    int64 BytesReadFrom(const std::string& Name)
    {
        std::lock_guard<std::mutex> Guard(Mutex);
        return Bytes[Name];
    }

private:
    class FCountedHandle final : public FForwardingFileHandle
    {
    public:
        FCountedHandle(TUniquePtr<IFileHandle> InInner, FBytesReadByFile& InOwner, std::string InName)
            : FForwardingFileHandle(std::move(InInner)), Owner(InOwner), Name(std::move(InName))
        {
        }
        bool Read(uint8* Destination, int64 Count) override
        {
            {
                std::lock_guard<std::mutex> Guard(Owner.Mutex);
                Owner.Bytes[Name] += Count;
            }
            return Inner->Read(Destination, Count);
        }

    private:
        FBytesReadByFile& Owner;
        std::string Name;
    };

    std::mutex Mutex;
    std::map<std::string, int64> Bytes;
};
}  // namespace

// Start-up matches the log to the table file by the file's CRC, taken while
// the loader streams the file: the table file is read once, and a log whose
// header names a table of the same length but another CRC is still turned
// down.
TEST(ChangeLogTest, StartUpReadsTheTableFileOnceAndMatchesTheLogByItsCrc)
{
    const FLoggedSteps Steps;
    const int64 TableBytes = SizeOf(Steps.Dir, "tsl.meta");
    ASSERT_GT(TableBytes, 0);
    // The same header with the table's CRC off by one bit, sealed anew so
    // that nothing else about it is wrong.
    TArray<uint8> OtherTable = Steps.Log;
    const uint32 WrongCrc = TableCrcOf(Steps.Log) ^ 1u;
    std::memcpy(OtherTable.data() + 20, &WrongCrc, 4);
    const uint32 HeaderCrc = Crc32c(OtherTable.data(), 24);
    std::memcpy(OtherTable.data() + 24, &HeaderCrc, 4);

    struct FCase
    {
        const char* Name;
        const TArray<uint8>& Log;
        bool bApplied;
    };
    const FCase Cases[] = {
        {"the log of this table file", Steps.Log, true},
        {"a log of another table of the same length", OtherTable, false},
    };
    for (const FCase& Case : Cases)
    {
        SCOPED_TRACE(Case.Name);
        FTempDir Dir;
        CopyDirectory(Steps.Dir, Dir);
        WriteAll(Dir / "tsl.log", Case.Log);
        FLogCapture Capture;
        FBytesReadByFile Counter;
        FScopedPlatformFile Installed(Counter);
        TSharedPtr<FPellarn> Cache = OpenAt(LogSettings(Dir));
        EXPECT_EQ(Counter.BytesReadFrom("tsl.meta"), TableBytes);
        EXPECT_EQ(ImageOf(*Cache), Case.bApplied ? Steps.Images.back() : Steps.Images.front());
        EXPECT_EQ(Capture.CountContaining(ELogVerbosity::Log, "continues another table file"),
                  Case.bApplied ? 0 : 1);
        ExpectOnlyWrittenBytes(*Cache, Steps.Written);
        Cache.reset();
    }
}

TEST(ChangeLogTest, AHugeLogIsTurnedDownWithoutBeingRead)
{
    // A sparse file costs no disk, but read whole it would cost its size in
    // memory at every start-up. No log of a table this small can be that
    // large, so the table is not served without it and the next start is
    // clean.
    const FLoggedSteps Steps;
    FTempDir Dir;
    CopyDirectory(Steps.Dir, Dir);
    WriteAll(Dir / "tsl.log", Steps.Log);
    fs::resize_file(Dir.StdPath() / "tsl.log", uintmax_t(10) << 30);

    FLogCapture Capture;
    {
        TSharedPtr<FPellarn> Cache = OpenAt(LogSettings(Dir));
        EXPECT_EQ(TableOf(*Cache).Entries.Num(), 0);
        EXPECT_EQ(Capture.CountContaining(ELogVerbosity::Error, "Unable to read the change log"),
                  1);
    }
    TSharedPtr<FPellarn> Again = OpenAt(LogSettings(Dir));
    EXPECT_EQ(TableOf(*Again).Entries.Num(), 0);
    EXPECT_LT(fs::file_size(Dir.StdPath() / "tsl.log"), uintmax_t(1) << 20);
}

TEST(ChangeLogTest, TheTableFileIsRewrittenOnlyAtCheckpoints)
{
    FTempDir Dir;
    // Counts the times the table file's bytes changed since the last look.
    int32 Rewrites = 0;
    TArray<uint8> LastSeen;
    auto Checkpoints = [&]
    {
        const TArray<uint8> Now = ReadAll(Dir / "tsl.meta");
        Rewrites += Now != LastSeen ? 1 : 0;
        LastSeen = Now;
        return Rewrites;
    };
    TSharedPtr<FPellarn> Cache = OpenAt(LogSettings(Dir, false, 256));
    FFileTable& Table = TableOf(*Cache);

    // The first change after start-up starts the log behind a checkpoint.
    Write(*Cache, MakeKey(1), MakeBytes(100, 1));
    EXPECT_EQ(Checkpoints(), 1);
    EXPECT_EQ(SizeOf(Dir, "tsl.log"), LogHeaderBytes);

    // Below the floor of 1 MiB the log takes every change.
    for (uint32 Index = 10; Index < 30; ++Index)
    {
        Write(*Cache, MakeKey(Index), MakeBytes(100, Index));
    }
    EXPECT_EQ(Checkpoints(), 1);
    EXPECT_GT(SizeOf(Dir, "tsl.log"), SizeOf(Dir, "tsl.meta"));

    // Growth: once the log outgrows the table file (with no floor now), the
    // next save is a checkpoint and the log starts again.
    Table.ChangeLog.MinCheckpointBytes = 0;
    Write(*Cache, MakeKey(99), MakeBytes(100, 99));
    EXPECT_EQ(Checkpoints(), 2);
    EXPECT_EQ(SizeOf(Dir, "tsl.log"), LogHeaderBytes);
    int32 Changes = 0;
    while (Checkpoints() == 2 && Changes < 1000)
    {
        Write(*Cache, MakeKey(100 + uint32(Changes)), MakeBytes(100, uint32(Changes)));
        ++Changes;
        EXPECT_LE(SizeOf(Dir, "tsl.log"), SizeOf(Dir, "tsl.meta"));
    }
    EXPECT_EQ(Checkpoints(), 3);
    EXPECT_GT(Changes, 3);
    EXPECT_EQ(SizeOf(Dir, "tsl.log"), LogHeaderBytes);
    // The checkpoint holds the change that triggered it.
    EXPECT_EQ(ReadAll(Dir / "tsl.meta"), ImageOf(*Cache));

    // Compaction: the new block files can only be named by a whole table.
    Write(*Cache, MakeKey(2), MakeBytes(100, 2));
    ASSERT_GT(SizeOf(Dir, "tsl.log"), LogHeaderBytes);
    Cache->Compact();
    EXPECT_EQ(Checkpoints(), 4);
    EXPECT_EQ(SizeOf(Dir, "tsl.log"), LogHeaderBytes);
    EXPECT_EQ(ReadAll(Dir / "tsl.meta"), ImageOf(*Cache));

    // Shutdown: the table file alone holds the store.
    Write(*Cache, MakeKey(3), MakeBytes(100, 3));
    ASSERT_GT(SizeOf(Dir, "tsl.log"), LogHeaderBytes);
    const TArray<uint8> Final = ImageOf(*Cache);
    Cache.reset();
    EXPECT_EQ(Checkpoints(), 5);
    EXPECT_EQ(SizeOf(Dir, "tsl.log"), LogHeaderBytes);
    EXPECT_EQ(ReadAll(Dir / "tsl.meta"), Final);
}

TEST(ChangeLogTest, GroupCommitAppendsTheRecordsOfABurstInOneWrite)
{
    // With bSyncToDisk every write to the log is forced, so the durable mode
    // pays one forced write per group as well.
    // A burst of overwrites frees the runs of the items it replaces, which
    // the table file and the log behind it still give to those items: each
    // write goes around them, and the records still wait for one append.
    struct FCase
    {
        const char* Name;
        int64 MaxSaveDelayMs;
        bool bSyncToDisk;
        bool bOverwrites;       // the burst replaces items already stored
        int32 ExpectedAppends;  // for 20 queued writes
    };
    constexpr FCase Cases[] = {
        {"one write per change", 0, false, false, 20},
        {"one write for the burst", 60000, false, false, 1},
        {"durable: one forced write per change", 0, true, false, 20},
        {"durable: one forced write for the burst", 60000, true, false, 1},
        // The last write of the burst is alone in the queue: the removal of
        // the item it replaces saves at once, and the write after it.
        {"overwrites: one write for the burst, the last one's own", 60000, false, true, 2},
        {"overwrites, durable: the same, forced", 60000, true, true, 2}};
    for (const FCase& Case : Cases)
    {
        SCOPED_TRACE(Case.Name);
        FScopedFaults Faults;
        Faults->SetPathFilter("tsl.log");
        FTempDir Dir;
        FPellarnSettings Settings = LogSettings(Dir, true, 64, Case.MaxSaveDelayMs);
        Settings.bSyncToDisk = Case.bSyncToDisk;
        TSharedPtr<FPellarn> Cache = OpenAt(Settings);
        Write(*Cache, MakeKey(1000), MakeBytes(100, 1000));
        if (Case.bOverwrites)
        {
            for (uint32 Index = 0; Index < 20; ++Index)
            {
                Write(*Cache, MakeKey(Index), MakeBytes(1 + Index * 300, Index + 500));
            }
            // The worker pays the save these writes owe after the read that
            // drains them: a second read returns only then.
            Drain(*Cache);
        }
        Drain(*Cache);
        const int32 Before = Faults->GetCalls(EFileOp::Write);
        const int32 ForcedBefore = Faults->GetCalls(EFileOp::Flush);
        {
            // The worker waits for the lock while the burst is queued. The
            // issue lock first, as every operation takes it before CacheLock.
            TReadScopeLock Issue(Cache->Thread.IssueLock);
            TReadScopeLock Hold(Cache->Thread.CacheLock);
            Cache->Thread.QueueWrite(MakeBytes(10, 0).data(), 10, MakeKey(0));
            for (uint32 Index = 1; Index < 20; ++Index)
            {
                const TArray<uint8> Bytes = MakeBytes(1000, Index);
                Cache->Thread.QueueWrite(Bytes.data(), int32(Bytes.size()), MakeKey(Index));
            }
        }
        Drain(*Cache);
        EXPECT_EQ(Faults->GetCalls(EFileOp::Write) - Before, Case.ExpectedAppends);
        EXPECT_EQ(Faults->GetCalls(EFileOp::Flush) - ForcedBefore,
                  Case.bSyncToDisk ? Case.ExpectedAppends : 0);
        FTempDir Killed;
        CopyDirectory(Dir, Killed);
        TSharedPtr<FPellarn> Reopened = OpenAt(LogSettings(Killed));
        for (uint32 Index = 1; Index < 20; ++Index)
        {
            EXPECT_EQ(Read(*Reopened, MakeKey(Index)), MakeBytes(1000, Index)) << Index;
        }
    }
}

TEST(ChangeLogTest, AWriteAroundHeldRunsReplaysToTheSameLists)
{
    // Blocks of 4 KiB: A takes block 0, a free run of 5 blocks lies at 1.
    // In one group A is removed (its block held) and a 4-block item splits
    // the run of 5, leaving a run of 1 block beside held A's: putting A's
    // back puts it after that remainder, where a replay of the allocation's
    // edits alone would leave it before. The record must say so.
    FTempDir Dir;
    FTempDir Killed;
    TArray<uint8> LiveImage;
    {
        TSharedPtr<FPellarn> Cache = OpenAt(LogSettings(Dir, true, 64, 60000));
        Write(*Cache, MakeKey(1), MakeBytes(4096, 1));
        Write(*Cache, MakeKey(2), MakeBytes(5 * 4096, 2));
        Write(*Cache, MakeKey(3), MakeBytes(4096, 3));
        Cache->RemoveData(MakeKey(2));
        Drain(*Cache);
        Drain(*Cache);
        QueueBurst(*Cache, {{MakeKey(1), TArray<uint8>()}, {MakeKey(4), MakeBytes(4 * 4096, 4)}});
        Drain(*Cache);
        LiveImage = ImageOf(*Cache);
        CopyDirectory(Dir, Killed);
    }
    TSharedPtr<FPellarn> Reopened = OpenAt(LogSettings(Killed));
    EXPECT_EQ(ImageOf(*Reopened), LiveImage);
    EXPECT_EQ(Read(*Reopened, MakeKey(4)), MakeBytes(4 * 4096, 4));
}

TEST(ChangeLogTest, EveryWholeRecordOfAGroupLeavesATrueState)
{
    // One group in which an item's block is freed again (a removal, an
    // overwrite by a larger item) before another item is stored. The
    // group's records go to the log in one write, and a write cut short (a
    // kill between pages, a power cut) leaves any number of them whole: the
    // later item must not have taken the freed block, which the record that
    // stored the first item names until the records after it are in.
    struct FCase
    {
        const char* Name;
        std::vector<std::pair<uint32, size_t>> Changes;  // key seed, bytes (0: a removal)
    };
    const FCase Cases[] = {{"a removal", {{1, 4000}, {1, 0}, {2, 4000}}},
                           {"an overwrite", {{1, 4000}, {1, 8000}, {2, 4000}}}};
    for (const FCase& Case : Cases)
    {
        SCOPED_TRACE(Case.Name);
        FTempDir Dir;
        TSharedPtr<FPellarn> Cache = OpenAt(LogSettings(Dir, true, 64, 60000));
        Write(*Cache, MakeKey(1000), MakeBytes(100, 1000));
        Drain(*Cache);
        std::vector<std::pair<FSHAHash, TArray<uint8>>> Burst;
        FWrittenVersions Written{{MakeKey(1000), {MakeBytes(100, 1000)}}};
        for (const auto& [Seed, Size] : Case.Changes)
        {
            Burst.emplace_back(MakeKey(Seed),
                               Size > 0 ? MakeBytes(Size, uint32(Burst.size())) : TArray<uint8>());
            if (Size > 0)
            {
                Written[MakeKey(Seed)].push_back(Burst.back().second);
            }
        }
        QueueBurst(*Cache, Burst);
        Drain(*Cache);
        const TArray<uint8> Log = ReadAll(Dir / "tsl.log");
        std::vector<int64> Ends = RecordEnds(Log);
        ASSERT_GE(Ends.size(), Case.Changes.size());
        Ends.insert(Ends.begin(), LogHeaderBytes);
        for (const int64 End : Ends)
        {
            SCOPED_TRACE(End);
            FTempDir Cut;
            CopyDirectory(Dir, Cut);
            WriteAll(Cut / "tsl.log", TArray<uint8>(Log.begin(), Log.begin() + End));
            TSharedPtr<FPellarn> Reopened = OpenAt(LogSettings(Cut));
            ExpectOnlyWrittenBytes(*Reopened, Written);
        }
    }
}

namespace
{
// The blocks that the directory as it stands on disk gives to entries: the
// table file with the change log's records applied, read through the
// cache's own code but around any installed platform file.
std::set<std::pair<int32, int64>> PersistedOwnedBlocks(const FString& Directory)
{
    const TArray<uint8> Meta = ReadAll(Directory / "tsl.meta");
    FFileTable Table(nullptr);
    FMemoryReader Reader(Meta);
    Reader << Table;
    if (Meta.empty() || Reader.IsError())
    {
        return {};
    }
    const TArray<uint8> Log = ReadAll(Directory / "tsl.log");
    ReplayChangeLog(Table, int64(Meta.size()), Crc32c(Meta.data(), Meta.size()), Log.data(),
                    int64(Log.size()));
    return OwnedBlocks(Table);
}

// Fails the test when bytes are written into a block that the directory on
// disk gives to an entry at that moment: a kill then would serve them under
// that entry's key.
class FReuseWatch final : public FForwardingPlatformFile
{
public:
    FReuseWatch(IPlatformFile& InLower, FString InDirectory, int32 InBlockSize)
        : FForwardingPlatformFile(InLower),
          Directory(std::move(InDirectory)),
          BlockSize(InBlockSize)
    {
    }

    TUniquePtr<IFileHandle> OpenWrite(const FString& Filename, bool bAppend,
                                      bool bAllowRead) override
    {
        TUniquePtr<IFileHandle> Inner = Lower.OpenWrite(Filename, bAppend, bAllowRead);
        const std::string Name = fs::path(Filename.ToStd()).filename().string();
        if (!Inner || Name.rfind("tsl_", 0) != 0)
        {
            return Inner;
        }
        return MakeUnique<FHandle>(std::move(Inner), *this, std::atoi(Name.c_str() + 4));
    }

    int32 Violations = 0;
    int32 BlockWrites = 0;

private:
    class FHandle final : public FForwardingFileHandle
    {
    public:
        FHandle(TUniquePtr<IFileHandle> InInner, FReuseWatch& InOwner, int32 InFileId)
            : FForwardingFileHandle(std::move(InInner)), Owner(InOwner), FileId(InFileId)
        {
        }
        bool Write(const uint8* Source, int64 Bytes) override
        {
            Owner.Check(FileId, Inner->Tell(), Bytes);
            return Inner->Write(Source, Bytes);
        }

    private:
        FReuseWatch& Owner;
        int32 FileId;
    };

    void Check(int32 FileId, int64 Position, int64 Bytes)
    {
        if (Bytes <= 1)
        {
            return;  // the byte that gives a new block file its length
        }
        ++BlockWrites;
        const auto Owned = PersistedOwnedBlocks(Directory);
        for (int64 Block = Position / BlockSize; Block <= (Position + Bytes - 1) / BlockSize;
             ++Block)
        {
            if (Owned.count({FileId, Block}))
            {
                ++Violations;
                ADD_FAILURE() << "bytes written into block " << Block << " of file " << FileId
                              << ", which the directory on disk gives to an entry";
                return;
            }
        }
    }

    FString Directory;
    int32 BlockSize;
};
}  // namespace

TEST(ChangeLogTest, NoFailedAppendOrCheckpointLetsTheDirectoryNameReusedBlocks)
{
    // A full store of 12 blocks under churn: writes evict, and reuse blocks
    // that a removal or an overwrite just freed. The Nth write to the log or
    // to the table file fails (alone, or with every later one: a full disk),
    // for every N until a run meets no fault. No block the directory on disk
    // gives to an entry may be written meanwhile, and a copy of the
    // directory at the end serves only bytes written under each key.
    struct FMode
    {
        const char* Name;
        bool bAndLater;
    };
    constexpr FMode Modes[] = {{"one failed write", false},
                               {"every write fails from then on", true}};
    int64 BlockWrites = 0;  // item bytes the watch saw go to block files
    for (const FMode& Mode : Modes)
    {
        SCOPED_TRACE(Mode.Name);
        for (int32 FailAt = 1;; ++FailAt)
        {
            SCOPED_TRACE(FailAt);
            FTempDir Dir;
            FTempDir Killed;
            FWrittenVersions Written;
            int32 Failures = 0;
            {
                FScopedFaults Faults;
                FReuseWatch Watch(Faults.Get(), Dir.Get(), 4096);
                FScopedPlatformFile Watched(Watch);
                TSharedPtr<FPellarn> Cache = OpenAt(LogSettings(Dir, false, 12));
                Faults->SetPathFilter("tsl.");
                Faults->FailNth(EFileOp::Write, FailAt, Mode.bAndLater);
                std::mt19937 Random(5);
                for (int32 Step = 0; Step < 40; ++Step)
                {
                    const FSHAHash Key = MakeKey(Random() % 6);
                    if (Random() % 3 == 0)
                    {
                        Cache->RemoveData(Key);
                        continue;
                    }
                    const TArray<uint8> Bytes = MakeBytes(1 + Random() % (3 * 4096), Random());
                    Written[Key].push_back(Bytes);
                    QueueOverwrite(*Cache, Key, Bytes);
                }
                BlockWrites += Watch.BlockWrites;
                Failures = Faults->GetFailures(EFileOp::Write);
                CopyDirectory(Dir, Killed);
                Faults->Reset();
                // Its shutdown is not what is checked.
                TableOf(*Cache).Entries.Empty();
                TableOf(*Cache).Files.clear();
            }
            TSharedPtr<FPellarn> Reopened = OpenAt(LogSettings(Killed, false, 12));
            ExpectOnlyWrittenBytes(*Reopened, Written);
            if (Failures == 0 || HasFailure())
            {
                EXPECT_GT(FailAt, 10);  // the loop went through the whole workload
                break;
            }
        }
    }
    EXPECT_GT(BlockWrites, 500);
}

TEST(ChangeLogTest, TheDefaultModeWritesNoLogAndRetiresOneItFinds)
{
    FTempDir Dir;
    {
        FPellarnSettings Settings = LogSettings(Dir);
        Settings.bLogTableChanges = false;
        TSharedPtr<FPellarn> Cache = OpenAt(Settings);
        Write(*Cache, MakeKey(1), MakeBytes(100, 1));
        EXPECT_FALSE(FileExists(Dir, "tsl.log"));
    }

    // A log left by a run with the setting on is applied, and the first
    // whole-table save, which holds its records, deletes it.
    const FLoggedSteps Steps;
    FTempDir Copy;
    CopyDirectory(Steps.Dir, Copy);
    FPellarnSettings Settings = LogSettings(Copy);
    Settings.bLogTableChanges = false;
    TSharedPtr<FPellarn> Cache = OpenAt(Settings);
    EXPECT_EQ(ImageOf(*Cache), Steps.Images.back());
    EXPECT_TRUE(FileExists(Copy, "tsl.log"));
    Write(*Cache, MakeKey(9), MakeBytes(100, 9));
    EXPECT_FALSE(FileExists(Copy, "tsl.log"));
    EXPECT_EQ(ReadAll(Copy / "tsl.meta"), ImageOf(*Cache));
}
