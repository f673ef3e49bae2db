// FPellarn: the cache object behind IPellarn, the module's factory, and the
// operations that run wholly on the caller's thread.
//
// Every access to the file table holds FPellarnThread::CacheLock: the shared
// side for lookups and counters, the exclusive side for start-up and
// compaction. The memory cache and the read counters have their own
// arrangements and are read without it.
#include <atomic>
#include <condition_variable>
#include <mutex>

#include "Core/FileManager.h"
#include "Core/Paths.h"
#include "PellarnInternal.h"
#include "TableFileFormat.h"

namespace
{
// The factory's state. The weak reference never keeps the instance alive;
// Building counts instances the factory made whose destructor has not yet
// finished, so that a new instance is not started on a directory that the
// previous one is still validating, compacting or saving.
struct FFactoryState
{
    std::mutex Mutex;
    std::condition_variable Destroyed;
    TWeakPtr<FPellarn> Instance;
    int32 Building = 0;
};

FFactoryState& Factory()
{
    static FFactoryState State;
    return State;
}
}  // namespace

TSharedRef<IPellarn> IPellarn::CreatePellarn()
{
    // The check-and-create is serialised so that racing callers always share
    // one instance.
    FFactoryState& State = Factory();
    std::unique_lock<std::mutex> Guard(State.Mutex);
    for (;;)
    {
        if (TSharedPtr<FPellarn> Live = State.Instance.lock())
        {
            return TSharedRef<IPellarn>(Live);
        }
        if (State.Building == 0)
        {
            break;
        }
        // The last reference went on another thread and its shutdown runs.
        State.Destroyed.wait(Guard);
    }
    // Not MakeShared: the deleter lets an operation that is losing its
    // cache's last reference finish first (FOperationScope).
    TSharedPtr<FPellarn> Created(new FPellarn(true),
                                 [](FPellarn* Cache)
                                 {
                                     if (!FOperationScope::DeferDestruction(Cache))
                                     {
                                         delete Cache;
                                     }
                                 });
    ++State.Building;
    State.Instance = Created;
    return TSharedRef<IPellarn>(Created);
}

namespace
{
// The innermost operation scope of this thread.
thread_local FOperationScope* CurrentScope = nullptr;
}  // namespace

FOperationScope::FOperationScope(FPellarn& InCache) : Cache(&InCache), Outer(CurrentScope)
{
    CurrentScope = this;
}

FOperationScope::~FOperationScope()
{
    CurrentScope = Outer;
    if (bDestroyAtEnd)
    {
        delete Cache;
    }
}

bool FOperationScope::DeferDestruction(FPellarn* Cache)
{
    FOperationScope* Outermost = nullptr;
    for (FOperationScope* Scope = CurrentScope; Scope; Scope = Scope->Outer)
    {
        if (Scope->Cache == Cache)
        {
            Outermost = Scope;
        }
    }
    if (Outermost)
    {
        Outermost->bDestroyAtEnd = true;
    }
    return Outermost != nullptr;
}

FPellarn::FPellarn(bool bInMadeByFactory) : Thread(this), bMadeByFactory(bInMadeByFactory) {}

FPellarn::~FPellarn()
{
    // The remote tier goes first: its threads may still queue local stores
    // of remote hits, and reads it holds complete as misses.
    if (IRemoteTier* Tier = Remote.load())
    {
        Tier->Shutdown();
        // Its last hits' stores may have been queued without a wake-up; the
        // worker takes them now, while the store is validated and saved, as
        // it would have at its next look.
        Thread.WakeEvent->Trigger();
    }
    // Operations queued before the last reference went may still run while
    // the table is validated and saved; each takes CacheLock as usual.
    Thread.Shutdown();
    // Stop the worker now rather than when Thread is destroyed: the file
    // table reaches CacheDirectory through its owner, and a write carried out
    // after that string had gone would build its paths from freed memory.
    // What is still queued is discarded by Thread's destructor.
    Thread.RunnableThread.reset();

    // The next owner of the directory may truncate and recreate block files,
    // so every handle and mapping goes before the directory lock does, and
    // the lock goes before the factory may build that next owner.
    Thread.FileTable.ReleaseFiles();
    DirectoryLock.reset();

    if (bMadeByFactory)
    {
        FFactoryState& State = Factory();
        {
            std::lock_guard<std::mutex> Guard(State.Mutex);
            --State.Building;
        }
        State.Destroyed.notify_all();
    }
}

void FPellarn::Initialize(const FPellarnSettings& InSettings)
{
    // Operations issued while this runs wait for it and then run after it;
    // those issued before it were queued, and run before it, against the
    // store as it was then (no block files).
    TWriteScopeLock Issue(Thread.IssueLock);
    // Once per instance: a second start-up would reload the table over the
    // entries the first one serves.
    if (bInitialized)
    {
        TSL_LOG(Warning,
                "Initialize called again on an initialised cache; the new settings are "
                "ignored");
        return;
    }
    Thread.WaitForQueuedOps();

    FString Directory;
    if (!InSettings.Directory.IsEmpty())
    {
        Directory = InSettings.Directory;
    }
    else
    {
        Directory = FPaths::ProjectPersistentDownloadDir();
        Directory.PathAppend("TSL");
    }

    // A directory that cannot be made is not reported here: start-up then
    // fails to create block files and logs that, and every write fails.
    IFileManager& FileManager = IFileManager::Get();
    if (!FileManager.DirectoryExists(Directory))
    {
        FileManager.MakeDirectory(Directory, true);
    }

    // Before anything reads the table or touches a block file: two owners
    // would truncate and rewrite each other's blocks under each other's
    // tables. An instance that cannot own the directory stays exactly as
    // it was built (no directory, no store, no memory-cache budget), and may
    // be initialised again later.
    EFileLockResult LockResult = EFileLockResult::Failed;
    DirectoryLock = IPlatformFile::GetPlatformPhysical().TryLockFile(
        Directory / TableFileFormat::DirectoryLockFileName, true, LockResult);
    if (!DirectoryLock)
    {
        if (LockResult == EFileLockResult::HeldElsewhere)
        {
            TSL_LOG(Error,
                    "Cache directory %s is in use by another process; the cache is not "
                    "initialised",
                    *Directory);
        }
        else
        {
            TSL_LOG(Error, "Unable to lock cache directory %s; the cache is not initialised: %s",
                    *Directory,
                    *DescribeFileError(Directory / TableFileFormat::DirectoryLockFileName));
        }
        return;
    }

    // The file table reads the settings and CacheDirectory under CacheLock,
    // so they change under its exclusive side.
    {
        TWriteScopeLock Change(Thread.ChangeLock);
        TWriteScopeLock Guard(Thread.CacheLock);
        Settings = InSettings;
        Thread.MaxSaveDelayMs.store(Settings.MaxSaveDelayMs, std::memory_order_relaxed);
        CacheDirectory = Directory;
        Thread.FileTable.Initialize(Settings);
        Thread.MemCache.SetMaxSize(Settings.MemCacheMaxSize);
        Thread.bUseWorkerThread = Settings.bUseWorkerThread;
        Thread.bReadOnCallingThread = Settings.bReadOnCallingThread;
        Thread.bTrackQueuedKeys =
            Settings.bReadOnCallingThread || !Settings.RemoteAddress.IsEmpty();
    }
    // After the store is up, so the first remote hit has somewhere to go.
    RemoteOwner = CreateRemoteTier(Settings, Thread);
    Remote.store(RemoteOwner.get(), std::memory_order_release);
    bInitialized = true;
}

FPellarnSettings FPellarn::GetSettings()
{
    TReadScopeLock Guard(Thread.IssueLock);
    return Settings;
}

FString FPellarn::GetCacheDirectory()
{
    TReadScopeLock Guard(Thread.CacheLock);
    return CacheDirectory;
}

bool FPellarn::Contains(const FSHAHash& Key)
{
    if (Thread.MemCache.Find(Key))
    {
        return true;
    }
    TReadScopeLock Guard(Thread.CacheLock);
    return Thread.FileTable.Contains(Key);
}

TIoStatusOr<uint64> FPellarn::GetSize(const FSHAHash& Key)
{
    TReadScopeLock Guard(Thread.CacheLock);
    return Thread.FileTable.GetSize(Key);
}

double FPellarn::GetFragmentation()
{
    TReadScopeLock Guard(Thread.CacheLock);
    return Thread.FileTable.GetFragmentation();
}

void FPellarn::Compact()
{
    TWriteScopeLock Change(Thread.ChangeLock);
    TWriteScopeLock Guard(Thread.CacheLock);
    // Without a directory of its own (not initialised, or refused one) the
    // cache has no store: compacting would save a table file relative to the
    // working directory.
    if (CacheDirectory.IsEmpty())
    {
        return;
    }
    Thread.FileTable.Compact();
}

int64 FPellarn::GetTotalSize()
{
    TReadScopeLock Guard(Thread.CacheLock);
    return Thread.FileTable.GetTotalSize();
}

int64 FPellarn::GetUsedSize()
{
    TReadScopeLock Guard(Thread.CacheLock);
    return Thread.FileTable.GetUsedSize();
}

uint64 FPellarn::GetMemCacheHits()
{
    return Thread.MemCacheHits.Load();
}

uint64 FPellarn::GetMemCacheMisses()
{
    return Thread.MemCacheMisses.Load();
}
