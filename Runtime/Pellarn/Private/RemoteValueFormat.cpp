// Encoding and checking the header of remote values. A value that fails any
// check is never served: it may come from a cache of another version, a
// partial write, or someone writing to the cluster by hand.
#include "RemoteValueFormat.h"

#include <cstring>

#include "Xxh3.h"

namespace
{
constexpr uint8 Magic[4] = {'P', 'L', 'R', 'N'};

void PutLittleEndian(uint8* Out, uint64 Value, int Bytes)
{
    for (int Index = 0; Index < Bytes; ++Index)
    {
        Out[Index] = static_cast<uint8>(Value >> (8 * Index));
    }
}

uint64 GetLittleEndian(const uint8* In, int Bytes)
{
    uint64 Value = 0;
    for (int Index = 0; Index < Bytes; ++Index)
    {
        Value |= uint64(In[Index]) << (8 * Index);
    }
    return Value;
}
}  // namespace

void EncodeRemoteHeader(const uint8* Data, size_t Size, uint8 (&Header)[RemoteValueHeaderSize])
{
    std::memcpy(Header, Magic, sizeof(Magic));
    PutLittleEndian(Header + 4, RemoteValueVersion, 2);
    PutLittleEndian(Header + 6, 0, 2);
    PutLittleEndian(Header + 8, Size, 8);
    PutLittleEndian(Header + 16, XXH3_64bits(Data, Size), 8);
}

std::string CheckRemoteValue(const uint8* Header, size_t HeaderSize, const uint8* Data, size_t Size,
                             const uint64* KnownHash)
{
    if (HeaderSize != RemoteValueHeaderSize || std::memcmp(Header, Magic, sizeof(Magic)) != 0)
    {
        return "no item header";
    }
    if (const uint64 Version = GetLittleEndian(Header + 4, 2); Version != RemoteValueVersion)
    {
        return "format version " + std::to_string(Version);
    }
    if (GetLittleEndian(Header + 6, 2) != 0)
    {
        return "unknown flags";
    }
    if (const uint64 Expected = GetLittleEndian(Header + 8, 8); Expected != Size)
    {
        return "size " + std::to_string(Size) + " instead of " + std::to_string(Expected);
    }
    if (GetLittleEndian(Header + 16, 8) !=
        (KnownHash != nullptr ? *KnownHash : XXH3_64bits(Data, Size)))
    {
        return "checksum mismatch";
    }
    return {};
}
