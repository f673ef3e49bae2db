// FSpreadRWLock: a reader-writer lock whose shared side costs readers no
// shared cache line.
//
// Each reader counts itself in a slot of its own thread, so readers on
// different cores never write the same line. A writer (one at a time) first
// marks itself waiting, which holds new readers back while the readers
// inside drain; once every slot is empty it marks itself in and looks at
// every slot once more, since a reader may have counted itself meanwhile.
//
// The writer's lead over new readers is bounded: a reader that finds a
// writer still waiting for readers to drain holds back for at most
// PendingWriterWait, then goes in anyway, and the writer goes back to
// waiting for it. Without the bound, a thread that holds the shared side and
// waits for another thread's shared acquisition would wait forever behind a
// writer that waits for the first thread. A writer that is in turns every
// reader away until it leaves; readers it turned away go in before the next
// writer starts waiting, so back-to-back writers do not starve them.
//
// A thread that already holds the shared side and takes it again goes
// straight in (no writer can be in while it holds it), when its slot is its
// alone; a thread that shares its slot (more threads than slots) waits at
// most PendingWriterWait instead. The exclusive side is not recursive, and a
// thread that holds the shared side must not take it. Meant for locks that
// readers take often and writers seldom: the writer pays two walks over the
// slots of the threads that have taken the shared side of any such lock so
// far. Thread-safe: that is its purpose.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>

#include "Core/CoreTypes.h"
#include "Core/ThreadAnnotations.h"

// The calling thread's reader slot, the same for every spread lock and in
// every module of the process. bOwn: no other thread counts itself in this
// slot, so a count it finds there is its own.
struct FSpreadLockSlot
{
    uint32 Index = 0;
    bool bOwn = false;
};

namespace SpreadLockSlots
{
// Slots that a thread has to itself while it lives, then slots that threads
// beyond those share.
inline constexpr uint32 NumOwned = 56;
inline constexpr uint32 NumShared = 8;
inline constexpr uint32 Num = NumOwned + NumShared;

// Claims a slot the first time a thread asks and gives it back when the
// thread ends; the record stays readable until then.
CORE_API const FSpreadLockSlot* ClaimForThisThread();
}  // namespace SpreadLockSlots

class CORE_API TSL_CAPABILITY("mutex") FSpreadRWLock
{
public:
    // Longer than a reader normally holds the shared side (a read from the
    // mapping, a page fault from disk included), so that a waiting writer
    // gets in ahead of new readers whenever the readers inside do not wait
    // on others; short enough that a reader held up by such a wait loses
    // little.
    static constexpr std::chrono::microseconds DefaultPendingWriterWait{1000};

    explicit FSpreadRWLock(std::chrono::microseconds InPendingWriterWait = DefaultPendingWriterWait)
        : PendingWriterWait(InPendingWriterWait)
    {
    }
    FSpreadRWLock(const FSpreadRWLock&) = delete;
    FSpreadRWLock& operator=(const FSpreadRWLock&) = delete;

    void ReadLock() TSL_ACQUIRE_SHARED()
    {
        const FSpreadLockSlot& Slot = SlotOfThisThread();
        std::atomic<uint32_t>& Count = Slots[Slot.Index].Readers;
        // Counted first, then the state read: with both sequentially
        // consistent, either the writer's walk sees this reader or this
        // reader sees the writer's state.
        const uint32_t Before = Count.fetch_add(1, std::memory_order_seq_cst);
        if (Before != 0 && Slot.bOwn)
        {
            return;
        }
        if (State.load(std::memory_order_seq_cst) == Free)
        {
            return;
        }
        ReadLockSlow(Count);
    }
    void ReadUnlock() TSL_RELEASE_SHARED()
    {
        const FSpreadLockSlot& Slot = SlotOfThisThread();
        std::atomic<uint32_t>& Count = Slots[Slot.Index].Readers;
        if (Slot.bOwn)
        {
            // Nobody else writes a slot its thread owns, so a plain release
            // store does what the read-modify-write would, without a locked
            // instruction's wait for every earlier store of the read.
            Count.store(Count.load(std::memory_order_relaxed) - 1, std::memory_order_release);
            return;
        }
        Count.fetch_sub(1, std::memory_order_release);
    }
    void WriteLock() TSL_ACQUIRE();
    void WriteUnlock() TSL_RELEASE()
    {
        SetState(Free);
        WriterMutex.unlock();
    }

    // A writer is waiting for readers to drain (for tests that need a
    // reader to arrive at that moment).
    bool IsWriterWaiting() const { return State.load(std::memory_order_acquire) == Pending; }

private:
    enum : uint32_t
    {
        Free = 0,
        Pending = 1,  // a writer waits for the readers inside to drain
        Held = 2,     // a writer is in
    };
    struct alignas(64) FSlot
    {
        std::atomic<uint32_t> Readers{0};
    };

    static const FSpreadLockSlot& SlotOfThisThread()
    {
        // Kept per module; what it points to is shared by all of them.
        static thread_local const FSpreadLockSlot* Slot = nullptr;
        if (Slot == nullptr) [[unlikely]]
        {
            Slot = SpreadLockSlots::ClaimForThisThread();
        }
        return *Slot;
    }

    using FClock = std::chrono::steady_clock;

    // Called counted in, with a writer waiting or in; returns counted in and
    // admitted.
    void ReadLockSlow(std::atomic<uint32_t>& Count);
    // Returns, not counted in, once the state lets this reader try again:
    // the lock is free, or a writer still waits and bExpired (set here once
    // Deadline has passed).
    void WaitForTurn(FClock::time_point Deadline, bool& bExpired);
    // Publishes NewState and wakes the readers waiting for a change.
    void SetState(uint32_t NewState);
    // Visit(Readers) for every slot a thread may count itself in; stops at
    // the first that returns false.
    template <typename FVisit>
    bool ForEachSlotInUse(FVisit&& Visit) const;
    void WaitForSlotsToDrain() const;
    bool AllSlotsEmpty() const;

    const std::chrono::microseconds PendingWriterWait;
    FSlot Slots[SpreadLockSlots::Num];
    alignas(64) std::atomic<uint32_t> State{Free};
    // Readers in ReadLockSlow: the next writer lets them in before it starts
    // waiting, and a writer's state change takes WaitMutex only when some
    // reader may be asleep.
    std::atomic<uint32_t> SlowReaders{0};
    std::mutex WriterMutex;
    std::mutex WaitMutex;
    std::condition_variable WaitChange;
};
