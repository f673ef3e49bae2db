// The records the table file holds: block-file records with their free and
// used runs, and each stored key's data reference. The cache's file table
// (PellarnInternal.h) is built on them, and so is the pellarn tool, which
// reads and checks a table file through TableCodec and TableValidation
// without linking the cache's engine.
#pragma once

#include <algorithm>
#include <atomic>
#include <mutex>

#include "Core/Array.h"
#include "Core/Check.h"
#include "Core/CoreTypes.h"
#include "Core/InlineArray.h"
#include "Core/Map.h"
#include "Core/PlatformFile.h"
#include "Core/RWLock.h"
#include "Core/SHAHash.h"
#include "Core/SharedPointer.h"
#include "Core/ThreadAnnotations.h"
#include "RunList.h"

class FArchive;

// A block run together with the block file that holds it.
struct FFileBlockRange
{
    int32 FileId = 0;
    int32 StartBlock = 0;
    int32 NumBlocks = 0;

    friend bool operator==(const FFileBlockRange&, const FFileBlockRange&) = default;
};

// An item's block runs. Nearly every item is one run, which then lies in the
// entry itself: a read finds it in the entry's cache line instead of
// following a pointer to a list of its own.
using FEntryRanges = TInlineArray<FFileBlockRange, 1>;

// Where one stored item lives: its bytes laid end to end across Ranges.
struct FDataReference
{
    FEntryRanges Ranges;
    uint32 TotalSize = 0;
    // Seconds since the Unix epoch of the last write or read. Reads stamp it
    // under the shared side of CacheLock, so every access that can race with
    // one goes through LoadAccessTime / StoreAccessTime. Once the reference
    // is in a table, its time changes only through FEntryMap::StampAccess,
    // which keeps the eviction order.
    alignas(8) int64 LastAccessTime = 0;
    // Kept by FEntryMap: the time under which the entry stands in the
    // eviction order, and its place in the map's iteration order.
    int64 IndexedTime = 0;
    uint64 Order = 0;

    int64 LoadAccessTime() const
    {
        return std::atomic_ref<const int64>(LastAccessTime).load(std::memory_order_relaxed);
    }
    void StoreAccessTime(int64 Seconds)
    {
        std::atomic_ref<int64>(LastAccessTime).store(Seconds, std::memory_order_relaxed);
    }
};

// A table's element (key, reference) is 72 bytes, and what a
// read touches (key, runs, size, access time) lies in its first 64: a field
// added here costs every read of a large store, so the sizes are pinned.
static_assert(sizeof(FEntryRanges) == 16);
static_assert(sizeof(TMapElement<FSHAHash, FDataReference>) == 72);

// The keys of a table, readable by any thread without the cache-wide lock:
// a write's caller asks it whether the key is stored while the worker may
// hold that lock for a long write. The table's entry map keeps it equal to
// its own keys at every change, under the lock's exclusive side, so once
// every queued change has run it answers exactly as the map does. The keys
// are spread over shards, each behind a reader-writer lock held only for one
// lookup or one change.
class FKeyIndex
{
public:
    bool Contains(const FSHAHash& Key) const;
    void Add(const FSHAHash& Key);
    void Remove(const FSHAHash& Key);
    void Clear();

private:
    static constexpr size_t NumShards = 64;
    // Open addressing with linear probing: the keys lie in one array per
    // shard, so the index costs no allocation per key.
    // A removal moves the rest of its probe run back (EmptySlot), so a slot
    // is either empty or holds a key.
    struct FSlot
    {
        FSHAHash Key;
        bool bTaken = false;
    };
    struct alignas(64) FShard
    {
        mutable FRWLock Lock;
        TArray<FSlot> Slots TSL_GUARDED_BY(Lock);
        size_t Keys TSL_GUARDED_BY(Lock) = 0;  // also the slots taken
    };
    // Shards by a key byte the map's buckets do not use.
    static size_t ShardOf(const FSHAHash& Key) { return Key.Hash[4] % NumShards; }
    static size_t HashOf(const FSHAHash& Key);
    static void Rehash(FShard& Shard, size_t NumSlots) TSL_REQUIRES(Shard.Lock);
    static void EmptySlot(FShard& Shard, size_t Gap) TSL_REQUIRES(Shard.Lock);

    FShard Shards[NumShards];
};

// A table's entries: a TMap from key to data reference (iteration in
// insertion order, see Core/Map.h) together with the order in which eviction
// takes them, so that choosing the least recently used item costs O(log n)
// at most instead of a walk over every entry. The choice is the walk's: the smallest
// LastAccessTime of 0 or more (below the largest int64, where the walk
// starts), and among equal times the entry met first in iteration order.
//
// The order is kept by (time, place in iteration order) in two parts whose
// smaller top is the next slot: a queue of the slots placed in rising order,
// and a binary heap of the others. Nearly every slot is placed after all the
// others (a new entry's time is the clock's and its place the last), so it
// joins the queue's end, and taking the oldest costs no walk down a heap of
// every entry, whose lower levels a large store never keeps in the caches.
// Reads stamp times under the shared side of the cache-wide lock, beside
// each other, without touching the tree: an entry whose time grew since it
// was placed is moved when eviction meets it, which gives the same answer
// because a time that only grows can only move an entry later. The rare
// stamps that move an entry earlier (a clock set back) or out of the pinned
// negative times are noted in a small locked list that eviction applies
// first. Everything else runs under the exclusive side.
class FEntryMap
{
public:
    using FMap = TMap<FSHAHash, FDataReference>;
    using FElement = FMap::ElementType;

    FEntryMap() : Pending(MakeUnique<FPendingStamps>()) {}
    // A copy or a moved-to map starts without a key index; assigning to a
    // map keeps its own index and refills it.
    FEntryMap(const FEntryMap& Other);
    FEntryMap& operator=(const FEntryMap& Other);
    FEntryMap(FEntryMap&& Other) noexcept;
    FEntryMap& operator=(FEntryMap&& Other) noexcept;

    // Keeps Index (which outlives the map) equal to the map's keys from now
    // on; null stops it.
    void SetKeyIndex(FKeyIndex* Index);

    int32 Num() const { return Map.Num(); }
    bool IsEmpty() const { return Map.IsEmpty(); }
    FDataReference* Find(const FSHAHash& Key) { return Map.Find(Key); }
    const FDataReference* Find(const FSHAHash& Key) const { return Map.Find(Key); }
    bool Contains(const FSHAHash& Key) const { return Map.Contains(Key); }
    int32 FindIndex(const FSHAHash& Key) const { return Map.FindIndex(Key); }
    FElement& GetElement(int32 Index) { return Map.GetElement(Index); }
    const FElement& GetElement(int32 Index) const { return Map.GetElement(Index); }

    // Adds or replaces (a replaced entry keeps its place in iteration order).
    FDataReference& Add(const FSHAHash& Key, FDataReference Value);
    int32 Remove(const FSHAHash& Key);
    void Empty(int32 ExpectedNum = 0);
    void Reserve(int32 Number) { Map.Reserve(Number); }

    // Sets the LastAccessTime of Entry, the entry of Key. Safe under the
    // shared side of the cache-wide lock beside other stamps and reads.
    void StampAccess(const FSHAHash& Key, FDataReference& Entry, int64 Seconds);
    // Index (for GetElement) of the entry eviction takes next, INDEX_NONE
    // when no entry qualifies. Exclusive side.
    int32 FindEvictionVictim();

    const FMap& GetMap() const { return Map; }
    FMap::TIterator<false> begin() { return Map.begin(); }
    FMap::TIterator<false> end() { return Map.end(); }
    FMap::TIterator<true> begin() const { return Map.begin(); }
    FMap::TIterator<true> end() const { return Map.end(); }

private:
    // A place in the eviction order. Slots are never taken out in the middle:
    // one that no longer matches its entry (removed, re-added, or placed
    // again under another time) is stale and dropped when it comes to the
    // top, and the heap is rebuilt from the map once stale slots dominate.
    struct FAgeSlot
    {
        int64 Time;
        uint64 Order;
        FSHAHash Key;
        // The heap keeps the smallest (Time, Order) on top.
        friend bool operator>(const FAgeSlot& A, const FAgeSlot& B)
        {
            return A.Time > B.Time || (A.Time == B.Time && A.Order > B.Order);
        }
    };
    struct FPendingStamps
    {
        std::mutex Mutex;
        TArray<FSHAHash> Keys;
    };
    // The queue and the heap together, with the smallest slot of both on top.
    class FAgeOrder
    {
    public:
        bool IsEmpty() const { return Rising.Num() == 0 && Heap.empty(); }
        size_t Num() const { return Rising.Num() + Heap.size(); }
        const FAgeSlot& Top() const { return TopIsRising() ? Rising.Front() : Heap.front(); }
        void Push(const FAgeSlot& Slot);
        void Pop();
        void Clear();
        // Pushes the slots of Elements (in iteration order) that stand in
        // the order, onto an empty order.
        void Fill(const FMap& Elements);

    private:
        // A ring of slots in rising order, its size a power of two.
        class FRing
        {
        public:
            size_t Num() const { return Count; }
            const FAgeSlot& Front() const { return Slots[Head]; }
            const FAgeSlot& Back() const { return Slots[(Head + Count - 1) & (Slots.size() - 1)]; }
            void PushBack(const FAgeSlot& Slot);
            void PopFront();
            void Clear();

        private:
            TArray<FAgeSlot> Slots;
            size_t Head = 0;
            size_t Count = 0;
        };

        // A slot no earlier than the queue's last keeps the queue rising.
        bool JoinsRising(const FAgeSlot& Slot) const
        {
            return Rising.Num() == 0 || !(Rising.Back() > Slot);
        }
        bool TopIsRising() const
        {
            return Rising.Num() > 0 && (Heap.empty() || !(Rising.Front() > Heap.front()));
        }

        FRing Rising;
        // A min-heap of the slots placed before the queue's last one.
        TArray<FAgeSlot> Heap;
    };

    void Place(const FSHAHash& Key, FDataReference& Entry);
    void Unplace(const FSHAHash& Key, const FDataReference& Entry);
    bool IsCurrent(const FAgeSlot& Slot) const;
    void CompactAgeOrder();
    void ApplyPendingStamps();
    void RefillKeyIndex();

    FMap Map;
    // Negative times are left out (they never go).
    FAgeOrder AgeOrder;
    size_t StaleSlots = 0;
    uint64 NextOrder = 0;
    TUniquePtr<FPendingStamps> Pending;
    FKeyIndex* KeyIndex = nullptr;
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
    FRunList FreeRanges;  // sorted by NumBlocks, largest first
    // One run per allocation, same order; releases find a run by its start,
    // so that lookup is kept from the start (building it at the first release
    // would stall that release on a large table).
    FRunList UsedRanges{FRunList::EStartLookup::Kept};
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

// Keeps Ranges sorted by NumBlocks, largest first; among equal lengths the
// new run goes after the ones present. Asserts "NewRange.NumBlocks > 0".
// The cache's allocator and the change log's reader edit lists with it
// alone, so that both put a run in the same place.
inline void InsertRange(FRunList& Ranges, FBlockRange NewRange)
{
    TSL_CHECK(NewRange.NumBlocks > 0);
    // After every run at least as long, so equal lengths keep their age order.
    Ranges.Insert(Ranges.FirstShorterThan(NewRange.NumBlocks), NewRange);
}

// What the table file holds, and nothing else: the file table adds its byte
// counters, its handles and its owner on top. Streamed by the operators
// below (TableCodec.cpp), one set of them serving both directions.
struct FTableContents
{
    int32 Version = 1;
    TArray<FBlockFile> Files;
    FEntryMap Entries;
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
