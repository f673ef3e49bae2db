/*
 * Routes integers through the virtual Serialize, reversed if swapping is set, and implements
 * Serialize over byte arrays.
 */
#include "Core/Archive.h"

#include "Core/Check.h"

#include <algorithm>
#include <cstring>

void FArchive::ByteOrderSerialize(void* Data, int32 Size)
{
    if (bByteSwapping)
    {
        SerializeByteOrderSwapped(Data, Size);
    }
    else
    {
        Serialize(Data, Size);
    }
}

void FArchive::SerializeByteOrderSwapped(void* Data, int32 Size)
{
    uint8* Bytes = static_cast<uint8*>(Data);
    if (IsLoading())
    {
        Serialize(Bytes, Size);
        std::reverse(Bytes, Bytes + Size);
    }
    else
    {
        // Saving reverses a copy, so the caller's value keeps its byte order.
        uint8 Swapped[16];
        TSL_CHECK(Size >= 0 && Size <= 16);
        std::memcpy(Swapped, Bytes, static_cast<size_t>(Size));
        std::reverse(Swapped, Swapped + Size);
        Serialize(Swapped, Size);
    }
}

void FMemoryReader::Serialize(void* Dest, int64 Num)
{
    if (Num <= 0)
    {
        return;
    }
    // Subtracting avoids overflow in Offset + Num. With Size 10 and Offset 8, Num 4 exceeds 2, so
    // nothing is consumed.
    if (IsError() || Num > Size - Offset)
    {
        SetError();
        std::memset(Dest, 0, static_cast<size_t>(Num));
        return;
    }
    std::memcpy(Dest, Data + Offset, static_cast<size_t>(Num));
    Offset += Num;
}

void FMemoryWriter::Serialize(void* Source, int64 Num)
{
    if (Num > 0)
    {
        const uint8* First = static_cast<const uint8*>(Source);
        // Source must not point into Bytes, since growth may move the array.
        Bytes.insert(Bytes.end(), First, First + Num);
    }
}
