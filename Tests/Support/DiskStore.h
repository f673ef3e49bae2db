// Puts a disk store into a chosen state without going through the write
// path: block-file records with chosen runs, and items whose bytes are laid
// into block files through the files' write handles. For tests of the file
// table, block files, the read path and allocation.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "FaultInjectingPlatformFile.h"
#include "TestStore.h"

// A block-file record with the given runs and no file on disk, for tests
// that only look at the lists.
inline FBlockFile MakeFileRecord(int32 FileId, int32 BlockSize, int32 NumBlocks,
                                 TArray<FBlockRange> Free, TArray<FBlockRange> Used = {},
                                 bool bCompacting = false)
{
    FBlockFile File;
    File.FileId = FileId;
    File.BlockSize = BlockSize;
    File.NumBlocks = NumBlocks;
    File.FreeRanges = std::move(Free);
    File.UsedRanges = std::move(Used);
    File.bCompacting = bCompacting;
    return File;
}

// Writes Bytes end to end across Ranges through each file's write handle and
// records the entry under Key. The runs are not moved between the lists;
// false when a range names no file or a write fails.
inline bool PlaceItem(FFileTable& Table, const FSHAHash& Key, const TArray<uint8>& Bytes,
                      const TArray<FFileBlockRange>& Ranges, int64 AccessTime = 0)
{
    int64 Laid = 0;
    for (const FFileBlockRange& Range : Ranges)
    {
        FBlockFile* File = Table.GetFileForId(Range.FileId);
        IFileHandle* Handle = File ? Table.GetWriteHandle(*File) : nullptr;
        if (!Handle)
        {
            return false;
        }
        const int64 Count =
            std::min<int64>(int64(Range.NumBlocks) * File->BlockSize, int64(Bytes.size()) - Laid);
        if (Count > 0 && !(Handle->Seek(int64(Range.StartBlock) * File->BlockSize) &&
                           Handle->Write(Bytes.data() + Laid, Count)))
        {
            return false;
        }
        Laid += std::max<int64>(Count, 0);
    }
    FDataReference Ref;
    Ref.Ranges = Ranges;
    Ref.TotalSize = static_cast<uint32>(Bytes.size());
    Ref.LastAccessTime = AccessTime;
    Table.Entries.Add(Key, std::move(Ref));
    return true;
}

// Allocates runs for Bytes, writes them and counts them in UsedSize, leaving
// the table consistent. Returns the runs (empty when allocation failed).
inline TArray<FFileBlockRange> StoreItem(FFileTable& Table, const FSHAHash& Key,
                                         const TArray<uint8>& Bytes)
{
    TArray<FFileBlockRange> Ranges = Table.AllocateBlocks(int64(Bytes.size()));
    if (!Ranges.empty() && PlaceItem(Table, Key, Bytes, Ranges))
    {
        Table.UsedSize += Table.GetRangesSize(Ranges);
    }
    return Ranges;
}

// Runs ordered by StartBlock: the set of runs, whatever their list order.
inline TArray<FBlockRange> ByStart(TArray<FBlockRange> Runs)
{
    std::sort(Runs.begin(), Runs.end(),
              [](const FBlockRange& A, const FBlockRange& B)
              { return A.StartBlock < B.StartBlock; });
    return Runs;
}
inline TArray<FBlockRange> ByStart(const FRunList& Runs)
{
    return ByStart(Runs.ToArray());
}

// A run as "{start,count}", or "{file:start,count}" with its file, appended
// to Text piece by piece: g++ 12 at -O3 reports a false overlap (-Wrestrict)
// in `"{" + std::to_string(...)`.
inline void AppendRunText(std::string& Text, int32 StartBlock, int32 NumBlocks)
{
    Text += '{';
    Text += std::to_string(StartBlock);
    Text += ',';
    Text += std::to_string(NumBlocks);
    Text += '}';
}
inline void AppendRunText(std::string& Text, int32 FileId, int32 StartBlock, int32 NumBlocks)
{
    Text += '{';
    Text += std::to_string(FileId);
    Text += ':';
    Text += std::to_string(StartBlock);
    Text += ',';
    Text += std::to_string(NumBlocks);
    Text += '}';
}

inline std::string Describe(const FRunList& Runs)
{
    std::string Text;
    for (const FBlockRange& Run : Runs)
    {
        AppendRunText(Text, Run.StartBlock, Run.NumBlocks);
    }
    return Text;
}

inline std::string Describe(const TArray<FFileBlockRange>& Runs)
{
    std::string Text;
    for (const FFileBlockRange& Run : Runs)
    {
        AppendRunText(Text, Run.FileId, Run.StartBlock, Run.NumBlocks);
    }
    return Text;
}

// A cache object in a temporary directory with the fault-injecting file
// system installed underneath it (passing everything through until a test
// sets a rule). The faults outlive the cache, so no handle the table holds
// outlives the layer that made it. The table is emptied before the cache is
// released, so its shutdown sees an empty store whatever the test left.
class FDiskStoreTest : public ::testing::Test
{
protected:
    ~FDiskStoreTest() override
    {
        Faults->Reset();
        Table().Entries.Empty();
        Table().Files.clear();
    }

    FFileTable& Table() { return Cache.Table(); }
    FString PathOf(int32 FileId)
    {
        return Cache.Directory() / ("tsl_" + std::to_string(FileId) + ".data");
    }

    FScopedFaults Faults;
    FTestCache Cache;
};
