// Medians over repetitions, ratios, and the tables printed or written as
// Markdown.
#pragma once

#include <string>
#include <vector>

#include "Workloads.h"

namespace PellarnBench
{

struct FSample
{
    std::string System;
    FMeasurement Measurement;
};

struct FReportContext
{
    std::vector<FSystemInfo> Systems;  // the ones run, in table order
    int Reps = 0;
    double Scale = 1.0;
    int Batch = 0;
    std::string Machine;  // one line describing where it ran
    std::string Command;  // the command line that produced the figures
};

// The limit row a workload row is divided by; empty if none.
std::string LimitFor(const std::string& Workload);
// The same for durable systems: one forced 8 KiB write per put.
std::string DurableLimitFor(const std::string& Workload);

std::string RenderText(const FReportContext& Context, const std::vector<FSample>& Samples);
std::string RenderMarkdown(const FReportContext& Context, const std::vector<FSample>& Samples);

}  // namespace PellarnBench
