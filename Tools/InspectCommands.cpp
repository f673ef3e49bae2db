// The commands that only read a cache directory: get, has, ls, stat, verify
// and dump.
//
// They parse tsl.meta with the cache's own streaming code and read block
// files directly, and never open the cache: opening would create block
// files, delete stray ones, stamp access times and rewrite the table. So
// they change nothing, and work on a store they may read but not write
// (another account's, or one on read-only media). A get therefore does not
// count as an access: it leaves the item's age as it was.
#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "Commands.h"
#include "Console.h"
#include "Sha1.h"

namespace PellarnTool
{
namespace
{
namespace fs = std::filesystem;

// Answers questions about a stored cache from its table and block files and prints the answers.
// Each command fills an FCacheDirectory through PrepareDirectory in Inspect mode and returns its
// exit code if that fails; get and has do so through FindStoredItem, and get hands over to
// RunGetThroughTier when a remote tier is asked for. A null Table means nothing is stored yet,
// which the commands handle separately. Pointers to keys and entries lead into that Table, so the
// FCacheDirectory must outlive them. Results go to stdout and notes to stderr, which keeps JSON
// output parseable.
void PrintWarnings(const FTableCheck& Check)
{
    for (const std::string& Warning : Check.Warnings)
    {
        PrintNote("note: %s", Warning.c_str());
    }
}

// Adds up in 64 bits, so that many runs cannot overflow the sum. Runs of 3 and 5 blocks give 8, an
// empty list gives 0.
int64 SumBlocks(const FRunList& Runs)
{
    int64 Blocks = 0;
    for (const FBlockRange& Run : Runs)
    {
        Blocks += Run.NumBlocks;
    }
    return Blocks;
}

// Text as a JSON string, quoted.
std::string JsonString(const std::string& Text)
{
    std::string Out = "\"";
    for (const char C : Text)
    {
        // A plain char may be signed, and bytes from 0x80 up would then be negative and pass for
        // control characters. The cast lets UTF-8 text through unchanged.
        const unsigned char Byte = static_cast<unsigned char>(C);
        if (C == '"' || C == '\\')
        {
            Out += '\\';
            Out += C;
        }
        else if (Byte < 0x20)
        {
            char Escape[8];
            std::snprintf(Escape, sizeof(Escape), "\\u%04x", Byte);
            Out += Escape;
        }
        else
        {
            Out += C;
        }
    }
    return Out + "\"";
}

// The item of the key given as the command's argument, from the table
// file: Ok with the entry in Out, or the printed reason.
EToolExit FindStoredItem(const FToolOptions& Options, FCacheDirectory& Directory, FSHAHash& Key,
                         const FDataReference*& Out)
{
    // The key is checked before the directory is touched, so a malformed key is reported even when
    // the directory is wrong as well. Arguments must not be empty. On success Out points into
    // Directory.Table and is valid as long as the caller keeps Directory.
    if (const EToolExit Code = ParseKey(Options.Arguments[0], Key); Code != EToolExit::Ok)
    {
        return Code;
    }
    if (const EToolExit Code = PrepareDirectory(Options, EDirectoryUse::Inspect, Directory);
        Code != EToolExit::Ok)
    {
        return Code;
    }
    // Without a table file nothing is stored, so the key is reported as absent just as if the
    // table lacked it.
    Out = Directory.Table ? Directory.Table->Entries.Find(Key) : nullptr;
    if (Out == nullptr)
    {
        // The text belongs to a temporary string that lives until the call ends, so the pointer
        // must not be kept beyond this statement.
        PrintError("key absent: %s", *Key.ToString());
        return EToolExit::KeyAbsent;
    }
    return EToolExit::Ok;
}

}  // namespace

// Answers from the table alone and reads no block file, so a stored item with damaged bytes still
// counts as present; verify is the command that finds those.
int RunHas(const FToolOptions& Options)
{
    FCacheDirectory Directory;
    FSHAHash Key;
    const FDataReference* Item = nullptr;
    if (const EToolExit Code = FindStoredItem(Options, Directory, Key, Item); Code != EToolExit::Ok)
    {
        return ToExitCode(Code);
    }
    PrintResult("%s %lu", *Key.ToString(), static_cast<unsigned long>(Item->TotalSize));
    return ToExitCode(EToolExit::Ok);
}

int RunGet(const FToolOptions& Options)
{
    // Decided first, because with a remote tier the local directory is not looked up here at all.
    if (Options.Remote)
    {
        return RunGetThroughTier(Options);
    }
    FCacheDirectory Directory;
    FSHAHash Key;
    const FDataReference* Item = nullptr;
    if (const EToolExit Code = FindStoredItem(Options, Directory, Key, Item); Code != EToolExit::Ok)
    {
        return ToExitCode(Code);
    }
    // Widened to a signed 64-bit value so that the subtractions below cannot wrap around.
    const int64 Total = static_cast<int64>(Item->TotalSize);
    const int64 Offset = Options.Offset.value_or(0);
    const int64 Size = Options.Size.value_or(0);
    // An offset equal to the size passes. With no --size it asks for the zero bytes left at the
    // end.
    if (Offset > Total)
    {
        return Fail(EToolExit::Failed, "--offset %lld is past the end of the item (%lld bytes)",
                    static_cast<long long>(Offset), static_cast<long long>(Total));
    }
    // Compares with the remainder instead of adding Offset and Size, which could overflow for a
    // huge --size. For 1000 bytes and an offset of 900, a size of 100 passes and 101 is refused.
    // The check above keeps the remainder from being negative.
    if (Size > Total - Offset)
    {
        return Fail(EToolExit::Failed,
                    "--offset %lld --size %lld ends past the end of the item (%lld bytes)",
                    static_cast<long long>(Offset), static_cast<long long>(Size),
                    static_cast<long long>(Total));
    }
    std::vector<uint8> Bytes;
    std::string Reason;
    FBlockFileReader Reader(Directory.Path, *Directory.Table);
    // A size of 0, given or by default, stands for everything from Offset on.
    if (!Reader.ReadRange(*Item, Offset, Size > 0 ? Size : Total - Offset, Bytes, Reason))
    {
        return Fail(EToolExit::Failed, "reading %s failed: %s", *Key.ToString(), Reason.c_str());
    }
    return WriteGetOutput(Options, Bytes);
}

int RunList(const FToolOptions& Options)
{
    FCacheDirectory Directory;
    if (const EToolExit Code = PrepareDirectory(Options, EDirectoryUse::Inspect, Directory);
        Code != EToolExit::Ok)
    {
        return ToExitCode(Code);
    }
    // Holds a pointer to the key instead of the key, so that sorting moves small records. The
    // table must not change while the list is in use.
    struct FListed
    {
        const FSHAHash* Key;
        uint32 Size;
        int64 LastAccessTime;
    };
    std::vector<FListed> Items;
    if (Directory.Table)
    {
        Items.reserve(static_cast<size_t>(Directory.Table->Entries.Num()));
        for (const auto& Element : Directory.Table->Entries)
        {
            Items.push_back(
                FListed{&Element.Key, Element.Value.TotalSize, Element.Value.LastAccessTime});
        }
    }
    // By access: oldest first, the order in which the cache evicts (among
    // items of one second, the one stored first goes first, which is the
    // table's order, so the sort keeps it). By size: largest first.
    const std::string Sort = Options.Sort.value_or("access");
    // memcmp compares bytes as unsigned values, which gives the same order as comparing the
    // printed hexadecimal keys.
    auto ByKey = [](const FListed& A, const FListed& B)
    { return std::memcmp(A.Key->Hash, B.Key->Hash, sizeof(A.Key->Hash)) < 0; };
    if (Sort == "key")
    {
        std::sort(Items.begin(), Items.end(), ByKey);
    }
    else if (Sort == "size")
    {
        // Equal sizes are ordered by key, so the listing does not depend on the order of the
        // table.
        std::stable_sort(Items.begin(), Items.end(),
                         [&](const FListed& A, const FListed& B)
                         { return A.Size != B.Size ? A.Size > B.Size : ByKey(A, B); });
    }
    else
    {
        std::stable_sort(Items.begin(), Items.end(),
                         [](const FListed& A, const FListed& B)
                         { return A.LastAccessTime < B.LastAccessTime; });
    }

    if (Options.bJson)
    {
        // Uses printf directly because PrintResult would add a newline after each piece.
        std::printf("[");
        for (size_t Index = 0; Index < Items.size(); ++Index)
        {
            const FListed& Item = Items[Index];
            // The comma goes in front of each object but the first, so none trails after the last
            // one.
            std::printf(
                "%s\n  {\"Key\": \"%s\", \"Size\": %lu, \"LastAccessTime\": %lld, "
                "\"LastAccess\": %s}",
                Index ? "," : "", *Item.Key->ToString(), static_cast<unsigned long>(Item.Size),
                static_cast<long long>(Item.LastAccessTime),
                JsonString(FormatUnixTime(Item.LastAccessTime)).c_str());
        }
        // An empty list is printed as [] on one line; otherwise the bracket gets a line of its
        // own.
        std::printf("%s]\n", Items.empty() ? "" : "\n");
    }
    else
    {
        for (const FListed& Item : Items)
        {
            PrintResult("%s %10lu  %s", *Item.Key->ToString(),
                        static_cast<unsigned long>(Item.Size),
                        FormatUnixTime(Item.LastAccessTime).c_str());
        }
    }
    // stdout is buffered, so a full disk or a closed pipe may show only when the buffer is
    // flushed. Without this check a script could get exit code 0 for a truncated listing.
    if (std::fflush(stdout) != 0)
    {
        return Fail(EToolExit::Failed, "cannot write to stdout: %s", std::strerror(errno));
    }
    return ToExitCode(EToolExit::Ok);
}

namespace
{
// What stat reports, gathered once and printed as text or as JSON.
struct FStoreFigures
{
    struct FFile
    {
        int32 FileId = 0;
        int64 Bytes = 0;
        // Known only from a table; -1 for block files not yet in one.
        int64 BlockSize = -1;
        int64 NumBlocks = -1;
        int64 UsedBlocks = -1;
        int64 FreeRuns = -1;
        int64 LargestFreeRun = -1;
    };
    // Chooses between the two layouts. When false, just Files with their FileId and Bytes, and
    // Total, carry information.
    bool bHasTable = false;
    int64 TableBytes = 0;
    int32 Version = 0;
    int32 LastFileId = 0;
    std::vector<FFile> Files;
    int64 Total = 0;
    // Counted in whole blocks, so it is usually larger than ItemBytes: an item of 5000 bytes in
    // blocks of 4096 takes two of them, 8192 bytes.
    int64 Used = 0;
    int32 Items = 0;
    int64 ItemBytes = 0;
    // The number of block ranges of the items together; divided by Items it gives the
    // fragmentation.
    int64 Ranges = 0;
    int64 FreeRuns = 0;
    // Start values that the first item replaces, whatever its time. With no items they stay in
    // place and mean nothing, so both printers test Items before they show the times.
    int64 Oldest = std::numeric_limits<int64>::max();
    int64 Newest = std::numeric_limits<int64>::min();
};

// Takes the figures from the table when there is one, and otherwise from the sizes of the block
// files on disk.
FStoreFigures GatherFigures(const FCacheDirectory& Directory)
{
    FStoreFigures Figures;
    if (!Directory.Table)
    {
        for (const int32 FileId : Directory.Probe.BlockFileIds)
        {
            std::error_code Error;
            // With an error code file_size does not throw, and returns a huge value on failure.
            // Error therefore has to be tested, and such a file is counted as 0 bytes.
            const uintmax_t Size = fs::file_size(GetBlockFilePath(Directory.Path, FileId), Error);
            FStoreFigures::FFile File;
            File.FileId = FileId;
            File.Bytes = Error ? 0 : int64(Size);
            Figures.Total += File.Bytes;
            Figures.Files.push_back(File);
        }
        return Figures;
    }
    const FTableContents& Table = *Directory.Table;
    Figures.bHasTable = true;
    Figures.TableBytes = Directory.TableBytes;
    Figures.Version = Table.Version;
    Figures.LastFileId = Table.LastFileId;
    for (const FBlockFile& Record : Table.Files)
    {
        FStoreFigures::FFile File;
        File.FileId = Record.FileId;
        // Calculated from the table's record, not asked of the file system, so it is the size the
        // table expects.
        File.Bytes = Record.GetFileBytes();
        File.BlockSize = Record.BlockSize;
        File.NumBlocks = Record.NumBlocks;
        File.UsedBlocks = SumBlocks(Record.UsedRanges);
        File.FreeRuns = static_cast<int64>(Record.FreeRanges.size());
        // Replaces the -1 for unknown: a file with no free run reports 0. Free runs of 3, 10 and 4
        // blocks give 10.
        File.LargestFreeRun = 0;
        for (const FBlockRange& Run : Record.FreeRanges)
        {
            File.LargestFreeRun = std::max<int64>(File.LargestFreeRun, Run.NumBlocks);
        }
        Figures.Total += File.Bytes;
        // Block sizes belong to the file, so the bytes are worked out per file: 200 blocks of 4096
        // add 819200.
        Figures.Used += File.UsedBlocks * File.BlockSize;
        Figures.FreeRuns += File.FreeRuns;
        Figures.Files.push_back(File);
    }
    for (const auto& Element : Table.Entries)
    {
        Figures.ItemBytes += Element.Value.TotalSize;
        Figures.Ranges += static_cast<int64>(Element.Value.Ranges.size());
        Figures.Oldest = std::min(Figures.Oldest, Element.Value.LastAccessTime);
        Figures.Newest = std::max(Figures.Newest, Element.Value.LastAccessTime);
    }
    Figures.Items = Table.Entries.Num();
    return Figures;
}

void PrintFiguresAsText(const FCacheDirectory& Directory, const FStoreFigures& Figures)
{
    PrintResult("Cache directory  %s", Directory.Path.c_str());
    // Without a table there are no blocks, runs or times to show, so this branch prints its own
    // short form and returns.
    if (!Figures.bHasTable)
    {
        PrintResult(
            "Table file       none: nothing stored yet (the cache writes %s with its first "
            "change)",
            TableFileName);
        PrintResult("Block files      %zu on disk, not yet in a table", Figures.Files.size());
        for (const FStoreFigures::FFile& File : Figures.Files)
        {
            PrintResult("  tsl_%d.data  %s", File.FileId, FormatBytes(File.Bytes).c_str());
        }
        PrintResult("Total size       %lld bytes (%s)", static_cast<long long>(Figures.Total),
                    FormatBytes(Figures.Total).c_str());
        PrintResult("Items            0");
        return;
    }
    PrintResult("Table file       %s, %lld bytes, version %d, LastFileId %d", TableFileName,
                static_cast<long long>(Figures.TableBytes), Figures.Version, Figures.LastFileId);
    // With no change log beside the table, no line is printed for it.
    if (const std::optional<FChangeLogReplay>& Log = Directory.Log)
    {
        // A log that belongs to a different table had no effect on the figures, so the reason is
        // shown instead of a number of changes.
        if (Log->Outcome == FChangeLogReplay::EOutcome::NotThisTable)
        {
            PrintResult("Change log       %s, %lld bytes, not applied: %s", ChangeLogFileName,
                        static_cast<long long>(Log->LogBytes), Log->StopReason);
        }
        else
        {
            PrintResult("Change log       %s, %lld bytes, %d changes applied", ChangeLogFileName,
                        static_cast<long long>(Log->LogBytes), Log->Records);
            // Null when the log was read to its end. Otherwise the changes up to GoodBytes are in
            // the figures and the rest is not.
            if (Log->StopReason)
            {
                PrintResult("                 read up to byte %lld: %s (the cache stops there too)",
                            static_cast<long long>(Log->GoodBytes), Log->StopReason);
            }
        }
    }
    PrintResult("Block files      %zu", Figures.Files.size());
    for (const FStoreFigures::FFile& File : Figures.Files)
    {
        // 64 used blocks of 256 print as 25.0%. A file with zero blocks prints 0.0 and avoids the
        // division; the total below is guarded in the same way.
        PrintResult(
            "  tsl_%d.data  %s: %lld blocks of %s, %lld used (%.1f%%), %lld free runs (largest "
            "%lld blocks)",
            File.FileId, FormatBytes(File.Bytes).c_str(), static_cast<long long>(File.NumBlocks),
            FormatBytes(File.BlockSize).c_str(), static_cast<long long>(File.UsedBlocks),
            File.NumBlocks > 0 ? 100.0 * double(File.UsedBlocks) / double(File.NumBlocks) : 0.0,
            static_cast<long long>(File.FreeRuns), static_cast<long long>(File.LargestFreeRun));
    }
    PrintResult("Total size       %lld bytes (%s)", static_cast<long long>(Figures.Total),
                FormatBytes(Figures.Total).c_str());
    PrintResult("Used size        %lld bytes (%s, %.1f%%)", static_cast<long long>(Figures.Used),
                FormatBytes(Figures.Used).c_str(),
                Figures.Total > 0 ? 100.0 * double(Figures.Used) / double(Figures.Total) : 0.0);
    PrintResult("Items            %d (%s of item bytes)", Figures.Items,
                FormatBytes(Figures.ItemBytes).c_str());
    // The ratio needs at least one item: 12 ranges for 10 items print as 1.2000.
    if (Figures.Items > 0)
    {
        PrintResult("Fragmentation    %.4f ranges per item (1.0 == no fragmentation)",
                    double(Figures.Ranges) / double(Figures.Items));
        PrintResult("Free runs        %lld", static_cast<long long>(Figures.FreeRuns));
        PrintResult("Oldest access    %s", FormatUnixTime(Figures.Oldest).c_str());
        PrintResult("Newest access    %s", FormatUnixTime(Figures.Newest).c_str());
    }
    else
    {
        PrintResult("Fragmentation    none (no items)");
        PrintResult("Free runs        %lld", static_cast<long long>(Figures.FreeRuns));
    }
}

// A number, or null when it is not known (negative).
std::string JsonCount(int64 Value)
{
    // Keeps unknown apart from none: -1 becomes null, while 0 stays 0, as for a file without free
    // runs.
    return Value < 0 ? "null" : std::to_string(Value);
}

// Prints one JSON object piece by piece. The strings made for the arguments live until their
// printf call returns, which is long enough for it to read them.
void PrintFiguresAsJson(const FCacheDirectory& Directory, const FStoreFigures& Figures)
{
    std::printf("{\n  \"Directory\": %s,\n", JsonString(Directory.Path).c_str());
    if (Figures.bHasTable)
    {
        std::printf("  \"TableFile\": {\"Bytes\": %lld, \"Version\": %d, \"LastFileId\": %d},\n",
                    static_cast<long long>(Figures.TableBytes), Figures.Version,
                    Figures.LastFileId);
    }
    else
    {
        // The member is present with null, so that a reader can tell that there is no table file.
        std::printf("  \"TableFile\": null,\n");
    }
    // Unlike TableFile, this member is left out altogether when there is no log.
    if (const std::optional<FChangeLogReplay>& Log = Directory.Log)
    {
        // StopReason may be a null pointer and is then printed as a bare null, without going
        // through JsonString.
        std::printf(
            "  \"ChangeLog\": {\"Bytes\": %lld, \"Applied\": %s, \"Changes\": %d, "
            "\"GoodBytes\": %lld, \"StopReason\": %s},\n",
            static_cast<long long>(Log->LogBytes),
            Log->Outcome == FChangeLogReplay::EOutcome::Applied ? "true" : "false", Log->Records,
            static_cast<long long>(Log->GoodBytes),
            Log->StopReason ? JsonString(Log->StopReason).c_str() : "null");
    }
    std::printf("  \"BlockFiles\": [");
    for (size_t Index = 0; Index < Figures.Files.size(); ++Index)
    {
        const FStoreFigures::FFile& File = Figures.Files[Index];
        std::printf(
            "%s\n    {\"FileId\": %d, \"Bytes\": %lld, \"BlockSize\": %s, \"NumBlocks\": %s, "
            "\"UsedBlocks\": %s, \"FreeRuns\": %s, \"LargestFreeRun\": %s}",
            Index ? "," : "", File.FileId, static_cast<long long>(File.Bytes),
            JsonCount(File.BlockSize).c_str(), JsonCount(File.NumBlocks).c_str(),
            JsonCount(File.UsedBlocks).c_str(), JsonCount(File.FreeRuns).c_str(),
            JsonCount(File.LargestFreeRun).c_str());
    }
    // Closes an empty array on the same line. The comma is unconditional because more members
    // follow.
    std::printf("%s],\n", Figures.Files.empty() ? "" : "\n  ");
    const bool bItems = Figures.Items > 0;
    // Starts as the word null, without quotes, and is overwritten with a number just when there
    // are items to divide by.
    char Fragmentation[32] = "null";
    if (bItems)
    {
        std::snprintf(Fragmentation, sizeof(Fragmentation), "%.4f",
                      double(Figures.Ranges) / double(Figures.Items));
    }
    std::printf(
        "  \"TotalSize\": %lld,\n  \"UsedSize\": %lld,\n  \"Items\": %d,\n"
        "  \"ItemBytes\": %lld,\n  \"Fragmentation\": %s,\n  \"FreeRuns\": %lld,\n"
        "  \"OldestAccessTime\": %s,\n  \"NewestAccessTime\": %s,\n  \"Notes\": [",
        static_cast<long long>(Figures.Total), static_cast<long long>(Figures.Used), Figures.Items,
        static_cast<long long>(Figures.ItemBytes), Fragmentation,
        static_cast<long long>(Figures.FreeRuns),
        bItems ? std::to_string(Figures.Oldest).c_str() : "null",
        bItems ? std::to_string(Figures.Newest).c_str() : "null");
    // The notes that text mode sends to stderr become part of the object here, so RunStat does not
    // print them again for JSON.
    const std::vector<std::string>& Notes = Directory.Check.Warnings;
    for (size_t Index = 0; Index < Notes.size(); ++Index)
    {
        std::printf("%s%s", Index ? ", " : "", JsonString(Notes[Index]).c_str());
    }
    std::printf("]\n}\n");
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
    // The figures are gathered once, so the text and the JSON form report the same numbers.
    const FStoreFigures Figures = GatherFigures(Directory);
    if (Options.bJson)
    {
        PrintFiguresAsJson(Directory, Figures);
    }
    else
    {
        PrintFiguresAsText(Directory, Figures);
        PrintWarnings(Directory.Check);
    }
    // Left out for JSON, where extra lines after the closing brace would break the document. The
    // table pointer passed on may be null.
    if (Options.Remote && !Options.bJson)
    {
        PrintRemoteTierState(Options, Directory.Table.get());
    }
    if (std::fflush(stdout) != 0)
    {
        return Fail(EToolExit::Failed, "cannot write to stdout: %s", std::strerror(errno));
    }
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
    // An empty store has nothing that could be damaged, so this counts as success. dump treats the
    // same case as a failure, having no table to print.
    if (!Directory.Table)
    {
        PrintResult("no table file: nothing is stored, nothing to verify");
        return ToExitCode(EToolExit::Ok);
    }
    PrintWarnings(Directory.Check);

    const FTableContents& Table = *Directory.Table;
    FBlockFileReader Reader(Directory.Path, Table);
    // Used for one item after another, which saves allocating a buffer for each.
    std::vector<uint8> Bytes;
    int32 Damaged = 0;
    int64 Checked = 0;
    {
        FProgress Progress("verify", Table.Entries.Num(), "items");
        for (const auto& Element : Table.Entries)
        {
            // Stands at the top of the loop so that the continue for intact items does not skip
            // it.
            Progress.Advance();
            const FSHAHash& Key = Element.Key;
            std::string Reason;
            // The hash is calculated only after a successful read. On a failed read Reason is
            // already set, so this branch has nothing to do, and both kinds of damage meet below.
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
                // Adds up the bytes of intact items alone; the total appears in the closing line.
                Checked += static_cast<int64>(Bytes.size());
                continue;
            }
            // Damage does not stop the loop, so one run lists all damaged items. The exit code is
            // decided afterwards.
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
        // dump promises the contents of a table, so a missing one is an error here, with the exit
        // code for an unusable table.
        return Fail(EToolExit::InvalidTable, "%s: no table file (%s): nothing stored yet",
                    Directory.Path.c_str(), TableFileName);
    }
    // Goes to stderr and so does not mix with the JSON on stdout.
    PrintWarnings(Directory.Check);
    const FTableContents& Table = *Directory.Table;
    auto PrintRuns = [](const FRunList& Runs)
    {
        std::fputc('[', stdout);
        // Empty before the first run and a comma from then on, so an empty list prints as [].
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
        // Leaves the object open after the last name; PrintRuns adds the two lists and the brace
        // is closed at the end of the loop.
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
    // The entries are walked without an index, so a flag says whether a comma is due. If it is
    // still true after the loop there were no entries, and the array closes on the same line.
    bool bFirst = true;
    for (const auto& Element : Table.Entries)
    {
        std::printf("%s\n    {\"Key\": \"%s\", \"Ranges\": [", bFirst ? "" : ",",
                    *Element.Key.ToString());
        bFirst = false;
        const FEntryRanges& Ranges = Element.Value.Ranges;
        for (size_t Index = 0; Index < Ranges.size(); ++Index)
        {
            std::printf("%s{\"FileId\": %d, \"StartBlock\": %d, \"NumBlocks\": %d}",
                        Index ? ", " : "", Ranges[Index].FileId, Ranges[Index].StartBlock,
                        Ranges[Index].NumBlocks);
        }
        // The format macros match the fixed-width types of the time and the size on whichever
        // platform this is built for.
        std::printf("], \"LastAccessTime\": %" PRId64 ", \"TotalSize\": %" PRIu32 "}",
                    Element.Value.LastAccessTime, Element.Value.TotalSize);
    }
    std::printf("%s],\n  \"LastFileId\": %d\n}\n", bFirst ? "" : "\n  ", Table.LastFileId);
    // Flushed before success is reported, as in ls and stat; here a failure shows in the exit code
    // alone.
    if (std::fflush(stdout) != 0)
    {
        return ToExitCode(EToolExit::Failed);
    }
    return ToExitCode(EToolExit::Ok);
}
}  // namespace PellarnTool
