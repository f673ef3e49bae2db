// Helpers for tests that drive a cache through IPellarn alone: small stores
// in a temporary directory, a way to wait for the worker without sleeping,
// and short spellings of the calls.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>

#include "IPellarn.h"
#include "TempDir.h"
#include "TestStore.h"

// A store of NumBlocks blocks of BlockSize bytes in one block file.
inline FPellarnSettings SmallSettings(const FString& Directory, bool bUseWorkerThread = true,
                                      int64 MemCacheMaxSize = 0, uint64 BlockSize = 64,
                                      int64 NumBlocks = 64)
{
    FPellarnSettings Settings;
    Settings.Directory = Directory;
    Settings.BlockSize = BlockSize;
    Settings.FileSize = int64(BlockSize) * NumBlocks;
    Settings.NumFiles = 1;
    Settings.bUseWorkerThread = bUseWorkerThread;
    Settings.MemCacheMaxSize = MemCacheMaxSize;
    return Settings;
}

inline FPellarnSettings SmallSettings(const FTempDir& Dir, bool bUseWorkerThread = true,
                                      int64 MemCacheMaxSize = 0, uint64 BlockSize = 64,
                                      int64 NumBlocks = 64)
{
    return SmallSettings(Dir.Get(), bUseWorkerThread, MemCacheMaxSize, BlockSize, NumBlocks);
}

// The process-wide instance, initialised with Settings.
inline TSharedPtr<IPellarn> OpenCache(const FPellarnSettings& Settings)
{
    TSharedPtr<IPellarn> Cache = IPellarn::CreatePellarn().ToSharedPtr();
    Cache->Initialize(Settings);
    return Cache;
}

// A key that no test writes.
inline FSHAHash NeverWrittenKey()
{
    return MakeKey(0xFEEDF00Du);
}

// Returns once every operation queued before it has been carried out: a read
// of a key held nowhere is queued behind them and processed in order.
inline void Drain(IPellarn& Cache)
{
    Cache.ReadData(NeverWrittenKey()).Wait();
}

inline void Write(IPellarn& Cache, const FSHAHash& Key, const TArray<uint8>& Bytes)
{
    EXPECT_TRUE(Cache.WriteData(Key, Bytes.data(), int32(Bytes.size())).IsOk());
}

inline TArray<uint8> Read(IPellarn& Cache, const FSHAHash& Key, int64 Offset = 0, int64 Size = 0)
{
    return Cache.ReadData(Key, Offset, Size).Consume();
}

inline EIoErrorCode SizeCode(IPellarn& Cache, const FSHAHash& Key)
{
    return Cache.GetSize(Key).GetStatus().GetErrorCode();
}

inline bool FileExists(const FTempDir& Dir, const char* Name)
{
    return std::filesystem::exists(Dir.StdPath() / Name);
}

// Copies every file of From into To: what a kill would leave of From now,
// since a killed process leaves its files as the page cache holds them.
inline void CopyDirectory(const FTempDir& From, const FTempDir& To)
{
    for (const auto& Entry : std::filesystem::directory_iterator(From.StdPath()))
    {
        std::filesystem::copy_file(Entry.path(), To.StdPath() / Entry.path().filename(),
                                   std::filesystem::copy_options::overwrite_existing);
    }
}
