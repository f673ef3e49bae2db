// FPellarnThread: the worker thread and its first-in-first-out queue.
#include "PellarnInternal.h"

FPellarnThread::FPellarnThread(FPellarn* InParent)
    : Parent(InParent),
      WakeEvent(FGenericPlatformProcess::GetSynchEventFromPool(false)),
      FileTable(InParent)
{
    // Last, so the worker never sees a half-built object.
    RunnableThread = FRunnableThread::Create(this, "FPellarnThread", 0, EThreadPriority::Normal,
                                             ~0ull, 0);
}

FPellarnThread::~FPellarnThread()
{
    // Deleting the thread asks it to stop and waits for Run to return.
    RunnableThread.reset();
    FGenericPlatformProcess::ReturnSynchEventToPool(WakeEvent);
    WakeEvent = nullptr;
}

bool FPellarnThread::Init()
{
    TSL_CHECK(Parent);
    return true;
}

uint32 FPellarnThread::Run()
{
    while (!bStopRequested.load())
    {
        TSharedPtr<FRWOp> Op = Dequeue();
        if (bStopRequested.load())
        {
            return 0;
        }
        if (Op)
        {
            ProcessOp(*Op);
        }
        else
        {
            WakeEvent->Wait(100);
        }
    }
    return 0;
}

void FPellarnThread::Stop()
{
    bStopRequested.exchange(true);
    WakeEvent->Trigger();
}

void FPellarnThread::Enqueue(const TSharedPtr<FRWOp>& Op)
{
    if (!Parent->Settings.bUseWorkerThread || !RunnableThread)
    {
        ProcessOp(*Op);
        return;
    }
    {
        FWriteScopeLock Guard(QueueLock);
        Queue.push_back(Op);
    }
    WakeEvent->Trigger();
}

TSharedPtr<FRWOp> FPellarnThread::Dequeue()
{
    FWriteScopeLock Guard(QueueLock);
    if (Queue.empty())
    {
        return nullptr;
    }
    TSharedPtr<FRWOp> Op = std::move(Queue.front());
    Queue.pop_front();
    return Op;
}
