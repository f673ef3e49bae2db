// The file table's lookups and byte counters.
//
// The table indexes the disk store: keys to data references, and the block
// files with their free and used runs. Everything here is a plain walk over
// the in-memory records; the callers hold the cache-wide lock (shared for
// the lookups, exclusive for RecomputeSizes).
#include "PellarnInternal.h"

FFileTable::~FFileTable()
{
    ReleaseFiles();
}

void FFileTable::ReleaseFiles()
{
    // Entries first: nothing that refers to a block file outlives it. Then the
    // records, each closing whatever handle it still holds.
    Entries.Empty();
    Files.clear();
}

const FString& FFileTable::GetCacheDirectory() const
{
    return Owner->CacheDirectory;
}

FDataReference* FFileTable::Find(const FSHAHash& Key)
{
    return Entries.Find(Key);
}

bool FFileTable::Contains(const FSHAHash& Key)
{
    return Entries.Contains(Key);
}

FBlockFile* FFileTable::GetFileForId(int32 FileId)
{
    for (FBlockFile& File : Files)
    {
        if (File.FileId == FileId)
        {
            return &File;
        }
    }
    return nullptr;
}

int64 FFileTable::GetRangesSize(std::span<const FFileBlockRange> Ranges)
{
    int64 Bytes = 0;
    for (const FFileBlockRange& Range : Ranges)
    {
        if (const FBlockFile* File = GetFileForId(Range.FileId))
        {
            Bytes += int64(File->BlockSize) * int64(Range.NumBlocks);
        }
    }
    return Bytes;
}

int64 FFileTable::RecomputeSizes()
{
    // Used space is every block that is not free, so only the free lists
    // are summed; 64-bit throughout, as a default file alone is 2 GiB.
    int64 Total = 0;
    int64 Free = 0;
    for (const FBlockFile& File : Files)
    {
        Total += File.GetFileBytes();
        int64 FreeBlocks = 0;
        for (const FBlockRange& Range : File.FreeRanges)
        {
            FreeBlocks += Range.NumBlocks;
        }
        Free += int64(File.BlockSize) * FreeBlocks;
    }
    TotalSize = Total;
    UsedSize = Total - Free;
    return UsedSize;
}
