/*
 * Turns the command line into an options value, or into an error message for the caller to print.
 * Arguments are read once from left to right, and an option that takes a value consumes the
 * argument after it. Parsing stops at the first mistake, and an empty workload selection is filled
 * in only after the last argument.
 */
#include "Options.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <sstream>

#include "Workloads.h"

namespace PellarnBench
{
namespace
{

// Empty items are dropped, so "a,,b," gives a and b, and "," gives an empty list.
std::vector<std::string> SplitList(const std::string& Text)
{
    std::vector<std::string> Items;
    std::stringstream Stream(Text);
    std::string Item;
    while (std::getline(Stream, Item, ','))
    {
        if (!Item.empty())
        {
            Items.push_back(Item);
        }
    }
    return Items;
}

std::string Lower(std::string S)
{
    // The unsigned char parameter matters: tolower has undefined behaviour for negative values
    // other than EOF, which a plain char can hold.
    std::transform(S.begin(), S.end(), S.begin(), [](unsigned char C) { return std::tolower(C); });
    return S;
}

// Succeeds only if the number uses up the whole text, so an empty string, "12x" and " 12" all
// fail. Out may already have changed on failure: "12x" stores 12 in an integer before the trailing
// x is noticed.
template <typename T>
bool ParseNumber(const std::string& Text, T& Out)
{
    const char* End = Text.data() + Text.size();
    auto [Ptr, Ec] = std::from_chars(Text.data(), End, Out);
    return Ec == std::errc() && Ptr == End;
}

}  // namespace

const char* UsageText()
{
    return "usage: pellarn-bench [options]\n"
           "  --dir PATH          scratch root (default: a new directory under /tmp)\n"
           "  --systems a,b,c     systems to run (default: all compiled, plus 'limits')\n"
           "  --workloads a,b     fill-64K,read-64K,range-4K,range-4K-16t,fill-8K,churn-64K,\n"
           "                      scale-8K (default: all)\n"
           "  --reps N            repetitions, a fresh directory each (default 3)\n"
           "  --scale F           multiply item counts by F, e.g. 0.01 for a smoke run\n"
           "  --batch N           reads per pipelined batch (default 64)\n"
           "  --seed N            value generator seed (default 1)\n"
           "  --markdown FILE     also write the tables as Markdown\n"
           "  --keep              keep the stores on disk after each run\n"
           "  --durable           the default list also runs the durable systems (each put\n"
           "                      forced to the device), compared with each other\n"
           "  --list              list the compiled systems and exit\n";
}

// A repeated --systems replaces the earlier list, while a repeated --workloads adds to it. Nothing
// is returned on error, so options parsed before the mistake are lost.
std::optional<FOptions> ParseOptions(const std::vector<std::string>& Args, std::string& Error)
{
    FOptions Options;
    for (size_t I = 0; I < Args.size(); ++I)
    {
        const std::string& Arg = Args[I];
        auto Value = [&](std::string& Out) -> bool
        {
            if (I + 1 >= Args.size())
            {
                Error = Arg + " needs a value";
                return false;
            }
            Out = Args[++I];
            return true;
        };
        std::string V;
        if (Arg == "--help" || Arg == "-h")
        {
            Options.bHelp = true;
        }
        else if (Arg == "--list")
        {
            Options.bList = true;
        }
        else if (Arg == "--keep")
        {
            Options.bKeep = true;
        }
        else if (Arg == "--durable")
        {
            Options.bDurable = true;
        }
        else if (Arg == "--dir")
        {
            if (!Value(Options.Dir))
            {
                return std::nullopt;
            }
        }
        else if (Arg == "--markdown")
        {
            if (!Value(Options.Markdown))
            {
                return std::nullopt;
            }
        }
        else if (Arg == "--systems")
        {
            if (!Value(V))
            {
                return std::nullopt;
            }
            Options.Systems = SplitList(V);
        }
        else if (Arg == "--workloads")
        {
            if (!Value(V))
            {
                return std::nullopt;
            }
            for (const std::string& Name : SplitList(V))
            {
                // Names match without regard to case, but the spelling from AllWorkloads() is what
                // gets stored, so "FILL-64k" selects fill-64K.
                auto It =
                    std::find_if(AllWorkloads().begin(), AllWorkloads().end(),
                                 [&](const std::string& W) { return Lower(W) == Lower(Name); });
                if (It == AllWorkloads().end())
                {
                    Error = "unknown workload '" + Name + "'";
                    return std::nullopt;
                }
                Options.Workloads.insert(*It);
            }
        }
        else if (Arg == "--reps" || Arg == "--batch")
        {
            int N = 0;
            // The order matters: N is examined only after a value was found and parsed. A missing
            // value gets the message below, which replaces the one set by Value.
            if (!Value(V) || !ParseNumber(V, N) || N < 1)
            {
                Error = Arg + " needs a positive integer";
                return std::nullopt;
            }
            (Arg == "--reps" ? Options.Reps : Options.Batch) = N;
        }
        else if (Arg == "--seed")
        {
            if (!Value(V) || !ParseNumber(V, Options.Seed))
            {
                Error = "--seed needs an unsigned integer";
                return std::nullopt;
            }
        }
        else if (Arg == "--scale")
        {
            // Written as a negated comparison so that "nan", which from_chars accepts, is rejected
            // along with zero and negative numbers.
            if (!Value(V) || !ParseNumber(V, Options.Scale) || !(Options.Scale > 0))
            {
                Error = "--scale needs a positive number";
                return std::nullopt;
            }
        }
        else
        {
            Error = "unknown option '" + Arg + "'";
            return std::nullopt;
        }
    }
    // Also reached when --workloads held nothing but commas, which therefore means all workloads.
    if (Options.Workloads.empty())
    {
        Options.Workloads.insert(AllWorkloads().begin(), AllWorkloads().end());
    }
    return Options;
}

}  // namespace PellarnBench
