// CRC-32C (the Castagnoli polynomial, reflected, initial value and final
// mask all ones), the checksum of the change log's header and records.
//
// Computed in hardware where the processor has the SSE 4.2 instruction for
// it, and from tables otherwise; both give the same value for any input.
#pragma once

#include "Core/CoreTypes.h"

// The CRC-32C of Size bytes at Data. Crc continues an earlier value: the
// CRC-32C of A followed by B is Crc32c(B, Crc32c(A)).
uint32 Crc32c(const void* Data, size_t Size, uint32 Crc = 0);

// The same from tables alone, whatever the processor offers; for the tests
// that hold the two ways to one answer.
uint32 Crc32cPortable(const void* Data, size_t Size, uint32 Crc = 0);
