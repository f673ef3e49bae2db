// Console output of the pellarn tool: one-line messages, the progress
// display and the log sink that keeps library lines from tearing through it.
//
// Everything written to stderr goes through here under one mutex, so the
// worker thread of the cache (which may log, or raise OnDataEvicted) and the
// main thread never interleave half lines. Results go to stdout and never
// pass through this file.
#pragma once

#include <atomic>
#include <chrono>
#include <string>
#include <vector>
#include <thread>

#include "Core/CoreTypes.h"
#include "Core/Logging.h"
#include "ExitCodes.h"

namespace PellarnTool
{
// "pellarn: <message>" on stderr.
void PrintError(const char* Format, ...) __attribute__((format(printf, 1, 2)));
// "<message>" on stderr, for notes that are not failures.
void PrintNote(const char* Format, ...) __attribute__((format(printf, 1, 2)));
// A result line on stdout (a newline is added), erasing a progress bar on
// the terminal first.
void PrintResult(const char* Format, ...) __attribute__((format(printf, 1, 2)));
// Prints the error and returns Code as a process exit code.
int Fail(EToolExit Code, const char* Format, ...) __attribute__((format(printf, 2, 3)));

// A progress display for one long piece of work. When stderr is a terminal
// it draws a bar on one line, redrawn at most ten times a second and erased
// when the work ends; otherwise it prints a plain line every two seconds
// (short work prints nothing). A Total of 0 means the amount is unknown: the
// display then shows the elapsed time, ticking on a thread of its own.
// Only the thread that created it may call Advance.
class FProgress
{
public:
    FProgress(std::string Label, int64 Total, std::string Unit);
    ~FProgress();
    FProgress(const FProgress&) = delete;
    FProgress& operator=(const FProgress&) = delete;

    void Advance(int64 Count = 1);
    // Erases the bar; later calls do nothing.
    void Finish();

private:
    void Draw();

    std::string Label;
    std::string Unit;
    int64 Total;
    std::atomic<int64> Done{0};
    bool bTerminal;
    bool bFinished = false;
    std::chrono::steady_clock::time_point Start;
    std::chrono::steady_clock::time_point LastDraw;
    std::atomic<bool> bStopTicker{false};
    std::thread Ticker;
};

// Writes library log lines as "LogTSL: Warning: ..." on stderr, erasing a
// progress bar first, and keeps the Warning and Error lines for
// TakeLibraryProblems. Installed for the whole run of the tool.
class FToolLogSink final : public ILogSink
{
public:
    // false: only warnings, errors and the remote tier's counters pass.
    bool bShowAll = true;

    void Write(const char* Category, ELogVerbosity Verbosity, const char* Message) override;
};

// The messages of the library's Warning and Error lines since the last
// call, oldest first, so that a command can say why an operation failed.
std::vector<std::string> TakeLibraryProblems();
// The last of them (and forgets them all), or "the cache gave no reason".
std::string TakeLastLibraryProblem();

// Human-readable byte counts: "512 B", "4.0 KiB", "1.50 MiB".
std::string FormatBytes(int64 Bytes);
// "2024-05-01 12:34:56 UTC" for seconds since 1970-01-01 00:00:00 UTC.
std::string FormatUnixTime(int64 Seconds);
}  // namespace PellarnTool
