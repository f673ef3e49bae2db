// FSpreadRWLock: a reader-writer lock whose shared side costs readers no
// shared cache line.
//
// Each reader counts itself in a slot of its own thread (threads are spread
// over the slots in the order they first take any such lock), so readers on
// different cores never write the same line. The exclusive side is one
// writer at a time: it raises a flag that turns new readers away and waits
// for every slot to drain. A reader turned away waits for the flag to fall
// and is counted as waiting; the next writer lets every waiting reader in
// before it raises the flag again, so neither side starves the other.
//
// Not recursive: a thread that holds either side must not take it again.
// Meant for locks that readers take often and writers seldom; the writer
// pays a walk over all slots. Thread-safe: that is its purpose.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <thread>

#include "Core/ThreadAnnotations.h"

class TSL_CAPABILITY("mutex") FSpreadRWLock
{
public:
    FSpreadRWLock() = default;
    FSpreadRWLock(const FSpreadRWLock&) = delete;
    FSpreadRWLock& operator=(const FSpreadRWLock&) = delete;

    void ReadLock() TSL_ACQUIRE_SHARED()
    {
        std::atomic<uint32_t>& Slot = Slots[SlotOfThisThread()].Readers;
        // Counted first, then the flag read: with both sequentially
        // consistent, either the writer sees this reader or this reader sees
        // the writer's flag.
        Slot.fetch_add(1, std::memory_order_seq_cst);
        if (Writing.load(std::memory_order_seq_cst) == 0)
        {
            return;
        }
        Slot.fetch_sub(1, std::memory_order_seq_cst);
        WaitingReaders.fetch_add(1, std::memory_order_seq_cst);
        for (;;)
        {
            Writing.wait(1, std::memory_order_acquire);
            Slot.fetch_add(1, std::memory_order_seq_cst);
            if (Writing.load(std::memory_order_seq_cst) == 0)
            {
                break;
            }
            Slot.fetch_sub(1, std::memory_order_seq_cst);
        }
        WaitingReaders.fetch_sub(1, std::memory_order_seq_cst);
    }
    void ReadUnlock() TSL_RELEASE_SHARED()
    {
        Slots[SlotOfThisThread()].Readers.fetch_sub(1, std::memory_order_release);
    }
    void WriteLock() TSL_ACQUIRE()
    {
        WriterMutex.lock();
        // Readers that a previous writer turned away go first; with the
        // flag down no new reader starts waiting, so this ends.
        for (int Spins = 0; WaitingReaders.load(std::memory_order_seq_cst) != 0; ++Spins)
        {
            Backoff(Spins);
        }
        Writing.store(1, std::memory_order_seq_cst);
        for (const FSlot& Slot : Slots)
        {
            for (int Spins = 0; Slot.Readers.load(std::memory_order_seq_cst) != 0; ++Spins)
            {
                Backoff(Spins);
            }
        }
    }
    void WriteUnlock() TSL_RELEASE()
    {
        Writing.store(0, std::memory_order_release);
        Writing.notify_all();
        WriterMutex.unlock();
    }

private:
    static constexpr size_t NumSlots = 64;
    struct alignas(64) FSlot
    {
        std::atomic<uint32_t> Readers{0};
    };

    static size_t SlotOfThisThread()
    {
        static std::atomic<size_t> NextSlot{0};
        thread_local const size_t Slot = NextSlot.fetch_add(1, std::memory_order_relaxed) % NumSlots;
        return Slot;
    }
    static void Backoff(int Spins)
    {
        // A reader may hold its side through a read of the disk: spin
        // briefly, then give the core away.
        if (Spins > 4096)
        {
            std::this_thread::sleep_for(std::chrono::microseconds(20));
        }
        else if (Spins > 64)
        {
            std::this_thread::yield();
        }
    }

    FSlot Slots[NumSlots];
    alignas(64) std::atomic<uint32_t> Writing{0};
    std::atomic<uint32_t> WaitingReaders{0};
    std::mutex WriterMutex;
};
