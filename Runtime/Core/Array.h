// TArray: the dynamic array used everywhere in the module.
//
// It is std::vector: contiguous, value semantics, amortised growth. Byte
// arrays that cross threads are wrapped in a TSharedPtr and never modified
// once shared.
#pragma once

#include <vector>

#include "Core/CoreTypes.h"

template <typename T, typename Allocator = std::allocator<T>>
using TArray = std::vector<T, Allocator>;

// Element count as the int32 the on-disk format and the callers use.
template <typename T, typename A>
inline int32 NumOf(const std::vector<T, A>& Array)
{
    return static_cast<int32>(Array.size());
}
