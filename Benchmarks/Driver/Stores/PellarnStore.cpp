// Pellarn through its public interface only, as an application would use it.
//
// Writes are queued and return at once, so a put is only counted once it is
// on disk: WaitIdle reads back the last key written and waits for it. The
// worker's queue is FIFO and the memory cache is off, so that read cannot be
// answered before every earlier write has reached the block files. (With
// bSyncToDisk and deferred saves it also waits for the save that forces them
// to the device.)
#include "Stores.h"

#include <cstring>

#include "IPellarn.h"

namespace PellarnBench
{
namespace
{

constexpr int64 MaxFileSize = int64(2) << 30;

template <typename T>
constexpr bool HasSaveDelay = requires(T& Settings)
{
    Settings.MaxSaveDelayMs;
};
template <typename T>
constexpr bool HasCallerReads = requires(T& Settings)
{
    Settings.bReadOnCallingThread;
};
template <typename T>
constexpr bool HasChangeLog = requires(T& Settings)
{
    Settings.bLogTableChanges;
};
template <typename T>
constexpr bool HasSyncToDisk = requires(T& Settings)
{
    Settings.bSyncToDisk;
};

// Each field is set only when the settings record has it, so the driver
// builds against every state of the library.
template <typename T>
void ApplyVariant(T& Settings, const FPellarnVariant& Variant)
{
    Settings.bUseWorkerThread = Variant.bUseWorkerThread;
    if constexpr (HasSaveDelay<T>)
    {
        Settings.MaxSaveDelayMs = Variant.MaxSaveDelayMs;
    }
    if constexpr (HasCallerReads<T>)
    {
        Settings.bReadOnCallingThread = Variant.bReadOnCallingThread;
    }
    if constexpr (HasChangeLog<T>)
    {
        Settings.bLogTableChanges = Variant.bLogTableChanges;
    }
    if constexpr (HasSyncToDisk<T>)
    {
        Settings.bSyncToDisk = Variant.bSyncToDisk;
    }
}

FSHAHash ToSha(const Key20& Key)
{
    FSHAHash Hash;
    static_assert(sizeof(Hash.Hash) == std::tuple_size_v<Key20>);
    std::memcpy(Hash.Hash, Key.data(), Key.size());
    return Hash;
}

class FPellarnStore final : public IBenchStore
{
public:
    explicit FPellarnStore(const FPellarnVariant& InVariant) : Variant(InVariant) {}
    ~FPellarnStore() override { Close(); }

    bool Open(const std::string& Dir, int64_t CapacityBytes) override
    {
        OpenDir = Dir;
        OpenCapacity = CapacityBytes;
        return OpenWith(Variant);
    }

    // A prefill reopens the store with its saves deferred (and the change
    // log, when this variant logs), so that a configuration that rewrites the
    // whole table file per change does not spend the prefill doing so; the
    // store is reopened as configured before anything is timed.
    bool SetBulkLoad(bool bOn) override
    {
        const bool bSavesPerChange = Variant.MaxSaveDelayMs <= 0 && !Variant.bLogTableChanges;
        if (!HasSaveDelay<FPellarnSettings> || !bSavesPerChange || bOn == bBulk)
        {
            return true;
        }
        if (!WaitIdle())
        {
            return false;
        }
        Cache.reset();
        bBulk = bOn;
        FPellarnVariant Bulk = Variant;
        Bulk.bUseWorkerThread = true;
        Bulk.MaxSaveDelayMs = 50;
        return OpenWith(bOn ? Bulk : Variant);
    }

    // Any thread may read through the one cache.
    std::unique_ptr<IBenchReader> OpenReader() override
    {
        return std::make_unique<FForwardingReader>(*this);
    }

private:
    bool OpenWith(const FPellarnVariant& With)
    {
        const std::string& Dir = OpenDir;
        const int64_t CapacityBytes = OpenCapacity;
        FPellarnSettings Settings;
        Settings.Directory = FString(Dir);
        Settings.MemCacheMaxSize = 0;
        ApplyVariant(Settings, With);
        // The capacity in as few files as the 2 GiB file limit allows, each
        // a whole number of blocks.
        const int64 Block = int64(Settings.BlockSize);
        const int64 Files = std::max<int64>(1, (CapacityBytes + MaxFileSize - 1) / MaxFileSize);
        const int64 PerFile = (CapacityBytes / Files + Block - 1) / Block * Block;
        Settings.NumFiles = uint64(Files);
        Settings.FileSize = PerFile;

        Cache = IPellarn::CreatePellarn().ToSharedPtr();
        Cache->Initialize(Settings);
        if (Cache->GetTotalSize() <= 0)
        {
            Cache.reset();
            return Fail("pellarn: Initialize left no block files in " + Dir);
        }
        bPending = false;
        return true;
    }

public:
    bool Put(const Key20& Key, const uint8_t* Data, size_t Size) override
    {
        const FIoStatus Status = Cache->WriteData(ToSha(Key), Data, int32(Size));
        if (!Status.IsOk())
        {
            return Fail("pellarn: WriteData status " + std::to_string(int(Status.GetErrorCode())));
        }
        LastPut = Key;
        bPending = true;
        return true;
    }

    bool Get(const Key20& Key, int64_t Offset, int64_t Size, std::vector<uint8_t>& Out) override
    {
        Out = Cache->ReadData(ToSha(Key), Offset, Size).Consume();
        return !Out.empty() || Fail("pellarn: ReadData returned nothing");
    }

    // Every read is queued before the first is awaited, so the worker sees
    // the whole batch at once.
    void GetBatch(std::span<const FReadRequest> Requests, std::span<std::vector<uint8_t>> Outs,
                  std::vector<char>& Ok) override
    {
        Futures.clear();
        for (const FReadRequest& R : Requests)
        {
            Futures.push_back(Cache->ReadData(ToSha(R.Key), R.Offset, R.Size));
        }
        Ok.assign(Requests.size(), 0);
        for (size_t I = 0; I < Requests.size(); ++I)
        {
            Outs[I] = Futures[I].Consume();
            Ok[I] = !Outs[I].empty();
        }
    }

    bool Remove(const Key20& Key) override
    {
        Cache->RemoveData(ToSha(Key));
        return true;
    }

    bool WaitIdle() override
    {
        if (!bPending)
        {
            return true;
        }
        bPending = false;
        // An empty answer means the last write was dropped (no space).
        if (Cache->ReadData(ToSha(LastPut), 0, 1).Consume().empty())
        {
            return Fail("pellarn: the last write is not in the store");
        }
        // With deferred saves the worker pays the save it owes right after
        // that read, once no change waits; a second read queued behind it
        // returns only then. With bSyncToDisk that is when the puts are on
        // the device, the point a durable peer's put returns at.
        if (Variant.bSyncToDisk && Variant.MaxSaveDelayMs > 0)
        {
            (void)Cache->ReadData(ToSha(LastPut), 0, 1).Consume();
        }
        return true;
    }

    bool BoundsOwnSize() const override { return true; }

    void Close() override
    {
        // The last reference going away flushes the queue and the index.
        Futures.clear();
        Cache.reset();
    }

private:
    FPellarnVariant Variant;
    std::string OpenDir;
    int64_t OpenCapacity = 0;
    bool bBulk = false;
    TSharedPtr<IPellarn> Cache;
    std::vector<TFuture<TArray<uint8>>> Futures;
    Key20 LastPut{};
    bool bPending = false;
};

}  // namespace

std::unique_ptr<IBenchStore> MakePellarnStore(const FPellarnVariant& Variant)
{
    return std::make_unique<FPellarnStore>(Variant);
}

bool PellarnHasSaveDelay()
{
    return HasSaveDelay<FPellarnSettings>;
}

bool PellarnHasSyncToDisk()
{
    return HasSyncToDisk<FPellarnSettings>;
}

bool PellarnHasCallerReads()
{
    return HasCallerReads<FPellarnSettings>;
}

bool PellarnHasChangeLog()
{
    return HasChangeLog<FPellarnSettings>;
}

}  // namespace PellarnBench
