// The crash test: a workload process that is killed with SIGKILL at random
// moments, and a checking process that opens what it left behind.
//
// One executable plays three roles. The parent (the default role) starts a
// driver, kills it after a random delay, then starts a checker on the same
// directory and collects its figures; it repeats that for the requested number
// of cycles. The driver runs a mixed workload through IPellarn and records in
// an append-only side log what it did and what it knows to be stored. The
// checker reads the side log and the cache directory and reports what it
// found. Keys are the SHA-1 of the item's bytes, so any item the cache hands
// out can be checked without knowing where it came from.
//
// Work directory layout (the directory given with --dir):
//   cache/            the cache directory the driver and the checker open
//   side.log          the side log: appended to by the driver, one line per
//                     event; replaced by each checker's snapshot
//   check.txt         the last checker's figures, "name value" per line
//   cut/, side.cut    power cut: the state the cut left, and the side log as
//                     it stood at the cut; they replace cache/ and side.log
//                     before the checker runs
#pragma once

#include <map>
#include <string>

#include "Core/Array.h"
#include "Core/CoreTypes.h"
#include "Core/SHAHash.h"
#include "PellarnSettings.h"

namespace CrashTest
{
// The store every role opens: small enough that the workload fills it and
// evicts within a few hundred milliseconds, with two block files so that
// items and compaction span files.
inline constexpr uint64 BlockSize = 4096;
inline constexpr int64 FileSize = 4ll << 20;
inline constexpr uint64 NumFiles = 2;

struct FOptions
{
    std::string Role = "parent";
    std::string WorkDir;
    int32 Cycles = 50;
    int64 SaveDelayMs = 0;
    bool bLogChanges = false;  // bLogTableChanges for the driver and the checker
    // bReadOnCallingThread for the driver: its reads run on its own thread
    // while the worker copies writes beside them.
    bool bCallerReads = false;
    uint64 Seed = 0;
    int32 MinKillMs = 5;
    int32 MaxKillMs = 500;
    int32 Cycle = 0;  // checker: the cycle it checks
    bool bVerbose = false;

    // Power cuts instead of kills: the driver runs on the power-cut double
    // and stops itself at a chosen change, leaving the state a cut there
    // could leave (see CrashPowerCut.cpp).
    bool bPowerCut = false;
    bool bSyncToDisk = false;  // the cache's bSyncToDisk in the driver and the checker
    // The driver's disk fills up and empties again while it runs, so that
    // table saves fail for a while, then succeed (see StartFullDiskPhases).
    bool bFullDisk = false;
    int64 MaxChanges = 3000;  // power cut: a cycle's cut comes at change 1 ... this
    int64 CutAt = 0;          // cut driver: the change it stops at
    uint64 StateSeed = 0;     // cut driver: chooses which unforced changes survive
    std::string ToolPath;     // the pellarn tool, whose verify checks every state
};

std::string CacheDir(const FOptions& Options);
std::string SideLogPath(const FOptions& Options);
std::string CheckResultPath(const FOptions& Options);
// Power cut: where the cut driver leaves its state and its side log as of the cut.
std::string CutDir(const FOptions& Options);
std::string CutSideLogPath(const FOptions& Options);

// Settings for the driver (worker thread on, a memory cache, the chosen save
// delay) or the checker (synchronous, no memory cache, saves at once); both
// keep a change log when asked to.
FPellarnSettings MakeSettings(const FOptions& Options, bool bChecker);

// The bytes of an item: a pure function of Seed and Size, so that any process
// can rebuild them from a side-log line.
TArray<uint8> MakeContent(uint64 Seed, uint32 Size);
FSHAHash Sha1Of(const uint8* Data, size_t Size);

// Appends whole lines with one write(2) each, so that a line is either in
// the file or not when the process is killed; no fsync is needed because the
// reader is another process on the same machine, reading after the kill.
class FSideLog
{
public:
    explicit FSideLog(const std::string& Path);
    ~FSideLog();
    FSideLog(const FSideLog&) = delete;
    FSideLog& operator=(const FSideLog&) = delete;

    void Append(const char* Format, ...) __attribute__((format(printf, 2, 3)));

private:
    int Fd = -1;
};

// Side-log lines (key = 40 hexadecimal characters):
//   W key size seed   driver: about to call WriteData with these bytes
//   S key             driver: GetSize was Ok after the key's last W
//   R key             driver: about to call RemoveData
//   E key             driver: OnDataEvicted named the key
//   X key reason      driver: a read returned wrong bytes
//   C                 driver: about to call Compact
//   O                 driver: about to release and reopen the cache
//   F runs            driver: the runs of failed table saves so far (full disk)
//   K cycle           checker: the log starts over with the checker's snapshot:
//   P key size seed   checker: a key it found present, with its bytes
// The checker replaces the whole log by its snapshot, so that the log holds
// one cycle and stays small however many cycles run. Every key a start-up
// may legitimately find is in it: present at the last check, or written since.
enum class EKeyState : uint8
{
    Pending,  // a write was issued; not yet known to be stored
    Stored,   // known stored: GetSize Ok after the last write, no removal or eviction since
    Removed,
    Evicted,
    Absent,  // not in the store when the checker looked
};

struct FKeyInfo
{
    uint32 Size = 0;
    uint64 Seed = 0;
    EKeyState State = EKeyState::Absent;
};

struct FSideLogState
{
    std::map<FSHAHash, FKeyInfo> Keys;  // present at the last check, or written since
    // Counted since the last K line, that is, during the cycle just killed.
    int64 Writes = 0;
    int64 Removals = 0;
    int64 Evictions = 0;
    int64 Compactions = 0;
    int64 Reopens = 0;
    int64 DriverCorruptions = 0;
    int64 SaveFailureRuns = 0;  // runs of failed table saves the driver saw begin
    int32 LastCycle = 0;

    int64 CountStored() const;
};

FSideLogState ReadSideLog(const std::string& Path);

int RunDriver(const FOptions& Options);
int RunCutDriver(const FOptions& Options);
int RunChecker(const FOptions& Options);
int RunParent(const FOptions& Options, const std::string& SelfPath);
}  // namespace CrashTest
