// Command-line parsing of the pellarn tool; see Options.h.
#include "Options.h"

#include <cctype>
#include <cstring>
#include <limits>

namespace PellarnTool
{
namespace
{
struct FCommandShape
{
    const char* Name;
    int32 MinArguments;
    int32 MaxArguments;  // -1: no limit
    bool bTakesRangeOptions;
    const char* Missing;  // what to say when arguments are missing
};

constexpr FCommandShape Commands[] = {
    {"put", 1, -1, false, "put needs at least one FILE or folder"},
    {"get", 1, 1, true, "get needs one KEY"},
    {"has", 1, 1, false, "has needs one KEY"},
    {"rm", 1, 1, false, "rm needs one KEY"},
    {"stat", 0, 0, false, ""},
    {"verify", 0, 0, false, ""},
    {"compact", 0, 0, false, ""},
    {"dump", 0, 0, false, ""},
    {"demo", 0, 0, false, ""},
};

const FCommandShape* FindCommand(const std::string& Name)
{
    for (const FCommandShape& Shape : Commands)
    {
        if (Name == Shape.Name)
        {
            return &Shape;
        }
    }
    return nullptr;
}
}  // namespace

bool ParseByteCount(const std::string& Text, int64& Out)
{
    size_t Index = 0;
    uint64 Value = 0;
    while (Index < Text.size() && std::isdigit(static_cast<unsigned char>(Text[Index])))
    {
        const uint64 Digit = static_cast<uint64>(Text[Index] - '0');
        if (Value > (uint64(std::numeric_limits<int64>::max()) - Digit) / 10)
        {
            return false;
        }
        Value = Value * 10 + Digit;
        ++Index;
    }
    if (Index == 0)
    {
        return false;
    }
    std::string Suffix = Text.substr(Index);
    for (char& C : Suffix)
    {
        C = static_cast<char>(std::toupper(static_cast<unsigned char>(C)));
    }
    struct FSuffix
    {
        const char* Text;
        int32 Shift;
    };
    static constexpr FSuffix Suffixes[] = {
        {"", 0},     {"B", 0},  {"K", 10},  {"KB", 10},  {"KIB", 10}, {"M", 20},  {"MB", 20},
        {"MIB", 20}, {"G", 30}, {"GB", 30}, {"GIB", 30}, {"T", 40},   {"TB", 40}, {"TIB", 40},
    };
    int32 Shift = -1;
    for (const FSuffix& Candidate : Suffixes)
    {
        if (Suffix == Candidate.Text)
        {
            Shift = Candidate.Shift;
        }
    }
    if (Shift < 0)
    {
        return false;
    }
    if (Shift > 0 && Value > (uint64(std::numeric_limits<int64>::max()) >> Shift))
    {
        return false;
    }
    Out = static_cast<int64>(Value << Shift);
    return true;
}

std::string ParseCommandLine(int ArgC, const char* const* ArgV, FToolOptions& Out)
{
    bool bOptionsEnded = false;
    for (int Index = 1; Index < ArgC; ++Index)
    {
        std::string Arg = ArgV[Index];
        if (bOptionsEnded || Arg.empty() || Arg[0] != '-' || Arg == "-")
        {
            if (Out.Command.empty())
            {
                Out.Command = Arg;
            }
            else
            {
                Out.Arguments.push_back(Arg);
            }
            continue;
        }
        if (Arg == "--")
        {
            bOptionsEnded = true;
            continue;
        }
        if (Arg == "-h" || Arg == "--help")
        {
            Out.bHelp = true;
            continue;
        }
        if (Arg == "--version")
        {
            Out.bVersion = true;
            continue;
        }
        if (Arg == "-v" || Arg == "--verbose")
        {
            Out.bVerbose = true;
            continue;
        }

        // Options with a value: "--name VALUE" or "--name=VALUE".
        std::string Name = Arg;
        std::optional<std::string> Value;
        if (const size_t Equals = Arg.find('=');
            Arg.rfind("--", 0) == 0 && Equals != std::string::npos)
        {
            Name = Arg.substr(0, Equals);
            Value = Arg.substr(Equals + 1);
        }
        static const char* const ValueOptions[] = {"--dir",   "--block-size", "--file-size",
                                                   "--files", "--mem-cache",  "--offset",
                                                   "--size",  "-o",           "--output"};
        bool bKnown = false;
        for (const char* Known : ValueOptions)
        {
            bKnown = bKnown || Name == Known;
        }
        if (!bKnown)
        {
            return "unknown option '" + Arg + "'";
        }
        if (!Value)
        {
            if (Index + 1 >= ArgC)
            {
                return "option " + Name + " needs a value";
            }
            Value = ArgV[++Index];
        }

        if (Name == "--dir")
        {
            if (Value->empty())
            {
                return "option --dir needs a directory";
            }
            Out.Directory = *Value;
            continue;
        }
        if (Name == "-o" || Name == "--output")
        {
            if (Value->empty())
            {
                return "option " + Name + " needs a file name";
            }
            Out.OutputFile = *Value;
            continue;
        }
        int64 Number = 0;
        if (!ParseByteCount(*Value, Number))
        {
            return "invalid value for " + Name + ": '" + *Value +
                   "' (expected a number, optionally with K, M or G)";
        }
        if (Name == "--block-size" || Name == "--file-size" || Name == "--files")
        {
            if (Number < 1)
            {
                return "invalid value for " + Name + ": '" + *Value + "' (must be at least 1)";
            }
        }
        if (Name == "--block-size")
        {
            if (Number > (16ll << 20))
            {
                return "invalid value for --block-size: '" + *Value + "' (at most 16M)";
            }
            Out.BlockSize = static_cast<uint64>(Number);
        }
        else if (Name == "--file-size")
        {
            Out.FileSize = Number;
        }
        else if (Name == "--files")
        {
            Out.NumFiles = static_cast<uint64>(Number);
        }
        else if (Name == "--mem-cache")
        {
            Out.MemCacheSize = Number;
        }
        else if (Name == "--offset")
        {
            Out.Offset = Number;
        }
        else if (Name == "--size")
        {
            Out.Size = Number;
        }
    }

    if (Out.bHelp || Out.bVersion)
    {
        return "";
    }
    if (Out.Command.empty())
    {
        return "no command given";
    }
    const FCommandShape* Shape = FindCommand(Out.Command);
    if (Shape == nullptr)
    {
        return "unknown command '" + Out.Command + "'";
    }
    const int32 Count = static_cast<int32>(Out.Arguments.size());
    if (Count < Shape->MinArguments)
    {
        return Shape->Missing;
    }
    if (Shape->MaxArguments >= 0 && Count > Shape->MaxArguments)
    {
        return Out.Command + " takes " +
               (Shape->MaxArguments == 0 ? std::string("no arguments")
                                         : std::string("one argument")) +
               ", got '" + Out.Arguments[static_cast<size_t>(Shape->MaxArguments)] + "'";
    }
    if (!Shape->bTakesRangeOptions && (Out.Offset || Out.Size || Out.OutputFile))
    {
        return "--offset, --size and -o belong to get, not to " + Out.Command;
    }
    if (Out.FileSize && Out.BlockSize && int64(*Out.BlockSize) > *Out.FileSize)
    {
        return "--block-size is larger than --file-size";
    }
    return "";
}

const char* GetUsageText()
{
    return R"(usage: pellarn [OPTIONS] COMMAND [ARGS]

Looks after a Pellarn cache directory: the block files tsl_N.data and the
table file tsl.meta.

Commands:
  put FILE...        store each file (folders recursively) under the SHA-1 of
                     its content; prints "KEY  FILE" for each
  get KEY            write the item to stdout, or to the file given with -o
      [--offset N] [--size N] [-o FILE]
                     a byte range: N bytes from --offset (--size 0: to the end)
  has KEY            prints "KEY SIZE" when the key is stored (exit 0)
  rm KEY             remove the item
  stat               block files, total and used bytes, items, fragmentation,
                     free runs per file, oldest and newest access times
  verify             check the table against the block files and re-hash
                     every item; names each key whose bytes do not match
  compact            rewrite the store into fresh block files
  dump               print the table file as JSON
  demo               fill a small store past its capacity in a temporary
                     directory (or --dir), read it back, reopen it, fragment
                     and compact it, and report the figures

Options:
  --dir DIR          cache directory (default: $XDG_CACHE_HOME/pellarn/TSL,
                     else ~/.cache/pellarn/TSL)
  --block-size N     bytes per block of new block files (default 8K)
  --file-size N      bytes per new block file (default 2G)
  --files N          number of block files (default 1)
  --mem-cache N      memory cache budget in bytes (default 0: off)
  -v, --verbose      show the library's log lines up to Verbose
  -h, --help         this text
  --version          the tool's version
Sizes take K, M, G suffixes (powers of 1024). When a directory already holds
a store, its own block size, file size and file count are used unless given.
stat, verify and dump only read, under the directory's lock held shared;
they never change the store.

Exit codes:
  0  success
  1  failed: verify found damaged items, an item could not be stored or
     read, the demonstration found a mismatch, or a file could not be used
  2  wrong command line
  3  no such directory
  4  not a cache directory (neither tsl.meta nor tsl_N.data in it)
  5  malformed key (a key is 40 hexadecimal characters)
  6  key absent
  7  invalid table file (tsl.meta cannot be read, or does not match the
     block files)
  8  in use: another process has the cache directory open (it holds
     tsl.lock)
)";
}
}  // namespace PellarnTool
