// Which of the 16384 hash slots of a Redis Cluster a key belongs to.
#pragma once

#include <string_view>

#include "Core/CoreTypes.h"

constexpr int32 NumHashSlots = 16384;

// CRC16 (polynomial 0x1021, initial value 0, no reflection): the checksum
// the cluster hashes keys with.
uint16 Crc16(std::string_view Bytes);

// The slot of Key: CRC16 of the key modulo 16384, or of its hash tag, the
// part between the first '{' and the next '}', when that part is not empty.
int32 GetHashSlot(std::string_view Key);
