// Reader-writer locks, events and the event pool: the cache-wide lock, the
// worker's wake-up and every future stand on these. Threads are ordered with
// events and bounded waits, never with sleeps; a wait that runs out is a
// failure, not a hang.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>
#include <vector>

#include "Core/Event.h"
#include "Core/RWLock.h"
#include "Core/SpreadRWLock.h"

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
            TReadScopeLock Guard(Lock);
            FirstIn->Trigger();
            // Still holding: the second reader must get in now.
            bSecondSawFirst = SecondIn->Wait(GenerousWaitMs);
        });
    std::thread Second(
        [&]
        {
            ASSERT_TRUE(FirstIn->Wait(GenerousWaitMs));
            TReadScopeLock Guard(Lock);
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
                    TWriteScopeLock Guard(Lock);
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
                    TReadScopeLock Guard(Lock);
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
            TWriteScopeLock Guard(Lock);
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

// The spread lock under many threads: writers do the same two-step update,
// and every reader and writer also checks that nobody of the other side is
// inside with it. With no wait for a waiting writer, every reader that finds
// one goes in at once, racing the writer's step from waiting to in.
TEST(SpreadRWLockTest, WriterExcludesReadersAndOtherWritersUnderManyThreads)
{
    struct FCase
    {
        const char* Name;
        std::chrono::microseconds PendingWriterWait;
    };
    const FCase Cases[] = {
        {"default wait for a waiting writer", FSpreadRWLock::DefaultPendingWriterWait},
        {"no wait for a waiting writer", std::chrono::microseconds(0)},
    };
    for (const FCase& Case : Cases)
    {
        FSpreadRWLock Lock(Case.PendingWriterWait);
        int64 First = 0;
        int64 Second = 0;
        std::atomic<int> ReadersIn{0};
        std::atomic<int> WritersIn{0};
        std::atomic<int> Overlaps{0};
        constexpr int Writers = 4;
        constexpr int Readers = 16;
        constexpr int Rounds = 3000;

        std::vector<std::thread> Threads;
        for (int Index = 0; Index < Writers; ++Index)
        {
            Threads.emplace_back(
                [&]
                {
                    for (int Round = 0; Round < Rounds; ++Round)
                    {
                        TWriteScopeLock Guard(Lock);
                        Overlaps += WritersIn.fetch_add(1) != 0 || ReadersIn.load() != 0;
                        ++First;
                        std::this_thread::yield();
                        ++Second;
                        WritersIn.fetch_sub(1);
                    }
                });
        }
        std::atomic<int> TornReads{0};
        for (int Index = 0; Index < Readers; ++Index)
        {
            Threads.emplace_back(
                [&]
                {
                    for (int Round = 0; Round < Rounds; ++Round)
                    {
                        TReadScopeLock Guard(Lock);
                        ReadersIn.fetch_add(1);
                        Overlaps += WritersIn.load() != 0;
                        TornReads += First != Second;
                        ReadersIn.fetch_sub(1);
                    }
                });
        }
        for (std::thread& Thread : Threads)
        {
            Thread.join();
        }
        EXPECT_EQ(Overlaps.load(), 0) << Case.Name << ": a writer shared the lock with someone";
        EXPECT_EQ(TornReads.load(), 0) << Case.Name;
        EXPECT_EQ(First, int64(Writers) * Rounds) << Case.Name << ": no write was lost";
        EXPECT_EQ(Second, First) << Case.Name;
    }
}

// Readers keep the shared side occupied without a gap: each one, once in,
// stays until another reader has joined it (or gives up after a bounded
// number of tries). A lock that lets new readers in ahead of a waiting
// writer keeps that writer out until every reader has run out of rounds.
TEST(SpreadRWLockTest, AWriterGetsInWhileReadersKeepComing)
{
    FSpreadRWLock Lock;
    constexpr int Readers = 8;
    constexpr int Rounds = 20'000;
    std::atomic<int> Inside{0};
    std::atomic<int64> Passes{0};
    std::atomic<int> ReadersDone{0};
    std::atomic<bool> bWriterIn{false};

    std::vector<std::thread> Threads;
    for (int Index = 0; Index < Readers; ++Index)
    {
        Threads.emplace_back(
            [&]
            {
                for (int Round = 0; Round < Rounds && !bWriterIn.load(); ++Round)
                {
                    TReadScopeLock Guard(Lock);
                    Inside.fetch_add(1);
                    for (int Try = 0; Inside.load() < 2 && Try < 2000; ++Try)
                    {
                        std::this_thread::yield();
                    }
                    Inside.fetch_sub(1);
                    Passes.fetch_add(1);
                }
                ReadersDone.fetch_add(1);
            });
    }
    // The writer comes once the readers are well under way.
    while (Passes.load() < 100 && ReadersDone.load() == 0)
    {
        std::this_thread::yield();
    }
    int ReadersDoneWhenIn = 0;
    {
        TWriteScopeLock Guard(Lock);
        ReadersDoneWhenIn = ReadersDone.load();
        bWriterIn = true;
    }
    for (std::thread& Thread : Threads)
    {
        Thread.join();
    }
    EXPECT_LT(ReadersDoneWhenIn, Readers)
        << "the writer got in only after every reader had stopped coming";
}

// A reader that has waited out its bound goes in while the writer still
// waits for a holder; the writer must then wait for that reader too, even
// though its walk over the slots had passed the reader's slot before the
// reader went in. The late reader takes its slot (its first shared side of
// any such lock) before the holder does, so its slot comes first in the
// walk. A writer that stopped looking once the holder left would get in
// within microseconds; it is given 200 ms, the one wait here that runs out
// when the lock is right.
TEST(SpreadRWLockTest, AReaderThatWentInWhileTheWriterWaitedKeepsTheWriterOut)
{
    FSpreadRWLock Lock;
    FScopedPooledEvent LateHasSlot(true);
    FScopedPooledEvent LateGo(true);
    FScopedPooledEvent LateIn(true);
    FScopedPooledEvent LateLeave(true);
    FScopedPooledEvent HolderIn(true);
    FScopedPooledEvent HolderLeave(true);
    FScopedPooledEvent WriterIn(true);
    std::atomic<bool> bLateInside{false};
    std::atomic<bool> bWriterSawLate{false};

    std::thread Late(
        [&]
        {
            {
                FSpreadRWLock SlotTaker;
                TReadScopeLock Guard(SlotTaker);
            }
            LateHasSlot->Trigger();
            if (!LateGo->Wait(GenerousWaitMs))
            {
                return;
            }
            TReadScopeLock Guard(Lock);
            bLateInside = true;
            LateIn->Trigger();
            (void)LateLeave->Wait(GenerousWaitMs);
            bLateInside = false;
        });
    ASSERT_TRUE(LateHasSlot->Wait(GenerousWaitMs));
    std::thread Holder(
        [&]
        {
            TReadScopeLock Guard(Lock);
            HolderIn->Trigger();
            (void)HolderLeave->Wait(GenerousWaitMs);
        });
    EXPECT_TRUE(HolderIn->Wait(GenerousWaitMs));
    std::thread Writer(
        [&]
        {
            TWriteScopeLock Guard(Lock);
            bWriterSawLate = bLateInside.load();
            WriterIn->Trigger();
        });
    for (int Spins = 0; !Lock.IsWriterWaiting() && Spins < 1'000'000; ++Spins)
    {
        std::this_thread::yield();
    }
    EXPECT_TRUE(Lock.IsWriterWaiting());
    LateGo->Trigger();
    EXPECT_TRUE(LateIn->Wait(GenerousWaitMs)) << "the late reader never got in beside the holder";
    HolderLeave->Trigger();
    Holder.join();
    EXPECT_FALSE(WriterIn->Wait(200)) << "the writer got in while the late reader was inside";
    LateLeave->Trigger();
    Late.join();
    Writer.join();
    EXPECT_FALSE(bWriterSawLate.load());
}

// The compile-time lock rules forbid taking a held lock again, which is what
// this does on purpose.
void TakeSharedAgain(FSpreadRWLock& Lock, std::atomic<bool>& bIn) TSL_NO_THREAD_SAFETY_ANALYSIS
{
    Lock.ReadLock();
    bIn = true;
    Lock.ReadUnlock();
}

// A thread holds the shared side while a writer waits for it to leave, and
// before it leaves it needs a second shared acquisition: its own, or one on
// another thread that it waits for. That acquisition must get in, and the
// writer only after the holder has left. A lock that holds every new reader
// behind the waiting writer leaves all three waiting on each other; that
// cannot be undone from outside, so a case that hangs ends the process with
// its name instead of hanging the run.
TEST(SpreadRWLockTest, ASharedAcquisitionTheHolderWaitsForGetsInAheadOfAWaitingWriter)
{
    struct FCase
    {
        const char* Name;
        bool bSameThread;
    };
    constexpr FCase Cases[] = {
        {"the holder takes the shared side again", true},
        {"the holder waits for another thread's shared acquisition", false},
    };
    for (const FCase& Case : Cases)
    {
        FSpreadRWLock Lock;
        FScopedPooledEvent HolderIn(true);
        FScopedPooledEvent WriterWaiting(true);
        FScopedPooledEvent Done(true);
        std::atomic<bool> bWriterIn{false};
        std::atomic<bool> bWriterInEarly{false};
        std::atomic<bool> bSecondIn{false};

        std::thread Holder(
            [&]
            {
                TReadScopeLock Guard(Lock);
                HolderIn->Trigger();
                if (!WriterWaiting->Wait(GenerousWaitMs))
                {
                    return;
                }
                if (Case.bSameThread)
                {
                    TakeSharedAgain(Lock, bSecondIn);
                }
                else
                {
                    FScopedPooledEvent SecondIn(true);
                    std::thread Second(
                        [&]
                        {
                            TReadScopeLock Other(Lock);
                            SecondIn->Trigger();
                        });
                    bSecondIn = SecondIn->Wait(GenerousWaitMs);
                    if (!bSecondIn)
                    {
                        std::fprintf(stderr, "%s: the second acquisition never got in\n",
                                     Case.Name);
                        std::abort();
                    }
                    Second.join();
                }
                bWriterInEarly = bWriterIn.load();
                Done->Trigger();
            });
        ASSERT_TRUE(HolderIn->Wait(GenerousWaitMs));
        std::thread Writer(
            [&]
            {
                TWriteScopeLock Guard(Lock);
                bWriterIn = true;
            });
        for (int Spins = 0; !Lock.IsWriterWaiting() && Spins < 1'000'000; ++Spins)
        {
            std::this_thread::yield();
        }
        EXPECT_TRUE(Lock.IsWriterWaiting()) << Case.Name;
        WriterWaiting->Trigger();
        if (!Done->Wait(GenerousWaitMs))
        {
            std::fprintf(stderr, "%s: the second acquisition never got in\n", Case.Name);
            std::abort();
        }
        Holder.join();
        Writer.join();
        EXPECT_TRUE(bSecondIn.load()) << Case.Name;
        EXPECT_FALSE(bWriterInEarly.load())
            << Case.Name << ": the writer got in while the holder was inside";
        EXPECT_TRUE(bWriterIn.load()) << Case.Name;
    }
}
