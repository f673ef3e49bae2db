// crash-test: kills a cache workload with SIGKILL at random moments and checks
// the cache directory after every kill.
//
//   crash-test --cycles N --dir D [--save-delay-ms M] [--log-changes] [--seed S]
//              [--min-kill-ms A] [--max-kill-ms B] [--full-disk] [--caller-reads]
//              [--verbose]
//
// D is a work directory (created when missing; its "cache" sub-directory and
// side log are wiped at the start of a run). M is the cache's MaxSaveDelayMs
// for the workload: 0 saves the table after every change, more lets the
// worker defer saves; --log-changes turns bLogTableChanges on, so that a
// change appends a record to the change log instead; --caller-reads turns
// bReadOnCallingThread on for the workload, whose worker then copies each
// write's bytes while reads go on. Each cycle starts a
// driver process, kills it after a random delay between A and B
// milliseconds, and starts a checker process on what is left (see
// CrashTest.h). The run fails (exit code 1) when any cycle
// finds wrong bytes, a key that was never written, a table file naming
// missing block files, a rejected table, a failed start-up, a driver that
// died on its own, or, with M = 0, an item known stored that went missing.
// With --full-disk the driver's disk fills up and empties again in short
// phases, so that table saves fail for a while and then succeed; an item
// counts as known stored only once a save has completed after it, none of
// those may go missing whatever M is, and at least one save must have
// failed.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "CrashTest.h"

extern char** environ;

namespace CrashTest
{
namespace
{
std::vector<std::string> RoleArguments(const FOptions& Options, const char* Role)
{
    std::vector<std::string> Arguments{"crash-test",
                                       "--role",
                                       Role,
                                       "--dir",
                                       Options.WorkDir,
                                       "--save-delay-ms",
                                       std::to_string(Options.SaveDelayMs),
                                       "--seed",
                                       std::to_string(Options.Seed),
                                       "--cycle",
                                       std::to_string(Options.Cycle),
                                       "--cut-at",
                                       std::to_string(Options.CutAt),
                                       "--state-seed",
                                       std::to_string(Options.StateSeed)};
    if (Options.bPowerCut)
    {
        Arguments.push_back("--power-cut");
    }
    if (Options.bSyncToDisk)
    {
        Arguments.push_back("--sync-to-disk");
    }
    if (Options.bFullDisk)
    {
        Arguments.push_back("--full-disk");
    }
    if (Options.bLogChanges)
    {
        Arguments.push_back("--log-changes");
    }
    if (Options.bCallerReads)
    {
        Arguments.push_back("--caller-reads");
    }
    return Arguments;
}

// Starts Path with Arguments; with OutputPath, its standard output and error go there.
pid_t Spawn(const std::string& SelfPath, const std::vector<std::string>& Arguments,
            const std::string& OutputPath = std::string())
{
    std::vector<char*> Argv;
    for (const std::string& Argument : Arguments)
    {
        Argv.push_back(const_cast<char*>(Argument.c_str()));
    }
    Argv.push_back(nullptr);
    posix_spawn_file_actions_t Actions;
    posix_spawn_file_actions_init(&Actions);
    if (!OutputPath.empty())
    {
        posix_spawn_file_actions_addopen(&Actions, STDOUT_FILENO, OutputPath.c_str(),
                                         O_WRONLY | O_CREAT | O_TRUNC, 0644);
        posix_spawn_file_actions_adddup2(&Actions, STDOUT_FILENO, STDERR_FILENO);
    }
    pid_t Pid = -1;
    const int Err = posix_spawn(&Pid, SelfPath.c_str(), &Actions, nullptr, Argv.data(), environ);
    posix_spawn_file_actions_destroy(&Actions);
    if (Err != 0)
    {
        std::fprintf(stderr, "crash-test: cannot start %s: %s\n", SelfPath.c_str(),
                     std::strerror(Err));
        std::exit(2);
    }
    return Pid;
}

std::map<std::string, int64> ReadFigures(const std::string& Path)
{
    std::map<std::string, int64> Figures;
    std::ifstream File(Path);
    std::string Name;
    int64 Value = 0;
    while (File >> Name >> Value)
    {
        Figures[Name] = Value;
    }
    return Figures;
}

struct FTotals
{
    int64 Cycles = 0;
    int64 Verified = 0;
    int64 Corrupt = 0;
    int64 OtherKeysBytes = 0;
    int64 CyclesWithCorruption = 0;
    int64 NeverWritten = 0;
    int64 Unreadable = 0;
    int64 MetaMissingFiles = 0;
    int64 MetaUnknownKeys = 0;
    int64 MetaUnreadable = 0;
    int64 RejectedTables = 0;
    int64 InvalidRanges = 0;
    int64 StartupFailures = 0;
    int64 DriverDeaths = 0;
    int64 CheckerFailures = 0;
    int64 KnownStored = 0;
    int64 Lost = 0;
    int64 MaxLost = 0;
    int64 CyclesWithLoss = 0;
    int64 Writes = 0;
    int64 Removals = 0;
    int64 Evictions = 0;
    int64 Compactions = 0;
    int64 SaveFailureRuns = 0;
    int64 CyclesWithFailedSaves = 0;
    int64 Reopens = 0;
    int64 VerifyDamaged = 0;   // power cut: states in which verify found damaged items
    int64 VerifyRejected = 0;  // power cut: states whose table verify could not accept
};

// Waits for a cut driver to stop itself at its cut; false when it ended
// otherwise or ran past the time limit (then it is killed).
bool WaitForCut(pid_t Driver, int32 Cycle)
{
    const auto Deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    int Status = 0;
    while (::waitpid(Driver, &Status, WNOHANG) == 0)
    {
        if (std::chrono::steady_clock::now() > Deadline)
        {
            std::fprintf(stderr, "crash-test: cycle %d: the driver never reached its cut\n", Cycle);
            ::kill(Driver, SIGKILL);
            ::waitpid(Driver, &Status, 0);
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    if (!WIFEXITED(Status) || WEXITSTATUS(Status) != 0)
    {
        std::fprintf(stderr, "crash-test: cycle %d: driver ended before its cut (status %d)\n",
                     Cycle, Status);
        return false;
    }
    return true;
}

// The tool's verify on a state, before anything opens it: 0 when it accepts
// the directory (its items intact, or nothing stored), 1 when it found
// damaged items, 2 when it could not accept the table.
int VerifyState(const FOptions& Options, int32 Cycle)
{
    const std::string Output = Options.WorkDir + "/verify.txt";
    const pid_t Tool =
        Spawn(Options.ToolPath, {"pellarn", "verify", "--dir", CutDir(Options)}, Output);
    int Status = 0;
    ::waitpid(Tool, &Status, 0);
    const int Code = WIFEXITED(Status) ? WEXITSTATUS(Status) : -1;
    // 0: intact or no table; 4: an empty directory (the cut came before the
    // first file reached the device).
    if (Code == 0 || Code == 4)
    {
        return 0;
    }
    std::ifstream Report(Output);
    std::fprintf(stderr, "crash-test: cycle %d: verify exited %d:\n%s", Cycle, Code,
                 std::string(std::istreambuf_iterator<char>(Report), {}).c_str());
    return Code == 1 ? 1 : 2;
}
}  // namespace

int RunParent(const FOptions& InOptions, const std::string& SelfPath)
{
    FOptions Options = InOptions;
    if (Options.Seed == 0)
    {
        Options.Seed = uint64(std::chrono::steady_clock::now().time_since_epoch().count());
    }
    std::error_code Ignored;
    std::filesystem::create_directories(Options.WorkDir, Ignored);
    std::filesystem::remove_all(CacheDir(Options), Ignored);
    std::filesystem::remove(SideLogPath(Options), Ignored);
    std::filesystem::remove(CheckResultPath(Options), Ignored);

    if (Options.bPowerCut)
    {
        std::printf(
            "crash-test: %d power cuts in %s, MaxSaveDelayMs %lld%s%s, bSyncToDisk %s, seed "
            "%llu, cut at change 1..%lld\n",
            Options.Cycles, Options.WorkDir.c_str(), (long long)Options.SaveDelayMs,
            Options.bLogChanges ? ", change log on" : "",
            Options.bCallerReads ? ", reads on the calling thread" : "",
            Options.bSyncToDisk ? "on" : "off",
            (unsigned long long)Options.Seed, (long long)Options.MaxChanges);
    }
    else
    {
        std::printf(
            "crash-test: %d cycles in %s, MaxSaveDelayMs %lld%s%s, seed %llu, kill after "
            "%d..%d ms\n",
            Options.Cycles, Options.WorkDir.c_str(), (long long)Options.SaveDelayMs,
            Options.bLogChanges ? ", change log on" : "",
            Options.bCallerReads ? ", reads on the calling thread" : "",
            (unsigned long long)Options.Seed,
            Options.MinKillMs, Options.MaxKillMs);
    }
    std::mt19937_64 Random(Options.Seed);
    FTotals Totals;
    const auto Start = std::chrono::steady_clock::now();

    for (int32 Cycle = 1; Cycle <= Options.Cycles; ++Cycle)
    {
        Options.Cycle = Cycle;
        // Each driver gets its own seed, derived from the run's.
        FOptions DriverOptions = Options;
        DriverOptions.Seed = Random();
        int32 KillMs = 0;
        if (Options.bPowerCut)
        {
            DriverOptions.CutAt = 1 + int64(Random() % uint64(Options.MaxChanges));
            DriverOptions.StateSeed = Random();
            std::filesystem::remove_all(CutDir(Options), Ignored);
            std::filesystem::remove(CutSideLogPath(Options), Ignored);
            const pid_t Driver = Spawn(SelfPath, RoleArguments(DriverOptions, "cut-driver"));
            if (!WaitForCut(Driver, Cycle))
            {
                ++Totals.DriverDeaths;
                ++Totals.Cycles;
                continue;
            }
            const int Verdict = VerifyState(Options, Cycle);
            Totals.VerifyDamaged += Verdict == 1 ? 1 : 0;
            Totals.VerifyRejected += Verdict == 2 ? 1 : 0;
            // The state and the side log as of the cut are what the checker
            // and the next driver start from.
            std::filesystem::remove_all(CacheDir(Options), Ignored);
            std::filesystem::rename(CutDir(Options), CacheDir(Options), Ignored);
            std::filesystem::rename(CutSideLogPath(Options), SideLogPath(Options), Ignored);
        }
        else
        {
            const pid_t Driver = Spawn(SelfPath, RoleArguments(DriverOptions, "driver"));
            KillMs = Options.MinKillMs +
                     int32(Random() % uint64(Options.MaxKillMs - Options.MinKillMs + 1));
            std::this_thread::sleep_for(std::chrono::milliseconds(KillMs));
            int Status = 0;
            if (::waitpid(Driver, &Status, WNOHANG) == Driver)
            {
                // The driver never stops on its own: it asserted, crashed or saw
                // wrong bytes.
                std::fprintf(stderr, "crash-test: cycle %d: driver ended by itself (status %d)\n",
                             Cycle, Status);
                ++Totals.DriverDeaths;
            }
            else
            {
                ::kill(Driver, SIGKILL);
                ::waitpid(Driver, &Status, 0);
                if (!(WIFSIGNALED(Status) && WTERMSIG(Status) == SIGKILL))
                {
                    std::fprintf(stderr,
                                 "crash-test: cycle %d: driver ended by itself (status %d)\n",
                                 Cycle, Status);
                    ++Totals.DriverDeaths;
                }
            }
        }

        int Status = 0;
        std::filesystem::remove(CheckResultPath(Options), Ignored);
        const pid_t Checker = Spawn(SelfPath, RoleArguments(Options, "check"));
        ::waitpid(Checker, &Status, 0);
        const std::map<std::string, int64> Figures = ReadFigures(CheckResultPath(Options));
        if (!WIFEXITED(Status) || WEXITSTATUS(Status) != 0 || Figures.empty())
        {
            std::fprintf(stderr, "crash-test: cycle %d: the checker failed (status %d)\n", Cycle,
                         Status);
            ++Totals.CheckerFailures;
            ++Totals.Cycles;
            continue;
        }
        auto Get = [&](const char* Name)
        {
            const auto Found = Figures.find(Name);
            return Found == Figures.end() ? int64(0) : Found->second;
        };
        ++Totals.Cycles;
        Totals.Verified += Get("verified");
        Totals.Corrupt += Get("corrupt");
        Totals.OtherKeysBytes += Get("other_keys_bytes");
        Totals.CyclesWithCorruption += Get("corrupt") > 0 ? 1 : 0;
        Totals.NeverWritten += Get("never_written");
        Totals.Unreadable += Get("unreadable");
        Totals.MetaMissingFiles += Get("meta_missing_files") + Get("after_meta_missing_files");
        Totals.MetaUnknownKeys += Get("meta_unknown_keys");
        Totals.MetaUnreadable += Get("meta_unreadable") + Get("after_meta_unreadable");
        Totals.RejectedTables += Get("rejected_tables");
        Totals.InvalidRanges += Get("invalid_ranges");
        Totals.StartupFailures += Get("startup_ok") ? 0 : 1;
        Totals.KnownStored += Get("known_stored");
        Totals.Lost += Get("lost");
        Totals.MaxLost = std::max(Totals.MaxLost, Get("lost"));
        Totals.CyclesWithLoss += Get("lost") > 0 ? 1 : 0;
        Totals.Writes += Get("writes");
        Totals.Removals += Get("removals");
        Totals.Evictions += Get("evictions");
        Totals.Compactions += Get("compactions");
        Totals.Reopens += Get("reopens");
        Totals.SaveFailureRuns += Get("save_failure_runs");
        Totals.CyclesWithFailedSaves += Get("save_failure_runs") > 0 ? 1 : 0;
        if (Options.bVerbose)
        {
            std::printf(
                "cycle %3d: %s %5lld, writes %4lld, known stored %4lld, present %4lld, "
                "verified %4lld, lost %lld, corrupt %lld\n",
                Cycle, Options.bPowerCut ? "cut at change" : "kill at ms",
                Options.bPowerCut ? (long long)DriverOptions.CutAt : (long long)KillMs,
                (long long)Get("writes"), (long long)Get("known_stored"), (long long)Get("present"),
                (long long)Get("verified"), (long long)Get("lost"), (long long)Get("corrupt"));
        }
    }

    const double Seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - Start).count();
    const double Cycles = double(Totals.Cycles > 0 ? Totals.Cycles : 1);
    std::printf("%s %lld (%.1f s)\n",
                Options.bPowerCut ? "power cuts (states checked) " : "kill cycles                 ",
                (long long)Totals.Cycles, Seconds);
    std::printf(
        "workload per run             %lld writes, %lld removals, %lld evictions, "
        "%lld compactions, %lld reopens\n",
        (long long)Totals.Writes, (long long)Totals.Removals, (long long)Totals.Evictions,
        (long long)Totals.Compactions, (long long)Totals.Reopens);
    std::printf("items verified               %lld\n", (long long)Totals.Verified);
    std::printf("corrupted reads              %lld (another key's bytes: %lld; in %lld cycles)\n",
                (long long)Totals.Corrupt, (long long)Totals.OtherKeysBytes,
                (long long)Totals.CyclesWithCorruption);
    if (Options.bPowerCut)
    {
        std::printf("states verify found damaged  %lld\n", (long long)Totals.VerifyDamaged);
        std::printf("states verify rejected       %lld\n", (long long)Totals.VerifyRejected);
    }
    std::printf("served but never written     %lld\n", (long long)Totals.NeverWritten);
    std::printf("present but unreadable       %lld\n", (long long)Totals.Unreadable);
    std::printf("known stored before the stop %.1f per cycle\n",
                double(Totals.KnownStored) / Cycles);
    std::printf(
        "lost of those                %.2f per cycle (total %lld, max %lld, in %lld cycles)\n",
        double(Totals.Lost) / Cycles, (long long)Totals.Lost, (long long)Totals.MaxLost,
        (long long)Totals.CyclesWithLoss);
    std::printf("table naming missing files   %lld\n", (long long)Totals.MetaMissingFiles);
    std::printf("table listing unknown keys   %lld\n", (long long)Totals.MetaUnknownKeys);
    std::printf("table unreadable             %lld\n", (long long)Totals.MetaUnreadable);
    std::printf("tables rejected at start-up  %lld\n", (long long)Totals.RejectedTables);
    std::printf("invalid ranges after start   %lld\n", (long long)Totals.InvalidRanges);
    std::printf("start-up failures            %lld\n", (long long)Totals.StartupFailures);
    std::printf("driver died by itself        %lld\n", (long long)Totals.DriverDeaths);
    std::printf("checker failures             %lld\n", (long long)Totals.CheckerFailures);
    if (Options.bFullDisk)
    {
        std::printf("runs of failed saves         %lld (in %lld cycles)\n",
                    (long long)Totals.SaveFailureRuns, (long long)Totals.CyclesWithFailedSaves);
    }

    const bool bFailed =
        Totals.Corrupt + Totals.NeverWritten + Totals.Unreadable + Totals.MetaMissingFiles +
                Totals.MetaUnknownKeys + Totals.MetaUnreadable + Totals.RejectedTables +
                Totals.InvalidRanges + Totals.StartupFailures + Totals.DriverDeaths +
                Totals.CheckerFailures + Totals.VerifyDamaged + Totals.VerifyRejected >
            0 ||
        ((Options.SaveDelayMs == 0 || Options.bPowerCut || Options.bFullDisk) && Totals.Lost > 0) ||
        // A full-disk run in which no save ever failed tested nothing.
        (Options.bFullDisk && Totals.SaveFailureRuns == 0);
    std::printf("result                       %s\n", bFailed ? "FAILED" : "passed");
    return bFailed ? 1 : 0;
}
}  // namespace CrashTest

namespace
{
void Usage()
{
    std::fprintf(stderr,
                 "usage: crash-test --cycles N --dir D [--save-delay-ms M] [--log-changes]\n"
                 "                  [--seed S] [--min-kill-ms A] [--max-kill-ms B] [--full-disk]\n"
                 "                  [--caller-reads] [--verbose]\n"
                 "       crash-test --power-cut --cycles N --dir D [--save-delay-ms M]\n"
                 "                  [--log-changes] [--sync-to-disk] [--max-changes C] [--seed S]\n"
                 "                  [--caller-reads] [--tool PATH] [--verbose]\n");
    std::exit(2);
}
}  // namespace

int main(int argc, char** argv)
{
    CrashTest::FOptions Options;
    for (int Index = 1; Index < argc; ++Index)
    {
        const std::string Flag = argv[Index];
        auto Next = [&]() -> std::string
        {
            if (Index + 1 >= argc)
            {
                Usage();
            }
            return argv[++Index];
        };
        if (Flag == "--cycles")
        {
            Options.Cycles = std::atoi(Next().c_str());
        }
        else if (Flag == "--dir")
        {
            Options.WorkDir = Next();
        }
        else if (Flag == "--save-delay-ms")
        {
            Options.SaveDelayMs = std::atoll(Next().c_str());
        }
        else if (Flag == "--seed")
        {
            Options.Seed = std::strtoull(Next().c_str(), nullptr, 10);
        }
        else if (Flag == "--min-kill-ms")
        {
            Options.MinKillMs = std::atoi(Next().c_str());
        }
        else if (Flag == "--max-kill-ms")
        {
            Options.MaxKillMs = std::atoi(Next().c_str());
        }
        else if (Flag == "--role")
        {
            Options.Role = Next();
        }
        else if (Flag == "--cycle")
        {
            Options.Cycle = std::atoi(Next().c_str());
        }
        else if (Flag == "--log-changes")
        {
            Options.bLogChanges = true;
        }
        else if (Flag == "--caller-reads")
        {
            Options.bCallerReads = true;
        }
        else if (Flag == "--verbose")
        {
            Options.bVerbose = true;
        }
        else if (Flag == "--power-cut")
        {
            Options.bPowerCut = true;
        }
        else if (Flag == "--full-disk")
        {
            Options.bFullDisk = true;
        }
        else if (Flag == "--sync-to-disk")
        {
            Options.bSyncToDisk = true;
        }
        else if (Flag == "--max-changes")
        {
            Options.MaxChanges = std::atoll(Next().c_str());
        }
        else if (Flag == "--cut-at")
        {
            Options.CutAt = std::atoll(Next().c_str());
        }
        else if (Flag == "--state-seed")
        {
            Options.StateSeed = std::strtoull(Next().c_str(), nullptr, 10);
        }
        else if (Flag == "--tool")
        {
            Options.ToolPath = Next();
        }
        else
        {
            Usage();
        }
    }
    if (Options.WorkDir.empty() || Options.Cycles < 0 || Options.MinKillMs < 0 ||
        Options.MaxKillMs < Options.MinKillMs || Options.MaxChanges < 1)
    {
        Usage();
    }
#ifdef PELLARN_TOOL_PATH
    if (Options.ToolPath.empty())
    {
        Options.ToolPath = PELLARN_TOOL_PATH;
    }
#endif
    if (Options.bPowerCut && Options.Role == "parent" && Options.ToolPath.empty())
    {
        std::fprintf(stderr, "crash-test: --power-cut needs the pellarn tool (--tool PATH)\n");
        return 2;
    }
    Options.WorkDir = std::filesystem::absolute(Options.WorkDir).string();
    if (Options.Role == "driver")
    {
        return CrashTest::RunDriver(Options);
    }
    if (Options.Role == "cut-driver")
    {
        Options.bPowerCut = true;
        return CrashTest::RunCutDriver(Options);
    }
    if (Options.Role == "check")
    {
        return CrashTest::RunChecker(Options);
    }
    std::error_code Error;
    const std::string Self = std::filesystem::read_symlink("/proc/self/exe", Error).string();
    return CrashTest::RunParent(Options, Error ? std::string(argv[0]) : Self);
}
