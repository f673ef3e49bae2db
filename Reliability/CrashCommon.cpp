// What every role of the crash test shares: the store's settings, the item
// bytes, SHA-1, and the side log's writer and reader.
#include <fcntl.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>

#include <openssl/evp.h>

#include "Core/Check.h"
#include "CrashTest.h"

namespace CrashTest
{
// Every path below is built from WorkDir alone, so all roles given the same WorkDir meet at the
// same files. Nothing is created here.
std::string CacheDir(const FOptions& Options)
{
    return Options.WorkDir + "/cache";
}
std::string SideLogPath(const FOptions& Options)
{
    return Options.WorkDir + "/side.log";
}
std::string CheckResultPath(const FOptions& Options)
{
    return Options.WorkDir + "/check.txt";
}

// Where a cut driver leaves the disk state it produced; the side log is copied to side.cut in the
// same callback, so the two belong together.
std::string CutDir(const FOptions& Options)
{
    return Options.WorkDir + "/cut";
}
std::string CutSideLogPath(const FOptions& Options)
{
    return Options.WorkDir + "/side.cut";
}

// Driver and checker open the same block files in turn, so the layout settings must not depend on
// the role; only caching, threading and save delay do.
FPellarnSettings MakeSettings(const FOptions& Options, bool bChecker)
{
    FPellarnSettings Settings;
    Settings.BlockSize = BlockSize;
    Settings.FileSize = FileSize;
    Settings.NumFiles = NumFiles;
    Settings.Directory = FString(CacheDir(Options));
    // The checker reads straight from disk on its own thread, so that what
    // it sees is what start-up loaded and nothing else.
    Settings.bUseWorkerThread = !bChecker;
    Settings.MemCacheMaxSize = bChecker ? 0 : 256 * 1024;
    Settings.MaxSaveDelayMs = bChecker ? 0 : Options.SaveDelayMs;
    Settings.bSyncToDisk = Options.bSyncToDisk;
    Settings.bLogTableChanges = Options.bLogChanges;
    Settings.bReadOnCallingThread = !bChecker && Options.bCallerReads;
    return Settings;
}

// The side log keeps just seed and size, and the bytes are rebuilt from them here, so the same
// pair must give the same bytes in every process.
TArray<uint8> MakeContent(uint64 Seed, uint32 Size)
{
    TArray<uint8> Bytes(Size);
    uint64 State = Seed;
    for (uint32 Index = 0; Index < Size; Index += 8)
    {
        // splitmix64: cheap, and different seeds give unrelated bytes.
        State += 0x9E3779B97F4A7C15ull;
        uint64 Mixed = State;
        Mixed = (Mixed ^ (Mixed >> 30)) * 0xBF58476D1CE4E5B9ull;
        Mixed = (Mixed ^ (Mixed >> 27)) * 0x94D049BB133111EBull;
        Mixed ^= Mixed >> 31;
        // The last word may be cut short: Size 20 copies 8, 8 and then 4 bytes, which keeps the
        // copy inside the array.
        const uint32 Count = Size - Index < 8 ? Size - Index : 8;
        std::memcpy(Bytes.data() + Index, &Mixed, Count);
    }
    return Bytes;
}

FSHAHash Sha1Of(const uint8* Data, size_t Size)
{
    FSHAHash Key;
    unsigned int Length = 0;
    unsigned char Digest[EVP_MAX_MD_SIZE];
    const int Ok = EVP_Digest(Data, Size, Digest, &Length, EVP_sha1(), nullptr);
    TSL_CHECK(Ok == 1 && Length == 20);
    std::memcpy(Key.Hash, Digest, 20);
    return Key;
}

FSideLog::FSideLog(const std::string& Path)
{
    // O_APPEND keeps the history of earlier runs and puts each line at the current end, whichever
    // thread writes it.
    Fd = ::open(Path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (Fd < 0)
    {
        std::fprintf(stderr, "crash-test: cannot open side log %s: %s\n", Path.c_str(),
                     std::strerror(errno));
        std::_Exit(2);
    }
}

FSideLog::~FSideLog()
{
    if (Fd >= 0)
    {
        ::close(Fd);
    }
}

// Called from the driver's main thread and from the eviction handler on the worker, so the line is
// built on the caller's stack and Fd is only read.
void FSideLog::Append(const char* Format, ...)
{
    char Line[256];
    va_list Args;
    va_start(Args, Format);
    const int Length = std::vsnprintf(Line, sizeof(Line) - 1, Format, Args);
    va_end(Args);
    // vsnprintf returns the length it needed, so 255 or more means the text was cut; such a line
    // is dropped whole. A length of 254 still fits, its newline replacing the terminator.
    if (Length <= 0 || Length >= int(sizeof(Line)) - 1)
    {
        return;
    }
    Line[Length] = '\n';
    // One call per line: a SIGKILL lands before or after it, never inside
    // the file's view of it.
    const ssize_t Written = ::write(Fd, Line, size_t(Length) + 1);
    (void)Written;
}

int64 FSideLogState::CountStored() const
{
    int64 Count = 0;
    for (const auto& [Key, Info] : Keys)
    {
        Count += Info.State == EKeyState::Stored ? 1 : 0;
    }
    return Count;
}

// Replays the lines in order, so the latest one that applies decides a key's state. A file that
// cannot be opened gives an empty state.
FSideLogState ReadSideLog(const std::string& Path)
{
    FSideLogState State;
    std::ifstream File(Path);
    std::string Line;
    while (std::getline(File, Line))
    {
        std::istringstream Fields(Line);
        std::string Tag;
        std::string Hex;
        Fields >> Tag;
        if (Tag == "C")
        {
            ++State.Compactions;
            continue;
        }
        if (Tag == "O")
        {
            ++State.Reopens;
            continue;
        }
        if (Tag == "F")
        {
            // The line carries a running total, so it replaces the earlier value instead of adding
            // to it.
            Fields >> State.SaveFailureRuns;
            continue;
        }
        // A new cycle starts: the counters restart and known keys become Absent but keep their
        // size and seed, until the P lines that follow mark the present ones Stored.
        if (Tag == "K")
        {
            Fields >> State.LastCycle;
            for (auto& [Key, Info] : State.Keys)
            {
                Info.State = EKeyState::Absent;
            }
            State.Writes = State.Removals = State.Evictions = 0;
            State.Compactions = State.Reopens = State.DriverCorruptions = 0;
            State.SaveFailureRuns = 0;
            continue;
        }
        Fields >> Hex;
        FSHAHash Key;
        if (!Key.FromString(Hex))
        {
            continue;  // a torn or foreign line
        }
        if (Tag == "W" || Tag == "P")
        {
            FKeyInfo Info;
            std::string SeedHex;
            Fields >> Info.Size >> SeedHex;
            // Checked before std::stoull, which throws when it finds no digits.
            if (!Fields || SeedHex.empty())
            {
                continue;
            }
            Info.Seed = std::stoull(SeedHex, nullptr, 16);
            // W is logged before the write is issued, so it proves nothing stored until an S
            // follows; P comes from the checker, which found the key present.
            Info.State = Tag == "W" ? EKeyState::Pending : EKeyState::Stored;
            State.Keys[Key] = Info;
            State.Writes += Tag == "W" ? 1 : 0;
            continue;
        }
        auto Found = State.Keys.find(Key);
        if (Found == State.Keys.end())
        {
            continue;  // only keys with a W line are tracked
        }
        EKeyState& KeyState = Found->second.State;
        // For example W, E, S ends as Evicted, so the checker does not count the key as lost if it
        // is absent.
        if (Tag == "S")
        {
            // A removal or an eviction after the last write stays in force:
            // GetSize may have run just before it.
            if (KeyState == EKeyState::Pending || KeyState == EKeyState::Stored)
            {
                KeyState = EKeyState::Stored;
            }
        }
        else if (Tag == "R")
        {
            // R is logged before the removal is issued, so after a kill the key may be present or
            // gone; neither counts as a loss.
            KeyState = EKeyState::Removed;
            ++State.Removals;
        }
        else if (Tag == "E")
        {
            KeyState = EKeyState::Evicted;
            ++State.Evictions;
        }
        else if (Tag == "X")
        {
            ++State.DriverCorruptions;
        }
    }
    return State;
}
}  // namespace CrashTest
