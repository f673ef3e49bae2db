// The check of a table file's contents; see TableValidation.h.
//
// Written for two callers with different needs: the loader wants a yes or
// no as fast as possible and stops at the first fault, the tool wants every
// fault named once. So each group walks the whole table, but a walk ends as
// soon as the caller has heard enough, and a fault found in one group is not
// reported again, in other words, by a later one.
#include "TableValidation.h"

#include <algorithm>
#include <functional>
#include <limits>
#include <unordered_set>
#include <utility>
#include <vector>

#include "TableFileFormat.h"

namespace
{
std::string DescribeRun(int64 StartBlock, int64 NumBlocks)
{
    // Appended piece by piece: g++ 12 at -O3 reports a false overlap
    // (-Wrestrict) in the inlined `"{" + std::string&&`.
    std::string Text = "{";
    Text += std::to_string(StartBlock);
    Text += ", ";
    Text += std::to_string(NumBlocks);
    Text += "}";
    return Text;
}

std::string FileName(int32 FileId)
{
    return TableFileFormat::MakeBlockFileName(FileId);
}

constexpr size_t NoFile = std::numeric_limits<size_t>::max();

bool IsRunInsideFile(int64 StartBlock, int64 NumBlocks, int64 FileBlocks)
{
    return StartBlock >= 0 && NumBlocks >= 1 && StartBlock + NumBlocks <= FileBlocks;
}

class FValidator
{
public:
    FValidator(FTableContents& InTable, IBlockFileDisk& InDisk, uint8 InChecks, bool bInStopAtFirst)
        : Table(InTable), Disk(InDisk), Checks(InChecks), bStopAtFirst(bInStopAtFirst)
    {
        // The first record of each FileId is the one a lookup finds, as the
        // cache's own lookup does; a second one is a fault of its own. Sorted
        // pairs (the index breaks ties) put each FileId's first record first.
        IndexById.reserve(Table.Files.size());
        for (size_t Index = 0; Index < Table.Files.size(); ++Index)
        {
            IndexById.emplace_back(Table.Files[Index].FileId, Index);
        }
        std::sort(IndexById.begin(), IndexById.end());
        RepeatedRecord.assign(Table.Files.size(), false);
        for (size_t Index = 1; Index < IndexById.size(); ++Index)
        {
            if (IndexById[Index].first == IndexById[Index - 1].first)
            {
                RepeatedRecord[IndexById[Index].second] = true;
            }
        }
        IndexById.erase(
            std::unique(IndexById.begin(), IndexById.end(),
                        [](const auto& A, const auto& B) { return A.first == B.first; }),
            IndexById.end());
        FileRunsReported.assign(Table.Files.size(), false);
        FileMissing.assign(Table.Files.size(), false);
    }

    FTableValidation Run()
    {
        if (Has(ETableCheck::Files))
        {
            CheckFiles();
        }
        if (!bDone && (Has(ETableCheck::Ranges) || Has(ETableCheck::Lengths)))
        {
            CheckRanges();
        }
        if (!bDone && Has(ETableCheck::Ownership))
        {
            CheckOwnership();
        }
        return std::move(Result);
    }

private:
    bool Has(ETableCheck Check) const { return (Checks & uint8(Check)) != 0; }

    // Records a problem; true when the caller has heard enough.
    bool Add(ETableCheck Check, std::string Text)
    {
        Result.Problems.push_back(FTableProblem{Check, std::move(Text)});
        bDone = bStopAtFirst;
        return bDone;
    }

    // The index in Files of FileId's first record, or NoFile.
    size_t FindIndex(int32 FileId) const
    {
        const auto Found = std::lower_bound(IndexById.begin(), IndexById.end(), FileId,
                                            [](const std::pair<int32, size_t>& Entry, int32 Id)
                                            { return Entry.first < Id; });
        return Found == IndexById.end() || Found->first != FileId ? NoFile : Found->second;
    }

    FBlockFile* FindFile(int32 FileId)
    {
        const size_t Index = FindIndex(FileId);
        return Index == NoFile ? nullptr : &Table.Files[Index];
    }

    static bool HasGeometry(const FBlockFile& File)
    {
        return File.BlockSize >= 1 && File.NumBlocks >= 0;
    }

    void CheckFiles()
    {
        if (Table.LastFileId < 0 &&
            Add(ETableCheck::Files, "LastFileId is " + std::to_string(Table.LastFileId)))
        {
            return;
        }
        int64 StoreBytes = 0;
        bool bOverflow = false;
        for (size_t Index = 0; Index < Table.Files.size(); ++Index)
        {
            const FBlockFile& File = Table.Files[Index];
            const std::string Name = FileName(File.FileId);
            if (File.FileId < 1)
            {
                if (Add(ETableCheck::Files,
                        "a block file record has FileId " + std::to_string(File.FileId)))
                {
                    return;
                }
                continue;
            }
            if (RepeatedRecord[Index])
            {
                if (Add(ETableCheck::Files, Name + " is listed twice"))
                {
                    return;
                }
                continue;
            }
            // A negative LastFileId has been named already.
            if (File.FileId > Table.LastFileId && Table.LastFileId >= 0 &&
                Add(ETableCheck::Files,
                    Name + " has a FileId above LastFileId " + std::to_string(Table.LastFileId)))
            {
                return;
            }
            if (!HasGeometry(File))
            {
                if (Add(ETableCheck::Files, Name + " has block size " +
                                                std::to_string(File.BlockSize) + " and " +
                                                std::to_string(File.NumBlocks) + " blocks"))
                {
                    return;
                }
                continue;
            }
            // Each length fits (both factors are int32); the byte counters
            // add them all up, so their sum must fit as well.
            if (!bOverflow && StoreBytes > std::numeric_limits<int64>::max() - File.GetFileBytes())
            {
                bOverflow = true;
                if (Add(ETableCheck::Files,
                        "the block files together are longer than a 64-bit byte count holds"))
                {
                    return;
                }
            }
            StoreBytes += bOverflow ? 0 : File.GetFileBytes();
        }
    }

    // Why the used and free runs of File do not tile its blocks exactly, or
    // an empty text when they do.
    static std::string DescribeTilingFault(const FBlockFile& File)
    {
        TArray<FBlockRange> Runs;
        Runs.reserve(File.UsedRanges.size() + File.FreeRanges.size());
        Runs.insert(Runs.end(), File.UsedRanges.begin(), File.UsedRanges.end());
        Runs.insert(Runs.end(), File.FreeRanges.begin(), File.FreeRanges.end());
        std::sort(Runs.begin(), Runs.end(),
                  [](const FBlockRange& A, const FBlockRange& B)
                  { return A.StartBlock < B.StartBlock; });
        const std::string Name = FileName(File.FileId);
        int64 Expected = 0;
        for (const FBlockRange& Run : Runs)
        {
            // An empty run would pass the walk but breaks allocation, which
            // asserts that every run it moves has blocks.
            if (Run.NumBlocks <= 0)
            {
                return Name + " has the run " + DescribeRun(Run.StartBlock, Run.NumBlocks) +
                       ", which holds no block";
            }
            if (Run.StartBlock < 0 || int64(Run.StartBlock) + Run.NumBlocks > File.NumBlocks)
            {
                return Name + " has the run " + DescribeRun(Run.StartBlock, Run.NumBlocks) +
                       " outside its " + std::to_string(File.NumBlocks) + " blocks";
            }
            if (Run.StartBlock < Expected)
            {
                return Name + ": runs overlap at block " + std::to_string(Run.StartBlock);
            }
            if (Run.StartBlock > Expected)
            {
                return Name + ": no run covers block " + std::to_string(Expected);
            }
            Expected += Run.NumBlocks;
        }
        if (Expected != File.NumBlocks)
        {
            return Name + ": no run covers block " + std::to_string(Expected);
        }
        return "";
    }

    void CheckRanges()
    {
        for (size_t Index = 0; Index < Table.Files.size(); ++Index)
        {
            FBlockFile& File = Table.Files[Index];
            const std::string Name = FileName(File.FileId);
            if (Has(ETableCheck::Ranges) && HasGeometry(File))
            {
                if (std::string Fault = DescribeTilingFault(File); !Fault.empty())
                {
                    FileRunsReported[Index] = true;
                    if (Add(ETableCheck::Ranges, std::move(Fault)))
                    {
                        return;
                    }
                }
            }
            if (!Disk.FileExists(File))
            {
                FileMissing[Index] = true;
                if (Has(ETableCheck::Ranges) &&
                    Add(ETableCheck::Ranges, Name + " is listed in the table but missing"))
                {
                    return;
                }
                continue;
            }
            if (Has(ETableCheck::Lengths) && HasGeometry(File))
            {
                const int64 Length = Disk.GetFileLength(File);
                if (Length >= 0 && Length != File.GetFileBytes() &&
                    Add(ETableCheck::Lengths, Name + " is " + std::to_string(Length) +
                                                  " bytes, the table expects " +
                                                  std::to_string(File.GetFileBytes())))
                {
                    return;
                }
            }
        }
        if (!Has(ETableCheck::Ranges))
        {
            return;
        }

        // Ranges mostly follow one another in one file, so the last lookup
        // is tried first.
        int32 LastFileId = 0;
        FBlockFile* LastFile = nullptr;
        for (const auto& Element : Table.Entries)
        {
            const FDataReference& DataRef = Element.Value;
            int64 Covered = 0;
            std::string Fault;
            bool bInUnusableFile = false;
            for (const FFileBlockRange& Range : DataRef.Ranges)
            {
                if (Range.FileId != LastFileId || LastFile == nullptr)
                {
                    LastFileId = Range.FileId;
                    LastFile = FindFile(Range.FileId);
                }
                FBlockFile* File = LastFile;
                if (!File)
                {
                    Fault =
                        " lies in " + FileName(Range.FileId) + ", which the table does not list";
                    break;
                }
                // The file was found unusable or missing; every item in it
                // would only repeat that.
                if (FileMissing[size_t(File - Table.Files.data())] || !HasGeometry(*File))
                {
                    bInUnusableFile = true;
                    break;
                }
                // A range of zero blocks is tolerated: it holds nothing, a
                // read of the item fails on it with its own warning, and
                // releasing it gives nothing back. A negative one is damage.
                if (Range.StartBlock < 0 || Range.NumBlocks < 0)
                {
                    Fault = " has the range " + DescribeRun(Range.StartBlock, Range.NumBlocks) +
                            " outside " + FileName(Range.FileId);
                    break;
                }
                if (!Disk.IsRangeOnDisk(*File, Range))
                {
                    Fault = " has the range " + DescribeRun(Range.StartBlock, Range.NumBlocks) +
                            " of " + FileName(Range.FileId) +
                            ", which reaches past the end of the file on disk";
                    break;
                }
                Covered += int64(Range.NumBlocks) * int64(File->BlockSize);
            }
            if (bInUnusableFile)
            {
                EntriesReported.insert(&DataRef);
                continue;
            }
            if (Fault.empty() && Covered < int64(DataRef.TotalSize))
            {
                Fault = " is " + std::to_string(DataRef.TotalSize) + " bytes but its ranges hold " +
                        std::to_string(Covered);
            }
            if (!Fault.empty())
            {
                EntriesReported.insert(&DataRef);
                if (Add(ETableCheck::Ranges, "item " + Element.Key.ToString().ToStd() + Fault))
                {
                    return;
                }
            }
        }
    }

    // A run by its place: the file's index in Files and its first block.
    struct FPlacedRun
    {
        size_t FileIndex;
        int32 StartBlock;
        int32 NumBlocks;
        const FSHAHash* Owner;  // null for a used run of a file
    };

    static bool ByPlace(const FPlacedRun& A, const FPlacedRun& B)
    {
        return A.FileIndex < B.FileIndex ||
               (A.FileIndex == B.FileIndex && A.StartBlock < B.StartBlock);
    }

    static bool SamePlace(const FPlacedRun& A, const FPlacedRun& B)
    {
        return A.FileIndex == B.FileIndex && A.StartBlock == B.StartBlock;
    }

    void CheckOwnership()
    {
        TArray<FPlacedRun> Used;
        for (size_t FileIndex = 0; FileIndex < Table.Files.size(); ++FileIndex)
        {
            const FBlockFile& File = Table.Files[FileIndex];
            // A file whose runs were already found wanting, or whose record
            // cannot be addressed, has nothing left to say here.
            const bool bQuiet = FileRunsReported[FileIndex] || !HasGeometry(File);
            auto CheckRun = [&](const FBlockRange& Run)
            {
                if (IsRunInsideFile(Run.StartBlock, Run.NumBlocks, File.NumBlocks) || bQuiet)
                {
                    return false;
                }
                FileRunsReported[FileIndex] = true;
                return Add(ETableCheck::Ownership, FileName(File.FileId) + " has the run " +
                                                       DescribeRun(Run.StartBlock, Run.NumBlocks) +
                                                       " outside its " +
                                                       std::to_string(File.NumBlocks) + " blocks");
            };
            for (const FBlockRange& Run : File.FreeRanges)
            {
                if (CheckRun(Run))
                {
                    return;
                }
            }
            for (const FBlockRange& Run : File.UsedRanges)
            {
                if (CheckRun(Run))
                {
                    return;
                }
                if (IsRunInsideFile(Run.StartBlock, Run.NumBlocks, File.NumBlocks))
                {
                    Used.push_back(FPlacedRun{FileIndex, Run.StartBlock, Run.NumBlocks, nullptr});
                }
            }
        }

        // The runs the entries own. Ranges mostly follow one another in one
        // file, so the last lookup is tried first.
        TArray<FPlacedRun> Owned;
        Owned.reserve(Used.size());
        int32 LastFileId = 0;
        size_t LastFileIndex = 0;
        for (const auto& Element : Table.Entries)
        {
            if (!EntriesReported.empty() && EntriesReported.count(&Element.Value) != 0)
            {
                continue;
            }
            // Named only on a fault: the walk runs over every entry of every
            // table the cache loads.
            auto KeyText = [&Element] { return Element.Key.ToString().ToStd(); };
            for (const FFileBlockRange& Range : Element.Value.Ranges)
            {
                if (Range.NumBlocks == 0 && Range.StartBlock >= 0)
                {
                    continue;
                }
                if (Range.FileId != LastFileId || LastFileId == 0)
                {
                    const size_t Found = FindIndex(Range.FileId);
                    if (Found == NoFile)
                    {
                        if (Add(ETableCheck::Ownership, "item " + KeyText() + " lies in " +
                                                            FileName(Range.FileId) +
                                                            ", which the table does not list"))
                        {
                            return;
                        }
                        break;
                    }
                    LastFileId = Range.FileId;
                    LastFileIndex = Found;
                }
                if (!IsRunInsideFile(Range.StartBlock, Range.NumBlocks,
                                     Table.Files[LastFileIndex].NumBlocks))
                {
                    if (Add(ETableCheck::Ownership,
                            "item " + KeyText() + " has the range " +
                                DescribeRun(Range.StartBlock, Range.NumBlocks) + " outside " +
                                FileName(Range.FileId)))
                    {
                        return;
                    }
                    break;
                }
                Owned.push_back(
                    FPlacedRun{LastFileIndex, Range.StartBlock, Range.NumBlocks, &Element.Key});
            }
        }

        // Both lists in place order, then one walk: each owned run must be a
        // used run, whole, and no place may be owned twice.
        // Among ranges that claim one place, the entry met first comes first
        // (entries lie in one array in the map's order), so the second owner
        // is the one named.
        std::sort(Used.begin(), Used.end(), ByPlace);
        std::sort(Owned.begin(), Owned.end(),
                  [](const FPlacedRun& A, const FPlacedRun& B) {
                      return ByPlace(A, B) || (SamePlace(A, B) && std::less<>()(A.Owner, B.Owner));
                  });
        for (size_t Index = 1; Index < Used.size(); ++Index)
        {
            if (SamePlace(Used[Index], Used[Index - 1]) && !FileRunsReported[Used[Index].FileIndex])
            {
                FileRunsReported[Used[Index].FileIndex] = true;
                if (Add(ETableCheck::Ownership,
                        FileName(Table.Files[Used[Index].FileIndex].FileId) +
                            " lists two used runs at block " +
                            std::to_string(Used[Index].StartBlock)))
                {
                    return;
                }
            }
        }
        TArray<bool> UsedOwned(Used.size(), false);
        size_t UsedIndex = 0;
        for (size_t Index = 0; Index < Owned.size(); ++Index)
        {
            const FPlacedRun& Run = Owned[Index];
            // Texts are made only for a fault: this walk meets every item.
            auto FileText = [&] { return FileName(Table.Files[Run.FileIndex].FileId); };
            auto RunText = [&] { return DescribeRun(Run.StartBlock, Run.NumBlocks); };
            if (Index > 0 && SamePlace(Run, Owned[Index - 1]))
            {
                if (Add(ETableCheck::Ownership, "the run " + RunText() + " of " + FileText() +
                                                    " belongs to two items, one of them " +
                                                    Run.Owner->ToString().ToStd()))
                {
                    return;
                }
                continue;
            }
            while (UsedIndex < Used.size() && ByPlace(Used[UsedIndex], Run))
            {
                ++UsedIndex;
            }
            if (UsedIndex == Used.size() || !SamePlace(Used[UsedIndex], Run) ||
                Used[UsedIndex].NumBlocks != Run.NumBlocks)
            {
                if (Add(ETableCheck::Ownership, "item " + Run.Owner->ToString().ToStd() +
                                                    " has the range " + RunText() + " of " +
                                                    FileText() + ", which is not a used run"))
                {
                    return;
                }
                continue;
            }
            UsedOwned[UsedIndex] = true;
        }
        for (size_t Index = 0; Index < Used.size(); ++Index)
        {
            if (!UsedOwned[Index])
            {
                ++Result.UnownedRuns;
                Result.UnownedBytes +=
                    int64(Used[Index].NumBlocks) * Table.Files[Used[Index].FileIndex].BlockSize;
            }
        }
    }

    FTableContents& Table;
    IBlockFileDisk& Disk;
    uint8 Checks;
    bool bStopAtFirst;
    bool bDone = false;
    FTableValidation Result;
    // (FileId, index of its first record), sorted by FileId. Not a hash of
    // the ids: a table file chooses them, and could put all in one bucket.
    std::vector<std::pair<int32, size_t>> IndexById;
    // Per record: a later record of a FileId given before.
    std::vector<bool> RepeatedRecord;
    // Files whose runs already gave a reason, files not on disk, and
    // entries that gave a reason (or lie in a file that did).
    std::vector<bool> FileRunsReported;
    std::vector<bool> FileMissing;
    std::unordered_set<const FDataReference*> EntriesReported;
};
}  // namespace

FTableValidation ValidateTable(FTableContents& Table, IBlockFileDisk& Disk, uint8 Checks,
                               bool bStopAtFirst)
{
    return FValidator(Table, Disk, Checks, bStopAtFirst).Run();
}
