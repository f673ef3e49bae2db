// pellarn-bench: runs the workloads against Pellarn, its peers and the I/O
// limits, and prints medians with ratios.
//
// Every (repetition, system, workload group) runs in a forked child with a
// fresh directory: peak memory is then the child's own, no store's caches or
// threads survive into the next measurement, and a crashing store takes down
// only its own row.
#include <sys/utsname.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <sstream>
#include <thread>

#include "Options.h"
#include "Report.h"
#include "Stats.h"
#include "Workloads.h"

namespace PellarnBench
{
namespace
{

// Builds the text the child sends through the pipe, one line per measurement: "M", the workload,
// then name=value pairs. The parent splits at spaces and at the first '=', so workload and metric
// names must contain no whitespace, and metric names no '='.
std::string Serialize(const std::vector<FMeasurement>& Measurements)
{
    std::ostringstream Out;
    // Seventeen significant digits are enough for a double to survive the trip through text
    // unchanged.
    Out.precision(17);
    for (const FMeasurement& M : Measurements)
    {
        Out << "M " << M.Workload;
        for (const auto& [Name, Value] : M.Values)
        {
            Out << " " << Name << "=" << Value;
        }
        Out << "\n";
    }
    return Out.str();
}

// A write to a pipe may accept only part of the text, so the loop resumes after the bytes taken.
// An interrupted call is retried; other errors, or a write of nothing, return false.
bool WriteAll(int Fd, const std::string& Text)
{
    size_t Done = 0;
    while (Done < Text.size())
    {
        const ssize_t N = ::write(Fd, Text.data() + Done, Text.size() - Done);
        if (N < 0 && errno == EINTR)
        {
            continue;
        }
        if (N <= 0)
        {
            return false;
        }
        Done += size_t(N);
    }
    return true;
}

// Both fields can be filled at once: a group that fails midway still delivers the rows it
// finished.
struct FChildResult
{
    std::vector<FMeasurement> Measurements;
    std::string Error;
};

// Forks, runs one group in the child and collects its text over a pipe. A null System is passed
// for the limits. Failures come back in Error rather than as exceptions from the group, so the
// caller can go on to the next one.
FChildResult RunInChild(EGroup Group, const FSystemInfo* System, const FRunConfig& Config)
{
    FChildResult Result;
    int Pipe[2];
    if (::pipe(Pipe) != 0)
    {
        Result.Error = std::string("pipe: ") + std::strerror(errno);
        return Result;
    }
    // Empties the buffers before they are duplicated by the fork; otherwise a flush in the child
    // would print the parent's pending text again.
    std::cout.flush();
    std::cerr.flush();
    const pid_t Pid = ::fork();
    if (Pid < 0)
    {
        Result.Error = std::string("fork: ") + std::strerror(errno);
        ::close(Pipe[0]);
        ::close(Pipe[1]);
        return Result;
    }
    if (Pid == 0)
    {
        ::close(Pipe[0]);
        std::vector<FMeasurement> Out;
        std::string Error;
        bool bOk = false;
        // The child runs on a copy of the parent's stack, so an exception that left this function
        // would unwind into the parent's measurement loop. It is turned into an error line
        // instead.
        try
        {
            bOk = RunGroup(Group, System, Config, Out, Error);
        }
        catch (const std::exception& E)
        {
            Error = std::string("exception: ") + E.what();
        }
        // Rows go out even when the group failed, with the error line after them. Nothing is sent
        // before the group ends, so a child killed while running it delivers no rows.
        std::string Text = Serialize(Out);
        if (!bOk)
        {
            Text += "E " + (Error.empty() ? std::string("failed") : Error) + "\n";
        }
        const bool bWritten = WriteAll(Pipe[1], Text);
        ::close(Pipe[1]);
        // _exit: the child must not run the parent's atexit handlers or
        // flush its inherited stdio buffers a second time.
        ::_exit(bOk && bWritten ? 0 : 3);
    }
    ::close(Pipe[1]);
    // The parent's copy of the write end is already closed, so the read loop sees end of file once
    // the child has closed its own. Reading must come before waitpid: a child whose text exceeds
    // the pipe's capacity blocks in write until someone drains it, and waiting first would
    // deadlock.
    std::string Text;
    char Buf[4096];
    for (;;)
    {
        const ssize_t N = ::read(Pipe[0], Buf, sizeof(Buf));
        if (N < 0 && errno == EINTR)
        {
            continue;
        }
        if (N <= 0)
        {
            break;
        }
        Text.append(Buf, size_t(N));
    }
    ::close(Pipe[0]);
    int Status = 0;
    // Reaps the child, retrying when a signal interrupts the wait.
    while (::waitpid(Pid, &Status, 0) < 0 && errno == EINTR)
    {
    }

    std::istringstream Lines(Text);
    std::string Line;
    while (std::getline(Lines, Line))
    {
        if (Line.rfind("E ", 0) == 0)
        {
            Result.Error = Line.substr(2);
            continue;
        }
        std::istringstream Fields(Line.substr(2));
        FMeasurement M;
        Fields >> M.Workload;
        std::string Pair;
        while (Fields >> Pair)
        {
            // The pair "checksum=417" is stored under "checksum" with the value 417.
            const size_t Eq = Pair.find('=');
            M.Values[Pair.substr(0, Eq)] = std::strtod(Pair.c_str() + Eq + 1, nullptr);
        }
        Result.Measurements.push_back(std::move(M));
    }
    // Death by signal takes precedence over any error line. The exit status is consulted only when
    // no message arrived, as when the child could not write its results and left with status 3.
    if (WIFSIGNALED(Status))
    {
        Result.Error = std::string("killed by signal ") + strsignal(WTERMSIG(Status));
    }
    else if (Result.Error.empty() && (!WIFEXITED(Status) || WEXITSTATUS(Status) != 0))
    {
        Result.Error = "exited with status " + std::to_string(WEXITSTATUS(Status));
    }
    return Result;
}

// Memory and kernel are left out when their system calls give no answer, so the sentence stays
// well formed.
std::string DescribeMachine()
{
    struct utsname U;
    std::ostringstream Out;
    Out << "Machine: " << std::thread::hardware_concurrency() << " cores";
    const long Pages = ::sysconf(_SC_PHYS_PAGES);
    const long PageSize = ::sysconf(_SC_PAGE_SIZE);
    if (Pages > 0 && PageSize > 0)
    {
        // Integer division rounds down, so 15.6 GiB is printed as 15.
        Out << ", " << (int64_t(Pages) * PageSize) / (int64_t(1) << 30) << " GiB RAM";
    }
    if (::uname(&U) == 0)
    {
        Out << ", " << U.sysname << " " << U.release;
    }
    Out << ".";
    return Out.str();
}

// Parses the options, selects the systems, runs all repetitions and prints the report. Returns 2
// for a bad command line or unknown system, 1 when the scratch root cannot be made or some
// measurement failed, and 0 otherwise.
int Run(int Argc, char** Argv)
{
    std::string Error;
    const std::optional<FOptions> Parsed =
        ParseOptions(std::vector<std::string>(Argv + 1, Argv + Argc), Error);
    if (!Parsed)
    {
        std::cerr << "pellarn-bench: " << Error << "\n" << UsageText();
        return 2;
    }
    const FOptions& Options = *Parsed;
    const std::vector<FSystemInfo> Compiled = GetCompiledSystems();
    if (Options.bHelp)
    {
        std::cout << UsageText();
        return 0;
    }
    if (Options.bList)
    {
        for (const FSystemInfo& S : Compiled)
        {
            std::cout << S.Name << "\t" << S.Description << (S.bHidden ? " (hidden)" : "")
                      << (S.bDurable ? " (durable)" : "") << "\n";
        }
        std::cout << "limits\tmemcpy, pwrite, pread and mmap with no store\n";
        return 0;
    }

    std::vector<FSystemInfo> Systems;
    // The limits run by default; once systems are named they run only if "limits" is among them.
    bool bWithLimits = Options.Systems.empty();
    if (Options.Systems.empty())
    {
        for (const FSystemInfo& S : Compiled)
        {
            if (!S.bHidden && (!S.bDurable || Options.bDurable))
            {
                Systems.push_back(S);
            }
        }
    }
    for (const std::string& Name : Options.Systems)
    {
        if (Name == "limits")
        {
            bWithLimits = true;
            continue;
        }
        // Searches the full compiled list, so naming a system bypasses the hidden and durable
        // filters above.
        auto It = std::find_if(Compiled.begin(), Compiled.end(),
                               [&](const FSystemInfo& S) { return S.Name == Name; });
        if (It == Compiled.end())
        {
            std::cerr << "pellarn-bench: system '" << Name << "' is not compiled in; have:";
            for (const FSystemInfo& S : Compiled)
            {
                std::cerr << " " << S.Name;
            }
            std::cerr << " limits\n";
            return 2;
        }
        Systems.push_back(*It);
    }

    std::string Root = Options.Dir;
    const bool bOwnRoot = Root.empty();
    if (bOwnRoot)
    {
        // mkdtemp replaces the X's in place, so the template has to be a writable array.
        char Template[] = "/tmp/pellarn-bench-XXXXXX";
        if (!::mkdtemp(Template))
        {
            std::cerr << "pellarn-bench: mkdtemp: " << std::strerror(errno) << "\n";
            return 1;
        }
        Root = Template;
    }
    else if (!MakeDirs(Root, Error))
    {
        std::cerr << "pellarn-bench: " << Error << "\n";
        return 1;
    }

    std::vector<FSample> Samples;
    std::vector<std::string> Failures;
    // Gives the limits a name for directories and samples. It is recognised by its address below
    // and has no factory, so RunInChild gets a null pointer in its place.
    const FSystemInfo LimitsSystem{"limits", "", nullptr};
    for (int Rep = 0; Rep < Options.Reps; ++Rep)
    {
        // Repetition-major order spreads any drift of the machine (page cache,
        // thermal, other tenants) over all systems instead of one.
        std::vector<const FSystemInfo*> Order;
        // These pointers refer to elements of Systems, which must not grow or be reordered while
        // the loop runs.
        for (const FSystemInfo& S : Systems)
        {
            Order.push_back(&S);
        }
        if (bWithLimits)
        {
            Order.push_back(&LimitsSystem);
        }
        for (const FSystemInfo* System : Order)
        {
            const bool bLimits = System == &LimitsSystem;
            const std::vector<EGroup> Groups =
                bLimits ? std::vector<EGroup>{EGroup::Limits} : GroupsFor(Options.Workloads);
            for (EGroup Group : Groups)
            {
                FRunConfig Config;
                // The directory name combines system, repetition and group, as in "limits.r1."
                // followed by the group name, so that kept directories of different runs stay
                // apart.
                Config.Dir = Root + "/" + System->Name + ".r" + std::to_string(Rep + 1) + "." +
                             GroupName(Group);
                Config.Scale = Options.Scale;
                Config.Batch = Options.Batch;
                // The seed changes with the repetition but not with the system: with --seed 1 and
                // three repetitions, the systems all get 1, then 2, then 3.
                Config.Seed = Options.Seed + uint64_t(Rep);
                Config.Workloads = Options.Workloads;
                // Clears what an earlier run with the same --dir and --keep may have left, so the
                // store starts on an empty directory.
                RemoveTree(Config.Dir);
                if (!MakeDirs(Config.Dir, Error))
                {
                    // Only this group is skipped; the failure still makes the final exit status 1.
                    Failures.push_back(Error);
                    continue;
                }
                const int64_t T0 = NowNs();
                FChildResult Result = RunInChild(Group, bLimits ? nullptr : System, Config);
                std::cerr << "[" << Rep + 1 << "/" << Options.Reps << "] " << System->Name << " "
                          << GroupName(Group) << ": " << double(NowNs() - T0) / 1e9 << " s"
                          << (Result.Error.empty() ? "" : " FAILED: " + Result.Error) << "\n";
                if (!Result.Error.empty())
                {
                    Failures.push_back(System->Name + " " + GroupName(Group) + " rep " +
                                       std::to_string(Rep + 1) + ": " + Result.Error);
                }
                // Rows from a group that failed are kept as samples too. Bad reads count as a
                // failure even when the child itself reported success.
                for (FMeasurement& M : Result.Measurements)
                {
                    auto Bad = M.Values.find(Metric::BadReads);
                    if (Bad != M.Values.end() && Bad->second > 0)
                    {
                        Failures.push_back(System->Name + " " + M.Workload + " rep " +
                                           std::to_string(Rep + 1) + ": " +
                                           std::to_string(int64_t(Bad->second)) +
                                           " reads returned wrong or missing bytes");
                    }
                    Samples.push_back({System->Name, std::move(M)});
                }
                if (!Options.bKeep)
                {
                    RemoveTree(Config.Dir);
                }
            }
        }
    }
    // A root given with --dir stays in place; only the temporary one created above is removed.
    if (bOwnRoot && !Options.bKeep)
    {
        RemoveTree(Root);
    }

    FReportContext Context;
    Context.Systems = Systems;
    Context.Reps = Options.Reps;
    Context.Scale = Options.Scale;
    Context.Batch = Options.Batch;
    Context.Machine = DescribeMachine();
    for (int I = 0; I < Argc; ++I)
    {
        // The program name replaces Argv[0], which keeps the local path of the binary out of the
        // report.
        Context.Command += (I ? " " : "") + std::string(I ? Argv[I] : "pellarn-bench");
    }
    std::cout << RenderText(Context, Samples);
    if (!Options.Markdown.empty())
    {
        std::ofstream Md(Options.Markdown);
        Md << RenderMarkdown(Context, Samples);
        if (!Md.good())
        {
            Failures.push_back("cannot write " + Options.Markdown);
        }
    }
    for (const std::string& F : Failures)
    {
        std::cerr << "pellarn-bench: FAILED: " << F << "\n";
    }
    return Failures.empty() ? 0 : 1;
}

}  // namespace
}  // namespace PellarnBench

int main(int Argc, char** Argv)
{
    return PellarnBench::Run(Argc, Argv);
}
