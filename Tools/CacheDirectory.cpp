// Looking at a cache directory without opening the cache; see
// CacheDirectory.h.
#include "CacheDirectory.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <set>

#include "Console.h"
#include "Core/Archive.h"
#include "Core/Paths.h"

namespace PellarnTool
{
namespace
{
namespace fs = std::filesystem;

// The FileId of a name of the form tsl_<digits>.data, or 0.
int32 ParseBlockFileName(const std::string& Name)
{
    constexpr std::string_view Prefix = "tsl_";
    constexpr std::string_view Suffix = ".data";
    if (Name.size() <= Prefix.size() + Suffix.size() || Name.rfind(Prefix, 0) != 0 ||
        Name.compare(Name.size() - Suffix.size(), Suffix.size(), Suffix) != 0)
    {
        return 0;
    }
    const std::string Digits =
        Name.substr(Prefix.size(), Name.size() - Prefix.size() - Suffix.size());
    if (Digits.size() > 9 ||
        !std::all_of(Digits.begin(), Digits.end(), [](char C) { return C >= '0' && C <= '9'; }))
    {
        return 0;
    }
    return static_cast<int32>(std::stol(Digits));
}

std::string Describe(const FBlockRange& Range)
{
    return "{" + std::to_string(Range.StartBlock) + ", " + std::to_string(Range.NumBlocks) + "}";
}

std::string FileName(int32 FileId)
{
    return "tsl_" + std::to_string(FileId) + ".data";
}

// Why a table file that failed to stream is not a table.
std::string DescribeUnreadable(const std::vector<uint8>& Bytes)
{
    if (Bytes.size() < 4)
    {
        return "cut short: it is " + std::to_string(Bytes.size()) + " bytes long";
    }
    int32 Version = 0;
    std::memcpy(&Version, Bytes.data(), sizeof(Version));
    if (Version != 1)
    {
        return "version " + std::to_string(Version) + ", this tool reads version 1";
    }
    return "cut short or damaged: " + std::to_string(Bytes.size()) +
           " bytes do not hold a whole table";
}
}  // namespace

FDirectoryProbe ProbeDirectory(const std::string& Directory)
{
    FDirectoryProbe Probe;
    std::error_code Error;
    const fs::file_status Status = fs::status(Directory, Error);
    if (Error || !fs::exists(Status))
    {
        Probe.Kind = EDirectoryKind::Missing;
        return Probe;
    }
    if (!fs::is_directory(Status))
    {
        Probe.Kind = EDirectoryKind::NotADirectory;
        return Probe;
    }
    fs::directory_iterator It(Directory, Error);
    if (Error)
    {
        Probe.Kind = EDirectoryKind::Unreadable;
        return Probe;
    }
    bool bAny = false;
    for (; It != fs::directory_iterator(); It.increment(Error))
    {
        if (Error)
        {
            Probe.Kind = EDirectoryKind::Unreadable;
            return Probe;
        }
        bAny = true;
        const std::string Name = It->path().filename().string();
        if (Name == TableFileName)
        {
            Probe.bHasTable = true;
        }
        else if (const int32 FileId = ParseBlockFileName(Name); FileId > 0)
        {
            Probe.BlockFileIds.push_back(FileId);
        }
    }
    std::sort(Probe.BlockFileIds.begin(), Probe.BlockFileIds.end());
    if (Probe.bHasTable || !Probe.BlockFileIds.empty())
    {
        Probe.Kind = EDirectoryKind::Cache;
    }
    else
    {
        Probe.Kind = bAny ? EDirectoryKind::Foreign : EDirectoryKind::Empty;
    }
    return Probe;
}

std::string GetBlockFilePath(const std::string& Directory, int32 FileId)
{
    return (FString(Directory) / FileName(FileId)).ToStd();
}

const FBlockFile* FindBlockFile(const FFileTable& Table, int32 FileId)
{
    for (const FBlockFile& File : Table.Files)
    {
        if (File.FileId == FileId)
        {
            return &File;
        }
    }
    return nullptr;
}

FTableCheck CheckTable(const std::string& Directory, const FFileTable& Table,
                       const FDirectoryProbe& Probe)
{
    FTableCheck Check;
    auto Problem = [&Check](std::string Text) { Check.Problems.push_back(std::move(Text)); };

    if (Table.LastFileId < 0)
    {
        Problem("LastFileId is " + std::to_string(Table.LastFileId));
    }
    std::set<int32> SeenIds;
    for (const FBlockFile& File : Table.Files)
    {
        const std::string Name = FileName(File.FileId);
        if (File.FileId < 1)
        {
            Problem("a block file record has FileId " + std::to_string(File.FileId));
            continue;
        }
        if (!SeenIds.insert(File.FileId).second)
        {
            Problem(Name + " is listed twice");
            continue;
        }
        if (File.FileId > Table.LastFileId)
        {
            Problem(Name + " has a FileId above LastFileId " + std::to_string(Table.LastFileId));
        }
        if (File.BlockSize < 1 || File.NumBlocks < 0)
        {
            Problem(Name + " has block size " + std::to_string(File.BlockSize) + " and " +
                    std::to_string(File.NumBlocks) + " blocks");
            continue;
        }

        // Used and free runs, in block order, must tile the file exactly.
        std::vector<FBlockRange> Runs = File.UsedRanges;
        Runs.insert(Runs.end(), File.FreeRanges.begin(), File.FreeRanges.end());
        std::sort(Runs.begin(), Runs.end(),
                  [](const FBlockRange& A, const FBlockRange& B)
                  { return A.StartBlock < B.StartBlock; });
        int64 Expected = 0;
        for (const FBlockRange& Run : Runs)
        {
            if (Run.NumBlocks <= 0 || Run.StartBlock < 0 ||
                int64(Run.StartBlock) + Run.NumBlocks > File.NumBlocks)
            {
                Problem(Name + " has the run " + Describe(Run) + " outside its " +
                        std::to_string(File.NumBlocks) + " blocks");
                Expected = -1;
                break;
            }
            if (Run.StartBlock != Expected)
            {
                Problem(Name +
                        (Run.StartBlock < Expected ? ": runs overlap at block "
                                                   : ": no run covers block ") +
                        std::to_string(std::min<int64>(Run.StartBlock, Expected)));
                Expected = -1;
                break;
            }
            Expected += Run.NumBlocks;
        }
        if (Expected >= 0 && Expected != File.NumBlocks)
        {
            Problem(Name + ": no run covers block " + std::to_string(Expected));
        }

        std::error_code Error;
        const std::string Path = GetBlockFilePath(Directory, File.FileId);
        const uintmax_t OnDisk = fs::file_size(Path, Error);
        if (Error)
        {
            Problem(Name + " is listed in the table but missing");
        }
        else if (int64(OnDisk) != File.GetFileBytes())
        {
            Problem(Name + " is " + std::to_string(OnDisk) + " bytes, the table expects " +
                    std::to_string(File.GetFileBytes()));
        }
    }

    // Every entry's ranges must be used runs of listed files, each run
    // owned by at most one entry, together covering the item.
    std::set<std::pair<int32, int32>> Claimed;
    for (const auto& Element : Table.Entries)
    {
        const FSHAHash& Key = Element.Key;
        const FDataReference& Ref = Element.Value;
        const std::string KeyText = Key.ToString().ToStd();
        int64 Covered = 0;
        const size_t ProblemsBefore = Check.Problems.size();
        for (const FFileBlockRange& Range : Ref.Ranges)
        {
            const FBlockFile* File = FindBlockFile(Table, Range.FileId);
            if (File == nullptr)
            {
                Problem("item " + KeyText + " lies in " + FileName(Range.FileId) +
                        ", which the table does not list");
                break;
            }
            const FBlockRange Run{Range.StartBlock, Range.NumBlocks};
            if (Range.StartBlock < 0 || Range.NumBlocks < 0 ||
                int64(Range.StartBlock) + Range.NumBlocks > File->NumBlocks)
            {
                Problem("item " + KeyText + " has the range " + Describe(Run) + " outside " +
                        FileName(Range.FileId));
                break;
            }
            if (Range.NumBlocks == 0)
            {
                // The cache loads such a table; reading the item fails, which
                // verify reports as a damaged item.
                continue;
            }
            if (std::find(File->UsedRanges.begin(), File->UsedRanges.end(), Run) ==
                File->UsedRanges.end())
            {
                Problem("item " + KeyText + " has the range " + Describe(Run) + " of " +
                        FileName(Range.FileId) + ", which is not a used run");
                break;
            }
            if (!Claimed.insert({Range.FileId, Range.StartBlock}).second)
            {
                Problem("the run " + Describe(Run) + " of " + FileName(Range.FileId) +
                        " belongs to two items, one of them " + KeyText);
                break;
            }
            Covered += int64(Range.NumBlocks) * File->BlockSize;
        }
        if (Check.Problems.size() == ProblemsBefore && Covered < int64(Ref.TotalSize))
        {
            Problem("item " + KeyText + " is " + std::to_string(Ref.TotalSize) +
                    " bytes but its ranges hold " + std::to_string(Covered));
        }
    }

    int64 OrphanRuns = 0;
    int64 OrphanBytes = 0;
    for (const FBlockFile& File : Table.Files)
    {
        for (const FBlockRange& Run : File.UsedRanges)
        {
            if (!Claimed.count({File.FileId, Run.StartBlock}))
            {
                ++OrphanRuns;
                OrphanBytes += int64(Run.NumBlocks) * File.BlockSize;
            }
        }
    }
    if (OrphanRuns > 0)
    {
        Check.Warnings.push_back(std::to_string(OrphanRuns) + " used runs (" +
                                 FormatBytes(OrphanBytes) +
                                 ") belong to no item; compaction gives them back");
    }
    for (const int32 FileId : Probe.BlockFileIds)
    {
        if (FindBlockFile(Table, FileId) == nullptr)
        {
            Check.Warnings.push_back(
                FileName(FileId) +
                " is not in the table; the cache deletes it when it next opens the directory");
        }
    }
    return Check;
}

FBlockFileReader::FBlockFileReader(std::string InDirectory, const FFileTable& InTable)
    : Directory(std::move(InDirectory)), Table(InTable)
{
}

FBlockFileReader::~FBlockFileReader()
{
    for (const auto& [FileId, Descriptor] : Descriptors)
    {
        if (Descriptor >= 0)
        {
            close(Descriptor);
        }
    }
}

int FBlockFileReader::GetDescriptor(int32 FileId, std::string& Error)
{
    auto It = Descriptors.find(FileId);
    if (It == Descriptors.end())
    {
        const std::string Path = GetBlockFilePath(Directory, FileId);
        const int Descriptor = open(Path.c_str(), O_RDONLY | O_CLOEXEC);
        It = Descriptors.emplace(FileId, Descriptor).first;
    }
    if (It->second < 0)
    {
        Error = "cannot open " + FileName(FileId);
    }
    return It->second;
}

bool FBlockFileReader::ReadItem(const FDataReference& Ref, std::vector<uint8>& Out,
                                std::string& Error)
{
    Out.resize(Ref.TotalSize);
    int64 Written = 0;
    for (const FFileBlockRange& Range : Ref.Ranges)
    {
        // Checked before the completion test, as the cache's read does: such
        // an item cannot be read back through the cache at all.
        if (Range.NumBlocks == 0)
        {
            Error = "it has a range of zero blocks, which the cache cannot read";
            return false;
        }
        if (Written >= int64(Ref.TotalSize))
        {
            break;
        }
        const FBlockFile* File = FindBlockFile(Table, Range.FileId);
        if (File == nullptr || Range.NumBlocks <= 0)
        {
            Error = "unusable range";
            return false;
        }
        const int Descriptor = GetDescriptor(Range.FileId, Error);
        if (Descriptor < 0)
        {
            return false;
        }
        int64 Position = int64(Range.StartBlock) * File->BlockSize;
        int64 Remaining = std::min<int64>(int64(Range.NumBlocks) * File->BlockSize,
                                          int64(Ref.TotalSize) - Written);
        while (Remaining > 0)
        {
            const ssize_t Got =
                pread(Descriptor, Out.data() + Written, static_cast<size_t>(Remaining), Position);
            if (Got < 0 && errno == EINTR)
            {
                continue;
            }
            if (Got <= 0)
            {
                Error = "cannot read " + FileName(Range.FileId) + " at byte " +
                        std::to_string(Position);
                return false;
            }
            Written += Got;
            Position += Got;
            Remaining -= Got;
        }
    }
    if (Written != int64(Ref.TotalSize))
    {
        Error = "its ranges hold fewer bytes than the item";
        return false;
    }
    return true;
}

std::string ResolveDirectory(const FToolOptions& Options)
{
    if (Options.Directory)
    {
        return *Options.Directory;
    }
    return (FPaths::ProjectPersistentDownloadDir() / "TSL").ToStd();
}

EToolExit PrepareDirectory(const FToolOptions& Options, EDirectoryUse Use, FCacheDirectory& Out)
{
    Out.Path = ResolveDirectory(Options);
    Out.Probe = ProbeDirectory(Out.Path);
    const char* Path = Out.Path.c_str();
    switch (Out.Probe.Kind)
    {
        case EDirectoryKind::Missing:
            if (Use == EDirectoryUse::CreateIfNeeded)
            {
                return EToolExit::Ok;
            }
            PrintError("%s: no such directory", Path);
            return EToolExit::NoSuchDirectory;
        case EDirectoryKind::NotADirectory:
            PrintError("%s: no such directory (it is a file)", Path);
            return EToolExit::NoSuchDirectory;
        case EDirectoryKind::Unreadable:
            PrintError("%s: not a cache directory (it cannot be listed)", Path);
            return EToolExit::NotCacheDirectory;
        case EDirectoryKind::Empty:
            if (Use == EDirectoryUse::CreateIfNeeded)
            {
                return EToolExit::Ok;
            }
            PrintError("%s: not a cache directory (it is empty)", Path);
            return EToolExit::NotCacheDirectory;
        case EDirectoryKind::Foreign:
            PrintError("%s: not a cache directory (no %s and no tsl_N.data block files in it)",
                       Path, TableFileName);
            return EToolExit::NotCacheDirectory;
        case EDirectoryKind::Cache:
            break;
    }
    if (!Out.Probe.bHasTable)
    {
        return EToolExit::Ok;
    }

    const std::string TablePath = (FString(Out.Path) / TableFileName).ToStd();
    std::vector<uint8> Bytes;
    {
        std::error_code Error;
        const uintmax_t Size = fs::file_size(TablePath, Error);
        const int Descriptor = Error ? -1 : open(TablePath.c_str(), O_RDONLY | O_CLOEXEC);
        if (Descriptor < 0)
        {
            PrintError("%s: invalid table file: cannot be read: %s", TablePath.c_str(),
                       std::strerror(errno));
            return EToolExit::InvalidTable;
        }
        Bytes.resize(Size);
        size_t Done = 0;
        while (Done < Bytes.size())
        {
            const ssize_t Got = read(Descriptor, Bytes.data() + Done, Bytes.size() - Done);
            if (Got < 0 && errno == EINTR)
            {
                continue;
            }
            if (Got <= 0)
            {
                break;
            }
            Done += static_cast<size_t>(Got);
        }
        close(Descriptor);
        Bytes.resize(Done);
    }
    Out.TableBytes = static_cast<int64>(Bytes.size());

    Out.Table = MakeUnique<FFileTable>(nullptr);
    FMemoryReader Reader(Bytes);
    Reader << *Out.Table;
    if (Reader.IsError())
    {
        PrintError("%s: invalid table file: %s", TablePath.c_str(),
                   DescribeUnreadable(Bytes).c_str());
        Out.Table.reset();
        return EToolExit::InvalidTable;
    }

    Out.Check = CheckTable(Out.Path, *Out.Table, Out.Probe);
    if (!Out.Check.Problems.empty())
    {
        PrintError("%s: invalid table file: %s", TablePath.c_str(),
                   Out.Check.Problems.front().c_str());
        constexpr size_t MaxShown = 10;
        for (size_t Index = 1; Index < Out.Check.Problems.size() && Index < MaxShown; ++Index)
        {
            PrintNote("  also: %s", Out.Check.Problems[Index].c_str());
        }
        if (Out.Check.Problems.size() > MaxShown)
        {
            PrintNote("  and %zu more problems", Out.Check.Problems.size() - MaxShown);
        }
        return EToolExit::InvalidTable;
    }
    return EToolExit::Ok;
}
}  // namespace PellarnTool
