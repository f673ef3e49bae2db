// The exit codes of the pellarn tool. They are part of its interface (the
// README and --help list them; scripts test them), so a value never changes
// meaning once released.
#pragma once

enum class EToolExit : int
{
    Ok = 0,
    // The command ran but did not succeed: verify found damaged items, an
    // item could not be stored or read, a demonstration check failed, or an
    // input or output file could not be used.
    Failed = 1,
    Usage = 2,              // the command line is wrong
    NoSuchDirectory = 3,    // the cache directory does not exist (or is a file)
    NotCacheDirectory = 4,  // the directory holds no tsl.meta and no tsl_N.data
    MalformedKey = 5,       // a key that is not 40 hexadecimal characters
    KeyAbsent = 6,          // the key is not stored
    InvalidTable = 7,       // tsl.meta cannot be read, or does not match the block files
    InUse = 8,              // another process (or cache) holds the directory's lock
};

inline int ToExitCode(EToolExit Code)
{
    return static_cast<int>(Code);
}
