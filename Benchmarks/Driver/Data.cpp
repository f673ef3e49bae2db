/*
 * Produces benchmark bytes on demand and the digests that serve as their keys. Fill derives a base
 * from the seed and item, then hashes word indexes against it, so calls share no changing state
 * and may come in any order.
 */
#include "Data.h"

#include <openssl/evp.h>

#include <cstring>
#include <stdexcept>

namespace PellarnBench
{
namespace
{
uint64_t Mix64(uint64_t Z)
{
    Z = (Z ^ (Z >> 30)) * 0xBF58476D1CE4E5B9ULL;
    Z = (Z ^ (Z >> 27)) * 0x94D049BB133111EBULL;
    return Z ^ (Z >> 31);
}

constexpr uint64_t Golden = 0x9E3779B97F4A7C15ULL;
}  // namespace

void FValueGenerator::Fill(uint64_t Item, uint64_t Offset, uint8_t* Out, size_t Size) const
{
    // A counter-based generator: word W of an item depends only on (item, W),
    // which is what makes arbitrary ranges cheap to regenerate.
    const uint64_t Base = Mix64(Seed ^ Mix64(Item + Golden));
    auto WordAt = [Base](uint64_t W) { return Mix64(Base + (W + 1) * Golden); };
    uint64_t Word = Offset / 8;
    size_t Done = 0;
    // An unaligned start takes the tail of its word: Offset 13 gives Word 1 and Skip 5, so at most
    // 3 bytes are copied here. The min keeps a shorter request inside Out.
    if (const size_t Skip = Offset % 8; Skip != 0 && Size > 0)
    {
        const uint64_t Value = WordAt(Word++);
        Done = std::min<size_t>(8 - Skip, Size);
        std::memcpy(Out, reinterpret_cast<const uint8_t*>(&Value) + Skip, Done);
    }
    for (; Size - Done >= 8; Done += 8)
    {
        const uint64_t Value = WordAt(Word++);
        std::memcpy(Out + Done, &Value, 8);
    }
    // The last word is generated whole but only the bytes still owed are copied.
    if (Done < Size)
    {
        const uint64_t Value = WordAt(Word);
        std::memcpy(Out + Done, &Value, Size - Done);
    }
}

Key20 Sha1Key(const uint8_t* Data, size_t Size)
{
    Key20 Key{};
    unsigned int Length = 0;
    if (EVP_Digest(Data, Size, Key.data(), &Length, EVP_sha1(), nullptr) != 1 ||
        Length != Key.size())
    {
        throw std::runtime_error("SHA-1 digest failed");
    }
    return Key;
}

std::string ToHex(const Key20& Key)
{
    static constexpr char Digits[] = "0123456789abcdef";
    std::string Hex(Key.size() * 2, '0');
    for (size_t I = 0; I < Key.size(); ++I)
    {
        // High nibble first, so byte 0xA7 becomes "a7".
        Hex[2 * I] = Digits[Key[I] >> 4];
        Hex[2 * I + 1] = Digits[Key[I] & 15];
    }
    return Hex;
}

}  // namespace PellarnBench
