// TPromise and TFuture: a value delivered once, from one thread to another.
//
// The shared state holds a recursive mutex, a manual-reset completion event
// from the event pool (given back when the state dies), an optional
// continuation, the completion flag and the result. A promise is completed
// once; its future is taken once. Completing stores the value, sets the flag,
// triggers the event and then runs the continuation on the completing thread.
// A continuation attached to a future that is already complete runs at once
// on the attaching thread. Waiting and reading are thread-safe.
//
// A result known before its future is handed out (MakeCompletedFuture) is
// held by the future itself: no shared state, no event, no lock.
//
// A producer whose work for the result is queued may offer it to whoever
// first asks for the result (SetWaitHelper): a thread that would otherwise
// sleep until another thread has done the work, and then be woken, can do
// it itself.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <utility>

#include "Core/Check.h"
#include "Core/Event.h"
#include "Core/Optional.h"
#include "Core/SharedPointer.h"

// Tells the processor that this is a spin-wait loop.
inline void CpuRelax()
{
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#endif
}

template <typename ResultType>
class TFutureState
{
public:
    TFutureState() : CompletionEvent(FGenericPlatformProcess::GetSynchEventFromPool(true)) {}
    ~TFutureState() { FGenericPlatformProcess::ReturnSynchEventToPool(CompletionEvent); }
    TFutureState(const TFutureState&) = delete;
    TFutureState& operator=(const TFutureState&) = delete;

    bool IsComplete() const { return bComplete.load(std::memory_order_acquire); }

    // A look at the result that does not wait for it.
    bool Poll() const
    {
        if (bHasWaitHelper.load(std::memory_order_acquire) && !IsComplete())
        {
            RunWaitHelper(0);
        }
        return IsComplete();
    }

    bool WaitFor(uint32 WaitMs) const
    {
        if (bHasWaitHelper.load(std::memory_order_acquire) && !IsComplete())
        {
            RunWaitHelper(WaitMs);
        }
        // Results usually arrive within microseconds of the wait; putting the
        // thread to sleep and waking it costs more than that, so look again
        // for a moment before sleeping.
        const auto SpinUntil = std::chrono::steady_clock::now() + std::chrono::microseconds(20);
        while (!IsComplete() && WaitMs > 0 && std::chrono::steady_clock::now() < SpinUntil)
        {
            for (int Pause = 0; Pause < 32 && !IsComplete(); ++Pause)
            {
                CpuRelax();
            }
        }
        return IsComplete() || CompletionEvent->Wait(WaitMs);
    }

    template <typename T>
    void SetResult(T&& InResult)
    {
        std::function<void()> Continuation;
        {
            std::lock_guard<std::recursive_mutex> Guard(Mutex);
            TSL_CHECK(!IsComplete());
            Result.Emplace(std::forward<T>(InResult));
            bComplete.store(true, std::memory_order_release);
            CompletionEvent->Trigger();
            Continuation = std::move(CompletionCallback);
            WaitHelper = nullptr;
            bHasWaitHelper.store(false, std::memory_order_relaxed);
        }
        if (Continuation)
        {
            Continuation();
        }
    }

    // Runs Callback when the result arrives, or now when it is already there.
    void SetContinuation(std::function<void()> Callback)
    {
        bool bAttached = false;
        {
            std::lock_guard<std::recursive_mutex> Guard(Mutex);
            if (!IsComplete())
            {
                CompletionCallback = std::move(Callback);
                bAttached = true;
            }
        }
        if (!bAttached)
        {
            Callback();
        }
        else if (bHasWaitHelper.load(std::memory_order_acquire))
        {
            // Nobody will wait: the producer is asked for the result now.
            RunWaitHelper(0);
        }
    }

    // Only after IsComplete().
    ResultType& GetResult() { return Result.GetValue(); }

    // Helper is called at most once, by the first use of the state that asks
    // for the result before it is there, on that thread with no lock held,
    // with how long that use will wait in milliseconds: a wait passes its
    // limit, a poll and the attaching of a continuation pass 0. It may
    // complete the state there (within that limit) or ask its own threads
    // for the work at once; either way the use then goes on as usual. It is
    // an offer and a prompt, never the only way the work gets done: a use
    // that began before it was set never calls it.
    void SetWaitHelper(std::function<void(uint32 WaitMs)> Helper)
    {
        std::lock_guard<std::recursive_mutex> Guard(Mutex);
        if (!IsComplete())
        {
            WaitHelper = std::move(Helper);
            bHasWaitHelper.store(true, std::memory_order_release);
        }
    }

private:
    void RunWaitHelper(uint32 WaitMs) const
    {
        std::function<void(uint32)> Helper;
        {
            std::lock_guard<std::recursive_mutex> Guard(Mutex);
            Helper = std::move(WaitHelper);
            WaitHelper = nullptr;
            bHasWaitHelper.store(false, std::memory_order_relaxed);
        }
        if (Helper)
        {
            Helper(WaitMs);
        }
    }

    mutable std::recursive_mutex Mutex;
    FEvent* CompletionEvent;
    std::function<void()> CompletionCallback;
    mutable std::function<void(uint32)> WaitHelper;
    mutable std::atomic<bool> bHasWaitHelper{false};
    std::atomic<bool> bComplete{false};
    TOptional<ResultType> Result;
};

// Selects the constructor of a future that holds its result already.
struct FCompletedFuture
{
};

template <typename ResultType>
class TFuture
{
public:
    TFuture() = default;
    explicit TFuture(TSharedPtr<TFutureState<ResultType>> InState) : State(std::move(InState)) {}
    TFuture(FCompletedFuture, ResultType Value) : Completed(std::move(Value)) {}

    bool IsValid() const { return State != nullptr || Completed.IsSet(); }
    bool IsReady() const { return Completed.IsSet() || (State && State->Poll()); }

    void Wait() const { WaitFor(FEvent::WaitForever); }
    // True when the result arrived within WaitMs milliseconds.
    bool WaitFor(uint32 WaitMs) const
    {
        TSL_CHECK(IsValid());
        return Completed.IsSet() || State->WaitFor(WaitMs);
    }

    // Waits for the result and returns it; the future keeps it.
    const ResultType& Get() const
    {
        Wait();
        return Completed.IsSet() ? Completed.GetValue() : State->GetResult();
    }
    // Waits for the result and moves it out; the future is empty afterwards.
    ResultType Consume()
    {
        Wait();
        if (Completed.IsSet())
        {
            ResultType Result = std::move(Completed.GetValue());
            Completed.Reset();
            return Result;
        }
        ResultType Result = std::move(State->GetResult());
        State.reset();
        return Result;
    }

    // Callback receives the result, on the completing thread (or at once
    // when the result is already there). It must not block on this future.
    void Then(std::function<void(const ResultType&)> Callback)
    {
        TSL_CHECK(IsValid());
        if (Completed.IsSet())
        {
            Callback(Completed.GetValue());
            return;
        }
        TFutureState<ResultType>* RawState = State.get();
        State->SetContinuation([RawState, Callback = std::move(Callback)]()
                               { Callback(RawState->GetResult()); });
    }

private:
    TSharedPtr<TFutureState<ResultType>> State;
    TOptional<ResultType> Completed;
};

// A future whose result is Value already, for a result computed before the
// future is handed out.
template <typename ResultType>
TFuture<ResultType> MakeCompletedFuture(ResultType Value)
{
    return TFuture<ResultType>(FCompletedFuture{}, std::move(Value));
}

template <typename ResultType>
class TPromise
{
public:
    TPromise() : State(MakeShared<TFutureState<ResultType>>()) {}
    TPromise(TPromise&&) = default;
    TPromise& operator=(TPromise&&) = default;

    TFuture<ResultType> GetFuture()
    {
        TSL_CHECK(!bFutureRetrieved);
        bFutureRetrieved = true;
        return TFuture<ResultType>(State);
    }

    template <typename T>
    void SetValue(T&& Value)
    {
        State->SetResult(std::forward<T>(Value));
    }

    bool IsComplete() const { return State->IsComplete(); }

    // See TFutureState::SetWaitHelper.
    void SetWaitHelper(std::function<void(uint32 WaitMs)> Helper)
    {
        State->SetWaitHelper(std::move(Helper));
    }

private:
    TSharedPtr<TFutureState<ResultType>> State;
    bool bFutureRetrieved = false;
};
