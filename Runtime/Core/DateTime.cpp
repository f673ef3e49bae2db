#include "Core/DateTime.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>

#include <time.h>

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

// The whole second of the real clock can be read from the coarse clock,
// which copies the time the kernel stored at its last timekeeping update
// and reads no time-stamp counter (a few ns against the precise clock's
// 40). The real clock is that same stored time plus the counter's progress
// since the update, so it is never behind the coarse reading, and it is
// ahead of it by the time since the last update: one tick
// (clock_getres(CLOCK_REALTIME_COARSE)) while the updating processor keeps
// ticking. While the coarse reading is more than a margin short of its next
// second, the real clock is still inside that second, and the second is
// the answer; in the margin, the precise clock answers. The margin is eight
// ticks and at least 50 ms, so an update may come that late (a tick held up
// by a long interrupt-free section, a virtual processor descheduled) and
// the answer is still exact; it costs the precise clock on 5 % of the calls
// at 250 ticks a second. With no coarse clock, or one coarser than 100 ms,
// the precise clock answers every call.
//
// The nanoseconds below which a coarse reading is trusted. Before this
// initialiser runs (another library's static initialiser calling in) it
// reads 0, and every call takes the precise clock.
const int64 CoarseTrustedBelowNs = []() -> int64
{
    constexpr int64 NsPerSecond = 1'000'000'000;
    timespec Resolution{};
    if (clock_getres(CLOCK_REALTIME_COARSE, &Resolution) != 0)
    {
        return 0;
    }
    const int64 Tick = int64(Resolution.tv_sec) * NsPerSecond + Resolution.tv_nsec;
    if (Tick <= 0 || Tick > NsPerSecond / 10)
    {
        return 0;
    }
    return NsPerSecond - std::max<int64>(8 * Tick, 50'000'000);
}();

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

int64 FDateTime::UtcNowUnixTimestamp()
{
    timespec Coarse;
    // Before 1970 the precise path's truncation toward zero differs from the
    // coarse reading's whole seconds, so those times take it too.
    if (!bTestClockSet.load(std::memory_order_acquire) &&
        clock_gettime(CLOCK_REALTIME_COARSE, &Coarse) == 0 && Coarse.tv_sec >= 0 &&
        Coarse.tv_nsec < CoarseTrustedBelowNs)
    {
        return int64(Coarse.tv_sec);
    }
    return UtcNow().ToUnixTimestamp();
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
