// IPellarn: the public interface of the cache module.
//
// The module hands out one cache instance per process through
// IPellarn::CreatePellarn; call Initialize on it once, then use it from any
// thread. Items are byte arrays stored under a caller-supplied 20-byte key.
//
//   TSharedRef<IPellarn> Cache = IPellarn::CreatePellarn();
//   FPellarnSettings Settings;
//   Settings.Directory = "/var/cache/myapp/blobs";
//   Cache->Initialize(Settings);
//   Cache->WriteData(Key, Bytes.data(), int32(Bytes.size()));
//   TArray<uint8> Back = Cache->ReadData(Key, 0, 0).Consume();
//
// What a caller must know:
//  * WriteData is not confirmed: it returns Ok at once and the store may
//    still fail later (no space); a failure is logged, and the key stays
//    absent from the disk store.
//  * A failed read yields an empty array, as does a read of zero bytes.
//  * The memory cache keeps serving an item after its removal or eviction
//    from the disk store, so Contains may be true while GetSize says absent.
//  * Handlers of OnDataEvicted run while the cache holds its internal lock,
//    and continuations of read futures on the thread that carries out the
//    queued operations: neither may call back into the cache. Either may
//    let go of it, its last reference included; the cache is then released
//    once the operation is done.
#pragma once

#include "Core/Array.h"
#include "Core/CoreTypes.h"
#include "Core/Delegate.h"
#include "Core/Future.h"
#include "Core/IoStatus.h"
#include "Core/SHAHash.h"
#include "Core/SharedPointer.h"
#include "PellarnSettings.h"

#define PELLARN_API __attribute__((visibility("default")))

// Raised once per item evicted to make room for a write, with its key.
using FOnDataEvicted = TMulticastDelegate<const FSHAHash&>;

class IPellarn
{
public:
    virtual ~IPellarn() = default;

    // Applies the settings: chooses and creates the cache directory, loads or
    // creates the store, sizes the memory cache. Call once per instance.
    virtual void Initialize(const FPellarnSettings& Settings) = 0;

    // Stores Size bytes under Key; the bytes are copied before the call
    // returns. Always Ok. A key already in the disk store is left as it is.
    virtual FIoStatus WriteData(FSHAHash Key, const uint8* Data, int32 Size) = 0;

    // Size bytes from byte Offset of the item, or everything from Offset to
    // the end when Size is 0 or less. An empty array on any failure.
    virtual TFuture<TArray<uint8>> ReadData(FSHAHash Key, int64 Offset = 0, int64 Size = 0) = 0;

    // True when the memory cache or the disk store holds Key.
    virtual bool Contains(const FSHAHash& Key) = 0;

    // Removes Key from the disk store (queued). The memory cache keeps it.
    virtual void RemoveData(FSHAHash Key) = 0;

    // The size of the item in the disk store; NotFound (8) when absent.
    virtual TIoStatusOr<uint64> GetSize(const FSHAHash& Key) = 0;

    // Average number of block runs per stored item: 1.0 is no
    // fragmentation; NaN when nothing is stored.
    virtual double GetFragmentation() = 0;

    // Rewrites the store into fresh block files, on the calling thread.
    virtual void Compact() = 0;

    // Bytes of all block files; -1 before Initialize.
    virtual int64 GetTotalSize() = 0;

    // Bytes of allocated blocks; -1 before Initialize.
    virtual int64 GetUsedSize() = 0;

    // Queued reads the worker served from the memory cache / passed to disk.
    virtual uint64 GetMemCacheHits() = 0;
    virtual uint64 GetMemCacheMisses() = 0;

    // The cache instance of the process: the live one, or a new one when
    // none is alive. Never empty.
    PELLARN_API static TSharedRef<IPellarn> CreatePellarn();

    FOnDataEvicted OnDataEvicted;
};
