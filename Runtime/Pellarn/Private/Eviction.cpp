// Eviction of the least recently used item, to make room for a write.
//
// How recently an item was used is its LastAccessTime, which every write and
// every read of a present key sets to the current second; an item whose time
// is negative is pinned and never evicted. The owner of the cache hears of
// every eviction through OnDataEvicted, while the item is still present.
//
// Runs with the cache-wide lock held exclusively, inside the write that needs
// the space; the event's handlers run inside that hold.
#include <limits>

#include "Eviction.h"

int32 FindEvictionVictim(const TMap<FSHAHash, FDataReference>& Entries)
{
    // Strictly smaller replaces the kept candidate, so among equal times the
    // entry met first in the map's iteration order goes first.
    int32 VictimIndex = INDEX_NONE;
    int64 OldestTime = std::numeric_limits<int64>::max();
    for (auto It = Entries.begin(); It != Entries.end(); ++It)
    {
        const int64 Time = It->Value.LoadAccessTime();
        if (Time >= 0 && Time < OldestTime)
        {
            OldestTime = Time;
            VictimIndex = It.GetIndex();
        }
    }
    return VictimIndex;
}

int64 FFileTable::EvictOldest()
{
    const int32 VictimIndex = FindEvictionVictim(Entries);
    if (VictimIndex == INDEX_NONE)
    {
        return 0;
    }

    // A copy: the handlers and the removal below change the map.
    const FSHAHash Key = Entries.GetElement(VictimIndex).Key;
    const FDataReference& Victim = Entries.GetElement(VictimIndex).Value;
    TSL_LOG(Verbose, "Evicting Data %s with size of %u", *Key.ToString(), Victim.TotalSize);
    // Block bytes, not the item's size: that is what the write is short of.
    const int64 Released = GetRangesSize(Victim.Ranges);

    if (Owner != nullptr)
    {
        Owner->OnDataEvicted.Broadcast(Key);
    }
    RemoveData(Key);
    return Released;
}
