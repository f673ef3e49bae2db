// Command-line parsing of the pellarn tool; see Options.h.
#include "Options.h"

#include <cctype>
#include <cstring>
#include <limits>
#include <vector>

namespace PellarnTool
{
namespace
{
// Groups of options that only some commands take.
enum EOptionGroup : uint32
{
    // Each value is its own bit, so a row of Commands can OR several together, and 0 stays free to
    // mean "no group", which is what GroupOf returns for --dir.
    TakesRange = 1 << 0,     // --offset, --size, -o
    TakesShape = 1 << 1,     // --block-size, --file-size, --files, --max-size
    TakesMemCache = 1 << 2,  // --mem-cache
    TakesJson = 1 << 3,      // --json
    TakesSort = 1 << 4,      // --sort
    TakesConfirm = 1 << 5,   // --confirm
    TakesParents = 1 << 6,   // --parents
    TakesRemote = 1 << 7,    // --remote
};

// One row of the Commands table. FindCommand looks a row up by Name, ParseCommandLine checks the
// argument count and the options against it, and ListTakers reads Groups to word its messages. A
// row with Groups 0, such as has, refuses every option that belongs to a group.
struct FCommandShape
{
    const char* Name;
    int32 MinArguments;
    int32 MaxArguments;   // -1: no limit
    // Read only when a row with a positive maximum gets too many arguments. That message says
    // "takes one" followed by this word, so the wording fits a maximum of 1 and no other.
    const char* Operand;  // what one argument is, for messages
    uint32 Groups;        // the EOptionGroups it takes
    // Must not be empty where MinArguments is above 0: ParseCommandLine returns this text as its
    // error, and an empty string there means success. Rows with a minimum of 0 never reach it.
    const char* Missing;  // what to say when arguments are missing
};

// The shape options decide the store a command creates, so only the
// commands that create one take them: put (into a directory that holds no
// store yet), reset (which makes the store anew) and demo (its own store).
constexpr FCommandShape Commands[] = {
    {"put", 1, -1, "FILE", TakesShape | TakesMemCache | TakesParents | TakesRemote,
     "put needs at least one FILE or folder"},
    {"get", 1, 1, "KEY", TakesRange | TakesRemote, "get needs one KEY"},
    {"has", 1, 1, "KEY", 0, "has needs one KEY"},
    {"ls", 0, 0, "", TakesJson | TakesSort, ""},
    {"rm", 1, 1, "KEY", TakesMemCache, "rm needs one KEY"},
    {"stat", 0, 0, "", TakesJson | TakesRemote, ""},
    {"verify", 0, 0, "", 0, ""},
    {"compact", 0, 0, "", TakesMemCache, ""},
    {"dump", 0, 0, "", 0, ""},
    {"reset", 0, 0, "", TakesShape | TakesConfirm, ""},
    {"demo", 0, 0, "", TakesShape | TakesMemCache, ""},
};

// The commands that take a group, for a message: "put, reset and demo".
std::string ListTakers(uint32 Group)
{
    // The names come from the table in row order, so giving a group to another command changes the
    // messages without an edit here.
    std::vector<std::string> Names;
    for (const FCommandShape& Shape : Commands)
    {
        if (Shape.Groups & Group)
        {
            Names.push_back(Shape.Name);
        }
    }
    std::string Text;
    for (size_t Index = 0; Index < Names.size(); ++Index)
    {
        // The test for the first name has to come before the test for the last. With a single
        // taker, as for --sort, index 0 is both, and the text must be "ls" and not " and ls".
        Text += (Index == 0 ? "" : Index + 1 == Names.size() ? " and " : ", ") + Names[Index];
    }
    return Text;
}

// Maps an option's name to its group bit. A new option that only some commands take needs an entry
// here: with 0 it is not recorded in Given, and every command then accepts it.
uint32 GroupOf(const std::string& Name)
{
    if (Name == "--offset" || Name == "--size" || Name == "-o" || Name == "--output")
    {
        return TakesRange;
    }
    if (Name == "--block-size" || Name == "--file-size" || Name == "--files" ||
        Name == "--max-size")
    {
        return TakesShape;
    }
    if (Name == "--mem-cache")
    {
        return TakesMemCache;
    }
    if (Name == "--json")
    {
        return TakesJson;
    }
    if (Name == "--sort")
    {
        return TakesSort;
    }
    if (Name == "--confirm")
    {
        return TakesConfirm;
    }
    if (Name == "--parents")
    {
        return TakesParents;
    }
    if (Name == "--remote")
    {
        return TakesRemote;
    }
    return 0;
}

// Matches the exact, case-sensitive name and returns a pointer into the static table, which the
// caller must not free, or nullptr. Dispatch in Main.cpp has its own list of the same names, so a
// new command must be added to both: a name found in only one of them ends as an unknown command.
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

// Reads the digits, then takes all the remaining text as the suffix and shifts the value by it:
// "8K" gives 8 << 10 = 8192. Nothing is trimmed, so "-1" and " 8K" fail for want of a leading
// digit, and "8 K" and "1.5G" fail on the suffix. Out is written only on success.
bool ParseByteCount(const std::string& Text, int64& Out)
{
    size_t Index = 0;
    uint64 Value = 0;
    // The cast matters because isdigit is undefined for a negative char, which a non-ASCII byte
    // can be.
    while (Index < Text.size() && std::isdigit(static_cast<unsigned char>(Text[Index])))
    {
        const uint64 Digit = static_cast<uint64>(Text[Index] - '0');
        // Tests before multiplying whether Value * 10 + Digit would pass the int64 maximum,
        // 9223372036854775807. With Value at 922337203685477580, a digit 7 still fits, while for 8
        // the limit drops to 922337203685477579 and the number is refused.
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
        // Upper-casing makes the suffix case-insensitive, so "kib" finds the "KIB" row.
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
    // Stays -1 only for an unknown suffix. No suffix at all matches the "" row and gives a shift
    // of 0.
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
    // Compares against the maximum shifted down, so the shift below cannot overflow. For T the
    // limit is 8388607: "8388607T" passes and "8388608T", which is 2^63, is refused.
    if (Shift > 0 && Value > (uint64(std::numeric_limits<int64>::max()) >> Shift))
    {
        return false;
    }
    Out = static_cast<int64>(Value << Shift);
    return true;
}

// Works in two stages. The loop fills Out and notes the grouped options in Given; the checks that
// depend on the command wait until after it, because options may stand before the command. Out
// should arrive freshly constructed, since an empty Command is how the first operand is
// recognised, and it may be partly filled when an error is returned. If an option is repeated, the
// last value wins.
std::string ParseCommandLine(int ArgC, const char* const* ArgV, FToolOptions& Out)
{
    bool bOptionsEnded = false;
    std::vector<std::string> Given;  // the options with a group, as named
    for (int Index = 1; Index < ArgC; ++Index)
    {
        std::string Arg = ArgV[Index];
        // A lone "-" counts as an operand, which put uses for standard input. Any other word with
        // a leading dash needs "--" before it to be taken as an operand.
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
        // Help and version do not end the loop, so a bad option later on the line is still
        // reported as an error.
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
        // Only the bare names match. "--json=1" falls through to the options with a value, is not
        // listed there, and is refused as unknown.
        if (Arg == "--json" || Arg == "--confirm" || Arg == "--parents")
        {
            (Arg == "--json" ? Out.bJson : Arg == "--confirm" ? Out.bConfirm : Out.bParents) = true;
            Given.push_back(Arg);
            continue;
        }

        // Options with a value: "--name VALUE" or "--name=VALUE".
        std::string Name = Arg;
        std::optional<std::string> Value;
        // Splits at the first '=', so a value may itself contain one. Only names with two dashes
        // are split: "-o=x" stays whole and is unknown. "--dir=" yields a present but empty Value,
        // so the next word is not consumed and the check for --dir reports it.
        if (const size_t Equals = Arg.find('=');
            Arg.rfind("--", 0) == 0 && Equals != std::string::npos)
        {
            Name = Arg.substr(0, Equals);
            Value = Arg.substr(Equals + 1);
        }
        // Keep this list in step with the branches below. A name missing here is refused as
        // unknown, and one listed without a branch would have its value read as a number and then
        // dropped.
        static const char* const ValueOptions[] = {
            "--dir",    "--block-size", "--file-size", "--files",  "--max-size", "--mem-cache",
            "--offset", "--size",       "-o",          "--output", "--sort",     "--remote"};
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
            // Takes the next word whatever it looks like, even one with a leading dash, and
            // advances Index so the loop does not read it again.
            Value = ArgV[++Index];
        }

        // Recorded under the name as typed, without its value, so that a later message can quote
        // it. --dir has no group and is accepted with every command.
        if (GroupOf(Name) != 0)
        {
            Given.push_back(Name);
        }
        if (Name == "--sort")
        {
            if (*Value != "access" && *Value != "size" && *Value != "key")
            {
                return "invalid value for --sort: '" + *Value + "' (access, size or key)";
            }
            Out.Sort = *Value;
            continue;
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
        if (Name == "--remote")
        {
            // Only the prefix is tested here; the rest of the address is stored as given.
            if (!Value->starts_with("redis://"))
            {
                return "option --remote needs an address "
                       "redis://host:port[,host:port...][/namespace]";
            }
            Out.Remote = *Value;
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
        // Every name that gets this far takes a number. Suffixes work for all of them, counts
        // included, so "--files 2K" means 2048 files.
        int64 Number = 0;
        if (!ParseByteCount(*Value, Number))
        {
            return "invalid value for " + Name + ": '" + *Value +
                   "' (expected a number, optionally with K, M or G)";
        }
        // Zero is refused only for the shape options. It has a meaning for the others: --size 0
        // reads to the end and --mem-cache 0 turns the memory cache off.
        if (Name == "--block-size" || Name == "--file-size" || Name == "--files" ||
            Name == "--max-size")
        {
            if (Number < 1)
            {
                return "invalid value for " + Name + ": '" + *Value + "' (must be at least 1)";
            }
        }
        if (Name == "--block-size")
        {
            // The limit is inclusive: 16M, or 16777216, passes and 16777217 does not.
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
        else if (Name == "--max-size")
        {
            Out.MaxSize = Number;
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

    // Help or version makes the command optional and skips the checks below, so "pellarn --help"
    // succeeds by itself.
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
    // The sign is tested first because -1 means no limit; without that test, every count would
    // exceed it.
    if (Shape->MaxArguments >= 0 && Count > Shape->MaxArguments)
    {
        // Count is above 0 here, so Arguments[0] exists.
        if (Shape->MaxArguments == 0)
        {
            return Out.Command + " takes no arguments, got '" + Out.Arguments[0] + "'";
        }
        std::string Listed;
        for (const std::string& Argument : Out.Arguments)
        {
            Listed += (Listed.empty() ? "'" : ", '") + Argument + "'";
        }
        return Out.Command + " takes one " + Shape->Operand + ", got " + std::to_string(Count) +
               " (" + Listed + "); give one at a time";
    }
    // Goes through the options in the order given and reports the first that the command does not
    // take. For "ls --json --offset 5", --json passes and the result is "--offset belongs to get,
    // not to ls".
    for (const std::string& Name : Given)
    {
        const uint32 Group = GroupOf(Name);
        // get with a remote tier may fill a new directory, so it may shape it.
        if ((Shape->Groups & Group) != 0 ||
            (Group == TakesShape && Out.Command == "get" && Out.Remote))
        {
            continue;
        }
        if (Group == TakesShape)
        {
            return Name + " sets the shape of a store, which only " + ListTakers(Group) +
                   " create; " + Out.Command + " never changes it";
        }
        return Name + " belongs to " + ListTakers(Group) + ", not to " + Out.Command;
    }
    // Of the commands, only stat takes both options, so it is the only one that can get here with
    // both set.
    if (Out.Remote && Out.bJson)
    {
        return "--remote reports in text only; leave out --json";
    }
    // --block-size is left out of this test, so it may be combined with --max-size.
    if (Out.MaxSize && (Out.FileSize || Out.NumFiles))
    {
        return "--max-size chooses the file size and the number of files; give either it or "
               "--file-size and --files";
    }
    // Compared only when both are given, and equal sizes pass. BlockSize was limited to 16M above,
    // so the cast to int64 keeps its value.
    if (Out.FileSize && Out.BlockSize && int64(*Out.BlockSize) > *Out.FileSize)
    {
        return "--block-size is larger than --file-size";
    }
    return "";
}

const char* GetUsageText()
{
    // A raw string, printed exactly as laid out here, line breaks and indentation included. A
    // closing parenthesis directly followed by a double quote would end it early. The text is
    // written by hand and not built from Commands, so a change to a command, option, limit or exit
    // code must be repeated here.
    return R"(usage: pellarn [OPTIONS] COMMAND [ARGS]

Looks after a Pellarn cache directory: the block files tsl_N.data and the
table file tsl.meta.

Commands:
  put FILE...        store each file (folders recursively, '-' for standard
                     input) under the SHA-1 of its content; prints "KEY  FILE"
                     for each, a name with a backslash or a newline escaped
                     as sha1sum does (the line then starts with a backslash)
      [--parents]    create the --dir and its missing parents for a new store
  get KEY            write the item to stdout, or to the file given with -o
      [--offset N] [--size N] [-o FILE]
                     a byte range: N bytes from --offset (--size 0: to the end)
  has KEY            prints "KEY SIZE" when the key is stored (exit 0)
  ls [--sort access|size|key] [--json]
                     every key with its size and last access: oldest access
                     first (the order of eviction), largest first, or by key
  rm KEY             remove the item
  stat [--json]      block files, total and used bytes, items, fragmentation,
                     free runs per file, oldest and newest access times
  verify             check the table against the block files and re-hash
                     every item; names each key whose bytes do not match,
                     and every reason the cache would discard the table
  compact            rewrite the store into fresh block files
  dump               print the table file as JSON
  reset --confirm    delete every item and make the store anew, empty (in
                     its shape, or the one the shape options give): the way
                     out of exit 7; only the cache's own files are deleted
  demo               fill a small store past its capacity in a temporary
                     directory (or --dir), read it back, reopen it, fragment
                     and compact it, and report the figures

Options:
  --dir DIR          cache directory (default: $XDG_CACHE_HOME/pellarn/TSL,
                     else ~/.cache/pellarn/TSL)
  --remote ADDRESS   put, get and stat with the shared remote tier at
                     redis://host:port[,host:port...][/namespace]: put offers
                     what it stores, get reads a key the directory lacks from
                     the tier and keeps it (the directory may be new, and get
                     then takes the shape options), stat reports each node,
                     the items under the namespace and how many of the
                     directory's items the tier holds, moving no value; each
                     prints the tier's counters. The password, if any, comes
                     from $PELLARN_REMOTE_PASSWORD.
  -v, --verbose      show the library's log lines up to Verbose
  -h, --help         this text
  --version          the tool's version
The shape of a store, for put into a directory that holds none, reset and
demo (every other command refuses them, and put never changes the shape of
an existing store):
  --max-size N       the whole store: as few block files as hold it at no
                     more than 2G each, of equal size and a whole number of
                     blocks (so it may come out a little smaller)
  --block-size N     bytes per block (default 8K)
  --file-size N      bytes per block file (default 2G), instead of --max-size
  --files N          number of block files (default 1), instead of --max-size
  --mem-cache N      memory cache budget in bytes for put, rm, compact and
                     demo (default 0: off)
Sizes take K, M, G suffixes (powers of 1024). An item holds at most
2 GiB - 1 bytes; put refuses a larger file, or one larger than the store,
before reading it. put into a directory that holds no store says once what
store it creates there.
get, has, ls, stat, verify and dump only read, under the directory's lock
held shared: they create, delete and rewrite nothing (a get is not an
access: it leaves the item's age as it was) and work on a read-only store.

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
     block files): the cache would discard it; 'pellarn reset --confirm'
     starts over
  8  in use: another process has the cache directory open (it holds
     tsl.lock)
)";
}
}  // namespace PellarnTool
