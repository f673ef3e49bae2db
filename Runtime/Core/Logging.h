// Logging: named categories, verbosity levels and a replaceable sink.
//
// A message is formatted printf-style and handed to the sink when its
// verbosity is at or below its category's runtime verbosity. The default
// sink writes "Category: Verbosity: message" lines to stderr; a host sets
// its own with FLogging::SetSink. Categories are registered by name in the
// core library, so the host can change the verbosity of a module's category
// without linking against the module. All functions are thread-safe; the
// sink may be called from any thread at once.
#pragma once

#include <atomic>
#include <cstdarg>

#include "Core/CoreTypes.h"

enum class ELogVerbosity : uint8
{
    NoLogging = 0,
    Fatal = 1,
    Error = 2,
    Warning = 3,
    Display = 4,
    Log = 5,
    Verbose = 6,
    VeryVerbose = 7,
};

CORE_API const char* ToString(ELogVerbosity Verbosity);

struct FLogCategory
{
    FLogCategory(const char* InName, ELogVerbosity InVerbosity, ELogVerbosity InCompileTime)
        : Name(InName), Verbosity(InVerbosity), CompileTimeVerbosity(InCompileTime)
    {
    }

    const char* Name;
    std::atomic<ELogVerbosity> Verbosity;
    ELogVerbosity CompileTimeVerbosity;

    bool IsSuppressed(ELogVerbosity Level) const
    {
        return Level > Verbosity.load(std::memory_order_relaxed) || Level > CompileTimeVerbosity;
    }
};

class ILogSink
{
public:
    virtual ~ILogSink() = default;
    // Message is the formatted text, without an added newline.
    virtual void Write(const char* Category, ELogVerbosity Verbosity, const char* Message) = 0;
};

class CORE_API FLogging
{
public:
    // The category of this name, created with the given verbosities on first use.
    static FLogCategory& FindOrAddCategory(const char* Name, ELogVerbosity DefaultVerbosity,
                                           ELogVerbosity CompileTimeVerbosity);
    // False when no category of that name exists.
    static bool SetVerbosity(const char* Name, ELogVerbosity Verbosity);

    // Installs a sink (null restores stderr) and returns the previous one.
    // Returns only once no thread is writing to the previous sink any more,
    // so its owner may destroy it then. A sink must not call SetSink.
    static ILogSink* SetSink(ILogSink* Sink);

    static void Logf(const FLogCategory& Category, ELogVerbosity Verbosity, const char* Format, ...)
        __attribute__((format(printf, 3, 4)));
    static void LogV(const FLogCategory& Category, ELogVerbosity Verbosity, const char* Format,
                     va_list Args);
};

#define TSL_LOG_CATEGORY(Category, Verbosity, Format, ...)                                 \
    do                                                                                     \
    {                                                                                      \
        if (!(Category).IsSuppressed(ELogVerbosity::Verbosity))                            \
        {                                                                                  \
            ::FLogging::Logf((Category), ELogVerbosity::Verbosity, Format, ##__VA_ARGS__); \
        }                                                                                  \
    } while (0)
