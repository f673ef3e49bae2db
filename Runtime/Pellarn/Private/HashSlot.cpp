// Key-to-slot mapping of Redis Cluster: the client must agree with every
// node on it bit for bit, or each request pays for a redirect.
#include "HashSlot.h"

#include <array>

namespace
{
constexpr std::array<uint16, 256> MakeCrcTable()
{
    std::array<uint16, 256> Table{};
    for (uint32 Byte = 0; Byte < 256; ++Byte)
    {
        uint16 Crc = static_cast<uint16>(Byte << 8);
        for (int Bit = 0; Bit < 8; ++Bit)
        {
            Crc = (Crc & 0x8000) ? static_cast<uint16>((Crc << 1) ^ 0x1021)
                                 : static_cast<uint16>(Crc << 1);
        }
        Table[Byte] = Crc;
    }
    return Table;
}

constexpr std::array<uint16, 256> CrcTable = MakeCrcTable();
}  // namespace

uint16 Crc16(std::string_view Bytes)
{
    uint16 Crc = 0;
    for (const char C : Bytes)
    {
        const uint8 Index = static_cast<uint8>((Crc >> 8) ^ static_cast<uint8>(C));
        Crc = static_cast<uint16>((Crc << 8) ^ CrcTable[Index]);
    }
    return Crc;
}

int32 GetHashSlot(std::string_view Key)
{
    if (const size_t Open = Key.find('{'); Open != std::string_view::npos)
    {
        const size_t Close = Key.find('}', Open + 1);
        if (Close != std::string_view::npos && Close > Open + 1)
        {
            Key = Key.substr(Open + 1, Close - Open - 1);
        }
    }
    return Crc16(Key) & (NumHashSlots - 1);
}
