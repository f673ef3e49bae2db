// The module's log category and clock helper.
#include "Core/DateTime.h"
#include "PellarnInternal.h"

FLogCategory& LogTSL =
    FLogging::FindOrAddCategory("LogTSL", ELogVerbosity::Log, ELogVerbosity::VeryVerbose);

int64 GetUnixTimeNow()
{
    return FDateTime::UtcNowUnixTimestamp();
}
