// FRunnable and FRunnableThread: an object that runs on a thread of its own.
//
// FRunnableThread::Create starts a thread that calls Init, then Run when
// Init returned true, then Exit. Destroying the FRunnableThread asks the
// runnable to Stop and waits until Run has returned, so the owner may destroy
// the runnable right after.
//
// A thread cannot wait for itself: when the FRunnableThread is destroyed on
// its own thread (from inside Run, the runnable's owner going away there),
// it asks the runnable to Stop, lets the thread go on without waiting, and
// Exit is not called. Run must then return without touching the runnable;
// DeletedOnThisThread tells it so.
#pragma once

#include <functional>
#include <thread>

#include "Core/CoreTypes.h"
#include "Core/SharedPointer.h"

class FSingleThreadRunnable;

class CORE_API FRunnable
{
public:
    virtual bool Init() { return true; }
    virtual uint32 Run() = 0;
    virtual void Stop() {}
    virtual void Exit() {}
    virtual FSingleThreadRunnable* GetSingleThreadInterface() { return nullptr; }
    virtual ~FRunnable() = default;
};

enum class EThreadPriority : int32
{
    Normal = 0,
};

class CORE_API FRunnableThread
{
public:
    // The new thread, or null when it could not be started.
    static TUniquePtr<FRunnableThread> Create(FRunnable* Runnable, const char* ThreadName,
                                              uint32 StackSize = 0,
                                              EThreadPriority Priority = EThreadPriority::Normal,
                                              uint64 AffinityMask = ~0ull, uint32 CreateFlags = 0);
    ~FRunnableThread();
    FRunnableThread(const FRunnableThread&) = delete;
    FRunnableThread& operator=(const FRunnableThread&) = delete;

    // Waits for the thread to end, without asking it to stop.
    void WaitForCompletion();

    // True on a runnable's thread once its FRunnableThread was destroyed
    // there: the runnable may be gone, and Run must return at once.
    static bool DeletedOnThisThread();

private:
    explicit FRunnableThread(FRunnable* InRunnable) : Runnable(InRunnable) {}

    FRunnable* Runnable;
    std::thread Thread;
};

// While one of these lives, FRunnableThread::Create fails and returns null.
// For tests of what a cache does without its worker.
class CORE_API FScopedThreadCreationFailure
{
public:
    FScopedThreadCreationFailure();
    ~FScopedThreadCreationFailure();
    FScopedThreadCreationFailure(const FScopedThreadCreationFailure&) = delete;
    FScopedThreadCreationFailure& operator=(const FScopedThreadCreationFailure&) = delete;
};
