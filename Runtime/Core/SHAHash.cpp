#include "Core/SHAHash.h"

#include "Core/Archive.h"

#include <sys/random.h>

#include <chrono>

FArchive& operator<<(FArchive& Ar, FSHAHash& Key)
{
    Ar.Serialize(Key.Hash, sizeof(Key.Hash));
    return Ar;
}

uint64 GetKeyHashSeed()
{
    // Without the kernel's random bytes, the clock and the address space
    // layout still differ from run to run.
    static const uint64 Seed = []
    {
        uint64 Value = 0;
        if (getrandom(&Value, sizeof(Value), GRND_NONBLOCK) != ssize_t(sizeof(Value)))
        {
            static int Anchor;
            Value = uint64(std::chrono::steady_clock::now().time_since_epoch().count()) ^
                    uint64(reinterpret_cast<uintptr_t>(&Anchor));
        }
        return Value;
    }();
    return Seed;
}
