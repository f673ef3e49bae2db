// FRunnableThread: the cache's worker runs on one, and the cache's shutdown
// relies on destroying it stopping and joining the worker before the
// runnable goes away.
#include <gtest/gtest.h>

#include <pthread.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "Core/Event.h"
#include "Core/Runnable.h"

namespace
{
constexpr uint32 GenerousWaitMs = 30'000;

// Records the calls it receives, in order, with the thread of each. Run
// waits for Stop unless told to return at once.
class FRecordingRunnable final : public FRunnable
{
public:
    explicit FRecordingRunnable(bool bInInitResult = true, bool bInRunUntilStopped = true)
        : bInitResult(bInInitResult), bRunUntilStopped(bInRunUntilStopped)
    {
    }

    bool Init() override
    {
        Record("Init");
        return bInitResult;
    }
    uint32 Run() override
    {
        char Name[32] = {};
        pthread_getname_np(pthread_self(), Name, sizeof(Name));
        {
            std::lock_guard<std::mutex> Guard(Mutex);
            RunThreadName = Name;
        }
        Record("Run");
        Running->Trigger();
        if (bRunUntilStopped)
        {
            StopRequested->Wait(GenerousWaitMs);
        }
        Record("RunReturns");
        return 0;
    }
    void Stop() override
    {
        Record("Stop");
        StopRequested->Trigger();
    }
    void Exit() override { Record("Exit"); }

    std::vector<std::string> Calls() const
    {
        std::lock_guard<std::mutex> Guard(Mutex);
        return CallNames;
    }
    std::vector<std::thread::id> Threads() const
    {
        std::lock_guard<std::mutex> Guard(Mutex);
        return CallThreads;
    }
    std::string ThreadName() const
    {
        std::lock_guard<std::mutex> Guard(Mutex);
        return RunThreadName;
    }

    FScopedPooledEvent Running{true};

private:
    void Record(const char* Call)
    {
        std::lock_guard<std::mutex> Guard(Mutex);
        CallNames.push_back(Call);
        CallThreads.push_back(std::this_thread::get_id());
    }

    const bool bInitResult;
    const bool bRunUntilStopped;
    FScopedPooledEvent StopRequested{true};
    mutable std::mutex Mutex;
    std::vector<std::string> CallNames;
    std::vector<std::thread::id> CallThreads;
    std::string RunThreadName;
};
}  // namespace

TEST(RunnableThreadTest, RunsInitRunExitOnANamedThreadAndDestructionStopsAndJoins)
{
    FRecordingRunnable Runnable;
    TUniquePtr<FRunnableThread> Thread =
        FRunnableThread::Create(&Runnable, "FPellarnThread", 0, EThreadPriority::Normal, ~0ull, 0);
    ASSERT_NE(Thread, nullptr);
    ASSERT_TRUE(Runnable.Running->Wait(GenerousWaitMs));
    Thread.reset();  // asks to stop, waits for the end

    // Exit has run by the time destruction returns: the thread was joined.
    const std::vector<std::string> Expected = {"Init", "Run", "Stop", "RunReturns", "Exit"};
    EXPECT_EQ(Runnable.Calls(), Expected);
    const std::vector<std::thread::id> Threads = Runnable.Threads();
    ASSERT_EQ(Threads.size(), Expected.size());
    EXPECT_NE(Threads[0], std::this_thread::get_id()) << "Init runs on the new thread";
    EXPECT_EQ(Threads[1], Threads[0]);
    EXPECT_EQ(Threads[2], std::this_thread::get_id()) << "Stop runs on the destroying thread";
    EXPECT_EQ(Threads[4], Threads[0]);
    EXPECT_EQ(Runnable.ThreadName(), "FPellarnThread") << "named before the runnable starts";
}

TEST(RunnableThreadTest, FailedInitSkipsRunButStillExits)
{
    FRecordingRunnable Runnable(false);
    TUniquePtr<FRunnableThread> Thread = FRunnableThread::Create(&Runnable, "InitFails");
    ASSERT_NE(Thread, nullptr);
    Thread->WaitForCompletion();
    EXPECT_EQ(Runnable.Calls(), (std::vector<std::string>{"Init", "Exit"}));
    Thread.reset();
    EXPECT_EQ(Runnable.Calls(), (std::vector<std::string>{"Init", "Exit"}))
        << "a thread that already ended is not asked to stop";
}

TEST(RunnableThreadTest, WaitForCompletionJoinsWithoutAskingToStop)
{
    FRecordingRunnable Runnable(true, false);
    TUniquePtr<FRunnableThread> Thread = FRunnableThread::Create(&Runnable, "RunsOnce");
    ASSERT_NE(Thread, nullptr);
    Thread->WaitForCompletion();
    EXPECT_EQ(Runnable.Calls(), (std::vector<std::string>{"Init", "Run", "RunReturns", "Exit"}));
}

TEST(RunnableThreadTest, LongNamesAreCutToWhatTheSystemKeeps)
{
    FRecordingRunnable Runnable(true, false);
    TUniquePtr<FRunnableThread> Thread =
        FRunnableThread::Create(&Runnable, "AVeryLongThreadNameIndeed");
    ASSERT_NE(Thread, nullptr);
    Thread->WaitForCompletion();
    EXPECT_EQ(Runnable.ThreadName(), "AVeryLongThread");
}

TEST(RunnableThreadTest, CreationFailsWhileAScopedFailureLivesAndForANullRunnable)
{
    EXPECT_EQ(FRunnableThread::Create(nullptr, "Null"), nullptr);
    FRecordingRunnable Runnable;
    {
        FScopedThreadCreationFailure Outer;
        {
            FScopedThreadCreationFailure Inner;
            EXPECT_EQ(FRunnableThread::Create(&Runnable, "Refused"), nullptr);
        }
        EXPECT_EQ(FRunnableThread::Create(&Runnable, "Refused"), nullptr) << "scopes nest";
    }
    EXPECT_TRUE(Runnable.Calls().empty()) << "nothing ran";
    TUniquePtr<FRunnableThread> Thread = FRunnableThread::Create(&Runnable, "Allowed");
    EXPECT_NE(Thread, nullptr);
}

// A runnable whose owner goes away from inside Run: the thread object is
// destroyed on its own thread, which cannot wait for itself. It asks the
// runnable to stop, returns without waiting, and the thread skips Exit.
TEST(RunnableThreadTest, DestroyedOnItsOwnThreadItNeitherWaitsForItselfNorCallsExit)
{
    struct FSelfEnding final : public FRunnable
    {
        TUniquePtr<FRunnableThread> Thread;
        FScopedPooledEvent Created{true};
        FScopedPooledEvent Done{true};
        std::atomic<bool> bStopped{false};
        std::atomic<bool> bExited{false};
        std::atomic<bool> bToldInRun{false};
        std::atomic<bool> bToldBefore{true};

        uint32 Run() override
        {
            Created->Wait(GenerousWaitMs);
            bToldBefore = FRunnableThread::DeletedOnThisThread();
            Thread.reset();
            bToldInRun = FRunnableThread::DeletedOnThisThread();
            Done->Trigger();
            return 0;
        }
        void Stop() override { bStopped = true; }
        void Exit() override { bExited = true; }
    };
    FSelfEnding Runnable;
    Runnable.Thread = FRunnableThread::Create(&Runnable, "SelfEnding");
    ASSERT_NE(Runnable.Thread, nullptr);
    Runnable.Created->Trigger();
    ASSERT_TRUE(Runnable.Done->Wait(GenerousWaitMs));
    EXPECT_FALSE(Runnable.bToldBefore.load());
    EXPECT_TRUE(Runnable.bToldInRun.load());
    EXPECT_TRUE(Runnable.bStopped.load());
    EXPECT_FALSE(FRunnableThread::DeletedOnThisThread()) << "only the thread itself is told";
    // The detached thread only returns from here; give it no runnable to
    // call into should it (wrongly) call Exit after the test ends.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_FALSE(Runnable.bExited.load());
}
