// FEvent: a synchronisation event, and the pool events are taken from.
//
// An auto-reset event lets one waiter through per Trigger and resets itself;
// a manual-reset event stays set until Reset. A Trigger with nobody waiting
// leaves the event set, so the next Wait returns at once. All operations are
// thread-safe. Events are handed out by the pool and must be given back to
// it, never deleted.
#pragma once

#include <condition_variable>
#include <mutex>

#include "Core/CoreTypes.h"

class CORE_API FEvent
{
public:
    static constexpr uint32 WaitForever = 0xFFFFFFFFu;

    explicit FEvent(bool bInManualReset) : bManualReset(bInManualReset) {}
    FEvent(const FEvent&) = delete;
    FEvent& operator=(const FEvent&) = delete;

    bool IsManualReset() const { return bManualReset; }
    void Trigger();
    void Reset();
    // Waits until the event is set or WaitMs milliseconds passed; true when it was set.
    bool Wait(uint32 WaitMs = WaitForever, bool bIgnoreThreadIdleStats = false);

private:
    std::mutex Mutex;
    std::condition_variable Condition;
    const bool bManualReset;
    bool bTriggered = false;
};

class CORE_API FGenericPlatformProcess
{
public:
    // An event in the reset state, recycled from the pool when one is free.
    static FEvent* GetSynchEventFromPool(bool bIsManualReset = false);
    static void ReturnSynchEventToPool(FEvent* Event);
};

// Holds a pooled event for its lifetime.
class FScopedPooledEvent
{
public:
    explicit FScopedPooledEvent(bool bIsManualReset = false)
        : Event(FGenericPlatformProcess::GetSynchEventFromPool(bIsManualReset))
    {
    }
    ~FScopedPooledEvent() { FGenericPlatformProcess::ReturnSynchEventToPool(Event); }
    FScopedPooledEvent(const FScopedPooledEvent&) = delete;
    FScopedPooledEvent& operator=(const FScopedPooledEvent&) = delete;

    FEvent* operator->() const { return Event; }
    FEvent& Get() const { return *Event; }

private:
    FEvent* Event;
};
