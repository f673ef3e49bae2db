#include "Core/DateTime.h"

#include <atomic>
#include <chrono>
#include <mutex>

namespace
{
// Ticks from 0001-01-01 to 1970-01-01.
constexpr int64 UnixEpochTicks = 621355968000000000ll;

std::mutex& ClockMutex()
{
    static std::mutex Mutex;
    return Mutex;
}
std::function<FDateTime()>& Clock()
{
    static std::function<FDateTime()> Current;
    return Current;
}
// Whether a test clock is set, so that reading the real clock, which
// every read of an item does, takes no lock that all threads share.
std::atomic<bool> bTestClockSet{false};

// Days from 0001-01-01 to the given proleptic Gregorian date.
int64 DaysFromCivil(int64 Year, int64 Month, int64 Day)
{
    Year -= Month <= 2;
    const int64 Era = (Year >= 0 ? Year : Year - 399) / 400;
    const int64 YearOfEra = Year - Era * 400;
    const int64 DayOfYear = (153 * (Month + (Month > 2 ? -3 : 9)) + 2) / 5 + Day - 1;
    const int64 DayOfEra = YearOfEra * 365 + YearOfEra / 4 - YearOfEra / 100 + DayOfYear;
    const int64 DaysSinceUnixEpoch = Era * 146097 + DayOfEra - 719468;
    return DaysSinceUnixEpoch + UnixEpochTicks / (FTimespan::TicksPerSecond * 86400);
}
}  // namespace

FDateTime::FDateTime(int32 Year, int32 Month, int32 Day, int32 Hour, int32 Minute, int32 Second,
                     int32 Millisecond)
    : Ticks(DaysFromCivil(Year, Month, Day) * 86400 * FTimespan::TicksPerSecond +
            (int64(Hour) * 3600 + int64(Minute) * 60 + Second) * FTimespan::TicksPerSecond +
            int64(Millisecond) * FTimespan::TicksPerMillisecond)
{
}

FDateTime FDateTime::UtcNow()
{
    if (bTestClockSet.load(std::memory_order_acquire))
    {
        std::lock_guard<std::mutex> Guard(ClockMutex());
        if (Clock())
        {
            return Clock()();
        }
    }
    const auto Now = std::chrono::system_clock::now().time_since_epoch();
    const int64 Ticks100ns =
        std::chrono::duration_cast<std::chrono::nanoseconds>(Now).count() / 100;
    return FDateTime(UnixEpochTicks + Ticks100ns);
}

int64 FDateTime::ToUnixTimestamp() const
{
    return (Ticks - UnixEpochTicks) / FTimespan::TicksPerSecond;
}

FScopedClock::FScopedClock(std::function<FDateTime()> NewClock)
{
    std::lock_guard<std::mutex> Guard(ClockMutex());
    Previous = std::move(Clock());
    Clock() = std::move(NewClock);
    bTestClockSet.store(bool(Clock()), std::memory_order_release);
}

FScopedClock::~FScopedClock()
{
    std::lock_guard<std::mutex> Guard(ClockMutex());
    Clock() = std::move(Previous);
    bTestClockSet.store(bool(Clock()), std::memory_order_release);
}
