// The layout of an item as the remote tier stores it: a fixed header, then
// the item's bytes unchanged.
//
//   offset size  field
//        0    4  magic "PLRN"
//        4    2  format version (little endian), RemoteValueVersion
//        6    2  flags, 0
//        8    8  item size in bytes (little endian)
//       16    8  XXH3-64 of the item's bytes (little endian)
//
// Bump RemoteValueVersion when this layout changes: readers treat any other
// version as a miss, so caches of different versions can share a cluster.
#pragma once

#include <string>

#include "Core/Array.h"
#include "Core/CoreTypes.h"

constexpr uint16 RemoteValueVersion = 1;
constexpr size_t RemoteValueHeaderSize = 24;

// The header for Size bytes at Data.
void EncodeRemoteHeader(const uint8* Data, size_t Size, uint8 (&Header)[RemoteValueHeaderSize]);

// Checks a header against the item bytes that followed it. Empty when the
// value is intact, otherwise what is wrong with it (for the Warning).
// KnownHash, when given, is the XXH3-64 of the bytes already computed.
std::string CheckRemoteValue(const uint8* Header, size_t HeaderSize, const uint8* Data, size_t Size,
                             const uint64* KnownHash = nullptr);
