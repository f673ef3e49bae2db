// FRWLock: a reader-writer lock over a POSIX rwlock, and the scope guards
// that every lock of this kind is taken with.
//
// Not recursive: a thread that holds either side must not take it again.
// Every pthread call is checked; an error stops the process ("Err == 0"),
// because a lock that failed silently would let two writers into the table.
// Thread-safe: that is its purpose.
#pragma once

#include <pthread.h>

#include "Core/Check.h"
#include "Core/ThreadAnnotations.h"

class TSL_CAPABILITY("mutex") FRWLock
{
public:
    FRWLock()
    {
        const int Err = pthread_rwlock_init(&Lock, nullptr);
        TSL_CHECK(Err == 0);
    }
    ~FRWLock()
    {
        const int Err = pthread_rwlock_destroy(&Lock);
        TSL_CHECK(Err == 0);
    }
    FRWLock(const FRWLock&) = delete;
    FRWLock& operator=(const FRWLock&) = delete;

    void ReadLock() TSL_ACQUIRE_SHARED()
    {
        const int Err = pthread_rwlock_rdlock(&Lock);
        TSL_CHECK(Err == 0);
    }
    void ReadUnlock() TSL_RELEASE_SHARED()
    {
        const int Err = pthread_rwlock_unlock(&Lock);
        TSL_CHECK(Err == 0);
    }
    void WriteLock() TSL_ACQUIRE()
    {
        const int Err = pthread_rwlock_wrlock(&Lock);
        TSL_CHECK(Err == 0);
    }
    void WriteUnlock() TSL_RELEASE()
    {
        const int Err = pthread_rwlock_unlock(&Lock);
        TSL_CHECK(Err == 0);
    }

private:
    pthread_rwlock_t Lock;
};

// Scope guards for FRWLock and FSpreadRWLock alike (any lock with ReadLock,
// ReadUnlock, WriteLock and WriteUnlock). The lock type is a template
// argument deduced from the constructor, so the guard knows at compile time
// which unlock to call and holds one reference:
//     TReadScopeLock Guard(Thread.CacheLock);
// Not copyable or movable: a guard lives and dies in the scope it locks.
template <typename TLock>
class TSL_SCOPED_CAPABILITY TReadScopeLock
{
public:
    explicit TReadScopeLock(TLock& InLock) TSL_ACQUIRE_SHARED(InLock) : Lock(InLock)
    {
        Lock.ReadLock();
    }
    ~TReadScopeLock() TSL_RELEASE() { Lock.ReadUnlock(); }
    TReadScopeLock(const TReadScopeLock&) = delete;
    TReadScopeLock& operator=(const TReadScopeLock&) = delete;

private:
    TLock& Lock;
};

template <typename TLock>
class TSL_SCOPED_CAPABILITY TWriteScopeLock
{
public:
    explicit TWriteScopeLock(TLock& InLock) TSL_ACQUIRE(InLock) : Lock(InLock) { Lock.WriteLock(); }
    ~TWriteScopeLock() TSL_RELEASE() { Lock.WriteUnlock(); }
    TWriteScopeLock(const TWriteScopeLock&) = delete;
    TWriteScopeLock& operator=(const TWriteScopeLock&) = delete;

private:
    TLock& Lock;
};
