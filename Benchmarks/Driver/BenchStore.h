// The one interface every system under test is driven through.
//
// It is deliberately the smallest common ground of a blob cache and a
// key-value store: whole-value puts, ranged gets, removes. Anything a store
// does beyond that (its own size bound, asynchronous writes, batched reads)
// is exposed through the optional hooks so the workloads can time it fairly.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <vector>

namespace PellarnBench
{

using Key20 = std::array<uint8_t, 20>;

struct FReadRequest
{
    Key20 Key{};
    int64_t Offset = 0;
    int64_t Size = 0;
};

// Reads from one more thread while its store is open. Each reader serves one
// thread, and every reader is closed before its store is.
class IBenchReader
{
public:
    virtual ~IBenchReader() = default;
    virtual bool Get(const Key20& Key, int64_t Offset, int64_t Size, std::vector<uint8_t>& Out) = 0;
};

class IBenchStore
{
public:
    virtual ~IBenchStore() = default;

    // CapacityBytes is a hint for stores that preallocate or bound themselves;
    // the others ignore it and the harness bounds them when a workload needs it.
    virtual bool Open(const std::string& Dir, int64_t CapacityBytes) = 0;
    virtual bool Put(const Key20& Key, const uint8_t* Data, size_t Size) = 0;
    // Out holds exactly the bytes read; a short or missing value returns false
    // or a shorter Out, and the workload counts either as a failed read.
    virtual bool Get(const Key20& Key, int64_t Offset, int64_t Size, std::vector<uint8_t>& Out) = 0;
    virtual bool Remove(const Key20& Key) = 0;
    virtual void Close() = 0;

    // Returns once every accepted put is stored (written to the OS), so a
    // store that queues writes is timed to the same point as one that does
    // not. False when a queued put turned out not to be stored.
    virtual bool WaitIdle() { return true; }

    // Stores that enforce their own size bound; the others get the harness LRU.
    virtual bool BoundsOwnSize() const { return false; }

    // Issue all requests, then wait for all of them. Stores with a real
    // pipelined or batched read path override this; the rest loop.
    virtual void GetBatch(std::span<const FReadRequest> Requests,
                          std::span<std::vector<uint8_t>> Outs, std::vector<char>& Ok)
    {
        Ok.assign(Requests.size(), 0);
        for (size_t I = 0; I < Requests.size(); ++I)
        {
            Ok[I] = Get(Requests[I].Key, Requests[I].Offset, Requests[I].Size, Outs[I]) ? 1 : 0;
        }
    }

    // A reader for another thread; null when the store cannot serve reads
    // from several threads at once (its workloads are then left out).
    virtual std::unique_ptr<IBenchReader> OpenReader() { return nullptr; }

    // Around untimed bulk loading (a prefill): a store whose configuration
    // makes each put rewrite its whole index may load through a faster one of
    // the same on-disk format, and switch back before anything is timed.
    virtual bool SetBulkLoad(bool /*bOn*/) { return true; }

    // Human-readable reason for the last failed call.
    const std::string& LastError() const { return Error; }

protected:
    bool Fail(std::string Message)
    {
        Error = std::move(Message);
        return false;
    }

    std::string Error;
};

// A reader that calls its store's Get, for stores whose Get may run on
// several threads at once.
class FForwardingReader final : public IBenchReader
{
public:
    explicit FForwardingReader(IBenchStore& InStore) : Store(InStore) {}
    bool Get(const Key20& Key, int64_t Offset, int64_t Size, std::vector<uint8_t>& Out) override
    {
        return Store.Get(Key, Offset, Size, Out);
    }

private:
    IBenchStore& Store;
};

using FStoreFactory = std::function<std::unique_ptr<IBenchStore>()>;

struct FSystemInfo
{
    std::string Name;
    std::string Description;
    FStoreFactory Create;
    bool bIsPellarn = false;
    // Out of the default system list (test doubles, diagnostic variants);
    // runs when named, never counts as a peer.
    bool bHidden = false;
    // A put counts only once it is forced to the storage device (an fsync or
    // its like). Durable systems are compared with durable peers and the
    // forced-write limit, the others with theirs; they run when named, or
    // with --durable.
    bool bDurable = false;
};

// Every system compiled into this binary, in table order.
std::vector<FSystemInfo> GetCompiledSystems();

}  // namespace PellarnBench
