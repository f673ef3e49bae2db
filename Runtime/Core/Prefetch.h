// Hints that ask the processor to start loading memory before it is read.
//
// Nothing here reads or writes memory, and a hint can never fault, even on
// an address that is not mapped: a caller's results are the same with or
// without it, only sooner or later. Thread-safe: there is no state.
#pragma once

#include <cstddef>
#include <cstdint>

// Asks for every cache line of [Data, Data + Bytes) at once, ahead of a
// copy that reads them in order and then has no more use for them.
// A copy of a few kilobytes that no cache holds otherwise meets its misses
// a few lines at a time while the hardware's own prefetcher picks up the
// stream; asked for together, the lines arrive in little more than the time
// of one miss. The lines wait in the first-level cache, which a longer span
// would overrun before the copy reaches them; past MaxBytes the hardware
// prefetcher keeps up by itself, so longer spans get no hints.
inline void PrefetchForCopy(const void* Data, size_t Bytes)
{
    constexpr size_t MaxBytes = 16 * 1024;
    constexpr uintptr_t LineBytes = 64;
    if (Bytes == 0 || Bytes > MaxBytes)
    {
        return;
    }
    const uintptr_t First = reinterpret_cast<uintptr_t>(Data) & ~(LineBytes - 1);
    const uintptr_t End = reinterpret_cast<uintptr_t>(Data) + Bytes;
    for (uintptr_t Line = First; Line < End; Line += LineBytes)
    {
        // Non-temporal: lines read once are kept from pushing what is used
        // again (a store's index, the page tables) out of the larger caches.
        __builtin_prefetch(reinterpret_cast<const void*>(Line), 0, 0);
    }
}
