// FEntryMap: a table's entries with the order in which eviction takes them
// (see TableRecords.h for why stamps under the shared lock leave the order
// alone, and why that still gives the walk's choice).
#include <algorithm>
#include <cstring>
#include <functional>
#include <limits>

#include "Core/Check.h"
#include "TableRecords.h"

size_t FKeyIndex::HashOf(const FSHAHash& Key)
{
    uint64 A = 0;
    uint64 B = 0;
    std::memcpy(&A, Key.Hash + 5, sizeof(A));
    std::memcpy(&B, Key.Hash + 12, sizeof(B));
    uint64 H = (A ^ (B * 0x9e3779b97f4a7c15ull)) * 0xff51afd7ed558ccdull;
    return size_t(H ^ (H >> 29));
}

bool FKeyIndex::Contains(const FSHAHash& Key) const
{
    const FShard& Shard = Shards[ShardOf(Key)];
    TReadScopeLock Guard(Shard.Lock);
    if (Shard.Slots.empty())
    {
        return false;
    }
    const size_t Mask = Shard.Slots.size() - 1;
    for (size_t Index = HashOf(Key) & Mask;; Index = (Index + 1) & Mask)
    {
        const FSlot& Slot = Shard.Slots[Index];
        if (!Slot.bTaken)
        {
            return false;
        }
        if (Slot.Key == Key)
        {
            return true;
        }
    }
}

void FKeyIndex::Rehash(FShard& Shard, size_t NumSlots)
{
    TArray<FSlot> Old;
    Old.swap(Shard.Slots);
    Shard.Slots.assign(NumSlots, FSlot());
    const size_t Mask = NumSlots - 1;
    for (const FSlot& Slot : Old)
    {
        if (Slot.bTaken)
        {
            size_t Index = HashOf(Slot.Key) & Mask;
            while (Shard.Slots[Index].bTaken)
            {
                Index = (Index + 1) & Mask;
            }
            Shard.Slots[Index] = Slot;
        }
    }
}

void FKeyIndex::EmptySlot(FShard& Shard, size_t Gap)
{
    // Later members of the probe run move back into the gap, so that no
    // probe stops short of its key. Without this, every removal would leave
    // a marker that probes step over and that counts as taken: a full store,
    // which removes one key and adds another per write, would fill a shard
    // with markers and rehash it within a write every few thousand writes.
    const size_t Mask = Shard.Slots.size() - 1;
    for (size_t Index = (Gap + 1) & Mask; Shard.Slots[Index].bTaken; Index = (Index + 1) & Mask)
    {
        // A member may fill the gap when its home slot does not lie in
        // (Gap, Index], counted around the end of the array.
        const size_t Home = HashOf(Shard.Slots[Index].Key) & Mask;
        if (((Index - Home) & Mask) >= ((Index - Gap) & Mask))
        {
            Shard.Slots[Gap] = Shard.Slots[Index];
            Gap = Index;
        }
    }
    Shard.Slots[Gap] = FSlot();
}

void FKeyIndex::Add(const FSHAHash& Key)
{
    FShard& Shard = Shards[ShardOf(Key)];
    TWriteScopeLock Guard(Shard.Lock);
    // At most half the slots taken, so every probe ends soon at an empty one.
    if ((Shard.Keys + 1) * 2 > Shard.Slots.size())
    {
        size_t NumSlots = 16;
        while (NumSlots < (Shard.Keys + 1) * 4)
        {
            NumSlots *= 2;
        }
        Rehash(Shard, NumSlots);
    }
    const size_t Mask = Shard.Slots.size() - 1;
    size_t Index = HashOf(Key) & Mask;
    for (; Shard.Slots[Index].bTaken; Index = (Index + 1) & Mask)
    {
        if (Shard.Slots[Index].Key == Key)
        {
            return;
        }
    }
    Shard.Slots[Index] = FSlot{Key, true};
    ++Shard.Keys;
}

void FKeyIndex::Remove(const FSHAHash& Key)
{
    FShard& Shard = Shards[ShardOf(Key)];
    TWriteScopeLock Guard(Shard.Lock);
    if (Shard.Slots.empty())
    {
        return;
    }
    const size_t Mask = Shard.Slots.size() - 1;
    for (size_t Index = HashOf(Key) & Mask; Shard.Slots[Index].bTaken;
         Index = (Index + 1) & Mask)
    {
        if (Shard.Slots[Index].Key == Key)
        {
            EmptySlot(Shard, Index);
            --Shard.Keys;
            return;
        }
    }
}

void FKeyIndex::Clear()
{
    for (FShard& Shard : Shards)
    {
        TWriteScopeLock Guard(Shard.Lock);
        Shard.Slots.clear();
        Shard.Keys = 0;
    }
}

FEntryMap::FEntryMap(const FEntryMap& Other)
    : Map(Other.Map),
      AgeOrder(Other.AgeOrder),
      StaleSlots(Other.StaleSlots),
      NextOrder(Other.NextOrder),
      Pending(MakeUnique<FPendingStamps>())
{
    std::lock_guard<std::mutex> Guard(Other.Pending->Mutex);
    Pending->Keys = Other.Pending->Keys;
}

FEntryMap::FEntryMap(FEntryMap&& Other) noexcept
    : Map(std::move(Other.Map)),
      AgeOrder(std::move(Other.AgeOrder)),
      StaleSlots(Other.StaleSlots),
      NextOrder(Other.NextOrder),
      Pending(std::move(Other.Pending))
{
    Other.Pending = MakeUnique<FPendingStamps>();
    Other.Map.Empty();
    Other.AgeOrder.Clear();
    Other.StaleSlots = 0;
    if (Other.KeyIndex)
    {
        Other.KeyIndex->Clear();
    }
}

FEntryMap& FEntryMap::operator=(const FEntryMap& Other)
{
    if (this != &Other)
    {
        *this = FEntryMap(Other);
    }
    return *this;
}

FEntryMap& FEntryMap::operator=(FEntryMap&& Other) noexcept
{
    if (this != &Other)
    {
        Map = std::move(Other.Map);
        AgeOrder = std::move(Other.AgeOrder);
        StaleSlots = Other.StaleSlots;
        NextOrder = Other.NextOrder;
        std::swap(Pending, Other.Pending);
        Other.Map.Empty();
        Other.AgeOrder.Clear();
        Other.StaleSlots = 0;
        if (Other.KeyIndex)
        {
            Other.KeyIndex->Clear();
        }
        RefillKeyIndex();
    }
    return *this;
}

void FEntryMap::SetKeyIndex(FKeyIndex* Index)
{
    KeyIndex = Index;
    RefillKeyIndex();
}

void FEntryMap::RefillKeyIndex()
{
    if (!KeyIndex)
    {
        return;
    }
    KeyIndex->Clear();
    for (const FElement& Element : Map)
    {
        KeyIndex->Add(Element.Key);
    }
}

void FEntryMap::FAgeOrder::FRing::PushBack(const FAgeSlot& Slot)
{
    if (Count == Slots.size())
    {
        // Grows by doubling, its slots laid out from the start again.
        TArray<FAgeSlot> Grown(std::max<size_t>(64, Slots.size() * 2));
        for (size_t Index = 0; Index < Count; ++Index)
        {
            Grown[Index] = Slots[(Head + Index) & (Slots.size() - 1)];
        }
        Slots.swap(Grown);
        Head = 0;
    }
    Slots[(Head + Count) & (Slots.size() - 1)] = Slot;
    ++Count;
}

void FEntryMap::FAgeOrder::FRing::PopFront()
{
    TSL_CHECK(Count > 0);
    Head = (Head + 1) & (Slots.size() - 1);
    --Count;
}

void FEntryMap::FAgeOrder::FRing::Clear()
{
    Slots.clear();
    Head = 0;
    Count = 0;
}

void FEntryMap::FAgeOrder::Push(const FAgeSlot& Slot)
{
    if (JoinsRising(Slot))
    {
        Rising.PushBack(Slot);
        return;
    }
    Heap.push_back(Slot);
    std::push_heap(Heap.begin(), Heap.end(), std::greater<FAgeSlot>());
}

void FEntryMap::FAgeOrder::Pop()
{
    if (TopIsRising())
    {
        Rising.PopFront();
        return;
    }
    std::pop_heap(Heap.begin(), Heap.end(), std::greater<FAgeSlot>());
    Heap.pop_back();
}

void FEntryMap::FAgeOrder::Clear()
{
    Rising.Clear();
    Heap.clear();
}

void FEntryMap::FAgeOrder::Fill(const FMap& Elements)
{
    TSL_CHECK(IsEmpty());
    // Iteration order is the order of places, so slots whose times rise
    // along it fill the queue, and only the others need the heap.
    for (const FElement& Element : Elements)
    {
        if (Element.Value.IndexedTime < 0)
        {
            continue;
        }
        const FAgeSlot Slot{Element.Value.IndexedTime, Element.Value.Order, Element.Key};
        if (JoinsRising(Slot))
        {
            Rising.PushBack(Slot);
        }
        else
        {
            Heap.push_back(Slot);
        }
    }
    std::make_heap(Heap.begin(), Heap.end(), std::greater<FAgeSlot>());
}

void FEntryMap::Place(const FSHAHash& Key, FDataReference& Entry)
{
    Entry.IndexedTime = Entry.LoadAccessTime();
    if (Entry.IndexedTime >= 0)
    {
        AgeOrder.Push(FAgeSlot{Entry.IndexedTime, Entry.Order, Key});
    }
}

void FEntryMap::Unplace(const FSHAHash& Key, const FDataReference& Entry)
{
    if (Entry.IndexedTime < 0)
    {
        return;
    }
    // Eviction removes the entry on top: its slot goes at once, so that in
    // a full store, where every write evicts one entry and places another,
    // the order keeps its size and never grows its arrays mid-write.
    if (!AgeOrder.IsEmpty())
    {
        const FAgeSlot& Top = AgeOrder.Top();
        if (Top.Key == Key && Top.Order == Entry.Order && Top.Time == Entry.IndexedTime)
        {
            AgeOrder.Pop();
            return;
        }
    }
    ++StaleSlots;
}

bool FEntryMap::IsCurrent(const FAgeSlot& Slot) const
{
    const FDataReference* Entry = Map.Find(Slot.Key);
    return Entry && Entry->Order == Slot.Order && Entry->IndexedTime == Slot.Time;
}

void FEntryMap::CompactAgeOrder()
{
    if (StaleSlots * 2 <= AgeOrder.Num() + 64)
    {
        return;
    }
    AgeOrder.Clear();
    AgeOrder.Fill(Map);
    StaleSlots = 0;
}

FDataReference& FEntryMap::Add(const FSHAHash& Key, FDataReference Value)
{
    if (FDataReference* Present = Map.Find(Key))
    {
        // Replaced in place, so it keeps its place among equal times.
        Unplace(Key, *Present);
        Value.Order = Present->Order;
        *Present = std::move(Value);
        Place(Key, *Present);
        CompactAgeOrder();
        return *Present;
    }
    Value.Order = NextOrder++;
    FDataReference& Added = Map.Add(Key, std::move(Value));
    Place(Key, Added);
    if (KeyIndex)
    {
        KeyIndex->Add(Key);
    }
    return Added;
}

int32 FEntryMap::Remove(const FSHAHash& Key)
{
    if (const FDataReference* Present = Map.Find(Key))
    {
        Unplace(Key, *Present);
        if (KeyIndex)
        {
            KeyIndex->Remove(Key);
        }
        Map.Remove(Key);
        CompactAgeOrder();
        return 1;
    }
    return 0;
}

void FEntryMap::Empty(int32 ExpectedNum)
{
    Map.Empty(ExpectedNum);
    AgeOrder.Clear();
    StaleSlots = 0;
    if (KeyIndex)
    {
        KeyIndex->Clear();
    }
    std::lock_guard<std::mutex> Guard(Pending->Mutex);
    Pending->Keys.clear();
}

void FEntryMap::StampAccess(const FSHAHash& Key, FDataReference& Entry, int64 Seconds)
{
    // Stamps of one second are by far the most common: no store at all.
    if (Entry.LoadAccessTime() == Seconds)
    {
        return;
    }
    Entry.StoreAccessTime(Seconds);
    // IndexedTime changes only under the exclusive side, so it is stable here.
    if (Seconds < Entry.IndexedTime || Entry.IndexedTime < 0)
    {
        std::lock_guard<std::mutex> Guard(Pending->Mutex);
        Pending->Keys.push_back(Key);
    }
}

void FEntryMap::ApplyPendingStamps()
{
    TArray<FSHAHash> Keys;
    {
        std::lock_guard<std::mutex> Guard(Pending->Mutex);
        Keys.swap(Pending->Keys);
    }
    for (const FSHAHash& Key : Keys)
    {
        if (FDataReference* Entry = Map.Find(Key))
        {
            Unplace(Key, *Entry);
            Place(Key, *Entry);
        }
    }
    CompactAgeOrder();
}

int32 FEntryMap::FindEvictionVictim()
{
    ApplyPendingStamps();
    // Every entry now stands at most as late as its time says: the first
    // current slot whose time is still the entry's is the walk's choice.
    while (!AgeOrder.IsEmpty())
    {
        const FAgeSlot Top = AgeOrder.Top();
        if (!IsCurrent(Top))
        {
            AgeOrder.Pop();
            StaleSlots -= StaleSlots > 0 ? 1 : 0;
            continue;
        }
        // The walk starts from the largest time and keeps only a strictly
        // smaller one, so an item stamped with the largest time never goes;
        // every slot from here on stands at that time too.
        if (Top.Time == std::numeric_limits<int64>::max())
        {
            break;
        }
        const int32 Index = Map.FindIndex(Top.Key);
        FDataReference& Entry = Map.GetElement(Index).Value;
        if (Entry.LoadAccessTime() == Top.Time)
        {
            return Index;
        }
        // Read since it was placed: it moves to its later time.
        AgeOrder.Pop();
        Place(Top.Key, Entry);
    }
    return INDEX_NONE;
}
