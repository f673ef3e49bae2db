// Code that breaks the cache's lock rules, one breach per value of
// LOCK_RULE_CASE. The LockRules tests compile it with clang's lock analysis
// and pass only when the compiler refuses each breach; case 0 holds every
// lock it needs and must compile, which shows that the refusals come from
// the analysis and not from a broken build line.
#include "PellarnInternal.h"

#ifndef LOCK_RULE_CASE
#error "LOCK_RULE_CASE must be set"
#endif

int64 Breach(FPellarn& Cache, const FSHAHash& Key)
{
    FPellarnThread& Thread = Cache.Thread;
#if LOCK_RULE_CASE == 0
    {
        TReadScopeLock Issue(Thread.IssueLock);
        Thread.QueueRemove(Key);
    }
    {
        TWriteScopeLock Guard(Cache.Thread.CacheLock);
        Cache.CacheDirectory = FString("elsewhere");
    }
    TReadScopeLock Guard(Cache.Thread.CacheLock);
    return Cache.Thread.FileTable.GetUsedSize() + Cache.CacheDirectory.Len();
#elif LOCK_RULE_CASE == 1
    // The file table read without the cache-wide lock.
    return Cache.Thread.FileTable.GetUsedSize();
#elif LOCK_RULE_CASE == 2
    // The cache directory changed under the shared side only.
    TReadScopeLock Guard(Cache.Thread.CacheLock);
    Cache.CacheDirectory = FString("elsewhere");
    return 0;
#elif LOCK_RULE_CASE == 3
    // An operation queued without the issue lock, so it could slip past a
    // running Initialize.
    Thread.QueueRemove(Key);
    return 0;
#elif LOCK_RULE_CASE == 4
    // The settings read without the issue lock that Initialize writes them
    // under.
    return int64(Cache.Settings.BlockSize);
#elif LOCK_RULE_CASE == 5
    // The file table read after the guard's scope has ended.
    {
        TReadScopeLock Guard(Cache.Thread.CacheLock);
    }
    return Cache.Thread.FileTable.GetUsedSize();
#else
#error "unknown LOCK_RULE_CASE"
#endif
}
