// SHA-1 of a byte buffer as a cache key, computed with OpenSSL's libcrypto.
#pragma once

#include <cstddef>

#include "Core/CoreTypes.h"
#include "Core/SHAHash.h"

namespace PellarnTool
{
FSHAHash Sha1Of(const uint8* Data, size_t Size);
}  // namespace PellarnTool
