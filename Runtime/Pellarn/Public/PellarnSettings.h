// FPellarnSettings: the only configuration of a cache, handed to Initialize.
#pragma once

#include "Core/CoreTypes.h"
#include "Core/String.h"

struct FPellarnSettings
{
    // Bytes per block for block files created from now on. Start-up keeps it
    // within 1 ... 16 MiB and no larger than FileSize. Default 8192.
    uint64 BlockSize = 8192;

    // Bytes per block file; a new file gets FileSize / BlockSize blocks.
    // Default 2147483648 (2 GiB).
    int64 FileSize = 2147483648ll;

    // Number of block files the store keeps; start-up creates missing ones
    // and never removes extra ones. Default 1.
    uint64 NumFiles = 1;

    // Cache directory. Empty (the default) selects the persistent download
    // directory of the platform layer with "TSL" appended.
    FString Directory;

    // true (default): reads, writes and removals are queued to the cache's
    // worker thread. false: each runs to completion on the calling thread
    // before the call returns.
    bool bUseWorkerThread = true;

    // Byte budget of the memory cache of recent writes; 0 or less (the
    // default) switches it off.
    int64 MemCacheMaxSize = 0;

    // Group commit of table saves under load. 0 (the default) saves the
    // table file after every write and removal. A value above 0 lets the
    // worker defer that save while further writes or removals are already
    // queued, saving as soon as none is waiting and at the latest this many
    // milliseconds after the first deferred change. A crash then loses at
    // most that much recent work, never serves wrong bytes: blocks released
    // since the last save are not reused until a save has recorded them free.
    int64 MaxSaveDelayMs = 0;
};
