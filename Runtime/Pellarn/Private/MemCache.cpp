// FMemCache: the byte-budgeted memory cache of recent writes.
//
// Items enter only through Insert (every write offers its copy before it is
// queued) and leave only when a new key needs room or the budget shrinks,
// oldest insertion first. Reads never make an item recent: Find takes only
// the shared side of the lock and changes nothing, so lookups from callers
// and the worker never contend with each other. Arrays are shared, never
// copied: a pointer handed out by Find keeps its bytes after eviction.
#include "PellarnInternal.h"

FMemCache::FMemCache() = default;

// The map owns the nodes; the list holds only raw links into them, so there
// is nothing to unlink before the map goes.
FMemCache::~FMemCache() = default;

FSharedBytes FMemCache::Find(const FSHAHash& Key)
{
    if (MaxSize.load(std::memory_order_relaxed) <= 0)
    {
        return nullptr;
    }
    TReadScopeLock Guard(Lock);
    if (const TUniquePtr<FMemCacheNode>* Node = Nodes.Find(Key))
    {
        return (*Node)->Data;
    }
    return nullptr;
}

void FMemCache::Insert(const FSHAHash& Key, FSharedBytes& Data)
{
    if (MaxSize.load(std::memory_order_relaxed) <= 0)
    {
        return;
    }
    const auto IsValid = [&Data] { return Data != nullptr; };
    TSL_CHECK(IsValid());
    TWriteScopeLock Guard(Lock);

    if (TUniquePtr<FMemCacheNode>* Found = Nodes.Find(Key))
    {
        // A refresh replaces the bytes and counts as a new insertion, but
        // never evicts: the budget is only enforced when a new key arrives.
        FMemCacheNode& Node = **Found;
        TSL_LOG(Verbose, "Advancing to head of MemCache hash %s", *Key.ToString());
        CurrentSize -= int64(Node.Data->size());
        Node.Data = std::move(Data);
        Node.Size = int64(Node.Data->size());
        CurrentSize += Node.Size;
        Unlink(Node);
        LinkAtHead(Node);
        return;
    }

    const int64 Needed = int64(Data->size());
    const int64 Budget = MaxSize.load(std::memory_order_relaxed);
    if (Budget < Needed)
    {
        TSL_LOG(Verbose, "Data too large to fit in LRU cache (Requested: %zu, MaxSize: %zu",
                size_t(Needed), size_t(Budget));
        return;
    }
    while (CurrentSize + Needed > Budget && LruList.Prev != &LruList)
    {
        EvictLRU();
    }

    TSL_LOG(Verbose, "Inserting into MemCache hash %s", *Key.ToString());
    TUniquePtr<FMemCacheNode> Node = MakeUnique<FMemCacheNode>();
    Node->Key = Key;
    Node->Data = std::move(Data);
    Node->Size = Needed;
    CurrentSize += Needed;
    LinkAtHead(*Node);
    Nodes.Add(Key, std::move(Node));
}

void FMemCache::SetMaxSize(int64 NewMaxSize)
{
    // Exclusive, because callers and the worker may already be using the
    // cache when Initialize gives it its budget.
    TWriteScopeLock Guard(Lock);
    MaxSize.store(NewMaxSize, std::memory_order_relaxed);
    while (CurrentSize > NewMaxSize && LruList.Prev != &LruList)
    {
        EvictLRU();
    }
}

int64 FMemCache::GetCurrentSize()
{
    TReadScopeLock Guard(Lock);
    return CurrentSize;
}

void FMemCache::EvictLRU()
{
    if (LruList.Prev == &LruList)
    {
        return;
    }
    FMemCacheNode& Victim = *LruList.Prev;
    TSL_LOG(Verbose, "Evicting from MemCache hash %s", *Victim.Key.ToString());
    CurrentSize -= Victim.Size;
    Unlink(Victim);
    // Copy the key first: removing the element destroys the node.
    const FSHAHash Key = Victim.Key;
    const int32 NumRemoved = Nodes.Remove(Key);
    TSL_CHECK(NumRemoved == 1);
}

void FMemCache::Unlink(FMemCacheNode& Node)
{
    Node.Prev->Next = Node.Next;
    Node.Next->Prev = Node.Prev;
    Node.Next = &Node;
    Node.Prev = &Node;
}

void FMemCache::LinkAtHead(FMemCacheNode& Node)
{
    Node.Next = LruList.Next;
    Node.Prev = &LruList;
    LruList.Next->Prev = &Node;
    LruList.Next = &Node;
}
