#include "Core/Check.h"

#include <cstdio>
#include <cstdlib>

#include "Core/Logging.h"

namespace Core
{
void CheckFailed(const char* Condition, const char* File, int Line)
{
    // The sink may be a test capture or the host's log; stderr is written too
    // because the process is about to stop and the sink may buffer.
    static FLogCategory& Category =
        FLogging::FindOrAddCategory("LogCore", ELogVerbosity::Log, ELogVerbosity::VeryVerbose);
    FLogging::Logf(Category, ELogVerbosity::Fatal, "Assertion failed: %s [%s:%d]", Condition, File,
                   Line);
    std::fprintf(stderr, "Assertion failed: %s [%s:%d]\n", Condition, File, Line);
    std::fflush(stderr);
    std::abort();
}
}  // namespace Core
