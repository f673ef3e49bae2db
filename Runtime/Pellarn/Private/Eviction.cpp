// Eviction of the least recently used item, to make room for a write.
//
// How recently an item was used is its LastAccessTime, which every write and
// every read of a present key sets to the current second; an item whose time
// is negative is pinned and never evicted. The owner of the cache hears of
// every eviction through OnDataEvicted, while the item is still present.
//
// The entry map keeps the items in eviction order (FEntryMap), so the choice
// costs O(log n) rather than a walk over every entry.
//
// Runs with the cache-wide lock held exclusively, inside the write that needs
// the space; the event's handlers run inside that hold.
#include "PellarnInternal.h"

int64 FFileTable::EvictOldest()
{
    const int32 VictimIndex = Entries.FindEvictionVictim();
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
