// Test fixtures around the internal records.
#pragma once

#include <cstring>
#include <random>
#include <set>
#include <utility>

#include "PellarnInternal.h"
#include "TempDir.h"

// A cache object in a temporary directory, not initialised, with its file
// table reachable for direct tests. The worker thread exists and idles.
class FTestCache
{
public:
    FTestCache() : Cache(MakeShared<FPellarn>()) { UseDirectory(Dir.Get()); }

    // Points the cache object at Path, as Initialize would, without
    // starting the store.
    void UseDirectory(const FString& Path)
    {
        TWriteScopeLock Issue(Cache->Thread.IssueLock);
        TWriteScopeLock Guard(Cache->Thread.CacheLock);
        Cache->CacheDirectory = Path;
        Cache->Settings.Directory = Path;
    }

    FPellarn& Object() { return *Cache; }
    FFileTable& Table() { return Cache->Thread.FileTable; }
    FPellarnThread& Thread() { return Cache->Thread; }
    const FTempDir& Directory() const { return Dir; }

    // Releases the cache object (running its shutdown).
    void Release() { Cache.reset(); }

private:
    FTempDir Dir;
    TSharedPtr<FPellarn> Cache;
};

// A key whose first four bytes are Seed, the rest derived from it.
inline FSHAHash MakeKey(uint32 Seed)
{
    FSHAHash Key;
    std::memcpy(Key.Hash, &Seed, sizeof(Seed));
    for (int Index = 4; Index < 20; ++Index)
    {
        Key.Hash[Index] = static_cast<uint8>(Seed * 31 + Index);
    }
    return Key;
}

// Deterministic pseudo-random bytes.
inline TArray<uint8> MakeBytes(size_t Count, uint32 Seed = 1)
{
    TArray<uint8> Bytes(Count);
    std::mt19937 Random(Seed);
    for (uint8& Byte : Bytes)
    {
        Byte = static_cast<uint8>(Random());
    }
    return Bytes;
}

// The blocks that entries of Table own, as (file id, block).
inline std::set<std::pair<int32, int64>> OwnedBlocks(const FFileTable& Table)
{
    std::set<std::pair<int32, int64>> Owned;
    for (const auto& Element : Table.Entries)
    {
        for (const FFileBlockRange& Range : Element.Value.Ranges)
        {
            for (int64 Block = Range.StartBlock; Block < int64(Range.StartBlock) + Range.NumBlocks;
                 ++Block)
            {
                Owned.emplace(Range.FileId, Block);
            }
        }
    }
    return Owned;
}

// A table of one block file, number 1, of NumBlocks blocks of BlockSize:
// item KeyA of SizeA bytes in blocks 0-1, item KeyB of SizeB bytes in block
// 2, the other blocks free. Tests of the checks of a table edit it into
// each fault.
inline FTableContents MakeTwoItemTable(int32 BlockSize, int32 NumBlocks, const FSHAHash& KeyA,
                                       uint32 SizeA, const FSHAHash& KeyB, uint32 SizeB)
{
    FTableContents Table;
    Table.LastFileId = 1;
    FBlockFile File;
    File.FileId = 1;
    File.BlockSize = BlockSize;
    File.NumBlocks = NumBlocks;
    File.UsedRanges = {{0, 2}, {2, 1}};
    File.FreeRanges = {{3, NumBlocks - 3}};
    Table.Files.push_back(std::move(File));
    Table.Entries.Add(KeyA, FDataReference{{{1, 0, 2}}, SizeA, 1700000000});
    Table.Entries.Add(KeyB, FDataReference{{{1, 2, 1}}, SizeB, 1700000001});
    return Table;
}
