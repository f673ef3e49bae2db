/*
 * Runs a runnable on its own std::thread: Init, then Run if Init returned true, then Exit either
 * way. Destroying the thread object calls Stop and joins; when that happens on the thread itself,
 * it detaches instead and Exit is skipped.
 */
#include "Core/Runnable.h"

#include <pthread.h>

#include <atomic>
#include <string>
#include <system_error>

namespace
{
// A count, so scopes may overlap: with two alive it is 2, and ending one leaves 1, which still
// makes Create return null.
std::atomic<int32> CreationFailures{0};
thread_local bool bDeletedOnThisThread = false;
}  // namespace

TUniquePtr<FRunnableThread> FRunnableThread::Create(FRunnable* Runnable, const char* ThreadName,
                                                    uint32 /*StackSize*/,
                                                    EThreadPriority /*Priority*/,
                                                    uint64 /*AffinityMask*/, uint32 /*CreateFlags*/)
{
    if (Runnable == nullptr || CreationFailures.load() > 0)
    {
        return nullptr;
    }
    // The thread names itself before Init, so everything the runnable does
    // (and every log line or stack it leaves) carries the name; the system
    // keeps 15 characters of it.
    const std::string Name = ThreadName ? std::string(ThreadName).substr(0, 15) : std::string();
    TUniquePtr<FRunnableThread> Thread(new FRunnableThread(Runnable));
    try
    {
        Thread->Thread = std::thread(
            [Runnable, Name]
            {
                if (!Name.empty())
                {
                    pthread_setname_np(pthread_self(), Name.c_str());
                }
                if (Runnable->Init())
                {
                    Runnable->Run();
                }
                // Reads the thread-local flag, not the FRunnableThread, which is already destroyed
                // when the flag is set.
                if (!bDeletedOnThisThread)
                {
                    Runnable->Exit();
                }
            });
    }
    catch (const std::system_error&)
    {
        // The std::thread was never assigned, so the destructor finds it not joinable and returns
        // without calling Stop.
        return nullptr;
    }
    return Thread;
}

FRunnableThread::~FRunnableThread()
{
    if (!Thread.joinable())
    {
        return;
    }
    Runnable->Stop();
    // A thread cannot join itself; std::thread::join would throw here.
    if (Thread.get_id() == std::this_thread::get_id())
    {
        bDeletedOnThisThread = true;
        Thread.detach();
        return;
    }
    Thread.join();
}

bool FRunnableThread::DeletedOnThisThread()
{
    return bDeletedOnThisThread;
}

void FRunnableThread::WaitForCompletion()
{
    if (Thread.joinable())
    {
        Thread.join();
    }
}

FScopedThreadCreationFailure::FScopedThreadCreationFailure()
{
    ++CreationFailures;
}

FScopedThreadCreationFailure::~FScopedThreadCreationFailure()
{
    --CreationFailures;
}
