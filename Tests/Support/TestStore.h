// Test fixtures around the internal records.
#pragma once

#include <cstring>
#include <random>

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
        FWriteScopeLock Issue(Cache->Thread.IssueLock);
        FWriteScopeLock Guard(Cache->Thread.CacheLock);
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
