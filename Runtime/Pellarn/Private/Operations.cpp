// The three queued operations of the cache: WriteData, ReadData and
// RemoveData turn into FRWOp records that the worker carries out in queue
// order (or the caller at once, without a worker), and reads hand their bytes
// back through a future.
//
// The memory cache answers first: a write's copy is offered to it before the
// write is queued, so a read issued right after finds the bytes before the
// worker has stored them, and a read it can answer completes before
// ReadData returns. Both paths deliver the same byte range for the same
// request (ResolveReadRange), and an empty array for a request outside the
// item. With bReadOnCallingThread a read that no queued change of its key
// could affect is carried out by its caller, as the worker would. With the
// remote tier on, a read of a key the store does not hold and no queued
// change could bring goes from the caller straight to the tier.
#include "PellarnInternal.h"

// ---------------------------------------------------------------------------
// The cache object's side (caller's thread)
// ---------------------------------------------------------------------------

FIoStatus FPellarn::WriteData(FSHAHash Key, const uint8* Data, int32 Size)
{
    // A caller bug, but not one worth stopping the host process for: nothing
    // is stored, and the status stays Ok as for every other write.
    if (Size < 0 || (Size > 0 && Data == nullptr))
    {
        TSL_LOG(Error, "WriteData refused for hash %s: %d bytes at %p", *Key.ToString(), Size,
                static_cast<const void*>(Data));
        return FIoStatus::Ok;
    }
    // Declared first so that it ends last, after every lock is released.
    FOperationScope Scope(*this);
    TReadScopeLock Issue(Thread.IssueLock);
    // Asked of the key index, not the table: the worker may hold the
    // cache-wide lock for a long write, and this caller need not wait for it.
    if (Thread.GetKeyIndex().Contains(Key))
    {
        // The stored bytes win; the memory cache is not given the new ones.
        return FIoStatus::Ok;
    }
    Thread.QueueWrite(Data, Size, Key);
    return FIoStatus::Ok;
}

TFuture<TArray<uint8>> FPellarn::ReadData(FSHAHash Key, int64 Offset, int64 Size)
{
    FOperationScope Scope(*this);
    TReadScopeLock Issue(Thread.IssueLock);
    return Thread.QueueRead(Offset, Size, Key);
}

void FPellarn::RemoveData(FSHAHash Key)
{
    FOperationScope Scope(*this);
    // Before the removal is queued, so that no read issued from here on can
    // bring the removed bytes back from the remote tier.
    if (IRemoteTier* Tier = Thread.GetRemote())
    {
        Tier->NoteRemoval(Key);
    }
    TReadScopeLock Issue(Thread.IssueLock);
    Thread.QueueRemove(Key);
}

// ---------------------------------------------------------------------------
// The worker-thread object's side
// ---------------------------------------------------------------------------

void FPellarnThread::QueueWrite(const uint8* Data, int32 Size, const FSHAHash& Key)
{
    TSharedPtr<FRWOp> Op = MakeShared<FRWOp>();
    Op->Kind = ERWOpKind::Write;
    Op->Key = Key;
    Op->Data =
        Size > 0 ? MakeShared<TArray<uint8>>(Data, Data + Size) : MakeShared<TArray<uint8>>();

    // One copy serves both: Insert takes over only the reference it is given.
    FSharedBytes ForMemCache = Op->Data;
    MemCache.Insert(Key, ForMemCache);
    Enqueue(Op);
}

TFuture<TArray<uint8>> FPellarnThread::QueueRead(int64 Offset, int64 Size, const FSHAHash& Key)
{
    if (const FSharedBytes Cached = MemCache.Find(Key))
    {
        // Answered here, so the worker's hit counter is not involved.
        TPromise<TArray<uint8>> Promise;
        TFuture<TArray<uint8>> Future = Promise.GetFuture();
        Promise.SetValue(CopyReadRange(*Cached, Offset, Size));
        return Future;
    }

    const bool bQueued = bUseWorkerThread && RunnableThread;
    IRemoteTier* Tier = GetRemote();
    // With no change of the key waiting, the key index answers as the table
    // would: a key it lacks can only come from the remote tier, so the read
    // goes there from here, past the worker and whatever the worker is busy
    // with (the local store of the previous remote hit, say). The worker
    // would have counted the miss.
    if (Tier != nullptr && bQueued && !QueuedKeys.Contains(Key) && !GetKeyIndex().Contains(Key))
    {
        MemCacheMisses.Add();
        TPromise<TArray<uint8>> Promise;
        TFuture<TArray<uint8>> Future = Promise.GetFuture();
        TUniquePtr<FRemoteReadTicket> Ticket = Tier->OpenRead(Key);
        Tier->Fetch(Key, Offset, Size, std::move(Promise), std::move(Ticket), true);
        return Future;
    }

    // With no change of the key waiting, the queue would only hand the read
    // to the worker and back: the caller reads the table itself, exactly as
    // the worker would have (the same counters, the same stamp), and the
    // future it returns holds the bytes already.
    if (bReadOnCallingThread && bQueued && !QueuedKeys.Contains(Key))
    {
        TUniquePtr<FRemoteReadTicket> Ticket = Tier ? Tier->OpenRead(Key) : nullptr;
        TArray<uint8> Bytes;
        if (ReadStored(Key, Offset, Size, Tier, Bytes))
        {
            return MakeCompletedFuture(std::move(Bytes));
        }
        // A miss is still passed on to the remote tier, which then completes
        // the future from its own threads.
        TPromise<TArray<uint8>> Promise;
        TFuture<TArray<uint8>> Future = Promise.GetFuture();
        Tier->Fetch(Key, Offset, Size, std::move(Promise), std::move(Ticket), true);
        return Future;
    }

    TSharedPtr<FRWOp> Op = MakeShared<FRWOp>();
    Op->Kind = ERWOpKind::Read;
    Op->Key = Key;
    Op->Offset = Offset;
    Op->Size = Size;
    Op->Promise.Emplace();
    if (Tier != nullptr)
    {
        Op->RemoteTicket = Tier->OpenRead(Key);
    }
    TFuture<TArray<uint8>> Future = Op->Promise->GetFuture();
    Enqueue(Op);
    return Future;
}

void FPellarnThread::QueueRemove(const FSHAHash& Key)
{
    TSharedPtr<FRWOp> Op = MakeShared<FRWOp>();
    Op->Kind = ERWOpKind::Remove;
    Op->Key = Key;
    Enqueue(Op);
}

void FPellarnThread::StoreFromRemote(const FSHAHash& Key, FRemoteBytes Bytes)
{
    TSharedPtr<FRWOp> Op = MakeShared<FRWOp>();
    Op->Kind = ERWOpKind::Write;
    Op->Key = Key;
    Op->Data = Bytes;
    Op->bFromRemote = true;
    MemCache.Insert(Key, Bytes);
    LastRemoteStoreNs.store(SteadyNowNs(), std::memory_order_relaxed);
    // Without IssueLock: the tier calls this while it holds a lock of its
    // own that QueueRead takes under IssueLock, and it exists only once
    // Initialize has finished, so the mode Enqueue reads is settled. The
    // wake-up waits until the read's future has completed.
    EnqueueSettled(Op, false);
}

void FPellarnThread::WakeForRemoteStores()
{
    WakeEvent->Trigger();
}

bool FPellarnThread::LooksForRemoteStoresSoon()
{
    // The stores asked about were counted in QueuedOps before this point;
    // with both sides sequentially consistent (see SleepUntilWoken), either
    // the worker sees them before it sleeps, or this sees when it will look
    // again.
    const int64 LooksAgainBy = LooksAgainByNs.load(std::memory_order_seq_cst);
    return LooksAgainBy == 0 ||
           LooksAgainBy <= SteadyNowNs() + int64(RemoteStoreLookMs) * 1000000;
}

IRemoteTier* FPellarnThread::GetRemote() const
{
    return Parent->Remote.load(std::memory_order_acquire);
}

bool FPellarnThread::ReadStored(const FSHAHash& Key, int64 Offset, int64 Size, IRemoteTier* Tier,
                                TArray<uint8>& Out)
{
    if (const FSharedBytes Cached = MemCache.Find(Key))
    {
        MemCacheHits.Add();
        Out = CopyReadRange(*Cached, Offset, Size);
        return true;
    }
    MemCacheMisses.Add();
    TReadScopeLock Guard(CacheLock);
    TIoStatusOr<TArray<uint8>> Result = FileTable.ReadData(Key, Offset, Size);
    if (Result.IsOk())
    {
        Out = Result.ConsumeValueOrDie();
        return true;
    }
    // Only a key the store does not hold is asked for remotely; a request
    // outside a stored item fails as it always did.
    return Tier == nullptr || FileTable.Find(Key) != nullptr;
}

bool FPellarnThread::WriteOp(FRWOp& Op, bool bOnWorker)
{
    const uint8* Data = Op.Data->data();
    const int64 Size = int64(Op.Data->size());
    // Held until the write is done, so that no other change comes between
    // its steps.
    TWriteScopeLock Change(ChangeLock);
    bool bMayDefer = false;
    TArray<FFileBlockRange> Ranges;
    {
        TWriteScopeLock Guard(CacheLock);
        // A remote hit never replaces what the store holds: the local store
        // is the authority for its own items.
        if (Op.bFromRemote && FileTable.Contains(Op.Key))
        {
            return false;
        }
        bMayDefer = MayDeferSave();
        const FFileTable::FSaveDeferral Deferral(FileTable, bMayDefer);
        FileTable.EvictAheadBytes = bMayDefer && FileTable.bSyncToDisk
                                        ? QueuedWriteBytes.load(std::memory_order_relaxed)
                                        : 0;
        // The worker alone lays bytes under the shared side: callers that
        // carry out their own writes (no worker) would share a write handle.
        // Failures are logged by the write path; the caller was told Ok.
        if (!bOnWorker || !FileTable.bWritesBesideReads)
        {
            const bool bStored = FileTable.WriteData(Op.Key, Data, Size).IsOk();
            FileTable.EvictAheadBytes = 0;
            return bStored;
        }
        const bool bPrepared = FileTable.PrepareWrite(Op.Key, Size, Ranges).IsOk();
        FileTable.EvictAheadBytes = 0;
        if (!bPrepared)
        {
            return false;
        }
    }
    size_t RunsWritten = 0;
    {
        TReadScopeLock Guard(CacheLock);
        RunsWritten = FileTable.LayBytes(Op.Key, Data, Size, Ranges);
    }
    TWriteScopeLock Guard(CacheLock);
    // The save the write owes is deferred or not as decided when it began.
    const FFileTable::FSaveDeferral Deferral(FileTable, bMayDefer);
    return FileTable.FinishWrite(Op.Key, Size, Ranges, RunsWritten).IsOk();
}

void FPellarnThread::ProcessOp(FRWOp& Op, bool bOnWorker)
{
    switch (Op.Kind)
    {
        case ERWOpKind::Read:
        {
            const auto IsSet = [&Op] { return Op.Promise.IsSet(); };
            TSL_CHECK(IsSet());
            IRemoteTier* Tier = GetRemote();
            TArray<uint8> Bytes;
            if (ReadStored(Op.Key, Op.Offset, Op.Size, Tier, Bytes))
            {
                // Completed once the lock is gone: the continuation runs
                // here, and nothing it does (letting go of the cache
                // included) can then wait on a lock this thread holds.
                Op.Promise->SetValue(std::move(Bytes));
                return;
            }
            // The tier completes the promise from its own threads.
            TPromise<TArray<uint8>> Promise = std::move(*Op.Promise);
            Op.Promise.Reset();
            Tier->Fetch(Op.Key, Op.Offset, Op.Size, std::move(Promise), std::move(Op.RemoteTicket),
                        false);
            return;
        }
        case ERWOpKind::Write:
        {
            const auto IsValid = [&Op] { return Op.Data != nullptr; };
            TSL_CHECK(IsValid());
            const bool bStored = WriteOp(Op, bOnWorker);
            if (IRemoteTier* Tier = GetRemote(); Tier != nullptr && bStored && !Op.bFromRemote)
            {
                Tier->Offer(Op.Key, Op.Data);
            }
            return;
        }
        case ERWOpKind::Remove:
        {
            {
                TWriteScopeLock Guard(CacheLock);
                const FFileTable::FSaveDeferral Deferral(FileTable, MayDeferSave());
                (void)FileTable.RemoveData(Op.Key);
            }
            // Queued after any offer of the key, so the tier ends without it.
            if (IRemoteTier* Tier = GetRemote())
            {
                Tier->Remove(Op.Key);
            }
            return;
        }
        case ERWOpKind::None:
            // Only WaitForQueuedOps queues one, to learn that the queue ahead
            // of it has been carried out.
            if (Op.Promise.IsSet())
            {
                Op.Promise->SetValue(TArray<uint8>());
            }
            return;
    }
}
