// Fixed-width integer names and the export macro of the core library.
//
// Everything in Runtime/Core is the small runtime layer the cache module is
// built on. It is a shared library of its own so that the host process and
// the module see one log sink, one file system and one event pool.
#pragma once

#include <cstddef>
#include <cstdint>

using int8 = std::int8_t;
using int16 = std::int16_t;
using int32 = std::int32_t;
using int64 = std::int64_t;
using uint8 = std::uint8_t;
using uint16 = std::uint16_t;
using uint32 = std::uint32_t;
using uint64 = std::uint64_t;

inline constexpr int32 INDEX_NONE = -1;

#define CORE_API __attribute__((visibility("default")))
