// Deterministic, incompressible benchmark values and their SHA-1 keys.
//
// Values are a pure function of (seed, item, byte offset), so any range of
// any item can be regenerated to check a read without keeping the written
// data in memory, which would otherwise dominate the measured peak RSS.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "BenchStore.h"

namespace PellarnBench
{

class FValueGenerator
{
public:
    explicit FValueGenerator(uint64_t InSeed) : Seed(InSeed) {}

    // Bytes [Offset, Offset + Size) of item Item's value.
    void Fill(uint64_t Item, uint64_t Offset, uint8_t* Out, size_t Size) const;

private:
    uint64_t Seed;
};

Key20 Sha1Key(const uint8_t* Data, size_t Size);

std::string ToHex(const Key20& Key);

}  // namespace PellarnBench
