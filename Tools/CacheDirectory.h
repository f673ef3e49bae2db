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
#include <string>
#include <vector>

#include "Core/SHAHash.h"
#include "Core/SharedPointer.h"
#include "ExitCodes.h"
#include "Options.h"
#include "PellarnInternal.h"
#include "TableFileFormat.h"

namespace PellarnTool
{
inline constexpr const char* TableFileName = TableFileFormat::TableFileName;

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
    // Each makes the cache reject the table (or reset the store) on open.
    std::vector<std::string> Problems;
    // Harmless on open, worth knowing.
    std::vector<std::string> Warnings;
};

// Checks the table's block lists, its entries' ranges and the block files on
// disk the way the cache does when it opens the directory, and stricter
// where the cache would otherwise read outside a file or give one block to
// two items.
FTableCheck CheckTable(const std::string& Directory, const FFileTable& Table,
                       const FDirectoryProbe& Probe);

// Reads items straight from the block files of a checked table, without the
// cache (so access times stay as they are). One open descriptor per file.
class FBlockFileReader
{
public:
    FBlockFileReader(std::string InDirectory, const FFileTable& InTable);
    ~FBlockFileReader();
    FBlockFileReader(const FBlockFileReader&) = delete;
    FBlockFileReader& operator=(const FBlockFileReader&) = delete;

    // The item's TotalSize bytes into Out. False, with the reason in Error,
    // when a file cannot be opened or read or a range is unusable.
    bool ReadItem(const FDataReference& Ref, std::vector<uint8>& Out, std::string& Error);

private:
    int GetDescriptor(int32 FileId, std::string& Error);

    std::string Directory;
    const FFileTable& Table;
    std::map<int32, int> Descriptors;
};

// A directory prepared for one command.
struct FCacheDirectory
{
    std::string Path;
    FDirectoryProbe Probe;
    TUniquePtr<FFileTable> Table;  // null when the directory holds no tsl.meta
    int64 TableBytes = 0;
    FTableCheck Check;
};

enum class EDirectoryUse : uint8
{
    // The directory must be a cache directory (stat, verify, dump, get,
    // has, rm, compact).
    Existing,
    // It may also be missing or empty; the cache will create it (put).
    CreateIfNeeded,
};

// The directory a command works on: --dir, or the cache's default
// directory, the persistent download directory with "TSL" appended.
std::string ResolveDirectory(const FToolOptions& Options);

// Probes the directory, reads and checks its table. Returns Ok, or prints
// the one-line reason and returns NoSuchDirectory, NotCacheDirectory or
// InvalidTable.
EToolExit PrepareDirectory(const FToolOptions& Options, EDirectoryUse Use, FCacheDirectory& Out);

// The block file record of FileId in Table, null when there is none.
const FBlockFile* FindBlockFile(const FFileTable& Table, int32 FileId);
}  // namespace PellarnTool
