// The one check of a table file's contents, shared by the cache (which
// rejects a table that fails it when it loads one, and checks its own table
// at shutdown) and by the pellarn tool (which names every reason before it
// lets the cache open a directory).
//
// The checks run in three groups, in this order:
//  - Files: every block-file record can be addressed (a FileId from 1 to
//    LastFileId, given once; a block size of at least 1; a length that is
//    not negative; lengths whose sum fits 64 bits).
//  - Ranges: each file's used and free runs tile its blocks exactly, each
//    listed file is on disk, and each entry's ranges name a listed file,
//    lie in it on disk and together cover the item's size.
//  - Ownership: every run lies inside its file's record, and every entry
//    range of one block or more is exactly one used run that no other range
//    names, so no block has two owners. An entry range of zero blocks owns
//    nothing and is left alone: the read of such an item fails on it.
// The disk is seen through an IBlockFileDisk, so the cache answers from its
// handles and the tool from the file system, without either copying the
// rules.
#pragma once

#include <string>

#include "TableRecords.h"

enum class ETableCheck : uint8
{
    Files = 1 << 0,
    Ranges = 1 << 1,
    Ownership = 1 << 2,
    // Each listed block file is exactly as long as its record says. The
    // loader leaves this to start-up, which drops every item when a file's
    // length is wrong; the tool reports it as a reason the items would go.
    Lengths = 1 << 3,
};

inline constexpr uint8 AllLoadChecks =
    uint8(ETableCheck::Files) | uint8(ETableCheck::Ranges) | uint8(ETableCheck::Ownership);

// What the checks need to know of the block files on disk.
class IBlockFileDisk
{
public:
    virtual ~IBlockFileDisk() = default;
    virtual bool FileExists(FBlockFile& File) = 0;
    // Whether the bytes of Range (its StartBlock and NumBlocks in File) are
    // present in the file on disk.
    virtual bool IsRangeOnDisk(FBlockFile& File, const FFileBlockRange& Range) = 0;
    // The file's length in bytes, or -1 when it cannot be told. Asked only
    // for the Lengths check.
    virtual int64 GetFileLength(FBlockFile& File) = 0;
};

struct FTableProblem
{
    ETableCheck Check;
    std::string Text;  // names the file, the run or the key concerned
};

struct FTableValidation
{
    // Every reason found, in the order of the groups; empty when valid.
    TArray<FTableProblem> Problems;
    // Used runs that no item owns (harmless: compaction gives them back).
    int64 UnownedRuns = 0;
    int64 UnownedBytes = 0;

    bool IsValid() const { return Problems.empty(); }
};

// Runs the checks of the groups in Checks (a mask of ETableCheck) on Table,
// group after group. With bStopAtFirst it returns at the first problem, all
// a loader needs; otherwise it reports every problem it finds, each fault
// once: at most one per entry (the first fault of an entry makes the rest of
// its ranges meaningless), nothing more about a file whose record or runs
// already gave a reason, and nothing about the items of a file that is
// missing or unusable. The disk is reached through Disk only; the unowned
// counts are filled when Ownership runs to its end.
FTableValidation ValidateTable(FTableContents& Table, IBlockFileDisk& Disk, uint8 Checks,
                               bool bStopAtFirst);
