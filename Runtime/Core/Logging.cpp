/*
 * Formats log messages and hands them to one process-wide sink, and keeps the named categories
 * whose verbosity decides what gets through. Logf wraps its arguments for LogV, which filters,
 * formats and then writes under the shared side of the sink lock. Category lookup and verbosity
 * changes use a separate mutex, so logging does not wait for them.
 */
#include "Core/Logging.h"

#include <cstdio>
#include <list>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <utility>

namespace
{
class FStderrSink final : public ILogSink
{
public:
    void Write(const char* Category, ELogVerbosity Verbosity, const char* Message) override
    {
        std::string Line = std::string(Category) + ": " + ToString(Verbosity) + ": " + Message;
        if (Line.empty() || Line.back() != '\n')
        {
            Line += '\n';
        }
        // One fwrite per line, so lines from several threads do not interleave.
        std::fwrite(Line.data(), 1, Line.size(), stderr);
    }
};

// Mutex guards Categories and SinkMutex guards Sink; no function here takes both, so they need no
// lock order.
struct FRegistry
{
    std::mutex Mutex;
    std::list<FLogCategory> Categories;  // a list, so references stay valid
    // Writes hold the shared side while they call the sink; SetSink takes
    // the exclusive side, so a sink that was replaced is no longer in use
    // when SetSink returns and its owner may destroy it.
    std::shared_mutex SinkMutex;
    // Null selects the stderr sink at the time of each write.
    ILogSink* Sink = nullptr;
};

FRegistry& Registry()
{
    // Never destroyed: modules log from their static destructors.
    static FRegistry* Instance = new FRegistry();
    return *Instance;
}

FStderrSink& StderrSink()
{
    static FStderrSink* Instance = new FStderrSink();
    return *Instance;
}
}  // namespace

const char* ToString(ELogVerbosity Verbosity)
{
    switch (Verbosity)
    {
        case ELogVerbosity::NoLogging:
            return "NoLogging";
        case ELogVerbosity::Fatal:
            return "Fatal";
        case ELogVerbosity::Error:
            return "Error";
        case ELogVerbosity::Warning:
            return "Warning";
        case ELogVerbosity::Display:
            return "Display";
        case ELogVerbosity::Log:
            return "Log";
        case ELogVerbosity::Verbose:
            return "Verbose";
        case ELogVerbosity::VeryVerbose:
            return "VeryVerbose";
    }
    // Reached only by a value outside the enumerators, such as one cast from 9.
    return "Unknown";
}

FLogCategory& FLogging::FindOrAddCategory(const char* Name, ELogVerbosity DefaultVerbosity,
                                          ELogVerbosity CompileTimeVerbosity)
{
    FRegistry& Reg = Registry();
    std::lock_guard<std::mutex> Guard(Reg.Mutex);
    for (FLogCategory& Category : Reg.Categories)
    {
        if (std::string_view(Category.Name) == Name)
        {
            return Category;
        }
    }
    // For a name already present, the loop returned the existing category and both verbosity
    // arguments were ignored. The category stores the Name pointer, not a copy, so the string must
    // stay valid as long as the registry.
    return Reg.Categories.emplace_back(Name, DefaultVerbosity, CompileTimeVerbosity);
}

bool FLogging::SetVerbosity(const char* Name, ELogVerbosity Verbosity)
{
    FRegistry& Reg = Registry();
    std::lock_guard<std::mutex> Guard(Reg.Mutex);
    for (FLogCategory& Category : Reg.Categories)
    {
        if (std::string_view(Category.Name) == Name)
        {
            // Atomic because IsSuppressed reads it without Mutex. The compile-time limit still
            // applies: with a limit of Log (5), setting VeryVerbose still suppresses Verbose (6).
            Category.Verbosity.store(Verbosity);
            return true;
        }
    }
    return false;
}

ILogSink* FLogging::SetSink(ILogSink* Sink)
{
    FRegistry& Reg = Registry();
    std::unique_lock<std::shared_mutex> Guard(Reg.SinkMutex);
    return std::exchange(Reg.Sink, Sink);
}

void FLogging::Logf(const FLogCategory& Category, ELogVerbosity Verbosity, const char* Format, ...)
{
    va_list Args;
    va_start(Args, Format);
    LogV(Category, Verbosity, Format, Args);
    va_end(Args);
}

void FLogging::LogV(const FLogCategory& Category, ELogVerbosity Verbosity, const char* Format,
                    va_list Args)
{
    // Fatal passes here even when the category is set to NoLogging.
    if (Verbosity != ELogVerbosity::Fatal && Category.IsSuppressed(Verbosity))
    {
        return;
    }
    char Stack[512];
    va_list Copy;
    // The first vsnprintf consumes its va_list, so it gets a copy and Args stays usable for a
    // second pass.
    va_copy(Copy, Args);
    const int Needed = std::vsnprintf(Stack, sizeof(Stack), Format, Copy);
    va_end(Copy);
    std::string Heap;
    const char* Message = Stack;
    // Needed excludes the terminator: 511 characters fit in Stack, while 512 would be cut and go
    // to Heap.
    if (Needed >= static_cast<int>(sizeof(Stack)))
    {
        Heap.resize(static_cast<size_t>(Needed));
        std::vsnprintf(Heap.data(), Heap.size() + 1, Format, Args);
        Message = Heap.c_str();
    }
    else if (Needed < 0)
    {
        // Formatting failed, so the raw format string is logged instead of losing the message.
        Message = Format;
    }
    FRegistry& Reg = Registry();
    std::shared_lock<std::shared_mutex> Guard(Reg.SinkMutex);
    (Reg.Sink ? *Reg.Sink : StderrSink()).Write(Category.Name, Verbosity, Message);
}
