// FPellarnThread: the worker thread and its first-in-first-out queue, and
// the shutdown that validates and saves the store before the worker stops.
//
// One worker per cache object takes queued operations one at a time, in the
// order they were queued. It sleeps on an auto-reset event when the queue is
// empty and re-checks the stop flag at least every 100 ms (IdleLookMs). An operation that
// is never carried out (still queued when the worker stops) is discarded; a
// discarded read completes its future with an empty array, so no caller
// waits for ever on a cache that has gone.
#include <chrono>

#include "PellarnInternal.h"

namespace
{
// Drops an operation without carrying it out: a write is not stored, a
// removal not made, and a read answers with an empty array.
bool IsChange(const FRWOp& Op)
{
    return Op.Kind == ERWOpKind::Write || Op.Kind == ERWOpKind::Remove;
}

void Discard(FRWOp& Op)
{
    if (Op.Promise.IsSet() && !Op.Promise->IsComplete())
    {
        Op.Promise->SetValue(TArray<uint8>());
    }
}

// How long the idle worker keeps looking for work before it sleeps. A caller
// that waits for each read queues its next one within microseconds, and
// waking a sleeping thread takes tens of them on a virtual machine.
constexpr auto IdleSpin = std::chrono::microseconds(50);
}  // namespace

int64 SteadyNowNs()
{
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

FPellarnThread::FPellarnThread(FPellarn* InParent)
    : WakeEvent(FGenericPlatformProcess::GetSynchEventFromPool(false)),
      FileTable(InParent),
      Parent(InParent)
{
    // Last, so the worker never sees a half-built object.
    RunnableThread =
        FRunnableThread::Create(this, "FPellarnThread", 0, EThreadPriority::Normal, ~0ull, 0);
}

FPellarnThread::~FPellarnThread()
{
    // Deleting the thread asks it to stop and waits for Run to return. The
    // cache object normally did this already, before its own members went.
    RunnableThread.reset();
    FGenericPlatformProcess::ReturnSynchEventToPool(WakeEvent);
    WakeEvent = nullptr;

    // The worker is gone, so nothing else touches the queue. Complete the
    // futures of reads that will never run before the records die with it.
    std::deque<TSharedPtr<FRWOp>> Remaining;
    {
        TWriteScopeLock Guard(QueueLock);
        Remaining.swap(Queue);
    }
    for (const TSharedPtr<FRWOp>& Op : Remaining)
    {
        Discard(*Op);
    }
}

bool FPellarnThread::SpinForWork() const
{
    const auto Until = std::chrono::steady_clock::now() + IdleSpin;
    do
    {
        for (int Pause = 0; Pause < 64; ++Pause)
        {
            if (QueuedOps.load(std::memory_order_acquire) > 0 || bStopRequested.load())
            {
                return true;
            }
            CpuRelax();
        }
    } while (std::chrono::steady_clock::now() < Until);
    return false;
}

bool FPellarnThread::Init()
{
    TSL_CHECK(Parent);
    return true;
}

uint32 FPellarnThread::Run()
{
    // The last operation carried out was a remote hit's local store. Its
    // reader is by now waiting on the network for its next hit, whose store
    // comes a round trip later, long past the spin: spinning for it would
    // only take a processor from that reader and the node serving it (which
    // share the machine's cores with this thread), and the store is still
    // found within RemoteStoreLookMs, or at once when the next hit wakes the
    // worker.
    bool bLastWasRemoteStore = false;
    while (!bStopRequested.load())
    {
        TSharedPtr<FRWOp> Op = Dequeue();
        if (bStopRequested.load())
        {
            if (Op)
            {
                Discard(*Op);
            }
            break;
        }
        if (Op)
        {
            {
                // A continuation or an eviction handler may let go of the
                // last reference; then the cache, and this object with it,
                // is destroyed on this thread when the scope ends.
                FOperationScope Scope(*Parent);
                ProcessOp(*Op, true);
                bLastWasRemoteStore = Op->bFromRemote;
                // Only now has the change reached the table: a read on a
                // caller's thread may from here on find the key as the
                // change left it.
                if (Op->bCountedAsQueued)
                {
                    QueuedKeys.Remove(Op->Key);
                }
                SaveIfDue();
                Op.reset();
            }
            if (FRunnableThread::DeletedOnThisThread())
            {
                return 0;
            }
        }
        else if (bLastWasRemoteStore || !SpinForWork())
        {
            SleepUntilWoken();
        }
    }
    // Changes already carried out are kept, as they would have been had
    // each saved itself; only what is still queued is dropped.
    if (IsSaveOwed())
    {
        TWriteScopeLock Guard(CacheLock);
        FileTable.FlushOwedSave();
    }
    return 0;
}

void FPellarnThread::SleepUntilWoken()
{
    const int64 Now = SteadyNowNs();
    const bool bRemoteStoresHot =
        Now - LastRemoteStoreNs.load(std::memory_order_relaxed) < RemoteStoresHotMs * 1000000;
    const uint32 LookMs =
        bRemoteStoresHot ? RemoteStoreLookMs : IdleLookMs.load(std::memory_order_relaxed);
    // Both sequentially consistent, as are the count in Enqueue and the
    // load in LooksForRemoteStoresSoon: either a store queued without a wake
    // is seen here, or its waiter sees this deadline and wakes the worker
    // when it is too far off.
    LooksAgainByNs.store(Now + int64(LookMs) * 1000000, std::memory_order_seq_cst);
    if (QueuedOps.load(std::memory_order_seq_cst) == 0 && !bStopRequested.load())
    {
        WakeEvent->Wait(LookMs);
    }
    LooksAgainByNs.store(0, std::memory_order_relaxed);
}

void FPellarnThread::Stop()
{
    bStopRequested.exchange(true);
    WakeEvent->Trigger();
}

void FPellarnThread::WaitForQueuedOps()
{
    if (!bUseWorkerThread || !RunnableThread)
    {
        return;  // nothing is ever queued then
    }
    TSharedPtr<FRWOp> Marker = MakeShared<FRWOp>();
    Marker->Promise.Emplace();
    TFuture<TArray<uint8>> Done = Marker->Promise->GetFuture();
    Enqueue(Marker);
    Done.Wait();
}

void FPellarnThread::Enqueue(const TSharedPtr<FRWOp>& Op, bool bWake)
{
    // Without a worker (synchronous mode, or the thread could not be
    // created) the caller carries the operation out itself, so nothing is
    // ever left waiting in a queue nobody drains.
    if (!bUseWorkerThread || !RunnableThread)
    {
        ProcessOp(*Op);
        return;
    }
    // Counted before the change is queued, so that a read issued after this
    // call returns finds it.
    if (bTrackQueuedKeys && IsChange(*Op))
    {
        QueuedKeys.Add(Op->Key);
        Op->bCountedAsQueued = true;
    }
    {
        TWriteScopeLock Guard(QueueLock);
        Queue.push_back(Op);
        // Sequentially consistent: see SleepUntilWoken.
        QueuedOps.fetch_add(1, std::memory_order_seq_cst);
        if (IsChange(*Op))
        {
            QueuedChanges.fetch_add(1, std::memory_order_release);
        }
        if (Op->Kind == ERWOpKind::Write && Op->Data)
        {
            QueuedWriteBytes.fetch_add(int64(Op->Data->size()), std::memory_order_relaxed);
        }
    }
    if (bWake)
    {
        WakeEvent->Trigger();
    }
}

TSharedPtr<FRWOp> FPellarnThread::Dequeue()
{
    TWriteScopeLock Guard(QueueLock);
    if (Queue.empty())
    {
        return nullptr;
    }
    TSharedPtr<FRWOp> Op = std::move(Queue.front());
    Queue.pop_front();
    QueuedOps.fetch_sub(1, std::memory_order_release);
    if (IsChange(*Op))
    {
        QueuedChanges.fetch_sub(1, std::memory_order_release);
    }
    if (Op->Kind == ERWOpKind::Write && Op->Data)
    {
        QueuedWriteBytes.fetch_sub(int64(Op->Data->size()), std::memory_order_relaxed);
    }
    return Op;
}

void FPellarnThread::Shutdown()
{
    // A cache object that never chose a directory has no store to validate
    // or save; saving would write a table file relative to the working
    // directory.
    if (Parent->GetCacheDirectory().IsEmpty())
    {
        return;
    }

    bool bValid = false;
    {
        TReadScopeLock Guard(CacheLock);
        bValid = FileTable.ValidateRanges();
    }
    if (bValid)
    {
        TWriteScopeLock Change(ChangeLock);
        TWriteScopeLock Guard(CacheLock);
        const double Fragmentation = FileTable.GetFragmentation();
        TSL_LOG(Log, "Current fragmentation is %0.4f (1.0 == no fragmentation)", Fragmentation);
        // NaN (nothing stored) compares false and takes the cheap path.
        if (Fragmentation > 4.0)
        {
            FileTable.Compact();
        }
        else
        {
            FileTable.CoalesceRanges();
            // The disk is asked again and may answer otherwise than a moment
            // ago (a file gone, a failed stat). That is no reason to stop the
            // host: the table is then as invalid as if the first check had
            // failed.
            bValid = FileTable.ValidateRanges();
        }
        if (bValid)
        {
            FileTable.SaveTable();
            return;
        }
    }
    // The block files stay, and the next start-up finds no table and starts
    // empty. Under the lock after all: the deletion also records that no
    // save is owed, which a write on the worker may be changing meanwhile.
    TSL_LOG(Verbose, "Deleting table file due to an invalid range\n");
    TWriteScopeLock Change(ChangeLock);
    TWriteScopeLock Guard(CacheLock);
    FileTable.DeleteTableFile();
}

size_t FSpreadCounter::SlotOfThisThread()
{
    // Threads take the slots in turn, so up to NumSlots threads never share one.
    static std::atomic<size_t> NextSlot{0};
    thread_local const size_t Slot = NextSlot.fetch_add(1, std::memory_order_relaxed) % NumSlots;
    return Slot;
}

bool FQueuedKeys::Contains(const FSHAHash& Key) const
{
    const FShard& Shard = Shards[ShardOf(Key)];
    // A shard with no change waiting is told without its lock, so readers
    // of a store nobody writes to share no lock at all. Queued counts before
    // its change is queued, and drops only once the change is carried out.
    if (Shard.Changes.load(std::memory_order_acquire) == 0)
    {
        return false;
    }
    TReadScopeLock Guard(Shard.Lock);
    return Shard.Counts.Contains(Key);
}

void FQueuedKeys::Add(const FSHAHash& Key)
{
    FShard& Shard = Shards[ShardOf(Key)];
    TWriteScopeLock Guard(Shard.Lock);
    ++Shard.Counts.FindOrAdd(Key);
    Shard.Changes.fetch_add(1, std::memory_order_release);
}

void FQueuedKeys::Remove(const FSHAHash& Key)
{
    FShard& Shard = Shards[ShardOf(Key)];
    TWriteScopeLock Guard(Shard.Lock);
    int32* Count = Shard.Counts.Find(Key);
    TSL_CHECK(Count != nullptr);
    if (--*Count == 0)
    {
        Shard.Counts.Remove(Key);
    }
    Shard.Changes.fetch_sub(1, std::memory_order_release);
}
