// The checker role of the crash test: opens what a killed driver left and
// says whether the cache kept its promises.
//
// In order:
//  1. Before anything opens the cache, read "tsl.meta" with a reader of its
//     own (independent of the cache's loader): every block file it names must
//     exist with the length it gives, and every key it lists must be one that
//     was present at the last check or written since.
//  2. Start the cache (synchronous, no memory cache) and check that start-up
//     brought up the whole store.
//  3. Every key the loaded table holds must be known in the same way,
//     and must read back bytes whose SHA-1 is the key (and a random range of
//     it must match the rebuilt bytes); the table's ranges must validate.
//  4. Every key the side log shows as known stored before the kill must
//     still be present; the ones that are not are counted as lost.
//  5. Replace the side log by the snapshot (K, then P per present key), close
//     the cache cleanly and check "tsl.meta" once more.
// The figures go to check.txt; the exit code is 0 when the checker itself
// could run, whatever it found (the parent judges the figures).
#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <random>
#include <set>
#include <vector>

#include "Core/Logging.h"
#include "Core/RWLock.h"
#include "CrashTest.h"
#include "PellarnInternal.h"

namespace CrashTest
{
namespace
{
// Counts the start-up verdicts and passes errors and warnings to stderr.
class FCountingSink final : public ILogSink
{
public:
    void Write(const char* Category, ELogVerbosity Verbosity, const char* Message) override
    {
        if (std::strcmp(Message, "Invalid table file") == 0)
        {
            ++RejectedTables;
        }
        if (std::strcmp(Message, "Invalid ranges") == 0)
        {
            ++InvalidRanges;
        }
        if (Verbosity <= ELogVerbosity::Warning)
        {
            std::fprintf(stderr, "checker: %s: %s: %s\n", Category, ToString(Verbosity), Message);
        }
    }

    int64 RejectedTables = 0;
    int64 InvalidRanges = 0;
};

// What the checker needs from a table file: the block files and the keys.
struct FMetaView
{
    bool bExists = false;
    bool bParsed = false;
    struct FFile
    {
        int32 FileId = 0;
        int32 BlockSize = 0;
        int32 NumBlocks = 0;
    };
    std::vector<FFile> Files;
    std::vector<FSHAHash> Keys;
};

class FByteReader
{
public:
    explicit FByteReader(const std::vector<char>& InBytes) : Bytes(InBytes) {}
    bool Int32(int32& Out) { return Raw(&Out, 4); }
    bool Int64(int64& Out) { return Raw(&Out, 8); }
    bool Raw(void* Out, size_t Count)
    {
        if (Bytes.size() - Position < Count)
        {
            return false;
        }
        std::memcpy(Out, Bytes.data() + Position,
                    Count);  // the format is little-endian, as is x86-64
        Position += Count;
        return true;
    }
    bool Skip(int64 Count)
    {
        if (Count < 0 || uint64(Bytes.size() - Position) < uint64(Count))
        {
            return false;
        }
        Position += size_t(Count);
        return true;
    }

private:
    const std::vector<char>& Bytes;
    size_t Position = 0;
};

FMetaView ReadMeta(const std::string& Path)
{
    FMetaView View;
    std::ifstream File(Path, std::ios::binary);
    if (!File)
    {
        return View;
    }
    View.bExists = true;
    const std::vector<char> Bytes((std::istreambuf_iterator<char>(File)),
                                  std::istreambuf_iterator<char>());
    FByteReader Reader(Bytes);
    int32 Version = 0;
    int32 NumFilesInTable = 0;
    if (!Reader.Int32(Version) || Version != 1 || !Reader.Int32(NumFilesInTable) ||
        NumFilesInTable < 0)
    {
        return View;
    }
    for (int32 Index = 0; Index < NumFilesInTable; ++Index)
    {
        FMetaView::FFile Record;
        int32 RecordVersion = 0;
        int32 FreeCount = 0;
        int32 UsedCount = 0;
        if (!Reader.Int32(RecordVersion) || !Reader.Int32(Record.FileId) ||
            !Reader.Int32(Record.BlockSize) || !Reader.Int32(Record.NumBlocks) ||
            !Reader.Int32(FreeCount) || !Reader.Skip(8ll * FreeCount) || !Reader.Int32(UsedCount) ||
            !Reader.Skip(8ll * UsedCount))
        {
            return View;
        }
        View.Files.push_back(Record);
    }
    int32 NumEntries = 0;
    if (!Reader.Int32(NumEntries) || NumEntries < 0)
    {
        return View;
    }
    for (int32 Index = 0; Index < NumEntries; ++Index)
    {
        FSHAHash Key;
        int32 RangeCount = 0;
        int64 AccessTime = 0;
        int32 TotalSize = 0;
        if (!Reader.Raw(Key.Hash, 20) || !Reader.Int32(RangeCount) ||
            !Reader.Skip(12ll * RangeCount) || !Reader.Int64(AccessTime) ||
            !Reader.Int32(TotalSize))
        {
            return View;
        }
        View.Keys.push_back(Key);
    }
    int32 LastFileId = 0;
    View.bParsed = Reader.Int32(LastFileId);
    return View;
}

// Whether the first block of Bytes, wrongly served under Key, is a block of
// another known item's bytes: the wrong-key case, as opposed to zeros or
// stale garbage. Items are laid from block boundaries, so the candidates are
// the other items' blocks.
bool HoldsAnotherKeysBytes(const FSideLogState& Log, const FSHAHash& Key,
                           const TArray<uint8>& Bytes)
{
    const size_t Probe = std::min<size_t>(Bytes.size(), BlockSize);
    if (Probe < 16)
    {
        return false;  // too short to tell one item's bytes from another's
    }
    for (const auto& [Other, Info] : Log.Keys)
    {
        if (Other == Key)
        {
            continue;
        }
        const TArray<uint8> Content = MakeContent(Info.Seed, Info.Size);
        for (size_t Offset = 0; Offset + Probe <= Content.size(); Offset += BlockSize)
        {
            if (std::memcmp(Content.data() + Offset, Bytes.data(), Probe) == 0)
            {
                return true;
            }
        }
    }
    return false;
}

// Block files the table names that are missing or shorter than it says.
int64 CountMissingFiles(const FMetaView& View, const std::string& CacheDirectory)
{
    int64 Missing = 0;
    for (const FMetaView::FFile& Record : View.Files)
    {
        const std::string Path = CacheDirectory + "/tsl_" + std::to_string(Record.FileId) + ".data";
        struct stat Info;
        if (::stat(Path.c_str(), &Info) != 0 ||
            int64(Info.st_size) < int64(Record.NumBlocks) * int64(Record.BlockSize))
        {
            std::fprintf(stderr, "checker: tsl.meta names %s, which is missing or short\n",
                         Path.c_str());
            ++Missing;
        }
    }
    return Missing;
}
}  // namespace

int RunChecker(const FOptions& Options)
{
    static FCountingSink Sink;
    FLogging::SetSink(&Sink);

    const std::string CacheDirectory = CacheDir(Options);
    const std::string MetaPath = CacheDirectory + "/tsl.meta";
    const FSideLogState Log = ReadSideLog(SideLogPath(Options));
    std::map<std::string, int64> Figures;

    // 1. The table file exactly as the kill left it.
    const FMetaView Before = ReadMeta(MetaPath);
    Figures["meta_exists"] = Before.bExists;
    Figures["meta_unreadable"] = Before.bExists && !Before.bParsed;
    Figures["meta_missing_files"] = CountMissingFiles(Before, CacheDirectory);
    int64 UnknownInMeta = 0;
    for (const FSHAHash& Key : Before.Keys)
    {
        UnknownInMeta += Log.Keys.count(Key) == 0 ? 1 : 0;
    }
    Figures["meta_unknown_keys"] = UnknownInMeta;

    // 2. Start-up.
    std::vector<FSHAHash> PresentKeys;
    {
        TSharedRef<IPellarn> Cache = IPellarn::CreatePellarn();
        Cache->Initialize(MakeSettings(Options, true));
        Figures["startup_ok"] = Cache->GetTotalSize() == int64(NumFiles) * FileSize;
        Figures["rejected_tables"] = Sink.RejectedTables;

        // 3. Everything the store holds.
        FPellarn& Object = static_cast<FPellarn&>(*Cache);
        {
            TReadScopeLock Guard(Object.Thread.CacheLock);
            for (const auto& Element : Object.Thread.FileTable.Entries)
            {
                PresentKeys.push_back(Element.Key);
            }
            Figures["invalid_ranges"] = Object.Thread.FileTable.ValidateRanges() ? 0 : 1;
        }
        std::mt19937_64 Random(Options.Seed ^ uint64(Options.Cycle));
        int64 Verified = 0;
        int64 Corrupt = 0;
        int64 Unreadable = 0;
        int64 NeverWritten = 0;
        // Keys found wrong are removed, so that the next cycle starts from a
        // store that serves only right bytes (only a power cut without
        // bSyncToDisk leaves any).
        std::vector<FSHAHash> WrongKeys;
        int64 OtherKeysBytes = 0;
        for (const FSHAHash& Key : PresentKeys)
        {
            const auto Known = Log.Keys.find(Key);
            if (Known == Log.Keys.end())
            {
                std::fprintf(stderr,
                             "checker: %s is stored but was never written (since the last check)\n",
                             *Key.ToString());
                ++NeverWritten;
                WrongKeys.push_back(Key);
                continue;
            }
            const TIoStatusOr<uint64> Size = Cache->GetSize(Key);
            const TArray<uint8> Whole = Cache->ReadData(Key, 0, 0).Consume();
            if (Whole.empty())
            {
                std::fprintf(stderr, "checker: %s is present but reads back nothing\n",
                             *Key.ToString());
                ++Unreadable;
                WrongKeys.push_back(Key);
                continue;
            }
            bool bRight = Size.IsOk() && Size.ValueOrDie() == Whole.size() &&
                          Whole.size() == Known->second.Size &&
                          Sha1Of(Whole.data(), Whole.size()) == Key;
            if (bRight)
            {
                const int64 Offset = int64(Random() % Whole.size());
                const int64 Length = 1 + int64(Random() % (Whole.size() - Offset));
                const TArray<uint8> Part = Cache->ReadData(Key, Offset, Length).Consume();
                bRight = int64(Part.size()) == Length &&
                         std::memcmp(Part.data(), Whole.data() + Offset, size_t(Length)) == 0;
            }
            if (!bRight)
            {
                const bool bOther = HoldsAnotherKeysBytes(Log, Key, Whole);
                std::fprintf(stderr, "checker: %s reads back wrong bytes%s\n", *Key.ToString(),
                             bOther ? " (another key's)" : "");
                ++Corrupt;
                OtherKeysBytes += bOther ? 1 : 0;
                WrongKeys.push_back(Key);
                continue;
            }
            ++Verified;
        }
        for (const FSHAHash& Key : WrongKeys)
        {
            Cache->RemoveData(Key);
        }
        Figures["present"] = int64(PresentKeys.size());
        Figures["verified"] = Verified;
        Figures["corrupt"] = Corrupt + Log.DriverCorruptions;
        Figures["unreadable"] = Unreadable;
        Figures["other_keys_bytes"] = OtherKeysBytes;
        Figures["never_written"] = NeverWritten;

        // 4. What was known stored before the kill.
        const std::set<FSHAHash> Present(PresentKeys.begin(), PresentKeys.end());
        int64 KnownStored = 0;
        int64 Lost = 0;
        for (const auto& [Key, Info] : Log.Keys)
        {
            if (Info.State == EKeyState::Stored)
            {
                ++KnownStored;
                Lost += Present.count(Key) == 0 ? 1 : 0;
            }
        }
        Figures["known_stored"] = KnownStored;
        Figures["lost"] = Lost;

        // 5. The snapshot the next driver starts from replaces the log; then
        //    a clean shutdown.
        const std::string Snapshot = SideLogPath(Options) + ".new";
        {
            std::remove(Snapshot.c_str());
            FSideLog Out(Snapshot);
            Out.Append("K %d", Options.Cycle);
            for (const FSHAHash& Key : PresentKeys)
            {
                const auto Known = Log.Keys.find(Key);
                if (Known != Log.Keys.end() &&
                    std::find(WrongKeys.begin(), WrongKeys.end(), Key) == WrongKeys.end())
                {
                    Out.Append("P %s %u %llx", *Key.ToString(), Known->second.Size,
                               (unsigned long long)Known->second.Seed);
                }
            }
        }
        if (std::rename(Snapshot.c_str(), SideLogPath(Options).c_str()) != 0)
        {
            return 2;
        }
    }
    const FMetaView After = ReadMeta(MetaPath);
    Figures["after_meta_unreadable"] = !After.bParsed;
    Figures["after_meta_missing_files"] = CountMissingFiles(After, CacheDirectory);

    Figures["writes"] = Log.Writes;
    Figures["removals"] = Log.Removals;
    Figures["evictions"] = Log.Evictions;
    Figures["compactions"] = Log.Compactions;
    Figures["reopens"] = Log.Reopens;
    Figures["save_failure_runs"] = Log.SaveFailureRuns;

    std::ofstream Result(CheckResultPath(Options), std::ios::trunc);
    for (const auto& [Name, Value] : Figures)
    {
        Result << Name << ' ' << Value << '\n';
    }
    return Result ? 0 : 2;
}
}  // namespace CrashTest
