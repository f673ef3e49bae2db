// FEntryMap: a table's entries with the order in which eviction takes them
// (see TableRecords.h for why stamps under the shared lock leave the order
// alone, and why that still gives the walk's choice).
#include <limits>

#include "Core/Check.h"
#include "TableRecords.h"

bool FKeyIndex::Contains(const FSHAHash& Key) const
{
    const FShard& Shard = Shards[ShardOf(Key)];
    FReadScopeLock Guard(Shard.Lock);
    return Shard.Keys.count(Key) != 0;
}

void FKeyIndex::Add(const FSHAHash& Key)
{
    FShard& Shard = Shards[ShardOf(Key)];
    FWriteScopeLock Guard(Shard.Lock);
    Shard.Keys.insert(Key);
}

void FKeyIndex::Remove(const FSHAHash& Key)
{
    FShard& Shard = Shards[ShardOf(Key)];
    FWriteScopeLock Guard(Shard.Lock);
    Shard.Keys.erase(Key);
}

void FKeyIndex::Clear()
{
    for (FShard& Shard : Shards)
    {
        FWriteScopeLock Guard(Shard.Lock);
        Shard.Keys.clear();
    }
}

FEntryMap::FEntryMap(const FEntryMap& Other)
    : Map(Other.Map),
      AgeOrder(Other.AgeOrder),
      NextOrder(Other.NextOrder),
      Pending(MakeUnique<FPendingStamps>())
{
    std::lock_guard<std::mutex> Guard(Other.Pending->Mutex);
    Pending->Keys = Other.Pending->Keys;
}

FEntryMap::FEntryMap(FEntryMap&& Other) noexcept
    : Map(std::move(Other.Map)),
      AgeOrder(std::move(Other.AgeOrder)),
      NextOrder(Other.NextOrder),
      Pending(std::move(Other.Pending))
{
    Other.Pending = MakeUnique<FPendingStamps>();
    Other.Map.Empty();
    Other.AgeOrder.clear();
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
        NextOrder = Other.NextOrder;
        std::swap(Pending, Other.Pending);
        Other.Map.Empty();
        Other.AgeOrder.clear();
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

void FEntryMap::Place(const FSHAHash& Key, FDataReference& Entry)
{
    Entry.IndexedTime = Entry.LoadAccessTime();
    AgeOrder.insert(FAgeSlot{Entry.IndexedTime, Entry.Order, Key});
}

void FEntryMap::Unplace(const FSHAHash& Key, const FDataReference& Entry)
{
    AgeOrder.erase(FAgeSlot{Entry.IndexedTime, Entry.Order, Key});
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
        return Map.Remove(Key);
    }
    return 0;
}

void FEntryMap::Empty(int32 ExpectedNum)
{
    Map.Empty(ExpectedNum);
    AgeOrder.clear();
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
}

int32 FEntryMap::FindEvictionVictim()
{
    ApplyPendingStamps();
    // Every entry now stands at most as late as its time says: the first
    // slot whose time is still the entry's is the walk's choice.
    const FAgeSlot FirstCandidate{0, 0, FSHAHash()};
    for (auto Slot = AgeOrder.lower_bound(FirstCandidate); Slot != AgeOrder.end();
         Slot = AgeOrder.lower_bound(FirstCandidate))
    {
        // The walk starts from the largest time and keeps only a strictly
        // smaller one, so an item stamped with the largest time never goes;
        // every slot from here on stands at that time too.
        if (Slot->Time == std::numeric_limits<int64>::max())
        {
            break;
        }
        const int32 Index = Map.FindIndex(Slot->Key);
        TSL_CHECK(Index != INDEX_NONE);
        FDataReference& Entry = Map.GetElement(Index).Value;
        if (Entry.LoadAccessTime() == Slot->Time)
        {
            return Index;
        }
        const FSHAHash Key = Slot->Key;
        AgeOrder.erase(Slot);
        Place(Key, Entry);
    }
    return INDEX_NONE;
}

