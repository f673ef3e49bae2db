// Command line of pellarn-bench.
#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace PellarnBench
{

struct FOptions
{
    std::string Dir;                   // scratch root; empty = a fresh one under /tmp
    std::vector<std::string> Systems;  // empty = every compiled, non-hidden system + limits
    std::set<std::string> Workloads;   // empty = all
    int Reps = 3;
    double Scale = 1.0;
    int Batch = 64;
    uint64_t Seed = 1;
    std::string Markdown;
    bool bKeep = false;
    bool bDurable = false;  // the default list also has the durable systems
    bool bList = false;
    bool bHelp = false;
};

// Parses argv[1..]; returns nullopt with Error set on a bad command line.
// Workload names are matched case-insensitively and stored canonically.
std::optional<FOptions> ParseOptions(const std::vector<std::string>& Args, std::string& Error);

const char* UsageText();

}  // namespace PellarnBench
