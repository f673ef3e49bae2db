// FDateTime: a UTC point in time in ticks of 100 ns since 0001-01-01.
#pragma once

#include <functional>

#include "Core/CoreTypes.h"

class FTimespan
{
public:
    static constexpr int64 TicksPerSecond = 10'000'000;
    static constexpr int64 TicksPerMillisecond = 10'000;

    constexpr explicit FTimespan(int64 InTicks) : Ticks(InTicks) {}
    constexpr int64 GetTicks() const { return Ticks; }
    constexpr double GetTotalSeconds() const { return static_cast<double>(Ticks) / TicksPerSecond; }

private:
    int64 Ticks;
};

class CORE_API FDateTime
{
public:
    constexpr explicit FDateTime(int64 InTicks = 0) : Ticks(InTicks) {}
    FDateTime(int32 Year, int32 Month, int32 Day, int32 Hour = 0, int32 Minute = 0,
              int32 Second = 0, int32 Millisecond = 0);

    // The current UTC time, or the clock set by an FScopedClock.
    static FDateTime UtcNow();
    // UtcNow().ToUnixTimestamp(), the same second on every call, but most
    // calls read no time-stamp counter: for stamps that keep whole seconds
    // and are taken on every read.
    static int64 UtcNowUnixTimestamp();

    constexpr int64 GetTicks() const { return Ticks; }
    // Whole seconds since 1970-01-01 00:00:00 UTC, truncated toward zero.
    int64 ToUnixTimestamp() const;

    friend constexpr FTimespan operator-(FDateTime A, FDateTime B)
    {
        return FTimespan(A.Ticks - B.Ticks);
    }

private:
    int64 Ticks;
};

// Replaces the clock of FDateTime::UtcNow while it lives. For tests that need
// items of distinct ages without sleeping.
class CORE_API FScopedClock
{
public:
    explicit FScopedClock(std::function<FDateTime()> Clock);
    ~FScopedClock();
    FScopedClock(const FScopedClock&) = delete;
    FScopedClock& operator=(const FScopedClock&) = delete;

private:
    std::function<FDateTime()> Previous;
};
