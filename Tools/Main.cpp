// pellarn: inspects, verifies and maintains a cache directory, and runs the
// demonstration of the cache. See GetUsageText() in Options.cpp for the
// commands and exit codes.
#include <cstdio>
#include <exception>
#include <new>

#include "Commands.h"
#include "Console.h"
#include "Core/Logging.h"

using namespace PellarnTool;

namespace
{
int Dispatch(const FToolOptions& Options)
{
    struct FEntry
    {
        const char* Name;
        int (*Run)(const FToolOptions&);
    };
    static constexpr FEntry Entries[] = {
        {"put", RunPut},   {"get", RunGet},     {"has", RunHas},       {"ls", RunList},
        {"rm", RunRemove}, {"stat", RunStat},   {"verify", RunVerify}, {"compact", RunCompact},
        {"dump", RunDump}, {"reset", RunReset}, {"demo", RunDemo},
    };
    for (const FEntry& Entry : Entries)
    {
        if (Options.Command == Entry.Name)
        {
            return Entry.Run(Options);
        }
    }
    return Fail(EToolExit::Usage, "unknown command '%s'", Options.Command.c_str());
}
}  // namespace

int main(int ArgC, char** ArgV)
{
    FToolOptions Options;
    if (const std::string Error = ParseCommandLine(ArgC, ArgV, Options); !Error.empty())
    {
        PrintError("%s", Error.c_str());
        PrintNote("Try 'pellarn --help'.");
        return ToExitCode(EToolExit::Usage);
    }
    if (Options.bHelp)
    {
        std::fputs(GetUsageText(), stdout);
        return ToExitCode(EToolExit::Ok);
    }
    if (Options.bVersion)
    {
        std::printf("pellarn %s\n", PELLARN_VERSION);
        return ToExitCode(EToolExit::Ok);
    }

    // The library's Log lines ("No table file", the fragmentation at
    // shutdown) are noise for a command-line user; warnings and errors stay.
    static FToolLogSink Sink;
    FLogging::SetSink(&Sink);
    FLogging::FindOrAddCategory("LogTSL", ELogVerbosity::Log, ELogVerbosity::VeryVerbose);
    // With a remote tier, its counters (a Log line at shutdown) are shown too.
    Sink.bShowAll = Options.bVerbose;
    FLogging::SetVerbosity("LogTSL", Options.bVerbose ? ELogVerbosity::Verbose
                                     : Options.Remote ? ELogVerbosity::Log
                                                      : ELogVerbosity::Warning);

    int Code = ToExitCode(EToolExit::Failed);
    try
    {
        Code = Dispatch(Options);
    }
    catch (const std::bad_alloc&)
    {
        Code = Fail(EToolExit::Failed, "out of memory");
    }
    catch (const std::exception& Error)
    {
        Code = Fail(EToolExit::Failed, "%s", Error.what());
    }
    FLogging::SetSink(nullptr);
    return Code;
}
