#include "Core/Runnable.h"

#include <pthread.h>

#include <atomic>
#include <cstring>
#include <system_error>

namespace
{
std::atomic<int32> CreationFailures{0};
}

TUniquePtr<FRunnableThread> FRunnableThread::Create(FRunnable* Runnable, const char* ThreadName,
                                                    uint32 /*StackSize*/,
                                                    EThreadPriority /*Priority*/,
                                                    uint64 /*AffinityMask*/, uint32 /*CreateFlags*/)
{
    if (Runnable == nullptr || CreationFailures.load() > 0)
    {
        return nullptr;
    }
    TUniquePtr<FRunnableThread> Thread(new FRunnableThread(Runnable));
    try
    {
        Thread->Thread = std::thread([Runnable] {
            if (Runnable->Init())
            {
                Runnable->Run();
            }
            Runnable->Exit();
        });
    }
    catch (const std::system_error&)
    {
        return nullptr;
    }
    if (ThreadName)
    {
        char Name[16] = {};
        std::strncpy(Name, ThreadName, sizeof(Name) - 1);
        pthread_setname_np(Thread->Thread.native_handle(), Name);
    }
    return Thread;
}

FRunnableThread::~FRunnableThread()
{
    if (Thread.joinable())
    {
        Runnable->Stop();
        Thread.join();
    }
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
