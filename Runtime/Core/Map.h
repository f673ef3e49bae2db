// TMap: a hash map whose elements lie in one array.
//
// Each element holds its key and its value. A separate bucket array, open
// addressed with linear probing and never more than half full, holds in 32
// bits each live element's index and the high bits of its key's hash, so a
// lookup compares hashes in the buckets (a few neighbouring slots, mostly
// one cache line) and reads exactly one element: the one it returns. In a
// map larger than the caches every element read is a miss, and chains
// through the elements would cost one more miss per link; 4 bytes a slot
// keep the buckets of a large map small enough to stay in the caches
// between lookups. Iteration follows a list of
// links through the element array, and that order is part of the contract,
// because it decides the order of entries in the table file and which item
// eviction picks among equal ages. It is insertion order:
//
//  * Add of a new key links it in at the end;
//  * Add of a present key replaces the value in place (the order is kept);
//  * Remove leaves the order of the other elements as it was. The removed
//    element's slot becomes a hole, and the next new key takes it, so a map
//    whose size holds steady (a full cache, where every write evicts) never
//    grows its arrays nor rehashes; once holes make up half of the array,
//    the live elements are packed to the front, in order;
//  * Empty, Reserve and rehashing keep the order.
//
// So among items of equal age the one stored first is met first, whatever
// was removed in between. Keys are hashed with GetTypeHash(Key) and compared
// with operator==. Pointers returned by Find and FindOrAdd, and indices, stay
// valid until the map next changes. The map is not thread-safe; its owner
// provides the locking.
#pragma once

#include <iterator>
#include <utility>
#include <vector>

#include "Core/Check.h"
#include "Core/CoreTypes.h"

template <typename KeyType, typename ValueType>
struct TMapElement
{
    KeyType Key;
    ValueType Value;
};

template <typename KeyType, typename ValueType>
class TMap
{
public:
    using ElementType = TMapElement<KeyType, ValueType>;

    template <bool bConst>
    class TIterator
    {
    public:
        using MapType = std::conditional_t<bConst, const TMap, TMap>;
        using iterator_category = std::forward_iterator_tag;
        using value_type = ElementType;
        using difference_type = std::ptrdiff_t;
        using reference = std::conditional_t<bConst, const ElementType&, ElementType&>;
        using pointer = std::conditional_t<bConst, const ElementType*, ElementType*>;

        TIterator(MapType& InMap, int32 InIndex) : Map(&InMap), Index(InIndex) {}

        reference operator*() const { return Map->Elements[static_cast<size_t>(Index)]; }
        pointer operator->() const { return &**this; }
        TIterator& operator++()
        {
            Index = Map->Links[static_cast<size_t>(Index)].Next;
            return *this;
        }
        friend bool operator==(const TIterator& A, const TIterator& B)
        {
            return A.Index == B.Index;
        }
        friend bool operator!=(const TIterator& A, const TIterator& B)
        {
            return A.Index != B.Index;
        }

        // The element's index, for GetElement.
        int32 GetIndex() const { return Index; }

    private:
        MapType* Map;
        int32 Index;
    };

    TMap() = default;
    TMap(const TMap&) = default;
    TMap& operator=(const TMap&) = default;
    // A map moved from is empty.
    TMap(TMap&& Other) noexcept { *this = std::move(Other); }
    TMap& operator=(TMap&& Other) noexcept
    {
        if (this != &Other)
        {
            Elements = std::move(Other.Elements);
            Links = std::move(Other.Links);
            Buckets = std::move(Other.Buckets);
            NumLive = std::exchange(Other.NumLive, 0);
            Head = std::exchange(Other.Head, INDEX_NONE);
            Tail = std::exchange(Other.Tail, INDEX_NONE);
            FreeHead = std::exchange(Other.FreeHead, INDEX_NONE);
            Other.Empty();
        }
        return *this;
    }

    // Live elements.
    int32 Num() const { return NumLive; }
    bool IsEmpty() const { return NumLive == 0; }

    // Removes every element, then reserves room for ExpectedNum.
    void Empty(int32 ExpectedNum = 0)
    {
        Elements.clear();
        Links.clear();
        Buckets.clear();
        NumLive = 0;
        Head = Tail = FreeHead = INDEX_NONE;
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
        Links.reserve(static_cast<size_t>(Number));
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
        const uint32 Hash = GetTypeHash(Key);
        const int32 Index = FindIndex(Key, Hash);
        if (Index != INDEX_NONE)
        {
            Elements[static_cast<size_t>(Index)].Value = std::move(Value);
            return Elements[static_cast<size_t>(Index)].Value;
        }
        return Append(Key, Hash, std::move(Value));
    }

    ValueType& FindOrAdd(const KeyType& Key)
    {
        const uint32 Hash = GetTypeHash(Key);
        const int32 Index = FindIndex(Key, Hash);
        if (Index != INDEX_NONE)
        {
            return Elements[static_cast<size_t>(Index)].Value;
        }
        return Append(Key, Hash, ValueType());
    }

    // Returns the number of elements removed (0 or 1).
    int32 Remove(const KeyType& Key)
    {
        if (NumLive == 0)
        {
            return 0;
        }
        const size_t Slot = FindSlot(Key, GetTypeHash(Key));
        if (Buckets[Slot] == EmptyBucket)
        {
            return 0;
        }
        const size_t Removed = Buckets[Slot] & IndexMask();
        EmptySlot(Slot);
        // The value goes now (it may own memory); the slot becomes a hole
        // that the next new key takes.
        Elements[Removed].Value = ValueType();
        Unlink(static_cast<int32>(Removed));
        Links[Removed] = FLink{HoleMark, FreeHead};
        FreeHead = static_cast<int32>(Removed);
        --NumLive;

        const size_t Holes = Elements.size() - static_cast<size_t>(NumLive);
        if (NumLive == 0)
        {
            Elements.clear();
            Links.clear();
            Head = Tail = FreeHead = INDEX_NONE;
        }
        else if (Holes >= 16 && Holes * 2 >= Elements.size())
        {
            Pack();
        }
        return 1;
    }

    // Index of a key's element, INDEX_NONE when absent.
    int32 FindIndex(const KeyType& Key) const { return FindIndex(Key, GetTypeHash(Key)); }

    // One past the highest index; indices below it may be holes.
    int32 GetMaxIndex() const { return static_cast<int32>(Elements.size()); }
    bool IsValidIndex(int32 Index) const
    {
        return Index >= 0 && Index < GetMaxIndex() &&
               Links[static_cast<size_t>(Index)].Prev != HoleMark;
    }
    ElementType& GetElement(int32 Index)
    {
        TSL_CHECK(IsValidIndex(Index));
        return Elements[static_cast<size_t>(Index)];
    }
    const ElementType& GetElement(int32 Index) const
    {
        TSL_CHECK(IsValidIndex(Index));
        return Elements[static_cast<size_t>(Index)];
    }

    TIterator<false> begin() { return TIterator<false>(*this, Head); }
    TIterator<false> end() { return TIterator<false>(*this, INDEX_NONE); }
    TIterator<true> begin() const { return TIterator<true>(*this, Head); }
    TIterator<true> end() const { return TIterator<true>(*this, INDEX_NONE); }

private:
    // An element's neighbours in iteration order; a hole has Prev HoleMark
    // and Next the following hole of the free list.
    struct FLink
    {
        int32 Prev;
        int32 Next;
    };
    static constexpr int32 HoleMark = -2;

    // At most half full, so that a probe meets an empty slot within a few
    // steps, and a miss is told from the buckets alone.
    static size_t BucketCountFor(int32 Number)
    {
        size_t Count = 16;
        while (Count < 2 * static_cast<size_t>(Number))
        {
            Count <<= 1;
        }
        return Count;
    }

    // A bucket holds an element's index in its low bits (as many as the
    // slot number has: an index is below half the bucket count, so the top
    // one of them is clear in every index) and the hash's bits above those.
    // All bits set, an index no element can have, marks an empty slot.
    static constexpr uint32 EmptyBucket = ~uint32(0);
    uint32 IndexMask() const { return static_cast<uint32>(Buckets.size() - 1); }

    // An adding call hashes its key once, for the lookup and the insertion.
    int32 FindIndex(const KeyType& Key, uint32 Hash) const
    {
        if (NumLive == 0)
        {
            return INDEX_NONE;
        }
        const uint32 Bucket = Buckets[FindSlot(Key, Hash)];
        return Bucket == EmptyBucket ? INDEX_NONE : static_cast<int32>(Bucket & IndexMask());
    }

    // The slot that holds Key, or else the empty slot where its probe ends.
    size_t FindSlot(const KeyType& Key, uint32 Hash) const
    {
        const uint32 Mask = IndexMask();
        const uint32 Tag = Hash & ~Mask;
        for (size_t Slot = Hash & Mask;; Slot = (Slot + 1) & Mask)
        {
            const uint32 Bucket = Buckets[Slot];
            if (Bucket == EmptyBucket ||
                ((Bucket & ~Mask) == Tag && Elements[Bucket & Mask].Key == Key))
            {
                return Slot;
            }
        }
    }

    // For a key known to be absent.
    void InsertSlot(int32 Index, uint32 Hash)
    {
        const uint32 Mask = IndexMask();
        size_t Slot = Hash & Mask;
        while (Buckets[Slot] != EmptyBucket)
        {
            Slot = (Slot + 1) & Mask;
        }
        Buckets[Slot] = (Hash & ~Mask) | static_cast<uint32>(Index);
    }

    // Empties a taken slot and moves later members of its probe run back
    // into the gap, so that no probe stops short of its key (no tombstones:
    // a steady map's probes stay as short as a fresh one's). A member's home
    // slot comes from its key, as the bucket keeps only the hash's high bits.
    void EmptySlot(size_t Gap)
    {
        const uint32 Mask = IndexMask();
        for (size_t Slot = (Gap + 1) & Mask; Buckets[Slot] != EmptyBucket;
             Slot = (Slot + 1) & Mask)
        {
            // A member may fill the gap when its home slot does not lie in
            // (Gap, Slot], counted around the end of the array.
            const size_t Home = GetTypeHash(Elements[Buckets[Slot] & Mask].Key) & Mask;
            if (((Slot - Home) & Mask) >= ((Slot - Gap) & Mask))
            {
                Buckets[Gap] = Buckets[Slot];
                Gap = Slot;
            }
        }
        Buckets[Gap] = EmptyBucket;
    }

    // A hole when there is one (the arrays and buckets then stay as they
    // are), else a new slot at the end; linked in last either way.
    ValueType& Append(const KeyType& Key, uint32 Hash, ValueType Value)
    {
        int32 Index = FreeHead;
        if (Index != INDEX_NONE)
        {
            FreeHead = Links[static_cast<size_t>(Index)].Next;
            ElementType& Element = Elements[static_cast<size_t>(Index)];
            Element.Key = Key;
            Element.Value = std::move(Value);
        }
        else
        {
            if (BucketCountFor(GetMaxIndex() + 1) > Buckets.size())
            {
                Rehash(BucketCountFor(GetMaxIndex() + 1));
            }
            Index = GetMaxIndex();
            Elements.push_back(ElementType{Key, std::move(Value)});
            Links.push_back(FLink{INDEX_NONE, INDEX_NONE});
        }
        InsertSlot(Index, Hash);
        Links[static_cast<size_t>(Index)] = FLink{Tail, INDEX_NONE};
        if (Tail != INDEX_NONE)
        {
            Links[static_cast<size_t>(Tail)].Next = Index;
        }
        else
        {
            Head = Index;
        }
        Tail = Index;
        ++NumLive;
        return Elements[static_cast<size_t>(Index)].Value;
    }

    // Takes a live element out of the iteration order.
    void Unlink(int32 Index)
    {
        const FLink Link = Links[static_cast<size_t>(Index)];
        if (Link.Prev != INDEX_NONE)
        {
            Links[static_cast<size_t>(Link.Prev)].Next = Link.Next;
        }
        else
        {
            Head = Link.Next;
        }
        if (Link.Next != INDEX_NONE)
        {
            Links[static_cast<size_t>(Link.Next)].Prev = Link.Prev;
        }
        else
        {
            Tail = Link.Prev;
        }
    }

    // Moves the live elements to the front in iteration order, so that the
    // array order is the iteration order again.
    void Pack()
    {
        std::vector<ElementType> Packed;
        Packed.reserve(static_cast<size_t>(NumLive));
        for (int32 Index = Head; Index != INDEX_NONE; Index = Links[static_cast<size_t>(Index)].Next)
        {
            Packed.push_back(std::move(Elements[static_cast<size_t>(Index)]));
        }
        Elements = std::move(Packed);
        const int32 Count = GetMaxIndex();
        Links.resize(static_cast<size_t>(Count));
        for (int32 Index = 0; Index < Count; ++Index)
        {
            Links[static_cast<size_t>(Index)] =
                FLink{Index - 1, Index + 1 < Count ? Index + 1 : INDEX_NONE};
        }
        Head = Count > 0 ? 0 : INDEX_NONE;
        Tail = Count > 0 ? Count - 1 : INDEX_NONE;
        FreeHead = INDEX_NONE;
        Rehash(Buckets.size());
    }

    void Rehash(size_t BucketCount)
    {
        // An index and the empty mark must fit in 32 bits.
        TSL_CHECK(BucketCount <= (size_t(1) << 31));
        Buckets.assign(BucketCount, EmptyBucket);
        for (int32 Index = 0; Index < GetMaxIndex(); ++Index)
        {
            if (IsValidIndex(Index))
            {
                InsertSlot(Index, GetTypeHash(Elements[static_cast<size_t>(Index)].Key));
            }
        }
    }

    std::vector<ElementType> Elements;
    std::vector<FLink> Links;    // parallel to Elements
    std::vector<uint32> Buckets;  // size is a power of two
    int32 NumLive = 0;
    int32 Head = INDEX_NONE;      // first and last element in iteration order
    int32 Tail = INDEX_NONE;
    int32 FreeHead = INDEX_NONE;  // the hole the next new key takes
};
