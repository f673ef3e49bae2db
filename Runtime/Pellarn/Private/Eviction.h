// The choice of the item eviction removes next, kept apart from EvictOldest
// so that its cost can be measured on its own.
#pragma once

#include "PellarnInternal.h"

// Index in Entries' iteration order of the entry with the smallest
// LastAccessTime of at least 0 (the first such entry among equal times; a
// time of INT64_MAX never qualifies), INDEX_NONE when there is none. Reads
// the times with LoadAccessTime, so it may run beside readers that stamp them.
int32 FindEvictionVictim(const TMap<FSHAHash, FDataReference>& Entries);
