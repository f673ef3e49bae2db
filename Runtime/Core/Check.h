// Always-on invariant checks.
//
// A failed check names its condition, reports it through the log sink and on
// stderr, and stops the process. Unlike assert() these survive NDEBUG: the
// cache's invariants guard on-disk data, and a release build that silently
// carried on past a broken invariant could hand out another item's bytes.
#pragma once

#include "Core/CoreTypes.h"

namespace Core
{
[[noreturn]] CORE_API void CheckFailed(const char* Condition, const char* File, int Line);
}

#define TSL_CHECK(Condition)                                     \
    do                                                           \
    {                                                            \
        if (!(Condition)) [[unlikely]]                           \
        {                                                        \
            ::Core::CheckFailed(#Condition, __FILE__, __LINE__); \
        }                                                        \
    } while (0)
