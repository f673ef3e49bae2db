// FEntryMap: a table's entries with the order in which eviction takes them
// (see TableRecords.h for why stamps under the shared lock leave the order
// alone, and why that still gives the walk's choice).
#include <limits>

#include "Core/Check.h"
#include "TableRecords.h"

FEntryMap::FEntryMap(const FEntryMap& Other)
    : Map(Other.Map),
      AgeOrder(Other.AgeOrder),
      NextOrder(Other.NextOrder),
      Pending(MakeUnique<FPendingStamps>())
{
    std::lock_guard<std::mutex> Guard(Other.Pending->Mutex);
    Pending->Keys = Other.Pending->Keys;
}

FEntryMap& FEntryMap::operator=(const FEntryMap& Other)
{
    if (this != &Other)
    {
        FEntryMap Copy(Other);
        *this = std::move(Copy);
    }
    return *this;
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
    return Added;
}

int32 FEntryMap::Remove(const FSHAHash& Key)
{
    if (const FDataReference* Present = Map.Find(Key))
    {
        Unplace(Key, *Present);
        return Map.Remove(Key);
    }
    return 0;
}

void FEntryMap::Empty(int32 ExpectedNum)
{
    Map.Empty(ExpectedNum);
    AgeOrder.clear();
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

