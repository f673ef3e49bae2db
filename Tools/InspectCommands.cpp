// The commands that only read a cache directory: stat, verify and dump.
//
// They parse tsl.meta with the cache's own streaming code and read block
// files directly, and never open the cache: opening would create block
// files, delete stray ones, stamp access times and rewrite the table.
#include <algorithm>
#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <limits>

#include "Commands.h"
#include "Console.h"
#include "Sha1.h"

namespace PellarnTool
{
namespace
{
namespace fs = std::filesystem;

void PrintWarnings(const FTableCheck& Check)
{
    for (const std::string& Warning : Check.Warnings)
    {
        PrintNote("note: %s", Warning.c_str());
    }
}

int64 SumBlocks(const FRunList& Runs)
{
    int64 Blocks = 0;
    for (const FBlockRange& Run : Runs)
    {
        Blocks += Run.NumBlocks;
    }
    return Blocks;
}

// Block files present without a table: the cache has not saved yet.
void PrintUnsavedStore(const FCacheDirectory& Directory)
{
    PrintResult("Cache directory  %s", Directory.Path.c_str());
    PrintResult(
        "Table file       none: nothing stored yet (the cache writes %s with its first change)",
        TableFileName);
    PrintResult("Block files      %zu on disk, not yet in a table",
                Directory.Probe.BlockFileIds.size());
    int64 Total = 0;
    for (const int32 FileId : Directory.Probe.BlockFileIds)
    {
        std::error_code Error;
        const uintmax_t Size = fs::file_size(GetBlockFilePath(Directory.Path, FileId), Error);
        const int64 Bytes = Error ? 0 : int64(Size);
        Total += Bytes;
        PrintResult("  tsl_%d.data  %s", FileId, FormatBytes(Bytes).c_str());
    }
    PrintResult("Total size       %lld bytes (%s)", static_cast<long long>(Total),
                FormatBytes(Total).c_str());
    PrintResult("Items            0");
}
}  // namespace

int RunStat(const FToolOptions& Options)
{
    FCacheDirectory Directory;
    if (const EToolExit Code = PrepareDirectory(Options, EDirectoryUse::Inspect, Directory);
        Code != EToolExit::Ok)
    {
        return ToExitCode(Code);
    }
    if (!Directory.Table)
    {
        PrintUnsavedStore(Directory);
        return ToExitCode(EToolExit::Ok);
    }
    const FTableContents& Table = *Directory.Table;

    PrintResult("Cache directory  %s", Directory.Path.c_str());
    PrintResult("Table file       %s, %lld bytes, version %d, LastFileId %d", TableFileName,
                static_cast<long long>(Directory.TableBytes), Table.Version, Table.LastFileId);
    PrintResult("Block files      %zu", Table.Files.size());
    int64 Total = 0;
    int64 Used = 0;
    int64 FreeRuns = 0;
    for (const FBlockFile& File : Table.Files)
    {
        const int64 UsedBlocks = SumBlocks(File.UsedRanges);
        int32 Largest = 0;
        for (const FBlockRange& Run : File.FreeRanges)
        {
            Largest = std::max(Largest, Run.NumBlocks);
        }
        Total += File.GetFileBytes();
        Used += UsedBlocks * File.BlockSize;
        FreeRuns += static_cast<int64>(File.FreeRanges.size());
        PrintResult(
            "  tsl_%d.data  %s: %d blocks of %s, %lld used (%.1f%%), %zu free runs (largest %d "
            "blocks)",
            File.FileId, FormatBytes(File.GetFileBytes()).c_str(), File.NumBlocks,
            FormatBytes(File.BlockSize).c_str(), static_cast<long long>(UsedBlocks),
            File.NumBlocks > 0 ? 100.0 * double(UsedBlocks) / double(File.NumBlocks) : 0.0,
            File.FreeRanges.size(), Largest);
    }

    int64 ItemBytes = 0;
    int64 Ranges = 0;
    int64 Oldest = std::numeric_limits<int64>::max();
    int64 Newest = std::numeric_limits<int64>::min();
    for (const auto& Element : Table.Entries)
    {
        ItemBytes += Element.Value.TotalSize;
        Ranges += static_cast<int64>(Element.Value.Ranges.size());
        Oldest = std::min(Oldest, Element.Value.LastAccessTime);
        Newest = std::max(Newest, Element.Value.LastAccessTime);
    }
    const int32 Items = Table.Entries.Num();
    PrintResult("Total size       %lld bytes (%s)", static_cast<long long>(Total),
                FormatBytes(Total).c_str());
    PrintResult("Used size        %lld bytes (%s, %.1f%%)", static_cast<long long>(Used),
                FormatBytes(Used).c_str(), Total > 0 ? 100.0 * double(Used) / double(Total) : 0.0);
    PrintResult("Items            %d (%s of item bytes)", Items, FormatBytes(ItemBytes).c_str());
    if (Items > 0)
    {
        PrintResult("Fragmentation    %.4f ranges per item (1.0 == no fragmentation)",
                    double(Ranges) / double(Items));
        PrintResult("Free runs        %lld", static_cast<long long>(FreeRuns));
        PrintResult("Oldest access    %s", FormatUnixTime(Oldest).c_str());
        PrintResult("Newest access    %s", FormatUnixTime(Newest).c_str());
    }
    else
    {
        PrintResult("Fragmentation    none (no items)");
        PrintResult("Free runs        %lld", static_cast<long long>(FreeRuns));
    }
    PrintWarnings(Directory.Check);
    return ToExitCode(EToolExit::Ok);
}

int RunVerify(const FToolOptions& Options)
{
    FCacheDirectory Directory;
    if (const EToolExit Code = PrepareDirectory(Options, EDirectoryUse::Inspect, Directory);
        Code != EToolExit::Ok)
    {
        return ToExitCode(Code);
    }
    if (!Directory.Table)
    {
        PrintResult("no table file: nothing is stored, nothing to verify");
        return ToExitCode(EToolExit::Ok);
    }
    PrintWarnings(Directory.Check);

    const FTableContents& Table = *Directory.Table;
    FBlockFileReader Reader(Directory.Path, Table);
    std::vector<uint8> Bytes;
    int32 Damaged = 0;
    int64 Checked = 0;
    {
        FProgress Progress("verify", Table.Entries.Num(), "items");
        for (const auto& Element : Table.Entries)
        {
            Progress.Advance();
            const FSHAHash& Key = Element.Key;
            std::string Reason;
            if (!Reader.ReadItem(Element.Value, Bytes, Reason))
            {
                // Reason is set.
            }
            else if (Sha1Of(Bytes.data(), Bytes.size()) != Key)
            {
                Reason = "its bytes do not match the key";
            }
            else
            {
                Checked += static_cast<int64>(Bytes.size());
                continue;
            }
            ++Damaged;
            PrintResult("damaged %s: %s", *Key.ToString(), Reason.c_str());
        }
    }
    if (Damaged > 0)
    {
        PrintResult("verify: %d of %d items damaged", Damaged, Table.Entries.Num());
        return ToExitCode(EToolExit::Failed);
    }
    PrintResult("verify: table valid, %d items (%s) intact", Table.Entries.Num(),
                FormatBytes(Checked).c_str());
    return ToExitCode(EToolExit::Ok);
}

int RunDump(const FToolOptions& Options)
{
    FCacheDirectory Directory;
    if (const EToolExit Code = PrepareDirectory(Options, EDirectoryUse::Inspect, Directory);
        Code != EToolExit::Ok)
    {
        return ToExitCode(Code);
    }
    if (!Directory.Table)
    {
        return Fail(EToolExit::InvalidTable, "%s: no table file (%s): nothing stored yet",
                    Directory.Path.c_str(), TableFileName);
    }
    PrintWarnings(Directory.Check);
    const FTableContents& Table = *Directory.Table;
    auto PrintRuns = [](const FRunList& Runs)
    {
        std::fputc('[', stdout);
        const char* Separator = "";
        for (const FBlockRange& Run : Runs)
        {
            std::printf("%s{\"StartBlock\": %d, \"NumBlocks\": %d}", Separator, Run.StartBlock,
                        Run.NumBlocks);
            Separator = ", ";
        }
        std::fputc(']', stdout);
    };

    std::printf("{\n  \"Version\": %d,\n  \"Files\": [", Table.Version);
    for (size_t Index = 0; Index < Table.Files.size(); ++Index)
    {
        const FBlockFile& File = Table.Files[Index];
        std::printf(
            "%s\n    {\"Version\": %d, \"FileId\": %d, \"BlockSize\": %d, \"NumBlocks\": %d,\n     "
            "\"FreeRanges\": ",
            Index ? "," : "", File.Version, File.FileId, File.BlockSize, File.NumBlocks);
        PrintRuns(File.FreeRanges);
        std::printf(",\n     \"UsedRanges\": ");
        PrintRuns(File.UsedRanges);
        std::fputc('}', stdout);
    }
    std::printf("%s],\n  \"Entries\": [", Table.Files.empty() ? "" : "\n  ");
    bool bFirst = true;
    for (const auto& Element : Table.Entries)
    {
        std::printf("%s\n    {\"Key\": \"%s\", \"Ranges\": [", bFirst ? "" : ",",
                    *Element.Key.ToString());
        bFirst = false;
        const TArray<FFileBlockRange>& Ranges = Element.Value.Ranges;
        for (size_t Index = 0; Index < Ranges.size(); ++Index)
        {
            std::printf("%s{\"FileId\": %d, \"StartBlock\": %d, \"NumBlocks\": %d}",
                        Index ? ", " : "", Ranges[Index].FileId, Ranges[Index].StartBlock,
                        Ranges[Index].NumBlocks);
        }
        std::printf("], \"LastAccessTime\": %" PRId64 ", \"TotalSize\": %" PRIu32 "}",
                    Element.Value.LastAccessTime, Element.Value.TotalSize);
    }
    std::printf("%s],\n  \"LastFileId\": %d\n}\n", bFirst ? "" : "\n  ", Table.LastFileId);
    if (std::fflush(stdout) != 0)
    {
        return ToExitCode(EToolExit::Failed);
    }
    return ToExitCode(EToolExit::Ok);
}
}  // namespace PellarnTool
