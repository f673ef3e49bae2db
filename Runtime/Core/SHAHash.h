// FSHAHash: a 20-byte SHA-1 digest used as the cache key.
#pragma once

#include <cstring>

#include "Core/CoreTypes.h"
#include "Core/String.h"

class FArchive;

struct FSHAHash
{
    uint8 Hash[20] = {};

    FString ToString() const { return BytesToHex(Hash, 20); }
    // Parses 40 hexadecimal characters; false (and the key unchanged) otherwise.
    bool FromString(std::string_view Hex)
    {
        uint8 Parsed[20];
        if (!HexToBytes(Hex, Parsed, 20))
        {
            return false;
        }
        std::memcpy(Hash, Parsed, 20);
        return true;
    }

    friend bool operator==(const FSHAHash& A, const FSHAHash& B)
    {
        return std::memcmp(A.Hash, B.Hash, 20) == 0;
    }
    friend bool operator!=(const FSHAHash& A, const FSHAHash& B) { return !(A == B); }
    friend bool operator<(const FSHAHash& A, const FSHAHash& B)
    {
        return std::memcmp(A.Hash, B.Hash, 20) < 0;
    }
};

// The seed of GetTypeHash: random, drawn once per process.
CORE_API uint64 GetKeyHashSeed();

// The bucket hash of maps and sets: all 20 bytes, mixed with the process's
// seed. Keys come from callers and from table files on disk, so a hash of
// a few bytes, or any fixed function, would let crafted keys share one
// bucket and turn every insertion into a walk over all of them; with the
// seed unknown, keys cannot be made to collide in advance. The value is
// never stored: the table file and the maps' iteration order (insertion
// order) do not depend on it.
inline uint32 GetTypeHash(const FSHAHash& Key)
{
    auto Mix = [](uint64 Value)
    {
        Value ^= Value >> 33;
        Value *= 0xff51afd7ed558ccdull;
        Value ^= Value >> 33;
        Value *= 0xc4ceb9fe1a85ec53ull;
        Value ^= Value >> 33;
        return Value;
    };
    uint64 First;
    uint64 Second;
    uint32 Last;
    std::memcpy(&First, Key.Hash, sizeof(First));
    std::memcpy(&Second, Key.Hash + 8, sizeof(Second));
    std::memcpy(&Last, Key.Hash + 16, sizeof(Last));
    uint64 Value = Mix(GetKeyHashSeed() ^ First);
    Value = Mix(Value ^ Second);
    Value = Mix(Value ^ Last);
    return static_cast<uint32>(Value ^ (Value >> 32));
}

// The 20 digest bytes in order, nothing before or after them.
CORE_API FArchive& operator<<(FArchive& Ar, FSHAHash& Key);

template <>
struct std::hash<FSHAHash>
{
    size_t operator()(const FSHAHash& Key) const { return GetTypeHash(Key); }
};
