// What the pellarn tool knows about a cache directory without opening the
// cache: which of its files are present, the table file parsed by the
// cache's own streaming code, that table checked against itself and the
// block files, and the items' bytes read straight from the block files.
//
// Nothing here writes to the directory. Opening a directory with the
// library creates block files (and deletes stray ".data" files and an
// unreadable table), so every command first looks here and refuses a
// directory that is not a cache directory or whose table the cache would
// throw away.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "Core/SHAHash.h"
#include "Core/SharedPointer.h"
#include "ExitCodes.h"
#include "Options.h"
#include "ChangeLogFormat.h"
#include "ChangeLogReplay.h"
#include "TableFileFormat.h"
#include "TableRecords.h"
#include "TableValidation.h"

namespace PellarnTool
{
inline constexpr const char* TableFileName = TableFileFormat::TableFileName;
inline constexpr const char* ChangeLogFileName = ChangeLogFormat::LogFileName;

enum class EDirectoryKind : uint8
{
    Missing,
    NotADirectory,
    Unreadable,
    Empty,
    Foreign,  // holds files, none of them the cache's
    Cache,    // holds tsl.meta or at least one tsl_N.data
};

struct FDirectoryProbe
{
    EDirectoryKind Kind = EDirectoryKind::Missing;
    bool bHasTable = false;
    std::vector<int32> BlockFileIds;  // tsl_N.data files present, ascending
};

FDirectoryProbe ProbeDirectory(const std::string& Directory);

std::string GetBlockFilePath(const std::string& Directory, int32 FileId);

// The outcome of checking a parsed table.
struct FTableCheck
{
    // What the cache's validator found (each makes the cache reject the
    // table, or start-up drop every item, on open), and what it found
    // harmless.
    FTableValidation Validation;
    // Harmless on open, worth knowing.
    std::vector<std::string> Warnings;

    bool IsValid() const { return Validation.IsValid(); }
};

// Checks the table with the cache's own validator, the block files seen
// through the file system: every check the cache makes when it loads a
// table, and the block files' lengths, which start-up checks next.
FTableCheck CheckTable(const std::string& Directory, FTableContents& Table,
                       const FDirectoryProbe& Probe);

// Reads items straight from the block files of a checked table, without the
// cache (so access times stay as they are). One open descriptor per file.
class FBlockFileReader
{
public:
    FBlockFileReader(std::string InDirectory, const FTableContents& InTable);
    ~FBlockFileReader();
    FBlockFileReader(const FBlockFileReader&) = delete;
    FBlockFileReader& operator=(const FBlockFileReader&) = delete;

    // The item's TotalSize bytes into Out. False, with the reason in Error,
    // when a file cannot be opened or read or a range is unusable.
    bool ReadItem(const FDataReference& Ref, std::vector<uint8>& Out, std::string& Error);
    // Count bytes of the item from byte Offset (both inside the item) into
    // Out, the way the cache reads them: an item with a range of zero blocks
    // cannot be read at all.
    bool ReadRange(const FDataReference& Ref, int64 Offset, int64 Count, std::vector<uint8>& Out,
                   std::string& Error);

private:
    int GetDescriptor(int32 FileId, std::string& Error);

    std::string Directory;
    const FTableContents& Table;
    std::map<int32, int> Descriptors;
    std::map<int32, int> OpenErrors;  // errno of a failed open, by FileId
};

// A directory prepared for one command.
struct FCacheDirectory
{
    std::string Path;
    // The directory's lock while the command looks at it: shared for the
    // commands that only read, held until they end, so that no cache writes
    // meanwhile; exclusive for the others, released just before the cache
    // opens the directory and takes the lock itself.
    TUniquePtr<IFileLock> Lock;
    FDirectoryProbe Probe;
    TUniquePtr<FTableContents> Table;  // null when the directory holds no tsl.meta
    int64 TableBytes = 0;
    // The change log beside the table file, when there is one: Table holds
    // its records already, applied as the cache's start-up applies them.
    std::optional<FChangeLogReplay> Log;
    FTableCheck Check;
};

enum class EDirectoryUse : uint8
{
    // The directory must be a cache directory, and is only read, under the
    // directory's lock held shared (stat, verify, dump, ls, has, get).
    Inspect,
    // The directory must be a cache directory, which the command then opens
    // with the cache (rm, compact).
    Existing,
    // It may also be missing or empty; the cache will create it (put).
    CreateIfNeeded,
};

// The directory a command works on: --dir, or the cache's default
// directory, the persistent download directory with "TSL" appended.
std::string ResolveDirectory(const FToolOptions& Options);

// Probes the directory, takes its lock (see EDirectoryUse), reads and checks
// its table. Returns Ok, or prints the one-line reason and returns
// NoSuchDirectory, NotCacheDirectory, InUse, Failed (the lock file cannot
// be used) or InvalidTable.
EToolExit PrepareDirectory(const FToolOptions& Options, EDirectoryUse Use, FCacheDirectory& Out);

// Reads and parses the table file of Directory, and applies the change log
// beside it as start-up does (what it found goes to OutLog), without
// checking the result. False with the reason (it cannot be read, it is cut
// short, its version, a change log that cannot be read) when there is no
// table to be had; nothing is printed.
bool ReadTableFile(const std::string& Directory, TUniquePtr<FTableContents>& Out, int64& OutBytes,
                   std::string& Reason, std::optional<FChangeLogReplay>* OutLog = nullptr);

// The note that follows every "invalid table file": what the cache would do
// with it, and the command that starts over on purpose.
void PrintResetHint(const std::string& Directory);

// Takes the lock a cache holds on its directory, without waiting. Ok with
// the lock in Out; Ok with none when there is no lock file and none can be
// made (then no cache can hold the directory either); otherwise prints why
// and returns InUse or Failed.
EToolExit LockDirectory(const std::string& Directory, bool bExclusive, TUniquePtr<IFileLock>& Out);

// The block file record of FileId in Table, null when there is none.
const FBlockFile* FindBlockFile(const FTableContents& Table, int32 FileId);
}  // namespace PellarnTool
