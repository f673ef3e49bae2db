// The records the table file holds: block-file records with their free and
// used runs, and each stored key's data reference. The cache's file table
// (PellarnInternal.h) is built on them, and so is the pellarn tool, which
// reads and checks a table file through TableCodec and TableValidation
// without linking the cache's engine.
#pragma once

#include <atomic>

#include "Core/Array.h"
#include "Core/CoreTypes.h"
#include "Core/Map.h"
#include "Core/PlatformFile.h"
#include "Core/RWLock.h"
#include "Core/SHAHash.h"
#include "Core/SharedPointer.h"

class FArchive;

// A run of consecutive blocks inside one block file.
struct FBlockRange
{
    int32 StartBlock = 0;
    int32 NumBlocks = 0;

    friend bool operator==(const FBlockRange&, const FBlockRange&) = default;
};

// A block run together with the block file that holds it.
struct FFileBlockRange
{
    int32 FileId = 0;
    int32 StartBlock = 0;
    int32 NumBlocks = 0;

    friend bool operator==(const FFileBlockRange&, const FFileBlockRange&) = default;
};

// Where one stored item lives: its bytes laid end to end across Ranges.
struct FDataReference
{
    TArray<FFileBlockRange> Ranges;
    uint32 TotalSize = 0;
    // Seconds since the Unix epoch of the last write or read. Reads stamp it
    // under the shared side of CacheLock, so every access that can race with
    // one goes through LoadAccessTime / StoreAccessTime.
    alignas(8) int64 LastAccessTime = 0;

    int64 LoadAccessTime() const
    {
        return std::atomic_ref<const int64>(LastAccessTime).load(std::memory_order_relaxed);
    }
    void StoreAccessTime(int64 Seconds)
    {
        std::atomic_ref<int64>(LastAccessTime).store(Seconds, std::memory_order_relaxed);
    }
};

// An owning pointer that can be read without a lock: the fast path of
// GetWriteHandle / GetMappedHandle peeks at it before taking the file lock.
template <typename T>
class TAtomicOwnedPtr
{
public:
    TAtomicOwnedPtr() = default;
    ~TAtomicOwnedPtr() { Reset(); }
    TAtomicOwnedPtr(TAtomicOwnedPtr&& Other) noexcept : Ptr(Other.Ptr.exchange(nullptr)) {}
    TAtomicOwnedPtr& operator=(TAtomicOwnedPtr&& Other) noexcept
    {
        if (this != &Other)
        {
            Reset(TUniquePtr<T>(Other.Ptr.exchange(nullptr)));
        }
        return *this;
    }

    T* Get() const { return Ptr.load(std::memory_order_acquire); }
    bool IsValid() const { return Get() != nullptr; }
    void Reset(TUniquePtr<T> NewValue = nullptr) { delete Ptr.exchange(NewValue.release()); }

private:
    std::atomic<T*> Ptr{nullptr};
};

// One backing block file. Move-only; the lock lives on the heap so that the
// record can move when Files grows. Members are destroyed in reverse order:
// the lock, the mapped handle, the write handle, UsedRanges, FreeRanges.
struct FBlockFile
{
    int32 Version = 1;
    int32 FileId = 0;
    int32 BlockSize = 0;
    int32 NumBlocks = 0;
    TArray<FBlockRange> FreeRanges;  // sorted by NumBlocks, largest first
    TArray<FBlockRange> UsedRanges;  // one run per allocation, same order
    TAtomicOwnedPtr<IFileHandle> WriteHandle;
    TAtomicOwnedPtr<IMappedFileHandle> MappedHandle;
    bool bCompacting = false;  // allocation never takes blocks from this file
    TUniquePtr<FRWLock> Lock = MakeUnique<FRWLock>();

    FBlockFile() = default;
    FBlockFile(FBlockFile&&) noexcept = default;
    FBlockFile& operator=(FBlockFile&&) noexcept = default;
    FBlockFile(const FBlockFile&) = delete;
    FBlockFile& operator=(const FBlockFile&) = delete;

    int64 GetFileBytes() const { return int64(NumBlocks) * int64(BlockSize); }
};

// What the table file holds, and nothing else: the file table adds its byte
// counters, its handles and its owner on top. Streamed by the operators
// below (TableCodec.cpp), one set of them serving both directions.
struct FTableContents
{
    int32 Version = 1;
    TArray<FBlockFile> Files;
    TMap<FSHAHash, FDataReference> Entries;
    int32 LastFileId = 0;
};

FArchive& operator<<(FArchive& Ar, FBlockRange& Range);
FArchive& operator<<(FArchive& Ar, FFileBlockRange& Range);
FArchive& operator<<(FArchive& Ar, FBlockFile& File);
// Loading replaces Files and Entries and stops at the first failure with the
// archive marked failed; LastFileId changes only when the whole table was
// read. Whatever the bytes, it never reserves more than the bytes left can
// hold.
FArchive& operator<<(FArchive& Ar, FTableContents& Table);

// The image of Table as the table file holds it, built in Buffer (whose
// memory is reused from one call to the next).
void EncodeTable(FTableContents& Table, TArray<uint8>& Buffer);
