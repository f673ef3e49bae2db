#include "Core/SpreadRWLock.h"

#include <thread>

namespace
{
// Bit I set: owned slot I has a thread.
std::atomic<uint64> OwnedSlots{0};
static_assert(SpreadLockSlots::NumOwned <= 64, "one bit per owned slot");
// One past the highest owned slot ever claimed: a writer walks only the
// owned slots below it, and the shared ones. Raised before the claiming
// thread first counts itself anywhere, and read by a writer after it
// publishes its state, so a writer that misses a new slot is one that the
// slot's reader sees.
std::atomic<uint32> OwnedInUse{0};
std::atomic<uint32> NextShared{0};

// Trivially destructible, so it stays readable while the thread's other
// thread-local objects are destroyed, whatever the order.
thread_local FSpreadLockSlot ThisThreadSlot;
thread_local bool bClaimed = false;

FSpreadLockSlot SharedSlot()
{
    return {SpreadLockSlots::NumOwned +
                NextShared.fetch_add(1, std::memory_order_relaxed) % SpreadLockSlots::NumShared,
            false};
}

// Gives the owned slot back when the thread ends. A lock taken after that
// (from a later thread-local destructor) counts in a shared slot, which
// another thread that claims the owned one can never mistake for its own.
struct FSlotReturn
{
    ~FSlotReturn()
    {
        const uint32 Index = ThisThreadSlot.Index;
        ThisThreadSlot = SharedSlot();
        OwnedSlots.fetch_and(~(uint64(1) << Index), std::memory_order_release);
    }
};

void CpuRelax()
{
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#elif defined(__aarch64__)
    asm volatile("yield");
#endif
}

// A reader may hold its side through a read of the disk: spin briefly, then
// give the core away.
void Backoff(int Spins)
{
    if (Spins > 4096)
    {
        std::this_thread::sleep_for(std::chrono::microseconds(20));
    }
    else if (Spins > 64)
    {
        std::this_thread::yield();
    }
    else
    {
        CpuRelax();
    }
}
}  // namespace

const FSpreadLockSlot* SpreadLockSlots::ClaimForThisThread()
{
    if (bClaimed)
    {
        return &ThisThreadSlot;
    }
    bClaimed = true;
    uint64 Owned = OwnedSlots.load(std::memory_order_relaxed);
    for (;;)
    {
        const uint64 Free = ~Owned & ((uint64(1) << NumOwned) - 1);
        if (Free == 0)
        {
            ThisThreadSlot = SharedSlot();
            return &ThisThreadSlot;
        }
        const uint32 Index = uint32(__builtin_ctzll(Free));
        if (OwnedSlots.compare_exchange_weak(Owned, Owned | (uint64(1) << Index),
                                             std::memory_order_acquire, std::memory_order_relaxed))
        {
            for (uint32 InUse = OwnedInUse.load(std::memory_order_seq_cst);
                 InUse <= Index &&
                 !OwnedInUse.compare_exchange_weak(InUse, Index + 1, std::memory_order_seq_cst);)
            {
            }
            ThisThreadSlot = {Index, true};
            thread_local FSlotReturn Return;
            (void)Return;
            return &ThisThreadSlot;
        }
    }
}

void FSpreadRWLock::ReadLockSlow(std::atomic<uint32_t>& Count)
{
    SlowReaders.fetch_add(1, std::memory_order_seq_cst);
    const FClock::time_point Deadline = FClock::now() + PendingWriterWait;
    bool bExpired = PendingWriterWait.count() <= 0;
    for (;;)
    {
        const uint32_t Seen = State.load(std::memory_order_seq_cst);
        if (Seen == Free)
        {
            break;
        }
        if (Seen == Pending && !bExpired)
        {
            bExpired = FClock::now() >= Deadline;
        }
        // Counted in before the writer marked itself in: its second walk
        // finds this reader and it goes back to waiting.
        if (Seen == Pending && bExpired)
        {
            break;
        }
        Count.fetch_sub(1, std::memory_order_seq_cst);
        WaitForTurn(Deadline, bExpired);
        Count.fetch_add(1, std::memory_order_seq_cst);
    }
    SlowReaders.fetch_sub(1, std::memory_order_seq_cst);
}

void FSpreadRWLock::WaitForTurn(FClock::time_point Deadline, bool& bExpired)
{
    const auto Ready = [&]
    {
        const uint32_t Now = State.load(std::memory_order_seq_cst);
        return Now == Free || (bExpired && Now == Pending);
    };
    // Most writers are in and out within a few microseconds.
    for (int Spins = 0; Spins < 128; ++Spins)
    {
        if (Ready())
        {
            return;
        }
        if (Spins < 64)
        {
            CpuRelax();
        }
        else
        {
            std::this_thread::yield();
        }
    }
    std::unique_lock<std::mutex> Lock(WaitMutex);
    if (!bExpired)
    {
        if (WaitChange.wait_until(Lock, Deadline, Ready))
        {
            return;
        }
        bExpired = true;
    }
    WaitChange.wait(Lock, Ready);
}

void FSpreadRWLock::SetState(uint32_t NewState)
{
    State.store(NewState, std::memory_order_seq_cst);
    // A reader counts itself slow before it reads the state it goes to
    // sleep on, so either it sees NewState or this sees it and wakes it.
    if (SlowReaders.load(std::memory_order_seq_cst) != 0)
    {
        {
            std::lock_guard<std::mutex> Lock(WaitMutex);
        }
        WaitChange.notify_all();
    }
}

template <typename FVisit>
bool FSpreadRWLock::ForEachSlotInUse(FVisit&& Visit) const
{
    const uint32 InUse = OwnedInUse.load(std::memory_order_seq_cst);
    for (uint32 Index = 0; Index < InUse; ++Index)
    {
        if (!Visit(Slots[Index].Readers))
        {
            return false;
        }
    }
    for (uint32 Index = SpreadLockSlots::NumOwned; Index < SpreadLockSlots::Num; ++Index)
    {
        if (!Visit(Slots[Index].Readers))
        {
            return false;
        }
    }
    return true;
}

void FSpreadRWLock::WaitForSlotsToDrain() const
{
    ForEachSlotInUse(
        [](const std::atomic<uint32_t>& Readers)
        {
            for (int Spins = 0; Readers.load(std::memory_order_seq_cst) != 0; ++Spins)
            {
                Backoff(Spins);
            }
            return true;
        });
}

bool FSpreadRWLock::AllSlotsEmpty() const
{
    return ForEachSlotInUse(
        [](const std::atomic<uint32_t>& Readers)
        {
            // A reader that finds the writer in counts itself out again at
            // once: worth a moment's wait rather than another drain.
            for (int Spins = 0; Readers.load(std::memory_order_seq_cst) != 0; ++Spins)
            {
                if (Spins >= 256)
                {
                    return false;
                }
                CpuRelax();
            }
            return true;
        });
}

void FSpreadRWLock::WriteLock()
{
    WriterMutex.lock();
    // Readers that the previous writer turned away go first; with the lock
    // free no reader starts waiting, so this ends.
    for (int Spins = 0; SlowReaders.load(std::memory_order_seq_cst) != 0; ++Spins)
    {
        Backoff(Spins);
    }
    State.store(Pending, std::memory_order_seq_cst);
    for (;;)
    {
        WaitForSlotsToDrain();
        State.store(Held, std::memory_order_seq_cst);
        if (AllSlotsEmpty())
        {
            return;
        }
        // A reader that had waited out its bound went in meanwhile; readers
        // asleep behind the writer that are past their bound go in too.
        SetState(Pending);
    }
}
