// Console output of the pellarn tool; see Console.h.
#include "Console.h"

#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <ctime>
#include <mutex>

namespace PellarnTool
{
namespace
{
// The one lock behind both streams, the bar flag and the stored library problems. It is not
// recursive, so code that holds it must not call PrintError, PrintResult or another function here
// that takes it.
std::mutex& ConsoleMutex()
{
    static std::mutex Mutex;
    return Mutex;
}

// True while a progress bar occupies the current stderr line. Guarded by
// ConsoleMutex.
bool bBarShown = false;

// The caller must hold ConsoleMutex. Goes back to column 0 and clears to the end of the line, so
// the next text does not land on top of the bar.
void EraseBarLocked()
{
    if (bBarShown)
    {
        std::fputs("\r\033[K", stderr);
        bBarShown = false;
    }
}

void WriteLineV(const char* Prefix, const char* Format, va_list Args)
{
    // Held from the prefix to the newline, so lines from different threads cannot mix.
    std::lock_guard<std::mutex> Guard(ConsoleMutex());
    EraseBarLocked();
    std::fputs(Prefix, stderr);
    std::vfprintf(stderr, Format, Args);
    std::fputc('\n', stderr);
    std::fflush(stderr);
}
}  // namespace

void PrintError(const char* Format, ...)
{
    va_list Args;
    va_start(Args, Format);
    WriteLineV("pellarn: ", Format, Args);
    va_end(Args);
}

void PrintNote(const char* Format, ...)
{
    va_list Args;
    va_start(Args, Format);
    WriteLineV("", Format, Args);
    va_end(Args);
}

void PrintResult(const char* Format, ...)
{
    std::lock_guard<std::mutex> Guard(ConsoleMutex());
    // The bar is on stderr, but both streams may show on the same terminal, so it has to go before
    // a result is written to stdout.
    EraseBarLocked();
    va_list Args;
    va_start(Args, Format);
    std::vfprintf(stdout, Format, Args);
    va_end(Args);
    std::fputc('\n', stdout);
    std::fflush(stdout);
}

// Variadic arguments cannot be passed on to PrintError, so both hand a va_list to WriteLineV.
// Returning the code lets a command print and exit in one statement.
int Fail(EToolExit Code, const char* Format, ...)
{
    va_list Args;
    va_start(Args, Format);
    WriteLineV("pellarn: ", Format, Args);
    va_end(Args);
    return ToExitCode(Code);
}

FProgress::FProgress(std::string InLabel, int64 InTotal, std::string InUnit)
    : Label(std::move(InLabel)),
      Unit(std::move(InUnit)),
      Total(InTotal),
      bTerminal(isatty(STDERR_FILENO) == 1),
      Start(std::chrono::steady_clock::now()),
      LastDraw(Start)
{
    // Without a known total, Advance may never be called, so a thread redraws the elapsed time. It
    // captures this, so the object must stay in place until Finish has joined it.
    if (Total <= 0)
    {
        Ticker = std::thread(
            [this]()
            {
                while (!bStopTicker.load())
                {
                    std::this_thread::sleep_for(std::chrono::milliseconds(100));
                    Draw();
                }
            });
    }
}

FProgress::~FProgress()
{
    Finish();
}

void FProgress::Advance(int64 Count)
{
    Done.fetch_add(Count);
    Draw();
}

void FProgress::Finish()
{
    // The destructor calls Finish too, so a second call has to do nothing.
    if (bFinished)
    {
        return;
    }
    bFinished = true;
    bStopTicker.store(true);
    if (Ticker.joinable())
    {
        // Join before taking ConsoleMutex: the ticker needs that lock in Draw, and waiting for it
        // with the lock held would deadlock. The wait can last about one 100 ms sleep.
        Ticker.join();
    }
    std::lock_guard<std::mutex> Guard(ConsoleMutex());
    EraseBarLocked();
    std::fflush(stderr);
}

void FProgress::Draw()
{
    std::lock_guard<std::mutex> Guard(ConsoleMutex());
    const auto Now = std::chrono::steady_clock::now();
    const auto Interval =
        bTerminal ? std::chrono::milliseconds(100) : std::chrono::milliseconds(2000);
    // LastDraw begins at Start, so work that ends within the first interval draws nothing.
    if (Now - LastDraw < Interval)
    {
        return;
    }
    LastDraw = Now;
    const double Elapsed = std::chrono::duration<double>(Now - Start).count();
    const int64 Count = Done.load();

    if (Total <= 0)
    {
        std::fprintf(stderr, bTerminal ? "\r%s ... %.1f s\033[K" : "%s ... %.0f s\n", Label.c_str(),
                     Elapsed);
    }
    else if (bTerminal)
    {
        constexpr int Width = 30;
        // Capped at 1.0 so that Filled stays within Width. For 50 of 200, Share is 0.25, Filled is
        // 7 (7.5 cut down) and the text says 25%.
        const double Share = Count >= Total ? 1.0 : double(Count) / double(Total);
        const int Filled = static_cast<int>(Share * Width);
        char Bar[Width + 1];
        for (int Index = 0; Index < Width; ++Index)
        {
            Bar[Index] = Index < Filled ? '#' : '.';
        }
        Bar[Width] = '\0';
        std::fprintf(stderr, "\r%s [%s] %3d%% %lld/%lld %s\033[K", Label.c_str(), Bar,
                     static_cast<int>(Share * 100.0), static_cast<long long>(Count),
                     static_cast<long long>(Total), Unit.c_str());
    }
    else
    {
        std::fprintf(stderr, "%s: %lld/%lld %s\n", Label.c_str(), static_cast<long long>(Count),
                     static_cast<long long>(Total), Unit.c_str());
    }
    // Off a terminal each report ends with its own newline, leaving nothing to erase.
    bBarShown = bTerminal;
    std::fflush(stderr);
}

namespace
{
// Guarded by ConsoleMutex. Bounded: a command that never takes them keeps
// only the latest.
std::vector<std::string>& LibraryProblems()
{
    static std::vector<std::string> Problems;
    return Problems;
}
constexpr size_t MaxLibraryProblems = 64;
}  // namespace

std::vector<std::string> TakeLibraryProblems()
{
    std::lock_guard<std::mutex> Guard(ConsoleMutex());
    std::vector<std::string> Taken;
    // The swap empties the shared list, so each problem is handed out once.
    Taken.swap(LibraryProblems());
    return Taken;
}

// Takes the whole list and returns the newest; the earlier ones are dropped.
std::string TakeLastLibraryProblem()
{
    const std::vector<std::string> Problems = TakeLibraryProblems();
    return Problems.empty() ? std::string("the cache gave no reason") : Problems.back();
}

void FToolLogSink::Write(const char* Category, ELogVerbosity Verbosity, const char* Message)
{
    // Lower verbosity values are more severe. Messages past Warning are dropped unless bShowAll is
    // set or they carry the remote tier prefix; those are printed but not stored below.
    if (!bShowAll && Verbosity > ELogVerbosity::Warning &&
        !std::string_view(Message).starts_with("Remote tier: "))
    {
        return;
    }
    std::lock_guard<std::mutex> Guard(ConsoleMutex());
    if (Verbosity <= ELogVerbosity::Warning)
    {
        std::vector<std::string>& Problems = LibraryProblems();
        if (Problems.size() == MaxLibraryProblems)
        {
            // Drops the oldest, so the 65th problem pushes out the first.
            Problems.erase(Problems.begin());
        }
        Problems.emplace_back(Message);
    }
    EraseBarLocked();
    std::fprintf(stderr, "%s: %s: %s\n", Category, ToString(Verbosity), Message);
    std::fflush(stderr);
}

// The unit is chosen before rounding: 1536 gives "1.5 KiB", and 1048575, one byte short of a MiB,
// gives "1024.0 KiB".
std::string FormatBytes(int64 Bytes)
{
    char Text[64];
    const double Value = static_cast<double>(Bytes);
    if (Bytes < 0)
    {
        std::snprintf(Text, sizeof(Text), "%lld B", static_cast<long long>(Bytes));
    }
    else if (Bytes < 1024)
    {
        std::snprintf(Text, sizeof(Text), "%lld B", static_cast<long long>(Bytes));
    }
    else if (Bytes < 1024ll * 1024)
    {
        std::snprintf(Text, sizeof(Text), "%.1f KiB", Value / 1024.0);
    }
    else if (Bytes < 1024ll * 1024 * 1024)
    {
        std::snprintf(Text, sizeof(Text), "%.2f MiB", Value / (1024.0 * 1024.0));
    }
    else
    {
        std::snprintf(Text, sizeof(Text), "%.2f GiB", Value / (1024.0 * 1024.0 * 1024.0));
    }
    return Text;
}

std::string FormatUnixTime(int64 Seconds)
{
    const std::time_t Time = static_cast<std::time_t>(Seconds);
    std::tm Parts{};
    // Fails when the year does not fit in std::tm; the raw seconds are returned then.
    if (gmtime_r(&Time, &Parts) == nullptr)
    {
        return std::to_string(Seconds) + " s";
    }
    char Text[64];
    std::strftime(Text, sizeof(Text), "%Y-%m-%d %H:%M:%S UTC", &Parts);
    return Text;
}
}  // namespace PellarnTool
