#include "Core/Event.h"

#include <chrono>
#include <vector>

void FEvent::Trigger()
{
    {
        std::lock_guard<std::mutex> Guard(Mutex);
        bTriggered = true;
    }
    if (bManualReset)
    {
        Condition.notify_all();
    }
    else
    {
        Condition.notify_one();
    }
}

void FEvent::Reset()
{
    std::lock_guard<std::mutex> Guard(Mutex);
    bTriggered = false;
}

bool FEvent::Wait(uint32 WaitMs, bool /*bIgnoreThreadIdleStats*/)
{
    std::unique_lock<std::mutex> Guard(Mutex);
    const auto IsSet = [this] { return bTriggered; };
    bool bSet;
    if (WaitMs == WaitForever)
    {
        Condition.wait(Guard, IsSet);
        bSet = true;
    }
    else
    {
        bSet = Condition.wait_for(Guard, std::chrono::milliseconds(WaitMs), IsSet);
    }
    if (bSet && !bManualReset)
    {
        bTriggered = false;
    }
    return bSet;
}

namespace
{
// Events are recycled because futures are created per read; a pool keeps the
// read path free of mutex and condition-variable construction.
class FEventPool
{
public:
    ~FEventPool()
    {
        for (FEvent* Event : Free[0])
            delete Event;
        for (FEvent* Event : Free[1])
            delete Event;
    }
    FEvent* Get(bool bManualReset)
    {
        {
            std::lock_guard<std::mutex> Guard(Mutex);
            std::vector<FEvent*>& List = Free[bManualReset ? 1 : 0];
            if (!List.empty())
            {
                FEvent* Event = List.back();
                List.pop_back();
                return Event;
            }
        }
        return new FEvent(bManualReset);
    }
    void Return(FEvent* Event)
    {
        Event->Reset();
        std::lock_guard<std::mutex> Guard(Mutex);
        Free[Event->IsManualReset() ? 1 : 0].push_back(Event);
    }

private:
    std::mutex Mutex;
    std::vector<FEvent*> Free[2];
};

FEventPool& Pool()
{
    // Never destroyed: events may be returned by static destructors of other
    // libraries after this one's statics are gone.
    static FEventPool* Instance = new FEventPool();
    return *Instance;
}

// A few free events per thread in front of the shared pool, so that threads
// creating futures at a high rate do not all meet on the pool's mutex. The
// events go back to the shared pool when the thread ends.
// Set once the thread's cache is gone; events met after that (a static
// destructor returning one, say) go straight to the shared pool. A plain bool
// stays readable until the thread ends.
thread_local bool bThreadCacheGone = false;

class FThreadEventCache
{
public:
    static constexpr size_t MaxPerKind = 16;

    ~FThreadEventCache()
    {
        bThreadCacheGone = true;
        for (std::vector<FEvent*>& List : Free)
        {
            for (FEvent* Event : List)
            {
                Pool().Return(Event);
            }
        }
    }
    FEvent* Get(bool bManualReset)
    {
        std::vector<FEvent*>& List = Free[bManualReset ? 1 : 0];
        if (List.empty())
        {
            return Pool().Get(bManualReset);
        }
        FEvent* Event = List.back();
        List.pop_back();
        return Event;
    }
    void Return(FEvent* Event)
    {
        std::vector<FEvent*>& List = Free[Event->IsManualReset() ? 1 : 0];
        if (List.size() >= MaxPerKind)
        {
            Pool().Return(Event);
            return;
        }
        Event->Reset();
        List.push_back(Event);
    }

private:
    std::vector<FEvent*> Free[2];
};

FThreadEventCache* ThreadCache()
{
    if (bThreadCacheGone)
    {
        return nullptr;
    }
    thread_local FThreadEventCache Cache;
    return &Cache;
}
}  // namespace

FEvent* FGenericPlatformProcess::GetSynchEventFromPool(bool bIsManualReset)
{
    FThreadEventCache* Cache = ThreadCache();
    return Cache ? Cache->Get(bIsManualReset) : Pool().Get(bIsManualReset);
}

void FGenericPlatformProcess::ReturnSynchEventToPool(FEvent* Event)
{
    if (!Event)
    {
        return;
    }
    if (FThreadEventCache* Cache = ThreadCache())
    {
        Cache->Return(Event);
    }
    else
    {
        Pool().Return(Event);
    }
}
