/*
 * Puts itself in place of the current log sink and collects every line that reaches it, until its
 * destructor restores the old sink and verbosity. Logging threads append under the mutex while the
 * test queries under the same mutex, so a query sees whole lines only. The counting and searching
 * queries look at "LogTSL" alone, whereas Lines returns all categories.
 */
#include "LogCapture.h"

namespace
{
FLogCategory& Category()
{
    return FLogging::FindOrAddCategory("LogTSL", ELogVerbosity::Log, ELogVerbosity::VeryVerbose);
}
}  // namespace

// The sink is installed in the initialiser list, so a line may arrive before the body runs. That
// works because Mutex and Captured are declared before PreviousSink and thus already constructed.
FLogCapture::FLogCapture(ELogVerbosity CaptureVerbosity)
    : PreviousSink(FLogging::SetSink(this)), PreviousVerbosity(Category().Verbosity.load())
{
    Category().Verbosity.store(CaptureVerbosity);
}

FLogCapture::~FLogCapture()
{
    // Nested captures must end in reverse order, or an outer one's sink would be put back after
    // its end.
    Category().Verbosity.store(PreviousVerbosity);
    FLogging::SetSink(PreviousSink);
}

void FLogCapture::Write(const char* InCategory, ELogVerbosity Verbosity, const char* Message)
{
    std::lock_guard<std::mutex> Guard(Mutex);
    // Category and message are copied into strings, so the caller's buffers may go after the call.
    Captured.push_back({InCategory, Verbosity, Message});
}

std::vector<FCapturedLine> FLogCapture::Lines() const
{
    std::lock_guard<std::mutex> Guard(Mutex);
    return Captured;
}

// Verbosity does not matter here, unlike in the queries below.
int FLogCapture::Count(std::string_view Message) const
{
    std::lock_guard<std::mutex> Guard(Mutex);
    int Result = 0;
    for (const FCapturedLine& Line : Captured)
    {
        Result += Line.Category == "LogTSL" && Line.Message == Message;
    }
    return Result;
}

int FLogCapture::CountContaining(ELogVerbosity Verbosity, std::string_view Substring) const
{
    std::lock_guard<std::mutex> Guard(Mutex);
    int Result = 0;
    for (const FCapturedLine& Line : Captured)
    {
        Result += Line.Category == "LogTSL" && Line.Verbosity == Verbosity &&
                  Line.Message.find(Substring) != std::string::npos;
    }
    return Result;
}

int FLogCapture::CountStartingWith(ELogVerbosity Verbosity, std::string_view Prefix) const
{
    std::lock_guard<std::mutex> Guard(Mutex);
    int Result = 0;
    for (const FCapturedLine& Line : Captured)
    {
        Result += Line.Category == "LogTSL" && Line.Verbosity == Verbosity &&
                  std::string_view(Line.Message).starts_with(Prefix);
    }
    return Result;
}

std::string FLogCapture::FirstStartingWith(ELogVerbosity Verbosity, std::string_view Prefix) const
{
    std::lock_guard<std::mutex> Guard(Mutex);
    for (const FCapturedLine& Line : Captured)
    {
        if (Line.Category == "LogTSL" && Line.Verbosity == Verbosity &&
            std::string_view(Line.Message).starts_with(Prefix))
        {
            return Line.Message;
        }
    }
    return std::string();
}

bool FLogCapture::Has(ELogVerbosity Verbosity, std::string_view Message) const
{
    std::lock_guard<std::mutex> Guard(Mutex);
    for (const FCapturedLine& Line : Captured)
    {
        if (Line.Category == "LogTSL" && Line.Verbosity == Verbosity && Line.Message == Message)
        {
            return true;
        }
    }
    return false;
}

void FLogCapture::Clear()
{
    std::lock_guard<std::mutex> Guard(Mutex);
    Captured.clear();
}
