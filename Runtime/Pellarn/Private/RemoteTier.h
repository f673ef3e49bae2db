// The engine's view of the shared remote tier: a small interface the
// worker and the cache object call at three points (a local read miss, a
// completed local store, a removal), with nothing of the client behind it.
//
// What the tier promises the engine:
//  * No call waits for the network. Fetch, Offer and Remove queue work for
//    the tier's own I/O threads and return at once. The only thread that
//    may make a read's exchange itself is one that waits for that read's
//    future without a limit (or for at least the timeout), and then within
//    the timeout.
//  * A fetched read's promise is always completed: with the requested range
//    of an intact remote item, or with an empty array as a local miss is,
//    on a miss, an error, a timeout or after Shutdown.
//  * A remote hit is handed to IRemoteTierHost::StoreFromRemote before the
//    promise completes, unless a removal of the key was issued after the
//    read was (see OpenRead), in which case the read is a miss. The store
//    is only queued then; WakeForRemoteStores follows once the promise has
//    completed, so the caller never waits for it.
#pragma once

#include "Core/Array.h"
#include "Core/CoreTypes.h"
#include "Core/Future.h"
#include "Core/SHAHash.h"
#include "Core/SharedPointer.h"
#include "PellarnSettings.h"

using FRemoteBytes = TSharedPtr<TArray<uint8>>;

class IRemoteTierHost
{
public:
    virtual ~IRemoteTierHost() = default;
    // Stores a remote hit locally through the normal write path (memory
    // cache, then a queued write that offers nothing back). Runs on an I/O
    // thread while the tier holds its removal-ordering lock: it must only
    // queue work, never wait for it, and it need not wake the worker.
    virtual void StoreFromRemote(const FSHAHash& Key, FRemoteBytes Bytes) = 0;
    // After the read's promise completed: the stores queued so far are
    // carried out soon.
    virtual void WakeForRemoteStores() = 0;
    // Whether the stores queued so far are carried out within a few
    // milliseconds without WakeForRemoteStores. The caller that waited for
    // a hit then leaves the wake-up to its next request (made while it
    // waits for the network), since the woken worker would often take its
    // processor and store the item before the caller could return.
    virtual bool LooksForRemoteStoresSoon() = 0;
};

// What the tier did since it started. Bytes count item bytes, not headers.
struct FRemoteTierCounters
{
    uint64 Hits = 0;           // reads answered from the tier
    uint64 Misses = 0;         // reads the tier did not hold
    uint64 Errors = 0;         // reads and removals that failed or timed out, values rejected
    uint64 OffersStored = 0;   // offers the tier accepted (or already held)
    uint64 OffersDropped = 0;  // offers given up: too many bytes in flight, slow or down
    uint64 BytesIn = 0;        // item bytes received
    uint64 BytesOut = 0;       // item bytes sent
};

// Opened when a read is issued, closed when its operation dies. A removal
// issued while it is open voids the remote bytes the read may bring back.
class FRemoteReadTicket
{
public:
    virtual ~FRemoteReadTicket() = default;
};

class IRemoteTier
{
public:
    virtual ~IRemoteTier() = default;

    // At ReadData, on the caller's thread, for a read that may miss locally.
    virtual TUniquePtr<FRemoteReadTicket> OpenRead(const FSHAHash& Key) = 0;
    // A read that missed locally: completes Promise later (see above).
    // bFutureNotYetOut: called by ReadData before it hands out the future,
    // so that a caller who then waits at once can make the exchange on its
    // own thread, instead of waking an I/O thread and being woken by it.
    virtual void Fetch(const FSHAHash& Key, int64 Offset, int64 Size,
                       TPromise<TArray<uint8>> Promise, TUniquePtr<FRemoteReadTicket> Ticket,
                       bool bFutureNotYetOut) = 0;
    // At RemoveData, on the caller's thread, before the removal is queued.
    virtual void NoteRemoval(const FSHAHash& Key) = 0;
    // When the removal is carried out: removes the key from the tier too
    // (unless the tier is read-only), ordered after earlier offers of it.
    virtual void Remove(const FSHAHash& Key) = 0;
    // After a local store of an item the tier did not supply.
    virtual void Offer(const FSHAHash& Key, const FRemoteBytes& Bytes) = 0;

    virtual FRemoteTierCounters GetCounters() const = 0;
    // Stops the I/O threads: queued reads complete as misses; offers and
    // removals already queued are still made within their deadlines (so it
    // takes at most about one timeout). Logs the counters. Idempotent; the
    // destructor calls it.
    virtual void Shutdown() = 0;
};

// The tier the settings ask for; null when RemoteAddress is empty, when it
// cannot be parsed (logged as an Error), or when the module was built
// without the client (logged once per process as a Warning).
TUniquePtr<IRemoteTier> CreateRemoteTier(const FPellarnSettings& Settings, IRemoteTierHost& Host);

// The name of a key in the tier: "<namespace>:<40 hex digits>", or the hex
// digits alone without a namespace.
std::string GetRemoteKeyName(const std::string& Namespace, const FSHAHash& Key);

// Whether this build has the client.
bool IsRemoteTierAvailable();
