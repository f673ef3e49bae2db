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

    // -- Shared remote tier ------------------------------------------------
    //
    // A second tier on Redis (a cluster, or a single node) that several
    // caches share: a read that misses locally asks it, and every item
    // stored locally is offered to it. The local store stays the authority:
    // the tier only ever turns a miss into a hit, never serves bytes that
    // fail their check, and never makes a caller or the worker wait for it.
    // A read of a key the store does not hold, with no write or removal of
    // it waiting, goes from ReadData straight to the tier's own threads
    // (the worker is not involved), so such reads may complete in another
    // order than they were issued, as remote reads always may.

    // Where the tier is: "redis://host:port[,host:port...][/namespace]".
    // Several seed nodes may be listed; the cluster's layout is discovered
    // from them. The namespace prefixes every key, so several groups of
    // caches can share one cluster. Empty (the default) switches the tier
    // off: the cache behaves exactly as without it.
    FString RemoteAddress;

    // Password sent to every node (AUTH), empty for none. Never logged.
    FString RemotePassword;

    // Longest a single remote operation (connect, lookup, offer, removal)
    // may take before it counts as failed; a read then completes as a miss.
    // Default 250 ms.
    int64 RemoteTimeoutMs = 250;

    // true: the tier is only read; nothing is offered to it and removals
    // stay local. Default false.
    bool bRemoteReadOnly = false;

    // true: a remote hit is served only when the SHA-1 of its bytes equals
    // its key. Turn it on when the keys are content hashes and the machines
    // sharing the tier do not trust each other. Default false.
    bool bRemoteVerifyKeys = false;

    // Bound on the bytes of offers waiting for or on their way to the tier;
    // an offer that would exceed it is dropped (and counted). Default 64 MiB.
    int64 RemoteMaxOfferBytes = 64ll << 20;

    // -- Durability -------------------------------------------------------

    // Durability against power loss and kernel crashes. false (the default)
    // never asks for anything to be forced to the storage device: after a
    // process stops, nothing is lost that the rules above keep, but after a
    // power cut items may be lost or served with wrong bytes. true makes
    // every completed save durable and ordered: the bytes of every item it
    // records, then the table image, then the directory entry that puts it in
    // place are forced to the device before the save counts as done, so a
    // power cut keeps every item whose save completed and never serves wrong
    // bytes. Costs a few forced writes per save (one set per group of
    // changes with MaxSaveDelayMs above 0; then a write into a full store
    // also evicts for the writes queued behind it, at most an eighth of the
    // store, so that one forced save frees room for the whole group).
    // WriteData still returns before its save.
    bool bSyncToDisk = false;

    // false (the default): every read that the memory cache cannot answer is
    // queued to the worker, as writes and removals are. true: a read of a key
    // with no write or removal waiting in the queue is carried out on the
    // calling thread, under the shared side of the cache-wide lock, and
    // returns a completed future (unless it misses and goes on to the remote
    // tier, which completes it later); a read of a key with a change queued still
    // goes through the queue, so it sees every earlier change to its key.
    // Reads then scale with the calling threads and skip the worker's
    // wake-up; a continuation attached to such a future runs on the caller,
    // and reads of different keys may complete in another order than they
    // were issued. The worker then copies a write's bytes into the block
    // files while such reads go on (only the table edits before and after
    // the copy keep readers out), and a block file stays mapped for reading
    // while it is open for writing. Without a worker (bUseWorkerThread
    // false) it changes nothing.
    bool bReadOnCallingThread = false;

    // Saves that cost the change, not the table. false (the default) rewrites
    // the table file "tsl.meta" whole after every write and removal. true
    // appends each write or removal as a small self-checking record to the
    // change log "tsl.log" beside it, and rewrites "tsl.meta" only as a
    // checkpoint: once the log has grown past the table's size (1 MiB at
    // least), after compaction and at shutdown. Start-up applies a change
    // log whatever this says. Access times set by reads reach the disk only
    // with the next checkpoint. With MaxSaveDelayMs above 0, the records of
    // the changes a save covers are appended in one write (a write that
    // would reuse blocks freed by a change still waiting appends first), and
    // with bSyncToDisk that write is forced once.
    bool bLogTableChanges = false;
};
