// Whole-file reads and writes for tests, straight through the C++ library so
// that they bypass whatever platform file a test has installed.
#pragma once

#include <fstream>
#include <iterator>

#include "Core/Array.h"
#include "Core/String.h"

inline TArray<uint8> ReadAll(const FString& Path)
{
    std::ifstream Stream(*Path, std::ios::binary);
    return TArray<uint8>(std::istreambuf_iterator<char>(Stream), std::istreambuf_iterator<char>());
}

inline void WriteAll(const FString& Path, const TArray<uint8>& Bytes)
{
    std::ofstream Stream(*Path, std::ios::binary | std::ios::trunc);
    Stream.write(reinterpret_cast<const char*>(Bytes.data()),
                 static_cast<std::streamsize>(Bytes.size()));
}
