// Reader-writer locks, events and the event pool: the cache-wide lock, the
// worker's wake-up and every future stand on these. Threads are ordered with
// events and bounded waits, never with sleeps; a wait that runs out is a
// failure, not a hang.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "Core/Event.h"
#include "Core/RWLock.h"

namespace
{
// Long enough never to run out on a loaded machine when the code is right.
constexpr uint32 GenerousWaitMs = 30'000;
}  // namespace

TEST(RWLockTest, SharedReadersHoldTheLockTogether)
{
    FRWLock Lock;
    FScopedPooledEvent FirstIn(true);
    FScopedPooledEvent SecondIn(true);
    std::atomic<bool> bSecondSawFirst{false};

    std::thread First(
        [&]
        {
            FReadScopeLock Guard(Lock);
            FirstIn->Trigger();
            // Still holding: the second reader must get in now.
            bSecondSawFirst = SecondIn->Wait(GenerousWaitMs);
        });
    std::thread Second(
        [&]
        {
            ASSERT_TRUE(FirstIn->Wait(GenerousWaitMs));
            FReadScopeLock Guard(Lock);
            SecondIn->Trigger();
        });
    First.join();
    Second.join();
    EXPECT_TRUE(bSecondSawFirst) << "the second reader was kept out while the first held the lock";
}

// Writers do a two-step update with a yield in between; a reader or another
// writer let in during a write would see the halves differ.
TEST(RWLockTest, WriterExcludesReadersAndOtherWriters)
{
    FRWLock Lock;
    int64 First = 0;
    int64 Second = 0;
    std::atomic<int> TornReads{0};
    constexpr int Writers = 3;
    constexpr int Readers = 3;
    constexpr int Rounds = 2000;

    std::vector<std::thread> Threads;
    for (int Index = 0; Index < Writers; ++Index)
    {
        Threads.emplace_back(
            [&]
            {
                for (int Round = 0; Round < Rounds; ++Round)
                {
                    FWriteScopeLock Guard(Lock);
                    ++First;
                    std::this_thread::yield();
                    ++Second;
                }
            });
    }
    for (int Index = 0; Index < Readers; ++Index)
    {
        Threads.emplace_back(
            [&]
            {
                for (int Round = 0; Round < Rounds; ++Round)
                {
                    FReadScopeLock Guard(Lock);
                    TornReads += First != Second;
                }
            });
    }
    for (std::thread& Thread : Threads)
    {
        Thread.join();
    }
    EXPECT_EQ(TornReads.load(), 0);
    EXPECT_EQ(First, int64(Writers) * Rounds) << "no write was lost";
    EXPECT_EQ(Second, First);
}

TEST(RWLockTest, WriterWaitsForTheReaderToLeave)
{
    FRWLock Lock;
    FScopedPooledEvent ReaderIn(true);
    std::atomic<bool> bReaderLeft{false};
    std::atomic<bool> bWriterSawReaderGone{false};

    Lock.ReadLock();
    std::thread Writer(
        [&]
        {
            ASSERT_TRUE(ReaderIn->Wait(GenerousWaitMs));
            FWriteScopeLock Guard(Lock);
            bWriterSawReaderGone = bReaderLeft.load();
        });
    ReaderIn->Trigger();
    std::this_thread::yield();
    bReaderLeft = true;
    Lock.ReadUnlock();
    Writer.join();
    EXPECT_TRUE(bWriterSawReaderGone);
}

namespace
{
// Taking the write side twice on one thread is refused by the pthread library
// (EDEADLK) rather than deadlocking; the analysis would rightly reject it.
void LockTwice(FRWLock& Lock) TSL_NO_THREAD_SAFETY_ANALYSIS
{
    Lock.WriteLock();
    Lock.WriteLock();
}
}  // namespace

TEST(RWLockDeathTest, AFailedPthreadCallStopsNamingTheCheck)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    pthread_rwlock_t Probe = PTHREAD_RWLOCK_INITIALIZER;
    pthread_rwlock_wrlock(&Probe);
    const int ProbeErr = pthread_rwlock_wrlock(&Probe);
    if (ProbeErr == 0)
    {
        GTEST_SKIP() << "this pthread library lets a thread take the write side twice";
    }
    pthread_rwlock_unlock(&Probe);
    EXPECT_DEATH(
        {
            FRWLock Lock;
            LockTwice(Lock);
        },
        "Err == 0");
}

TEST(EventTest, AutoResetLetsOneWaitThroughPerTrigger)
{
    FScopedPooledEvent Event(false);
    EXPECT_FALSE(Event->IsManualReset());
    EXPECT_FALSE(Event->Wait(0));
    Event->Trigger();
    Event->Trigger();  // triggers do not add up
    EXPECT_TRUE(Event->Wait(0)) << "a trigger with nobody waiting leaves the event set";
    EXPECT_FALSE(Event->Wait(0)) << "the wait reset it";
}

TEST(EventTest, ManualResetStaysSetUntilReset)
{
    FScopedPooledEvent Event(true);
    EXPECT_TRUE(Event->IsManualReset());
    Event->Trigger();
    EXPECT_TRUE(Event->Wait(0));
    EXPECT_TRUE(Event->Wait(0));
    EXPECT_TRUE(Event->Wait());
    Event->Reset();
    EXPECT_FALSE(Event->Wait(0));
}

TEST(EventTest, WaitOnAnUnsetEventRunsOutAfterItsTimeout)
{
    for (bool bManual : {false, true})
    {
        SCOPED_TRACE(bManual ? "manual reset" : "auto reset");
        FScopedPooledEvent Event(bManual);
        const auto Start = std::chrono::steady_clock::now();
        EXPECT_FALSE(Event->Wait(30));
        // It really waited: a wait that gave up at once would spin the worker.
        EXPECT_GE(std::chrono::steady_clock::now() - Start, std::chrono::milliseconds(30));
    }
}

TEST(EventTest, TriggerFromAnotherThreadWakesEveryManualWaiterAndOneAutoWaiter)
{
    // Manual: every waiter gets through one trigger.
    {
        FScopedPooledEvent Event(true);
        std::atomic<int> Woken{0};
        std::vector<std::thread> Waiters;
        for (int Index = 0; Index < 4; ++Index)
        {
            Waiters.emplace_back([&] { Woken += Event->Wait(GenerousWaitMs); });
        }
        Event->Trigger();
        for (std::thread& Waiter : Waiters)
        {
            Waiter.join();
        }
        EXPECT_EQ(Woken.load(), 4);
    }
    // Auto: each trigger lets one waiter through, so two waiters need two.
    {
        FScopedPooledEvent Event(false);
        FScopedPooledEvent OneWoken(false);
        std::atomic<int> Woken{0};
        std::vector<std::thread> Waiters;
        for (int Index = 0; Index < 2; ++Index)
        {
            Waiters.emplace_back(
                [&]
                {
                    Woken += Event->Wait(GenerousWaitMs);
                    OneWoken->Trigger();
                });
        }
        Event->Trigger();
        ASSERT_TRUE(OneWoken->Wait(GenerousWaitMs));
        Event->Trigger();
        for (std::thread& Waiter : Waiters)
        {
            Waiter.join();
        }
        EXPECT_EQ(Woken.load(), 2);
        EXPECT_FALSE(Event->Wait(0)) << "both triggers were consumed";
    }
}

TEST(EventPoolTest, HandsOutResetEventsOfTheKindAskedAndRecyclesThem)
{
    FEvent* Manual = FGenericPlatformProcess::GetSynchEventFromPool(true);
    ASSERT_NE(Manual, nullptr);
    EXPECT_TRUE(Manual->IsManualReset());
    Manual->Trigger();
    FGenericPlatformProcess::ReturnSynchEventToPool(Manual);

    // An auto-reset request never gets the manual event back.
    FEvent* Auto = FGenericPlatformProcess::GetSynchEventFromPool(false);
    ASSERT_NE(Auto, nullptr);
    EXPECT_FALSE(Auto->IsManualReset());
    EXPECT_NE(Auto, Manual);

    FEvent* Again = FGenericPlatformProcess::GetSynchEventFromPool(true);
    EXPECT_EQ(Again, Manual) << "a returned event is handed out again";
    EXPECT_TRUE(Again->IsManualReset());
    EXPECT_FALSE(Again->Wait(0)) << "it comes back reset although it was returned set";

    FGenericPlatformProcess::ReturnSynchEventToPool(Again);
    FGenericPlatformProcess::ReturnSynchEventToPool(Auto);
    FGenericPlatformProcess::ReturnSynchEventToPool(nullptr);  // ignored
}

TEST(EventPoolTest, ManyThreadsTakeAndReturnEventsAtOnce)
{
    std::vector<std::thread> Threads;
    std::atomic<int> Failures{0};
    for (int Index = 0; Index < 8; ++Index)
    {
        Threads.emplace_back(
            [&, Index]
            {
                for (int Round = 0; Round < 500; ++Round)
                {
                    const bool bManual = (Index + Round) % 2 == 0;
                    FEvent* Event = FGenericPlatformProcess::GetSynchEventFromPool(bManual);
                    Failures += Event->IsManualReset() != bManual || Event->Wait(0);
                    Event->Trigger();
                    FGenericPlatformProcess::ReturnSynchEventToPool(Event);
                }
            });
    }
    for (std::thread& Thread : Threads)
    {
        Thread.join();
    }
    EXPECT_EQ(Failures.load(), 0);
}
