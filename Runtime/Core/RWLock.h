// FRWLock: a reader-writer lock over a POSIX rwlock, with scope guards.
//
// Not recursive: a thread that holds either side must not take it again.
// Every pthread call is checked; an error stops the process ("Err == 0"),
// because a lock that failed silently would let two writers into the table.
// Thread-safe: that is its purpose.
#pragma once

#include <pthread.h>

#include "Core/Check.h"
#include "Core/SpreadRWLock.h"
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

// The scope guards take either lock type.
class TSL_SCOPED_CAPABILITY FReadScopeLock
{
public:
    explicit FReadScopeLock(FRWLock& InLock) TSL_ACQUIRE_SHARED(InLock) : Lock(&InLock)
    {
        Lock->ReadLock();
    }
    explicit FReadScopeLock(FSpreadRWLock& InLock) TSL_ACQUIRE_SHARED(InLock) : Spread(&InLock)
    {
        Spread->ReadLock();
    }
    ~FReadScopeLock() TSL_RELEASE()
    {
        if (Lock != nullptr)
        {
            Lock->ReadUnlock();
        }
        else
        {
            Spread->ReadUnlock();
        }
    }
    FReadScopeLock(const FReadScopeLock&) = delete;
    FReadScopeLock& operator=(const FReadScopeLock&) = delete;

private:
    FRWLock* Lock = nullptr;
    FSpreadRWLock* Spread = nullptr;
};

class TSL_SCOPED_CAPABILITY FWriteScopeLock
{
public:
    explicit FWriteScopeLock(FRWLock& InLock) TSL_ACQUIRE(InLock) : Lock(&InLock)
    {
        Lock->WriteLock();
    }
    explicit FWriteScopeLock(FSpreadRWLock& InLock) TSL_ACQUIRE(InLock) : Spread(&InLock)
    {
        Spread->WriteLock();
    }
    ~FWriteScopeLock() TSL_RELEASE()
    {
        if (Lock != nullptr)
        {
            Lock->WriteUnlock();
        }
        else
        {
            Spread->WriteUnlock();
        }
    }
    FWriteScopeLock(const FWriteScopeLock&) = delete;
    FWriteScopeLock& operator=(const FWriteScopeLock&) = delete;

private:
    FRWLock* Lock = nullptr;
    FSpreadRWLock* Spread = nullptr;
};
