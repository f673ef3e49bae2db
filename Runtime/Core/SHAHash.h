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

// Maps hash a key by its first four bytes read as a little-endian integer.
inline uint32 GetTypeHash(const FSHAHash& Key)
{
    return static_cast<uint32>(Key.Hash[0]) | (static_cast<uint32>(Key.Hash[1]) << 8) |
           (static_cast<uint32>(Key.Hash[2]) << 16) | (static_cast<uint32>(Key.Hash[3]) << 24);
}

// The 20 digest bytes in order, nothing before or after them.
CORE_API FArchive& operator<<(FArchive& Ar, FSHAHash& Key);

template <>
struct std::hash<FSHAHash>
{
    size_t operator()(const FSHAHash& Key) const { return GetTypeHash(Key); }
};
