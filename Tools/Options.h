// The command line of the pellarn tool: one command, its arguments, and
// options that may stand before or after the command.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "Core/CoreTypes.h"

namespace PellarnTool
{
struct FToolOptions
{
    std::string Command;
    std::vector<std::string> Arguments;

    std::optional<std::string> Directory;
    std::optional<uint64> BlockSize;
    std::optional<int64> FileSize;
    std::optional<uint64> NumFiles;
    std::optional<int64> MemCacheSize;
    // The store's whole size, from which put and reset choose the file size
    // and the number of files (ChooseShape).
    std::optional<int64> MaxSize;
    // The shared remote tier's address (put, get, stat).
    std::optional<std::string> Remote;

    // get only.
    std::optional<int64> Offset;
    std::optional<int64> Size;
    std::optional<std::string> OutputFile;

    // ls only: "access" (oldest first, the order of eviction), "size"
    // (largest first) or "key".
    std::optional<std::string> Sort;
    bool bJson = false;     // stat and ls
    bool bConfirm = false;  // reset
    bool bParents = false;  // put: create missing parent directories

    bool bVerbose = false;
    bool bHelp = false;
    bool bVersion = false;
};

// Parses argv. Returns an empty string on success, otherwise the one-line
// reason the command line is wrong. Checks option values and which options
// and how many arguments each command takes; does not look at the disk.
std::string ParseCommandLine(int ArgC, const char* const* ArgV, FToolOptions& Out);

// Parses a byte count: digits with an optional K, M, G or T suffix (powers
// of 1024, "KiB" and "KB" read the same). False on anything else or on
// overflow.
bool ParseByteCount(const std::string& Text, int64& Out);

// The text of --help.
const char* GetUsageText();
}  // namespace PellarnTool
