// TMap: a hash map whose elements lie in one array.
//
// Each element holds its key, its value and the index of the next element in
// its hash chain (HashNext, which only the map may touch); a separate bucket array holds the first element of each
// chain. Iteration walks the element array from index 0 upwards, and that
// order is part of the contract, because it decides the order of entries in
// the table file and which item eviction picks among equal ages:
//
//  * Add of a new key appends it at the end of the array;
//  * Add of a present key replaces the value in place (the order is kept);
//  * Remove moves the last element into the hole the removed one left, so
//    the element that was last now stands where the removed one stood;
//  * Empty, Reserve and rehashing keep the array order.
//
// Keys are hashed with GetTypeHash(Key) and compared with operator==.
// Pointers returned by Find and FindOrAdd stay valid until the map next
// changes. The map is not thread-safe; its owner provides the locking.
#pragma once

#include <utility>
#include <vector>

#include "Core/Check.h"
#include "Core/CoreTypes.h"

template <typename KeyType, typename ValueType>
struct TMapElement
{
    KeyType Key;
    ValueType Value;
    int32 HashNext = INDEX_NONE;  // owned by the map: next element of the same hash chain
};

template <typename KeyType, typename ValueType>
class TMap
{
public:
    using ElementType = TMapElement<KeyType, ValueType>;

    TMap() = default;

    int32 Num() const { return static_cast<int32>(Elements.size()); }
    bool IsEmpty() const { return Elements.empty(); }

    // Removes every element, then reserves room for ExpectedNum.
    void Empty(int32 ExpectedNum = 0)
    {
        Elements.clear();
        Buckets.clear();
        if (ExpectedNum > 0)
        {
            Reserve(ExpectedNum);
        }
    }

    void Reserve(int32 Number)
    {
        if (Number <= 0)
        {
            return;
        }
        Elements.reserve(static_cast<size_t>(Number));
        if (BucketCountFor(Number) > Buckets.size())
        {
            Rehash(BucketCountFor(Number));
        }
    }

    ValueType* Find(const KeyType& Key)
    {
        const int32 Index = FindIndex(Key);
        return Index == INDEX_NONE ? nullptr : &Elements[static_cast<size_t>(Index)].Value;
    }
    const ValueType* Find(const KeyType& Key) const
    {
        const int32 Index = FindIndex(Key);
        return Index == INDEX_NONE ? nullptr : &Elements[static_cast<size_t>(Index)].Value;
    }
    bool Contains(const KeyType& Key) const { return FindIndex(Key) != INDEX_NONE; }

    // Adds or replaces; returns the stored value.
    ValueType& Add(const KeyType& Key, ValueType Value)
    {
        const int32 Index = FindIndex(Key);
        if (Index != INDEX_NONE)
        {
            Elements[static_cast<size_t>(Index)].Value = std::move(Value);
            return Elements[static_cast<size_t>(Index)].Value;
        }
        return Append(Key, std::move(Value));
    }

    ValueType& FindOrAdd(const KeyType& Key)
    {
        const int32 Index = FindIndex(Key);
        if (Index != INDEX_NONE)
        {
            return Elements[static_cast<size_t>(Index)].Value;
        }
        return Append(Key, ValueType());
    }

    // Returns the number of elements removed (0 or 1).
    int32 Remove(const KeyType& Key)
    {
        if (Elements.empty())
        {
            return 0;
        }
        const size_t Bucket = BucketOf(Key);
        int32* Slot = &Buckets[Bucket];
        while (*Slot != INDEX_NONE && !(Elements[static_cast<size_t>(*Slot)].Key == Key))
        {
            Slot = &Elements[static_cast<size_t>(*Slot)].HashNext;
        }
        if (*Slot == INDEX_NONE)
        {
            return 0;
        }
        const int32 Removed = *Slot;
        *Slot = Elements[static_cast<size_t>(Removed)].HashNext;

        const int32 Last = Num() - 1;
        if (Removed != Last)
        {
            // Re-point whatever referred to the last element at its new index.
            int32* LastSlot = &Buckets[BucketOf(Elements[static_cast<size_t>(Last)].Key)];
            while (*LastSlot != Last)
            {
                LastSlot = &Elements[static_cast<size_t>(*LastSlot)].HashNext;
            }
            *LastSlot = Removed;
            Elements[static_cast<size_t>(Removed)] = std::move(Elements[static_cast<size_t>(Last)]);
        }
        Elements.pop_back();
        return 1;
    }

    // Index of a key in iteration order, INDEX_NONE when absent.
    int32 FindIndex(const KeyType& Key) const
    {
        if (Elements.empty())
        {
            return INDEX_NONE;
        }
        int32 Index = Buckets[BucketOf(Key)];
        while (Index != INDEX_NONE && !(Elements[static_cast<size_t>(Index)].Key == Key))
        {
            Index = Elements[static_cast<size_t>(Index)].HashNext;
        }
        return Index;
    }

    ElementType& GetElement(int32 Index) { return Elements[static_cast<size_t>(Index)]; }
    const ElementType& GetElement(int32 Index) const { return Elements[static_cast<size_t>(Index)]; }

    auto begin() { return Elements.begin(); }
    auto end() { return Elements.end(); }
    auto begin() const { return Elements.begin(); }
    auto end() const { return Elements.end(); }

private:
    static size_t BucketCountFor(int32 Number)
    {
        size_t Count = 8;
        while (Count < static_cast<size_t>(Number))
        {
            Count <<= 1;
        }
        return Count;
    }

    size_t BucketOf(const KeyType& Key) const
    {
        return static_cast<size_t>(GetTypeHash(Key)) & (Buckets.size() - 1);
    }

    ValueType& Append(const KeyType& Key, ValueType Value)
    {
        if (BucketCountFor(Num() + 1) > Buckets.size())
        {
            Rehash(BucketCountFor(Num() + 1));
        }
        const int32 Index = Num();
        const size_t Bucket = BucketOf(Key);
        Elements.push_back(ElementType{Key, std::move(Value), Buckets[Bucket]});
        Buckets[Bucket] = Index;
        return Elements.back().Value;
    }

    void Rehash(size_t BucketCount)
    {
        Buckets.assign(BucketCount, INDEX_NONE);
        for (int32 Index = 0; Index < Num(); ++Index)
        {
            const size_t Bucket = BucketOf(Elements[static_cast<size_t>(Index)].Key);
            Elements[static_cast<size_t>(Index)].HashNext = Buckets[Bucket];
            Buckets[Bucket] = Index;
        }
    }

    std::vector<ElementType> Elements;
    std::vector<int32> Buckets;  // first element of each chain; size is a power of two
};
