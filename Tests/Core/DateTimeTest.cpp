// FDateTime: items' last-access times are whole seconds since 1970 derived
// from these ticks, and eviction tests replace the clock, so the epoch, the
// conversion and the scoped clock are pinned here.
#include <gtest/gtest.h>

#include <chrono>
#include <ctime>

#include <time.h>

#include "Core/DateTime.h"

TEST(DateTimeTest, UnixEpochIsTheDocumentedTickCount)
{
    EXPECT_EQ(FDateTime(1970, 1, 1).GetTicks(), 621355968000000000ll);
    EXPECT_EQ(FDateTime(1970, 1, 1, 0, 0, 0, 0).ToUnixTimestamp(), 0);
    EXPECT_EQ(FDateTime(1, 1, 1).GetTicks(), 0) << "ticks count from 0001-01-01";
}

TEST(DateTimeTest, CalendarDatesConvertToUnixSeconds)
{
    struct FCase
    {
        int32 Year, Month, Day, Hour, Minute, Second, Millisecond;
        int64 Expected;
    };
    constexpr FCase Cases[] = {
        {1970, 1, 2, 0, 0, 0, 0, 86400},
        {2000, 1, 1, 0, 0, 0, 0, 946684800},
        {2000, 3, 1, 0, 0, 0, 0, 951868800},         // after a leap day of a 400-year
        {2024, 2, 29, 12, 34, 56, 0, 1709210096},    // a leap day
        {2100, 3, 1, 0, 0, 0, 0, 4107542400},        // 2100 is not a leap year
        {2038, 1, 19, 3, 14, 8, 0, 2147483648},      // past 32 bits
        {2024, 2, 29, 12, 34, 56, 999, 1709210096},  // milliseconds are truncated
        {1969, 12, 31, 23, 59, 59, 0, -1},
        {1969, 12, 31, 23, 59, 59, 500, 0},  // toward zero, not down
    };
    for (const FCase& Case : Cases)
    {
        const FDateTime Time(Case.Year, Case.Month, Case.Day, Case.Hour, Case.Minute, Case.Second,
                             Case.Millisecond);
        EXPECT_EQ(Time.ToUnixTimestamp(), Case.Expected)
            << Case.Year << '-' << Case.Month << '-' << Case.Day << ' ' << Case.Hour << ':'
            << Case.Minute << ':' << Case.Second << '.' << Case.Millisecond;
    }
}

TEST(DateTimeTest, DifferencesAreTimespansInTicks)
{
    const FTimespan Span = FDateTime(2024, 1, 1, 0, 0, 1, 500) - FDateTime(2024, 1, 1);
    EXPECT_EQ(Span.GetTicks(), 15'000'000);
    EXPECT_DOUBLE_EQ(Span.GetTotalSeconds(), 1.5);
}

// Bracketed by readings of the same clock, to the tick: a thread put off
// the processor between the readings only widens the bracket. (std::time
// reads a coarser clock, which can still show the last second a few
// milliseconds after this one has moved on to the next.) A bracket whose
// end comes before its start saw the system clock set back; it is taken
// again.
TEST(DateTimeTest, UtcNowFollowsTheSystemClock)
{
    const auto TicksOf = [](std::chrono::system_clock::time_point Time)
    {
        const auto Since1970 = Time.time_since_epoch();
        return FDateTime(1970, 1, 1).GetTicks() +
               std::chrono::duration_cast<std::chrono::nanoseconds>(Since1970).count() / 100;
    };
    for (int32 Attempt = 0; Attempt < 3; ++Attempt)
    {
        const int64 Before = TicksOf(std::chrono::system_clock::now());
        const FDateTime Now = FDateTime::UtcNow();
        const int64 After = TicksOf(std::chrono::system_clock::now());
        if (After < Before)
        {
            continue;
        }
        EXPECT_GE(Now.GetTicks(), Before);
        EXPECT_LE(Now.GetTicks(), After);
        const int64 Epoch = FDateTime(1970, 1, 1).GetTicks();
        EXPECT_GE(Now.ToUnixTimestamp(), (Before - Epoch) / FTimespan::TicksPerSecond);
        EXPECT_LE(Now.ToUnixTimestamp(), (After - Epoch) / FTimespan::TicksPerSecond);
        return;
    }
    GTEST_SKIP() << "the system clock was set back during every reading";
}

TEST(DateTimeTest, ScopedClockReplacesUtcNowAndNestedClocksRestoreInOrder)
{
    const FDateTime Fixed(2030, 6, 1);
    {
        FScopedClock Outer([&] { return Fixed; });
        EXPECT_EQ(FDateTime::UtcNow().GetTicks(), Fixed.GetTicks());
        {
            int64 Seconds = 100;
            FScopedClock Inner(
                [&] {
                    return FDateTime(FDateTime(1970, 1, 1).GetTicks() +
                                     Seconds++ * FTimespan::TicksPerSecond);
                });
            EXPECT_EQ(FDateTime::UtcNow().ToUnixTimestamp(), 100);
            EXPECT_EQ(FDateTime::UtcNow().ToUnixTimestamp(), 101);
        }
        EXPECT_EQ(FDateTime::UtcNow().GetTicks(), Fixed.GetTicks());
    }
    const int64 Before = static_cast<int64>(std::time(nullptr));
    EXPECT_GE(FDateTime::UtcNow().ToUnixTimestamp(), Before) << "the real clock is back";
}

// The cheap whole-second reading against the precise one, each call
// bracketed by precise readings, in a tight loop until the loop has seen a
// second begin while the coarse clock still showed the last one: the
// moment where trusting the coarse clock alone would answer a second
// early. Brackets that saw the system clock set back are left out, and so
// is a wrong answer that came while the coarse clock lagged the bracket's
// end by more than the reading's margin (a timekeeping update held up that
// long, or this thread descheduled inside the bracket): the reading
// promises its answer only while updates are not that late.
TEST(DateTimeTest, WholeSecondsMatchThePreciseClockAcrossSecondBoundaries)
{
    constexpr int64 NsPerSecond = 1'000'000'000;
    constexpr int64 MarginNs = 50'000'000;
    const auto PreciseNs = []
    {
        return int64(std::chrono::duration_cast<std::chrono::nanoseconds>(
                         std::chrono::system_clock::now().time_since_epoch())
                         .count());
    };
    const int64 Start = PreciseNs() / NsPerSecond;
    int64 Brackets = 0;
    int64 CoarseBehind = 0;
    int64 LateUpdates = 0;
    int64 Failures = 0;
    // Two boundaries crossed at most, so the one reached from inside its
    // second is approached all the way; a few more if none was seen.
    for (;;)
    {
        const int64 Now = PreciseNs() / NsPerSecond;
        if (Now >= Start + 5 || (CoarseBehind != 0 && Now >= Start + 2))
        {
            break;
        }
        const int64 BeforeNs = PreciseNs();
        timespec Coarse{};
        const bool bCoarse = clock_gettime(CLOCK_REALTIME_COARSE, &Coarse) == 0;
        const int64 Fast = FDateTime::UtcNowUnixTimestamp();
        const int64 AfterNs = PreciseNs();
        if (AfterNs < BeforeNs || !bCoarse)
        {
            continue;
        }
        const int64 Before = BeforeNs / NsPerSecond;
        const int64 After = AfterNs / NsPerSecond;
        ++Brackets;
        CoarseBehind += int64(Coarse.tv_sec) < Before;
        if (Fast >= Before && Fast <= After)
        {
            continue;
        }
        if (AfterNs - (int64(Coarse.tv_sec) * NsPerSecond + Coarse.tv_nsec) > MarginNs)
        {
            ++LateUpdates;
            continue;
        }
        if (Failures++ < 5)
        {
            ADD_FAILURE() << "precise " << Before << ", whole seconds " << Fast
                          << ", precise again " << After;
        }
    }
    EXPECT_EQ(Failures, 0) << "of " << Brackets << " readings";
    EXPECT_LT(LateUpdates, Brackets / 10)
        << "the coarse clock lagged by more than the margin too often to tell";
    if (CoarseBehind == 0)
    {
        GTEST_SKIP() << "no reading came while the coarse clock still showed the last second, "
                        "so the boundary was not exercised ("
                     << Brackets << " readings)";
    }
}

// A test clock answers the whole-second reading too, on every call, and
// with the precise path's truncation toward zero before 1970.
TEST(DateTimeTest, ScopedClockAnswersTheWholeSecondReading)
{
    struct FCase
    {
        FDateTime Time;
        int64 Expected;
    };
    const FCase Cases[] = {
        {FDateTime(2030, 6, 1, 12, 0, 0, 0), 1906545600},
        {FDateTime(2024, 2, 29, 12, 34, 56, 999), 1709210096},  // in a second's last ms
        {FDateTime(1969, 12, 31, 23, 59, 59, 500), 0},
        {FDateTime(1969, 12, 31, 23, 59, 59, 0), -1},
        {FDateTime(1, 1, 1), -62135596800},
    };
    for (const FCase& Case : Cases)
    {
        FScopedClock Clock([&] { return Case.Time; });
        EXPECT_EQ(FDateTime::UtcNowUnixTimestamp(), Case.Expected) << Case.Time.GetTicks();
        EXPECT_EQ(FDateTime::UtcNowUnixTimestamp(), FDateTime::UtcNow().ToUnixTimestamp());
    }
    {
        int64 Seconds = 100;
        FScopedClock Counting(
            [&] {
                return FDateTime(FDateTime(1970, 1, 1).GetTicks() +
                                 Seconds++ * FTimespan::TicksPerSecond);
            });
        EXPECT_EQ(FDateTime::UtcNowUnixTimestamp(), 100);
        EXPECT_EQ(FDateTime::UtcNowUnixTimestamp(), 101);
    }
    const int64 Before = FDateTime::UtcNow().ToUnixTimestamp();
    const int64 Now = FDateTime::UtcNowUnixTimestamp();
    EXPECT_GE(Now, Before) << "the real clock is back";
    EXPECT_LE(Now, FDateTime::UtcNow().ToUnixTimestamp());
}
