// Captures log lines with their category and verbosity while it lives.
//
// Installing a capture raises "LogTSL" to VeryVerbose so Verbose lines are
// seen too; the previous sink and verbosity come back when it is destroyed.
// Thread-safe.
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "Core/Logging.h"
#include "Core/String.h"

struct FCapturedLine
{
    std::string Category;
    ELogVerbosity Verbosity;
    std::string Message;
};

class FLogCapture final : public ILogSink
{
public:
    explicit FLogCapture(ELogVerbosity CaptureVerbosity = ELogVerbosity::VeryVerbose);
    ~FLogCapture() override;
    FLogCapture(const FLogCapture&) = delete;
    FLogCapture& operator=(const FLogCapture&) = delete;

    void Write(const char* Category, ELogVerbosity Verbosity, const char* Message) override;

    std::vector<FCapturedLine> Lines() const;
    // Lines of "LogTSL" whose message equals Message exactly.
    int Count(std::string_view Message) const;
    // Lines of "LogTSL" at Verbosity whose message contains Substring.
    int CountContaining(ELogVerbosity Verbosity, std::string_view Substring) const;
    // Lines of "LogTSL" at Verbosity whose message starts with Prefix: a line
    // that appends its cause to a fixed text still matches that text.
    int CountStartingWith(ELogVerbosity Verbosity, std::string_view Prefix) const;
    // The first such line's message, empty when there is none.
    std::string FirstStartingWith(ELogVerbosity Verbosity, std::string_view Prefix) const;
    bool Has(ELogVerbosity Verbosity, std::string_view Message) const;
    void Clear();

private:
    mutable std::mutex Mutex;
    std::vector<FCapturedLine> Captured;
    ILogSink* PreviousSink;
    ELogVerbosity PreviousVerbosity;
};
