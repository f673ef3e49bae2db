// Promises and futures: a read's bytes travel from the worker to the caller
// through them, and continuations run on the worker while it holds the
// cache-wide lock, so which thread runs a continuation is part of the
// contract.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <string_view>
#include <memory>
#include <thread>
#include <vector>

#include "Core/Future.h"

namespace
{
// Bounds the waits that are expected to succeed. Such a wait returns as soon as it is signalled,
// so a passing test never spends the 30 seconds; only a lost wake-up does.
constexpr uint32 GenerousWaitMs = 30'000;
}  // namespace

TEST(FutureTest, ContinuationRunsOnTheCompletingThreadWithTheValue)
{
    TPromise<std::string> Promise;
    TFuture<std::string> Future = Promise.GetFuture();
    // A default-constructed id names no thread, so it stands for "has not run" until the
    // continuation stores its own.
    std::thread::id RanOn;
    std::string Seen;
    bool bReadyInside = false;
    Future.Then(
        [&](const std::string& Value)
        {
            RanOn = std::this_thread::get_id();
            Seen = Value;
            // Asks the future from inside its own continuation: the state must already count as
            // complete, and the call must not block on anything SetValue still holds.
            bReadyInside = Future.IsReady();
        });
    EXPECT_EQ(RanOn, std::thread::id()) << "not before completion";

    std::thread::id Completer;
    std::thread Worker(
        [&]
        {
            Completer = std::this_thread::get_id();
            Promise.SetValue(std::string("bytes"));
            // The continuation has run by the time SetValue returns.
            EXPECT_EQ(Seen, "bytes");
        });
    // The worker writes plain variables. The join orders those writes before the reads below, so
    // none of them needs to be atomic.
    Worker.join();
    EXPECT_EQ(RanOn, Completer);
    EXPECT_TRUE(bReadyInside) << "the result is visible to the continuation";
    EXPECT_EQ(Future.Get(), "bytes");
}

TEST(FutureTest, ContinuationAttachedAfterCompletionRunsAtOnceOnTheAttachingThread)
{
    TPromise<int> Promise;
    TFuture<int> Future = Promise.GetFuture();
    Promise.SetValue(7);
    std::thread::id RanOn;
    int Seen = 0;
    // With the value already there, no later SetValue will run this function, so Then has to call
    // it before returning. That is why Seen is read below without any waiting.
    Future.Then(
        [&](const int& Value)
        {
            RanOn = std::this_thread::get_id();
            Seen = Value;
        });
    EXPECT_EQ(RanOn, std::this_thread::get_id());
    EXPECT_EQ(Seen, 7);
}

TEST(FutureTest, AnotherThreadWaitsForTheValue)
{
    TPromise<std::string> Promise;
    TFuture<std::string> Future = Promise.GetFuture();
    FScopedPooledEvent WaiterStarted(true);
    std::string Received;
    std::thread Waiter(
        [&]
        {
            // Triggered before Get, so the main thread learns that the waiter runs, not that it
            // already blocks. The test holds for either timing.
            WaiterStarted->Trigger();
            Received = Future.Get();
        });
    ASSERT_TRUE(WaiterStarted->Wait(GenerousWaitMs));
    // Only this thread completes the promise, so the answer is certain however far the waiter has
    // got.
    EXPECT_FALSE(Future.IsReady());
    Promise.SetValue(std::string(100000, 'x'));
    Waiter.join();
    EXPECT_EQ(Received, std::string(100000, 'x'));
    EXPECT_TRUE(Promise.IsComplete());
}

TEST(FutureTest, WaitForRunsOutBeforeCompletionAndSucceedsAfter)
{
    TPromise<int> Promise;
    TFuture<int> Future = Promise.GetFuture();
    EXPECT_TRUE(Future.IsValid());
    EXPECT_FALSE(Future.IsReady());
    const auto Start = std::chrono::steady_clock::now();
    EXPECT_FALSE(Future.WaitFor(20));
    // Only the lower bound is checked, since a busy machine may wake the thread much later than 20
    // ms.
    EXPECT_GE(std::chrono::steady_clock::now() - Start, std::chrono::milliseconds(20));
    EXPECT_FALSE(Future.WaitFor(0));

    std::thread Completer([&] { Promise.SetValue(3); });
    // The completer may set the value before or after this wait begins; both orders have to give
    // true.
    EXPECT_TRUE(Future.WaitFor(GenerousWaitMs));
    Completer.join();
    EXPECT_TRUE(Future.IsReady());
    EXPECT_TRUE(Future.WaitFor(0));
}

TEST(FutureTest, ConsumeMovesTheValueOutAndEmptiesTheFuture)
{
    // A unique_ptr cannot be copied, so this test compiles only while the value is moved all the
    // way from SetValue to Consume.
    TPromise<std::unique_ptr<int>> Promise;
    TFuture<std::unique_ptr<int>> Future = Promise.GetFuture();
    Promise.SetValue(std::make_unique<int>(11));
    std::unique_ptr<int> Value = Future.Consume();
    ASSERT_NE(Value, nullptr);
    EXPECT_EQ(*Value, 11);
    EXPECT_FALSE(Future.IsValid());
    // After Consume the future has no state to ask, and IsReady must answer false for that instead
    // of stopping.
    EXPECT_FALSE(Future.IsReady());
    EXPECT_FALSE(TFuture<int>().IsValid());
}

// A future made with its result behaves as one whose promise completed
// before it was looked at: ready, readable, a continuation runs at once on
// the attaching thread, and consuming empties it.
TEST(FutureTest, ACompletedFutureHoldsItsValueAndActsAsAFulfilledOne)
{
    TFuture<std::unique_ptr<int>> Future = MakeCompletedFuture(std::make_unique<int>(5));
    EXPECT_TRUE(Future.IsValid());
    EXPECT_TRUE(Future.IsReady());
    EXPECT_TRUE(Future.WaitFor(0));
    // Get lends the value without taking it: asked twice here, it must still leave the 5 in place
    // for the continuation and for Consume.
    ASSERT_NE(Future.Get(), nullptr);
    EXPECT_EQ(*Future.Get(), 5);

    std::thread::id RanOn;
    int Seen = 0;
    Future.Then(
        [&](const std::unique_ptr<int>& Value)
        {
            RanOn = std::this_thread::get_id();
            Seen = *Value;
        });
    EXPECT_EQ(RanOn, std::this_thread::get_id());
    EXPECT_EQ(Seen, 5);

    std::unique_ptr<int> Value = Future.Consume();
    ASSERT_NE(Value, nullptr);
    EXPECT_EQ(*Value, 5);
    EXPECT_FALSE(Future.IsValid());
    EXPECT_FALSE(Future.IsReady());
}

TEST(FutureTest, StateOutlivesThePromiseAndTheFuture)
{
    TFuture<std::string> Future;
    {
        TPromise<std::string> Promise;
        Future = Promise.GetFuture();
        // Completed before the scope ends, so the promise is gone by the time of the Get below and
        // the future alone keeps the value alive.
        Promise.SetValue(std::string("kept"));
    }
    EXPECT_EQ(Future.Get(), "kept");

    // A promise completed after its future is gone runs nothing and leaks nothing.
    TPromise<int> Orphan;
    // The returned future is a temporary that dies at the end of this statement, which leaves the
    // promise as the only owner of the state.
    Orphan.GetFuture();
    Orphan.SetValue(1);
    EXPECT_TRUE(Orphan.IsComplete());
}

TEST(FutureDeathTest, CompletingTwiceOrTakingTwoFuturesStops)
{
    // The threadsafe style starts the test binary afresh for the dying child instead of continuing
    // in a bare fork, which could inherit locks held by other threads.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The last argument is a regular expression matched against the child's error output, hence
    // the escaped parentheses. It quotes the failed condition, so rewording that check means
    // changing the pattern here as well.
    EXPECT_DEATH(
        {
            TPromise<int> Promise;
            Promise.SetValue(1);
            Promise.SetValue(2);
        },
        "!IsComplete\\(\\)");
    EXPECT_DEATH(
        {
            TPromise<int> Promise;
            Promise.GetFuture();
            Promise.GetFuture();
        },
        "!bFutureRetrieved");
}

TEST(FutureTest, ManyPromisesCompletedFromManyThreads)
{
    constexpr int Count = 200;
    std::vector<TPromise<int>> Promises(Count);
    std::vector<TFuture<int>> Futures;
    std::atomic<int> ContinuationsRun{0};
    for (int Index = 0; Index < Count; ++Index)
    {
        Futures.push_back(Promises[Index].GetFuture());
        // Even indexes 0 to 198 get a continuation, 100 in all, and each is attached before any
        // worker starts.
        if (Index % 2 == 0)
        {
            Futures.back().Then([&ContinuationsRun](const int&) { ++ContinuationsRun; });
        }
    }
    std::vector<std::thread> Threads;
    for (int Worker = 0; Worker < 4; ++Worker)
    {
        // Worker is captured by value because the loop changes it while earlier threads may still
        // be reading it.
        Threads.emplace_back(
            [&, Worker]
            {
                // A stride of 4 gives each thread its own promises: worker 1 completes 1, 5, 9 and
                // so on up to 197. No promise is completed twice, which would stop the program.
                for (int Index = Worker; Index < Count; Index += 4)
                {
                    Promises[Index].SetValue(Index * 2);
                }
            });
    }
    // Reads before joining, so that some of these waits can overlap the completions.
    for (int Index = 0; Index < Count; ++Index)
    {
        EXPECT_EQ(Futures[Index].Get(), Index * 2);
    }
    for (std::thread& Thread : Threads)
    {
        Thread.join();
    }
    // Exact only after the joins. A result is readable before its continuation has finished, so
    // the Get calls alone would not prove that the last increment happened.
    EXPECT_EQ(ContinuationsRun.load(), Count / 2);
}

// The first use that asks for a result not yet there calls the producer's
// helper once, on that thread, with how long it will wait; a helper that
// completes the state there makes the wait return with the value. Later
// asks, and a helper set after completion, call nothing.
TEST(FutureTest, AHelperIsCalledOnceByTheFirstThatAsks)
{
    struct FCase
    {
        const char* Ask;
        // What the helper should be told: the caller's own limit for a wait, and 0 for IsReady and
        // Then, which do not block.
        uint32 ExpectedWaitMs;
        // True only for the row that waits without limit: nothing else would complete the promise
        // while this thread sits in Get.
        bool bHelperCompletes;
    };
    const FCase Cases[] = {
        {"Wait", FEvent::WaitForever, true},
        {"WaitFor", 5, false},
        {"IsReady", 0, false},
        {"Then", 0, false},
    };
    for (const FCase& Case : Cases)
    {
        SCOPED_TRACE(Case.Ask);
        TPromise<int> Promise;
        TFuture<int> Future = Promise.GetFuture();
        int Calls = 0;
        // Starts at a value no row expects, so a helper that was never called cannot pass for one
        // called with 0.
        uint32 SeenWaitMs = 1;
        std::thread::id CalledOn;
        Promise.SetWaitHelper(
            [&](uint32 WaitMs)
            {
                ++Calls;
                SeenWaitMs = WaitMs;
                CalledOn = std::this_thread::get_id();
                if (Case.bHelperCompletes)
                {
                    // Completes the state from within the Get that called the helper, on the same
                    // thread, so the helper must be called with no lock held that SetValue needs.
                    Promise.SetValue(42);
                }
            });
        EXPECT_EQ(Calls, 0) << "setting the helper asks for nothing";
        // Lives outside Ask because in the Then row the continuation writes it later, from the
        // SetValue that follows.
        int Continued = 0;
        const auto Ask = [&]
        {
            const std::string_view What = Case.Ask;
            if (What == "Wait")
            {
                EXPECT_EQ(Future.Get(), 42);
            }
            else if (What == "WaitFor")
            {
                EXPECT_FALSE(Future.WaitFor(5));
            }
            else if (What == "IsReady")
            {
                EXPECT_FALSE(Future.IsReady());
            }
            else
            {
                Future.Then([&](const int& Value) { Continued = Value; });
            }
        };
        Ask();
        EXPECT_EQ(Calls, 1);
        EXPECT_EQ(SeenWaitMs, Case.ExpectedWaitMs);
        EXPECT_EQ(CalledOn, std::this_thread::get_id());
        if (!Case.bHelperCompletes)
        {
            // Two more asks while the result is still missing; the count checked below must stay
            // at 1.
            EXPECT_FALSE(Future.WaitFor(0));
            EXPECT_FALSE(Future.IsReady());
            Promise.SetValue(42);
        }
        EXPECT_EQ(Future.Get(), 42);
        EXPECT_EQ(Calls, 1) << "asked again after the first";
        if (std::string_view(Case.Ask) == "Then")
        {
            EXPECT_EQ(Continued, 42);
        }
    }

    TPromise<int> Late;
    TFuture<int> Future = Late.GetFuture();
    Late.SetValue(1);
    bool bCalled = false;
    Late.SetWaitHelper([&](uint32) { bCalled = true; });
    EXPECT_EQ(Future.Get(), 1);
    EXPECT_FALSE(bCalled) << "a helper set after completion is called";
}

// Completing the state lets go of a helper nobody called, and with it what
// the helper holds.
TEST(FutureTest, CompletionLetsGoOfAnUncalledHelper)
{
    TPromise<int> Promise;
    TFuture<int> Future = Promise.GetFuture();
    auto Held = std::make_shared<int>(0);
    std::weak_ptr<int> Watch = Held;
    // Moving the pointer into the closure makes the helper its only owner, so Watch expires
    // exactly when the helper is destroyed.
    Promise.SetWaitHelper([Held = std::move(Held)](uint32) {});
    EXPECT_FALSE(Watch.expired());
    Promise.SetValue(1);
    // Checked while promise and future are both alive, so the release can only come from
    // completion, not from their destructors.
    EXPECT_TRUE(Watch.expired());
    EXPECT_EQ(Future.Get(), 1);
}
