// FDateTime: items' last-access times are whole seconds since 1970 derived
// from these ticks, and eviction tests replace the clock, so the epoch, the
// conversion and the scoped clock are pinned here.
#include <gtest/gtest.h>

#include <ctime>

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

TEST(DateTimeTest, UtcNowFollowsTheSystemClock)
{
    const int64 Before = static_cast<int64>(std::time(nullptr));
    const int64 Now = FDateTime::UtcNow().ToUnixTimestamp();
    const int64 After = static_cast<int64>(std::time(nullptr));
    EXPECT_GE(Now, Before);
    EXPECT_LE(Now, After);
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
