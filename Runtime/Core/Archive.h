// FArchive: a byte stream that one streaming operator serves both ways.
//
// An archive is either loading (bytes to values) or saving. Integers travel
// little-endian in machine order; with byte swapping set they are reversed.
// A failure (a read past the end, a failed write) sets the error flag, after
// which loads produce zeroes; callers check IsError() once at the end.
#pragma once

#include <algorithm>
#include <cstring>

#include "Core/Array.h"
#include "Core/CoreTypes.h"
#include "Core/SharedPointer.h"
#include "Core/String.h"

class CORE_API FArchive
{
public:
    virtual ~FArchive() = default;

    bool IsLoading() const { return bLoading; }
    bool IsSaving() const { return !bLoading; }
    bool IsError() const { return bError; }
    void SetError() { bError = true; }
    bool IsByteSwapping() const { return bByteSwapping; }
    void SetByteSwapping(bool bSwap) { bByteSwapping = bSwap; }

    // Moves Num raw bytes between Data and the stream.
    virtual void Serialize(void* Data, int64 Num) = 0;
    virtual int64 Tell() = 0;
    // Bytes in the stream; for a loading archive the bytes that can be read.
    virtual int64 TotalSize() = 0;
    // Flushes and closes; false when anything failed. Destroying closes too.
    virtual bool Close() { return !bError; }

    // Bytes left to read; 0 for a saving archive.
    int64 RemainingBytes() { return IsLoading() ? std::max<int64>(0, TotalSize() - Tell()) : 0; }

    void ByteOrderSerialize(void* Data, int32 Size);
    void SerializeByteOrderSwapped(void* Data, int32 Size);

    friend FArchive& operator<<(FArchive& Ar, uint8& Value)
    {
        Ar.Serialize(&Value, 1);
        return Ar;
    }
    friend FArchive& operator<<(FArchive& Ar, int32& Value)
    {
        Ar.ByteOrderSerialize(&Value, sizeof(Value));
        return Ar;
    }
    friend FArchive& operator<<(FArchive& Ar, uint32& Value)
    {
        Ar.ByteOrderSerialize(&Value, sizeof(Value));
        return Ar;
    }
    friend FArchive& operator<<(FArchive& Ar, int64& Value)
    {
        Ar.ByteOrderSerialize(&Value, sizeof(Value));
        return Ar;
    }
    friend FArchive& operator<<(FArchive& Ar, uint64& Value)
    {
        Ar.ByteOrderSerialize(&Value, sizeof(Value));
        return Ar;
    }

protected:
    explicit FArchive(bool bInLoading) : bLoading(bInLoading) {}

private:
    bool bLoading;
    bool bError = false;
    bool bByteSwapping = false;
};

// Streams a list as an int32 count followed by its elements. Loading rejects
// a negative count, and reserves no more elements than there are bytes left
// nor more than 65536 before reading them (longer lists grow as elements
// arrive), so a damaged count, even in a huge sparse file, cannot make it
// allocate beyond what the stream really holds.
template <typename T, typename A>
FArchive& operator<<(FArchive& Ar, std::vector<T, A>& Array)
{
    int32 Count = static_cast<int32>(Array.size());
    Ar << Count;
    if (Ar.IsLoading())
    {
        Array.clear();
        if (Count < 0 || Ar.IsError())
        {
            Ar.SetError();
            return Ar;
        }
        Array.reserve(static_cast<size_t>(
            std::min<int64>({Count, Ar.RemainingBytes(), int64(1) << 16})));
        for (int32 Index = 0; Index < Count && !Ar.IsError(); ++Index)
        {
            Array.emplace_back();
            Ar << Array.back();
        }
        if (Ar.IsError())
        {
            Array.clear();
        }
    }
    else
    {
        for (T& Element : Array)
        {
            Ar << Element;
        }
    }
    return Ar;
}

// Loads from a byte array held by the caller.
class CORE_API FMemoryReader : public FArchive
{
public:
    FMemoryReader(const uint8* InData, int64 InSize) : FArchive(true), Data(InData), Size(InSize) {}
    explicit FMemoryReader(const TArray<uint8>& Bytes)
        : FMemoryReader(Bytes.data(), static_cast<int64>(Bytes.size()))
    {
    }
    void Serialize(void* Dest, int64 Num) override;
    int64 Tell() override { return Offset; }
    int64 TotalSize() override { return Size; }

private:
    const uint8* Data;
    int64 Size;
    int64 Offset = 0;
};

// Saves by appending to a byte array held by the caller.
class CORE_API FMemoryWriter : public FArchive
{
public:
    explicit FMemoryWriter(TArray<uint8>& InBytes) : FArchive(false), Bytes(InBytes) {}
    void Serialize(void* Source, int64 Num) override;
    int64 Tell() override { return static_cast<int64>(Bytes.size()); }
    int64 TotalSize() override { return static_cast<int64>(Bytes.size()); }

private:
    TArray<uint8>& Bytes;
};
