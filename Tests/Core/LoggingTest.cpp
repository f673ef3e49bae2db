// Logging and checks: tests of every later part assert exact log lines
// through a sink, and a broken invariant must stop the process naming its
// condition in every build type.
#include <gtest/gtest.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "Core/Check.h"
#include "Core/Event.h"
#include "Core/Logging.h"
#include "LogCapture.h"

namespace
{
// A category of this test's own, so the module's "LogTSL" is left alone.
FLogCategory& TestCategory()
{
    static FLogCategory& Category =
        FLogging::FindOrAddCategory("LogCoreTest", ELogVerbosity::Log, ELogVerbosity::Verbose);
    return Category;
}

// Puts the test category back at its default when a test ends.
class LoggingTest : public ::testing::Test
{
protected:
    void TearDown() override { FLogging::SetVerbosity("LogCoreTest", ELogVerbosity::Log); }

    std::vector<FCapturedLine> LinesOfTestCategory() const
    {
        std::vector<FCapturedLine> Result;
        for (const FCapturedLine& Line : Capture.Lines())
        {
            if (Line.Category == "LogCoreTest")
            {
                Result.push_back(Line);
            }
        }
        return Result;
    }

    FLogCapture Capture;
};
}  // namespace

TEST_F(LoggingTest, CategoriesAreRegisteredOnceByName)
{
    FLogCategory& First = TestCategory();
    FLogCategory& Again =
        FLogging::FindOrAddCategory("LogCoreTest", ELogVerbosity::Error, ELogVerbosity::Error);
    EXPECT_EQ(&First, &Again);
    EXPECT_STREQ(Again.Name, "LogCoreTest");
    EXPECT_EQ(Again.Verbosity.load(), ELogVerbosity::Log)
        << "the first registration's verbosity stays";
    EXPECT_EQ(Again.CompileTimeVerbosity, ELogVerbosity::Verbose);

    EXPECT_FALSE(FLogging::SetVerbosity("LogNoSuchCategory", ELogVerbosity::Verbose));
    EXPECT_TRUE(FLogging::SetVerbosity("LogCoreTest", ELogVerbosity::Warning));
    EXPECT_EQ(First.Verbosity.load(), ELogVerbosity::Warning);
}

TEST_F(LoggingTest, SinkReceivesCategoryVerbosityAndFormattedMessage)
{
    TSL_LOG_CATEGORY(TestCategory(), Warning, "Evicting Data %s with size of %u", "00AB", 8192u);
    const std::vector<FCapturedLine> Lines = LinesOfTestCategory();
    ASSERT_EQ(Lines.size(), 1u);
    EXPECT_EQ(Lines[0].Category, "LogCoreTest");
    EXPECT_EQ(Lines[0].Verbosity, ELogVerbosity::Warning);
    EXPECT_EQ(Lines[0].Message, "Evicting Data 00AB with size of 8192") << "no newline is added";
}

TEST_F(LoggingTest, MessagesAboveTheVerbosityAreSuppressed)
{
    struct FCase
    {
        ELogVerbosity CategoryVerbosity;
        ELogVerbosity MessageVerbosity;
        bool bEmitted;
    };
    constexpr FCase Cases[] = {
        {ELogVerbosity::Log, ELogVerbosity::Error, true},
        {ELogVerbosity::Log, ELogVerbosity::Warning, true},
        {ELogVerbosity::Log, ELogVerbosity::Log, true},
        {ELogVerbosity::Log, ELogVerbosity::Verbose, false},  // the default hides Verbose
        {ELogVerbosity::Verbose, ELogVerbosity::Verbose, true},
        {ELogVerbosity::Warning, ELogVerbosity::Log, false},
        {ELogVerbosity::Error, ELogVerbosity::Warning, false},
        {ELogVerbosity::Error, ELogVerbosity::Error, true},
        // Above the compile-time maximum nothing passes, whatever is set.
        {ELogVerbosity::VeryVerbose, ELogVerbosity::VeryVerbose, false},
    };
    for (const FCase& Case : Cases)
    {
        SCOPED_TRACE(testing::Message() << "category " << ToString(Case.CategoryVerbosity)
                                        << ", message " << ToString(Case.MessageVerbosity));
        Capture.Clear();
        FLogging::SetVerbosity("LogCoreTest", Case.CategoryVerbosity);
        // Both the macro and a direct call decide the same way.
        switch (Case.MessageVerbosity)
        {
            case ELogVerbosity::Error:
                TSL_LOG_CATEGORY(TestCategory(), Error, "m");
                break;
            case ELogVerbosity::Warning:
                TSL_LOG_CATEGORY(TestCategory(), Warning, "m");
                break;
            case ELogVerbosity::Log:
                TSL_LOG_CATEGORY(TestCategory(), Log, "m");
                break;
            case ELogVerbosity::Verbose:
                TSL_LOG_CATEGORY(TestCategory(), Verbose, "m");
                break;
            case ELogVerbosity::VeryVerbose:
                TSL_LOG_CATEGORY(TestCategory(), VeryVerbose, "m");
                break;
            default:
                FAIL();
        }
        FLogging::Logf(TestCategory(), Case.MessageVerbosity, "%s", "direct");
        EXPECT_EQ(LinesOfTestCategory().size(), Case.bEmitted ? 2u : 0u);
    }
}

TEST_F(LoggingTest, VerbosityLevelsHaveTheirNumbersAndNames)
{
    struct FCase
    {
        ELogVerbosity Verbosity;
        int Number;
        const char* Name;
    };
    constexpr FCase Cases[] = {
        {ELogVerbosity::Error, 2, "Error"},
        {ELogVerbosity::Warning, 3, "Warning"},
        {ELogVerbosity::Log, 5, "Log"},
        {ELogVerbosity::Verbose, 6, "Verbose"},
        {ELogVerbosity::VeryVerbose, 7, "VeryVerbose"},
    };
    for (const FCase& Case : Cases)
    {
        EXPECT_EQ(static_cast<int>(Case.Verbosity), Case.Number) << Case.Name;
        EXPECT_STREQ(ToString(Case.Verbosity), Case.Name);
    }
}

TEST_F(LoggingTest, LongMessagesAreFormattedWhole)
{
    // Around the formatter's stack buffer and far beyond it.
    for (size_t Length : {510u, 511u, 512u, 513u, 4096u, 100000u})
    {
        SCOPED_TRACE(Length);
        Capture.Clear();
        const std::string Body(Length - 2, 'k');
        TSL_LOG_CATEGORY(TestCategory(), Log, "<%s>%s", Body.c_str(), "");
        const std::vector<FCapturedLine> Lines = LinesOfTestCategory();
        ASSERT_EQ(Lines.size(), 1u);
        EXPECT_EQ(Lines[0].Message, "<" + Body + ">");
    }
}

TEST_F(LoggingTest, SinkIsCalledFromManyThreadsAtOnce)
{
    constexpr int Threads = 6;
    constexpr int PerThread = 200;
    std::vector<std::thread> Workers;
    for (int Index = 0; Index < Threads; ++Index)
    {
        Workers.emplace_back(
            [Index]
            {
                for (int Line = 0; Line < PerThread; ++Line)
                {
                    TSL_LOG_CATEGORY(TestCategory(), Log, "thread %d line %d", Index, Line);
                }
            });
    }
    for (std::thread& Worker : Workers)
    {
        Worker.join();
    }
    EXPECT_EQ(LinesOfTestCategory().size(), size_t(Threads) * PerThread);
}

TEST(LoggingStderrTest, DefaultSinkWritesCategoryVerbosityAndMessageLines)
{
    ILogSink* Previous = FLogging::SetSink(nullptr);
    testing::internal::CaptureStderr();
    TSL_LOG_CATEGORY(TestCategory(), Warning, "Disk is %s", "full");
    TSL_LOG_CATEGORY(TestCategory(), Error, "ends in a newline\n");
    const std::string Written = testing::internal::GetCapturedStderr();
    FLogging::SetSink(Previous);
    EXPECT_EQ(Written,
              "LogCoreTest: Warning: Disk is full\nLogCoreTest: Error: ends in a newline\n");
}

TEST(LoggingStderrTest, SetSinkReturnsThePreviousSink)
{
    FLogCapture First;
    {
        FLogCapture Second;
        ILogSink* Current = FLogging::SetSink(nullptr);
        EXPECT_EQ(Current, &Second);
        EXPECT_EQ(FLogging::SetSink(Current), nullptr);
        TSL_LOG_CATEGORY(TestCategory(), Log, "to the second");
        EXPECT_EQ(Second.Lines().size(), 1u);
    }
    TSL_LOG_CATEGORY(TestCategory(), Log, "to the first");
    ASSERT_EQ(First.Lines().size(), 1u);
    EXPECT_EQ(First.Lines()[0].Message, "to the first");
}

namespace
{
// A sink whose Write holds until released, to catch a replacement of the sink
// that returns while the old one is still being written to.
class FHoldingSink final : public ILogSink
{
public:
    void Write(const char*, ELogVerbosity, const char*) override
    {
        InWrite->Trigger();
        bReleased = Release->Wait(30'000);
        bReplacedDuringWrite = bSetSinkReturned.load();
    }

    FScopedPooledEvent InWrite{true};
    FScopedPooledEvent Release{true};
    std::atomic<bool> bSetSinkReturned{false};
    std::atomic<bool> bReleased{false};
    std::atomic<bool> bReplacedDuringWrite{false};
};

// The scheduler's state of thread Tid of this process ('R' running, 'S'
// asleep in the kernel, ...), '?' when it cannot be read.
char ThreadState(pid_t Tid)
{
    std::ifstream Stat("/proc/self/task/" + std::to_string(Tid) + "/stat");
    std::string Line;
    std::getline(Stat, Line);
    // The state follows the command name, which is in parentheses and may
    // itself hold spaces or parentheses.
    const size_t Close = Line.rfind(')');
    return Close != std::string::npos && Close + 2 < Line.size() ? Line[Close + 2] : '?';
}
}  // namespace

// Test captures are destroyed right after SetSink restores the previous
// sink; a worker still inside Write would then touch a dead object.
TEST(LoggingStderrTest, SetSinkWaitsForWritesInFlightOnTheOldSink)
{
    FHoldingSink Sink;
    ILogSink* Previous = FLogging::SetSink(&Sink);
    std::thread Writer([] { TSL_LOG_CATEGORY(TestCategory(), Log, "held"); });
    EXPECT_TRUE(Sink.InWrite->Wait(30'000));
    FScopedPooledEvent ReplacerStarted(true);
    std::atomic<pid_t> ReplacerTid{0};
    std::thread Replacer(
        [&]
        {
            ReplacerTid = pid_t(::syscall(SYS_gettid));
            ReplacerStarted->Trigger();
            FLogging::SetSink(Previous);
            Sink.bSetSinkReturned = true;
        });
    // The write ends only once the replacer got through SetSink or is asleep
    // in it: past the trigger, the wait for the write is the one place it
    // can block. A count of spins instead would end before the replacer
    // arrives on a fast machine, and outlast the write's wait on a starved
    // one.
    EXPECT_TRUE(ReplacerStarted->Wait(30'000));
    while (!Sink.bSetSinkReturned)
    {
        const char State = ThreadState(ReplacerTid);
        if (State == 'S' || State == '?')
        {
            break;
        }
        std::this_thread::yield();
    }
    Sink.Release->Trigger();
    Writer.join();
    Replacer.join();
    EXPECT_TRUE(Sink.bReleased);
    EXPECT_FALSE(Sink.bReplacedDuringWrite);
}

namespace
{
// Writes what it receives to stderr with a mark, so a death test can see
// that the check went through the sink.
class FMarkingSink final : public ILogSink
{
public:
    void Write(const char* Category, ELogVerbosity Verbosity, const char* Message) override
    {
        std::fprintf(stderr, "sink[%s %s %s]\n", Category, ToString(Verbosity), Message);
    }
};

void FailCheck(int Err)
{
    TSL_CHECK(Err == 0);
}
}  // namespace

TEST(CheckDeathTest, FailedCheckStopsNamingItsConditionThroughTheSinkAndStderr)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(FailCheck(22), "Assertion failed: Err == 0 \\[.*LoggingTest.cpp:[0-9]+\\]");
    EXPECT_DEATH(
        {
            static FMarkingSink Sink;
            FLogging::SetSink(&Sink);
            FailCheck(1);
        },
        "sink\\[LogCore Fatal Assertion failed: Err == 0");
    FailCheck(0);  // a check that holds does nothing
}
