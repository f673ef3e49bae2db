// CRC-32C; see Crc32c.h.
//
// The portable way reads eight bytes a step through eight tables (the value
// of a byte at each of the eight positions), which is several times faster
// than a byte at a time and still needs no particular processor.
#include "Crc32c.h"

#include <array>
#include <cstring>

namespace
{
constexpr uint32 Polynomial = 0x82F63B78u;  // 0x1EDC6F41 reflected

using FTables = std::array<std::array<uint32, 256>, 8>;

constexpr FTables MakeTables()
{
    FTables Tables{};
    for (uint32 Byte = 0; Byte < 256; ++Byte)
    {
        uint32 Crc = Byte;
        for (int Bit = 0; Bit < 8; ++Bit)
        {
            Crc = (Crc >> 1) ^ ((Crc & 1u) ? Polynomial : 0u);
        }
        Tables[0][Byte] = Crc;
    }
    for (uint32 Byte = 0; Byte < 256; ++Byte)
    {
        for (size_t Slice = 1; Slice < 8; ++Slice)
        {
            const uint32 Previous = Tables[Slice - 1][Byte];
            Tables[Slice][Byte] = (Previous >> 8) ^ Tables[0][Previous & 0xFFu];
        }
    }
    return Tables;
}

constexpr FTables Tables = MakeTables();

uint32 UpdatePortable(uint32 Crc, const uint8* Bytes, size_t Size)
{
    while (Size >= 8)
    {
        uint64 Word = 0;
        std::memcpy(&Word, Bytes, 8);  // little-endian: the first byte is the low one
        Word ^= Crc;
        Crc = Tables[7][Word & 0xFF] ^ Tables[6][(Word >> 8) & 0xFF] ^
              Tables[5][(Word >> 16) & 0xFF] ^ Tables[4][(Word >> 24) & 0xFF] ^
              Tables[3][(Word >> 32) & 0xFF] ^ Tables[2][(Word >> 40) & 0xFF] ^
              Tables[1][(Word >> 48) & 0xFF] ^ Tables[0][Word >> 56];
        Bytes += 8;
        Size -= 8;
    }
    while (Size-- > 0)
    {
        Crc = (Crc >> 8) ^ Tables[0][(Crc ^ *Bytes++) & 0xFFu];
    }
    return Crc;
}

#if defined(__x86_64__)
__attribute__((target("sse4.2"))) uint32 UpdateHardware(uint32 Crc, const uint8* Bytes, size_t Size)
{
    uint64 Wide = Crc;
    while (Size >= 8)
    {
        uint64 Word = 0;
        std::memcpy(&Word, Bytes, 8);
        Wide = __builtin_ia32_crc32di(Wide, Word);
        Bytes += 8;
        Size -= 8;
    }
    uint32 Narrow = static_cast<uint32>(Wide);
    while (Size-- > 0)
    {
        Narrow = __builtin_ia32_crc32qi(Narrow, *Bytes++);
    }
    return Narrow;
}

bool HasHardwareCrc()
{
    static const bool bHas = __builtin_cpu_supports("sse4.2");
    return bHas;
}
#endif
}  // namespace

uint32 Crc32c(const void* Data, size_t Size, uint32 Crc)
{
#if defined(__x86_64__)
    if (HasHardwareCrc())
    {
        return ~UpdateHardware(~Crc, static_cast<const uint8*>(Data), Size);
    }
#endif
    return ~UpdatePortable(~Crc, static_cast<const uint8*>(Data), Size);
}

uint32 Crc32cPortable(const void* Data, size_t Size, uint32 Crc)
{
    return ~UpdatePortable(~Crc, static_cast<const uint8*>(Data), Size);
}
